#pragma once
// Function interface of the voice-effect engine: voice changer, reverb and
// beautify presets on 16-bit interleaved frames.
#include <cstdint>

extern "C" {

typedef struct SoundEffectEngine SoundEffectEngine;

// Null when the engine could not be made.
SoundEffectEngine* SoundEffect_Create(int32_t sample_rate, int32_t channels);
int SoundEffect_Destroy(SoundEffectEngine* handle);
int SoundEffect_Process(SoundEffectEngine* handle, const int16_t* input, int32_t input_count,
                        int16_t* output, int32_t* output_count);
int SoundEffect_SetVoiceChangerPreMode(SoundEffectEngine* handle, int32_t mode);
int SoundEffect_SetReverbPreMode(SoundEffectEngine* handle, int32_t mode);
int SoundEffect_SetBeautifyPreMode(SoundEffectEngine* handle, int32_t mode);

}  // extern "C"
