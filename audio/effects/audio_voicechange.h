#pragma once
// String-keyed voice changer of one or two interleaved channels.
#include <cstdint>

extern "C" {

typedef struct vc_channel_memory vc_channel_memory;

// 0, or 6 when memory runs out (*handle null).
int audio_voicechange_create(vc_channel_memory** handle);
int audio_voicechange_free(vc_channel_memory* handle);
int audio_voicechange_init(vc_channel_memory* handle, int32_t channels, int32_t sample_rate,
                           int32_t settings_flag, float tempo_change, float pitch_semitones,
                           float rate_change);
int audio_voicechange_proc(vc_channel_memory* handle, const int16_t* input, int32_t n,
                           int16_t* output, int32_t* out_count);
// 0, or 10 for an unknown key or value.
int audio_voicechange_set(vc_channel_memory* handle, const char* key, int32_t value,
                          int32_t* out);

}  // extern "C"
