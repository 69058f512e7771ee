#pragma once
// The noise suppressor's handle record (visible to its tests).
#include <cstdint>

#include "apm/denoise/ns_core.h"
#include "apm/denoise/speech_music.h"
#include "apm/dsp/level_vad.h"

struct CorvanNsHandle {
  NsCore* core;
  int32_t policy;  // last policy set through CorvanNs_set_policy; -1 after init
  uint16_t bands;
  uint32_t rate;
  uint32_t samples_10ms;
  uint32_t band_frame;  // 80 at 8 kHz, else 160
  float staging[3][kNsMaxBlock];
  uint32_t block_mode;      // 0: 10 ms core blocks; 1: 20 ms
  uint32_t process_toggle;  // set after the first frame of a pair
  float core_in[3][kNsMaxBlock];
  float core_out[3][kNsMaxBlock];
  uint32_t analysis_toggle;
  float analysis[kNsMaxBlock];
  SpeechMusicState speech_music;
  uint8_t held_music;
  uint8_t instant_music;
  LevelVadState vad;
  int32_t voice;
};
