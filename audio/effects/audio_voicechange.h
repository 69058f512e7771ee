#pragma once
// String-keyed voice changer of one or two interleaved channels: a pitch/tempo
// stage (fixed shift, or a shift that tracks the voice towards a target
// pitch) followed by ring modulation, a Schroeder reverberator or a vibrato.
// Values out of range are refused with 10 and logged; a null handle gives -1.
#include <cstdint>

extern "C" {

typedef struct vc_channel_memory vc_channel_memory;

// 0, or 6 when memory runs out (*handle null).
int audio_voicechange_create(vc_channel_memory** handle);
// 0; 10 for a null handle.
int audio_voicechange_free(vc_channel_memory* handle);
// Channels 1 or 2, rate 8000, 16000, 24000, 32000, 44100 or 48000. Voice type
// 0 with the given shift, no effect. 0, 10, or 6 when the processor fails.
int audio_voicechange_init(vc_channel_memory* handle, int32_t channels, int32_t sample_rate,
                           int32_t settings_flag, float tempo_change, float pitch_semitones,
                           float rate_change);
// n (a multiple of the channel count) samples in 20 ms chunks; out receives
// what the chunks produce (n while the tempo is unchanged, at most 5n).
// 0, 10 for a refused count, 6 when memory runs out.
int audio_voicechange_proc(vc_channel_memory* handle, const int16_t* input, int32_t n,
                           int16_t* output, int32_t* out_count);
// Keys "robot_AlphaGo", "getversion", "vt", "et", "key" (1 to 6) and "set".
// 0, or 10 for an unknown key or value (nothing changes).
int audio_voicechange_set(vc_channel_memory* handle, const char* key, int32_t value,
                          int32_t* out);

}  // extern "C"
