// Caller frames and settings through the software encoder wrapper and the
// real encoder: sizes, strides, frame types, modes, switches and size changes
// taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "video/encoder/component/ruzu_r264_encoder.h"
#include "video/encoder/component/ruzu_r264_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  avbase::fuzz::Reader in{data, size};
  avbase::fuzz::Sink sink;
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
    // Strides may be short: the wrapper refuses those frames.
    const int sy = w + static_cast<int8_t>(in.Byte()) % 8;
    const int sc = cw + static_cast<int8_t>(in.Byte()) % 4;
    if (sy <= 0 || sc <= 0) continue;
    const uint8_t shade = in.Byte();
    auto picture = avbase::fuzz::MakeI420(w, h, sy, sc, frame, [shade](uint8_t* buffer, size_t bytes) {
      for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(shade + i * 13);
    });
    if (!picture) return 0;
    encoder.Encode(picture, in.Byte() % 3);
    if (in.Byte() % 4 == 0) encoder.SetRates(50000u + in.Byte() * 1000u, in.Byte() % 31);
  }
  encoder.Release();
  return 0;
}
