// Receiver feedback, standard-stream requests and run-time options through
// the software encoder wrapper and the real encoder: words, counts beyond
// ten, request bytes and option values taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "video/encoder/component/ruzu_r264_encoder.h"
#include "video/encoder/component/ruzu_r264_fuzz_support.h"

// Input is consumed front to back, and a drained Reader yields zeros, so a short or empty input
// still gives every setting a defined value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  avbase::fuzz::Reader in{data, size};
  // Declared before the encoder, so it is destroyed after it and the registered pointer stays
  // valid for the encoder's whole life.
  avbase::fuzz::Sink sink;
  avbase::RuzuR264EncoderImpl encoder(avbase::MakeSupportedFormat(avbase::kVideoCodecH264));
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto option = std::make_shared<avbase::VideoEncoderSoftwareSwitchesOption>();
  const uint8_t flags = in.Byte();
  option->switches.i_op_ltr_mode_ = flags & 1;
  option->switches.b_op_key_frame_qp_limit_ = (flags >> 1) & 1;
  option->switches.b_op_raise_temporal_layers_ = (flags >> 2) & 1;
  option->switches.b_op_cabac_by_resolution_ = (flags >> 3) & 1;
  option->switches.b_op_screen_temporal_by_fps_ = (flags >> 4) & 1;
  // The cast lets negative presets through: byte 255 becomes -1.
  option->switches.i_op_preset_table_ = static_cast<int8_t>(in.Byte());
  encoder.SetOption(option);
  avbase::VideoCodecSettings s;
  s.width = 32;
  s.height = 32;
  s.start_bitrate_kbps = 100;
  s.max_bitrate_kbps = 200;
  // The result stays within 1 to 30, so the frame rate is never zero.
  s.max_framerate = static_cast<uint16_t>(1 + in.Byte() % 30);
  s.content_mode = (flags >> 5) & 1;
  s.profile_hint = 1;
  s.codec.codec_type = avbase::kVideoCodecH264;
  s.codec.info_flag = (flags >> 6) & 1;
  if (encoder.InitEncode(&s, in.Byte() % 3) != 0) return 0;

  for (int frame = 0; frame < 6 && !in.Done(); ++frame) {
    auto picture = avbase::fuzz::MakeI420(32, 32, 32, 16, frame, [frame](uint8_t* buffer, size_t bytes) {
      std::memset(buffer, static_cast<uint8_t>(frame * 37), bytes);
    });
    if (!picture) return 0;
    // The count is the remote's word; the words past ten are never read.
    picture->has_feedback = in.Byte() & 1;
    // The multiplication copies the byte into all four bytes of the word, and the shift picks the
    // magnitude. Byte 11 gives 0x0B0B0B0B, which shifted by 24 is 11, one past the ten words,
    // while a shift of 0 leaves a huge count.
    const uint32_t count = in.Byte() * 0x01010101u;
    picture->feedback_count = count >> (in.Byte() % 32);
    for (auto& word : picture->feedback_words) word = in.Word();
    picture->standard_stream_request = in.Byte() % 4;
    encoder.Encode(picture, in.Byte() % 3);
    const uint8_t op = in.Byte();
    // Remainder 3 skips the option and leaves its eight bytes for the next frame.
    if (op % 4 != 3) {
      auto runtime = std::make_shared<avbase::VideoEncoderOptionBase>(op % 4, static_cast<int64_t>(in.Word()));
      encoder.SetOption(runtime);
    }
  }
  encoder.Release();
  return 0;
}
