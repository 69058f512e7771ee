#pragma once
// The record behind a voice changer handle, the channel voice changer and its
// pitch/tempo stage.
#include <cstdint>

#include "audio/effects/audio_voicechange.h"
#include "audio/effects/delay_effects.h"
#include "audio/effects/effect_kit.h"

namespace soundtouch {
class SoundTouch;
}

extern "C" {

// Largest block the engine hands over, per channel.
#define VC_ENGINE_BLOCK 1024
// A processing call writes at most this many blocks of its length.
#define VC_MAX_BLOCKS_OUT 4

typedef struct VoiceChangerBySoundTouch_channel_memory {
  soundtouch::SoundTouch* processor;
  AU2_buf buffer;  // processor output when only the pitch changes
  float pitch;     // semitones
  float tempo;     // %
  float rate;      // %
  int32_t settings_flag;
  int32_t sample_rate;
  int32_t channels;
  int32_t error;  // the last processor call failed
} VoiceChangerBySoundTouch_channel_memory;

struct vc_channel_memory {
  VoiceChangerBySoundTouch_channel_memory st;
  AU2_gr generator;
  mReverb reverb;
  mEcho echo;
  AU2_buf B;  // stage output reframed to the call's length
  AU2_buf A;  // channel 0 in 20 ms frames for pitch tracking
  int32_t voice_type;
  int32_t channel;
  int32_t samplerate;
  int32_t effect_type;
  int32_t settings_flag;
  float tempo;
  float pitch;
  float rate;
  // Pitch tracking.
  float tracked_shift;  // semitones, kept through unvoiced frames
  float last_f0;        // Hz of the last voiced frame, 0 before one
  // Per-handle block for the chunked output of audio_voicechange_proc.
  int16_t scratch[5 * VC_ENGINE_BLOCK * 2];
  // Stage output of one block (VC_MAX_BLOCKS_OUT blocks of 20 ms stereo).
  int16_t stage_out[VC_MAX_BLOCKS_OUT * 960 * 2];
  // Lengths handed to AU_vc_proc by the last audio_voicechange_proc call.
  int32_t chunk_lengths[8];
  int32_t chunk_count;
};

// Stores the settings and applies them. 0, or 10 for channels or rate out of range.
int AU_st_init(VoiceChangerBySoundTouch_channel_memory* st, int32_t channels,
               int32_t sample_rate, int32_t settings_flag, float tempo, float pitch, float rate);
int AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* st);
// n samples in; out holds VC_MAX_BLOCKS_OUT × n samples (exactly n come out
// when only the pitch changes).
int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* st, const int16_t* in, int32_t n,
               int16_t* out, int32_t* out_count);
void AU_st_clear(VoiceChangerBySoundTouch_channel_memory* st);

void AU_vc_clear(vc_channel_memory* vc);
// 0, 10 for a voice type, effect type, channel count or rate out of range, or
// 6 when the pitch/tempo processor fails (out of memory).
int AU_vc_cfg(vc_channel_memory* vc);
// A block of at most 20 ms a channel; out holds VC_MAX_BLOCKS_OUT × n
// samples and receives a multiple of n. 0, -1 for null, 10 for a refused block.
int AU_vc_proc(vc_channel_memory* vc, const int16_t* in, int32_t n, int16_t* out,
               int32_t* out_count);

// Pitch tracking (voice types 4, 5, 6, 10, 13): each complete 20 ms frame of
// channel 0 sets the shift 12 log2(target / f0) semitones, clamped to +-12,
// that brings its fundamental f0 to the voice type's target; an unvoiced
// frame keeps the last shift (0 after reconfiguring).

// Pitch of a frame (at most 960 samples) by normalised autocorrelation
// between 70 and 500 Hz, the first peak within 90 % of the best, refined by a
// parabola; 0 when the frame is unvoiced (peak below 0.6, or quieter than
// about -50 dBFS).
float vc_estimate_pitch(const int16_t* frame, int32_t n, int32_t sample_rate);
// Target fundamental: 4: 330 Hz, 5: 440 Hz, 6: 165 Hz, 10: 110 Hz, 13:
// 220 Hz; 0 for another type.
float vc_target_pitch(int32_t voice_type);

}  // extern "C"
