#pragma once
// Settings the audio encoder plugin is initialised with, in field order.
#include <cstdint>

namespace avcore {

struct AudioEncoderSettings {
  int32_t codec_id = 1006;  // AAC
  int32_t fixed0 = 1;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bitrate_bps = 0;
  int32_t fixed1 = 0;
  int32_t fixed2 = 48000;
  int32_t fixed3 = 5;
  uint8_t fixed4[3] = {0, 0, 0};
  int32_t aac_profile = 0;
  bool fixed5 = false;
  bool software = false;
  int32_t real_time = 0;  // 1 on the real-time path
  uint8_t fixed6[2] = {0, 1};
  bool software_again = false;
};

}  // namespace avcore
