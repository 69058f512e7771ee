// Stand-in until the voice-effect engine lands: creation fails and every call
// on a null handle answers -1.
#include "audio/effects/sound_effect_interface.h"

extern "C" {

SoundEffectEngine* SoundEffect_Create(int32_t, int32_t) { return nullptr; }
int SoundEffect_Destroy(SoundEffectEngine*) { return -1; }
int SoundEffect_Process(SoundEffectEngine*, const int16_t*, int32_t, int16_t*, int32_t*) {
  return -1;
}
int SoundEffect_SetVoiceChangerPreMode(SoundEffectEngine*, int32_t) { return -1; }
int SoundEffect_SetReverbPreMode(SoundEffectEngine*, int32_t) { return -1; }
int SoundEffect_SetBeautifyPreMode(SoundEffectEngine*, int32_t) { return -1; }

}  // extern "C"
