#pragma once
// Function interface of the voice-effect engine: pitch and tempo, voice
// changer, reverb, echo, phaser, tremolo and beautify presets on 16-bit
// interleaved frames of one or two channels.
#include <cstdint>

extern "C" {

typedef struct SoundEffectEngine SoundEffectEngine;

// Rates 8000, 16000, 24000, 32000, 44100 and 48000 Hz, one or two channels;
// null for another format or when memory runs out.
SoundEffectEngine* SoundEffect_Create(int32_t sample_rate, int32_t channels);
int SoundEffect_Destroy(SoundEffectEngine* handle);
// Counts are of all channels together. Refuses (-2) a block longer than 1024
// samples a channel, or 512 while the pitch/tempo stage is on.
int SoundEffect_Process(SoundEffectEngine* handle, const int16_t* input, int32_t input_count,
                        int16_t* output, int32_t* output_count);
// Percent, clamped to [-50, 100]; switches the pitch/tempo stage on.
int SoundEffect_SetTempoChange(SoundEffectEngine* handle, float tempo_change);
int SoundEffect_SetRateChange(SoundEffectEngine* handle, float rate_change);
// Voice presets 0 to 9, reverb presets 0 to 8, beautify presets 1 to 11.
int SoundEffect_SetVoiceChangerPreMode(SoundEffectEngine* handle, int32_t mode);
int SoundEffect_SetReverbPreMode(SoundEffectEngine* handle, int32_t mode);
int SoundEffect_SetBeautifyPreMode(SoundEffectEngine* handle, int32_t mode);
// Empties the pitch/tempo processors (their output rings keep their samples).
int SoundEffect_Clear(SoundEffectEngine* handle);
// 1 / (tempo factor x rate factor) of the pitch/tempo stage; 1.0 for null.
float SoundEffect_GetInputOutputSampleRatio(SoundEffectEngine* handle);

}  // extern "C"
