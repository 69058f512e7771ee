// Echo cancellation is not built yet: no instance can be created, and every
// call on a missing instance answers -1.
#include "apm/aec/aec_wrapper.h"

AecWrapper* Aec_Create() { return nullptr; }
int Aec_Destory(AecWrapper* aec) { return aec == nullptr ? -1 : 0; }
int Aec_Init(AecWrapper*, int32_t, int32_t, int32_t) { return -1; }
int Aec_set_config(AecWrapper*, int32_t, int32_t, int32_t, int32_t) { return -1; }
int Aec_SetEnableSpeex(AecWrapper*, int32_t) { return -1; }
int Aec_SetExtendedFilter(AecWrapper*, int32_t) { return -1; }
int Aec_SetRefinedFilter(AecWrapper*, int32_t) { return -1; }
int Aec_SetDelayAgnostic(AecWrapper*, int32_t) { return -1; }
int IsHardAecUsed(AecWrapper*, int32_t) { return -1; }
int Aec_SetReinit(AecWrapper*, int32_t) { return -1; }
int Aec_EnableAudioDump(AecWrapper*, int32_t) { return -1; }
int Aec_ProcessNearend(AecWrapper*, const float* const*, int32_t, float* const*, int32_t, int16_t,
                       int32_t) {
  return -1;
}
int Aec_GetMetrics(AecWrapper*, AecMetrics*) { return -1; }
