// Caller frames and settings through the software encoder wrapper and the
// real encoder: sizes, strides, frame types, modes, switches and size changes
// taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "video/encoder/component/ruzu_r264_encoder.h"

namespace {

class Sink : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override {
    if (frame && frame->size_ > 0 && frame->data()) checksum_ += frame->data()[frame->size_ - 1];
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
  bool Done() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  Sink sink;
  avbase::RuzuR264EncoderImpl encoder(avbase::MakeSupportedFormat(avbase::kVideoCodecH264));
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto option = std::make_shared<avbase::VideoEncoderSoftwareSwitchesOption>();
  uint8_t raw[sizeof(avbase::SoftwareEncoderSwitches)];
  for (auto& b : raw) b = in.Byte();
  std::memcpy(&option->switches, raw, sizeof(raw));
  // Indexes and tables keep their bounds whatever the bytes say.
  encoder.SetOption(option);
  avbase::VideoCodecSettings s;
  s.width = static_cast<uint16_t>(1 + in.Byte() % 96);
  s.height = static_cast<uint16_t>(1 + in.Byte() % 96);
  s.start_bitrate_kbps = 50u + in.Byte() * 10u;
  s.max_bitrate_kbps = s.start_bitrate_kbps + in.Byte() * 10u;
  s.max_framerate = static_cast<uint16_t>(in.Byte() % 61);
  s.key_frame_interval_s = in.Byte() % 4;
  s.content_mode = in.Byte() % 2;
  s.profile_hint = in.Byte() % 3;
  s.codec.codec_type = avbase::kVideoCodecH264;
  s.codec.h264_profile = in.Byte() % 7;
  s.codec.temporal_layers = static_cast<uint8_t>(1 + in.Byte() % 4);
  const int mode = in.Byte() % 4;
  if (encoder.InitEncode(&s, mode) != 0) return 0;
  for (int frame = 0; frame < 4 && !in.Done(); ++frame) {
    const int w = 1 + in.Byte() % 96;
    const int h = 1 + in.Byte() % 96;
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    // Strides may be short: the wrapper refuses those frames.
    const int sy = w + static_cast<int8_t>(in.Byte()) % 8;
    const int sc = cw + static_cast<int8_t>(in.Byte()) % 4;
    if (sy <= 0 || sc <= 0) continue;
    const size_t bytes = static_cast<size_t>(sy) * h + 2 * static_cast<size_t>(sc) * ch;
    auto* buffer = static_cast<uint8_t*>(std::malloc(bytes));
    if (!buffer) return 0;
    const uint8_t shade = in.Byte();
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(shade + i * 13);
    const int32_t strides[4] = {sy, sc, sc, 0};
    uint8_t* u = buffer + static_cast<size_t>(sy) * h;
    uint8_t* v = u + static_cast<size_t>(sc) * ch;
    auto picture = std::make_shared<avbase::VideoFrame>(buffer, buffer, u, v, static_cast<uint32_t>(bytes), strides,
                                                        static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                                        avbase::kVideoFrameI420, 0);
    picture->time_ms_ = frame * 40;
    picture->time_us_ = frame * 40000;
    encoder.Encode(picture, in.Byte() % 3);
    if (in.Byte() % 4 == 0) encoder.SetRates(50000u + in.Byte() * 1000u, in.Byte() % 31);
  }
  encoder.Release();
  return 0;
}
