// Howling suppression is not built yet: no detector can be created and the
// other entries do nothing on a missing one.
#include "apm/howling/howling.h"

HowlingState* howling_create() { return nullptr; }
void howling_init(HowlingState*) {}
HowlingConfig* howling_config(HowlingState*) { return nullptr; }
void howling_cfg(HowlingState*) {}
int howling_proc2(HowlingState*, float* const*, int, float* const*) { return 0; }
float howling_get_loopdelay(HowlingState*) { return 0.0f; }
void howling_set_workmode(HowlingState*, int32_t) {}
void howling_destroy(HowlingState*) {}
