#pragma once
// The engine record behind a SoundEffectEngine handle.
#include <cstdint>

#include "audio/effects/audio_voicechange.h"
#include "audio/effects/eq.h"
#include "audio/effects/phaser.h"
#include "audio/effects/pitch_tempo.h"
#include "audio/effects/reverb.h"
#include "audio/effects/sound_effect_interface.h"

#define SOUND_EFFECT_BLOCK 1024

struct SoundEffectEngine {
  PitchTempo* pitch_tempo[2];
  Reverb* reverb[2];
  Phaser phaser[2];
  Tremolo tremolo[2];
  FeedbackEcho echo[2];
  BeautifyEq beautify[2];
  vc_channel_memory* voice_changer[2];
  uint16_t voice_changer_on;
  int32_t sample_rate;
  int32_t channels;
  uint16_t pitch_tempo_on;
  uint16_t reverb_on;
  uint16_t echo_on;
  uint16_t phaser_on;
  uint16_t tremolo_on;
  uint16_t beautify_on;
  float output_gain;
  // Two scratch blocks per channel; each stage reads one and writes the other.
  int16_t scratch[2][2][SOUND_EFFECT_BLOCK];
};
