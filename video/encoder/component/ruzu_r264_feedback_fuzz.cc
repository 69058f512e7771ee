// Receiver feedback, standard-stream requests and run-time options through
// the software encoder wrapper and the real encoder: words, counts beyond
// ten, request bytes and option values taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "video/encoder/component/ruzu_r264_encoder.h"

namespace {

class Sink : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override {
    if (frame && frame->size_ > 0 && frame->data()) checksum_ += frame->data()[0] + frame->ref_picture_id_delta_;
    return 0;
  }
  void OnEvent(std::shared_ptr<avbase::VideoEncoderEventBase>) override {}
  uint32_t checksum_ = 0;
};

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint64_t Word() {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | Byte();
    return w;
  }
  bool Done() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  Sink sink;
  avbase::RuzuR264EncoderImpl encoder(avbase::MakeSupportedFormat(avbase::kVideoCodecH264));
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto option = std::make_shared<avbase::VideoEncoderSoftwareSwitchesOption>();
  const uint8_t flags = in.Byte();
  option->switches.i_op_ltr_mode_ = flags & 1;
  option->switches.b_op_key_frame_qp_limit_ = (flags >> 1) & 1;
  option->switches.b_op_raise_temporal_layers_ = (flags >> 2) & 1;
  option->switches.b_op_cabac_by_resolution_ = (flags >> 3) & 1;
  option->switches.b_op_screen_temporal_by_fps_ = (flags >> 4) & 1;
  option->switches.i_op_preset_table_ = static_cast<int8_t>(in.Byte());
  encoder.SetOption(option);
  avbase::VideoCodecSettings s;
  s.width = 32;
  s.height = 32;
  s.start_bitrate_kbps = 100;
  s.max_bitrate_kbps = 200;
  s.max_framerate = static_cast<uint16_t>(1 + in.Byte() % 30);
  s.content_mode = (flags >> 5) & 1;
  s.profile_hint = 1;
  s.codec.codec_type = avbase::kVideoCodecH264;
  s.codec.info_flag = (flags >> 6) & 1;
  if (encoder.InitEncode(&s, in.Byte() % 3) != 0) return 0;

  const int w = 32, h = 32;
  const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
  for (int frame = 0; frame < 6 && !in.Done(); ++frame) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(bytes));
    if (!buffer) return 0;
    std::memset(buffer, static_cast<uint8_t>(frame * 37), bytes);
    const int32_t strides[4] = {w, w / 2, w / 2, 0};
    uint8_t* u = buffer + w * h;
    uint8_t* v = u + (w / 2) * (h / 2);
    auto picture = std::make_shared<avbase::VideoFrame>(buffer, buffer, u, v, static_cast<uint32_t>(bytes), strides,
                                                        w, h, avbase::kVideoFrameI420, 0);
    picture->time_ms_ = frame * 40;
    picture->time_us_ = frame * 40000;
    // The count is the remote's word; the words past ten are never read.
    picture->has_feedback = in.Byte() & 1;
    const uint32_t count = in.Byte() * 0x01010101u;
    picture->feedback_count = count >> (in.Byte() % 32);
    for (auto& word : picture->feedback_words) word = in.Word();
    picture->standard_stream_request = in.Byte() % 4;
    encoder.Encode(picture, in.Byte() % 3);
    const uint8_t op = in.Byte();
    if (op % 4 != 3) {
      auto runtime = std::make_shared<avbase::VideoEncoderOptionBase>(op % 4, static_cast<int64_t>(in.Word()));
      encoder.SetOption(runtime);
    }
  }
  encoder.Release();
  return 0;
}
