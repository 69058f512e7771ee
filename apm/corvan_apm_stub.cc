// Stand-in until the processing engine lands: creation fails, so callers take
// their unprocessed path; every call on a null handle answers 201.
#include <cstdio>

#include "apm/corvan_apm.h"

namespace {
void PrintToStdout(const char* text, int) { std::printf("%s", text); }
CorvanAPLogCallback g_log_callback = PrintToStdout;
constexpr int kNullPointer = 201;
}  // namespace

extern "C" {

CorvanAPHandle* CorvanAP_Create(uint8_t, uint8_t, uint8_t, uint8_t) { return nullptr; }

const char* CorvanAP_GetVersion(void) { return "2.0.20221024f57136c"; }

int CorvanAP_SetLogCallback(CorvanAPLogCallback callback) {
  g_log_callback = callback ? callback : PrintToStdout;
  return 0;
}

int CorvanAP_Init(CorvanAPHandle*, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return kNullPointer;
}

int CorvanAP_SetConfig(CorvanAPHandle*, int32_t, const void*) { return kNullPointer; }

int CorvanAP_ProcessCaptureAudio(CorvanAPHandle*, const int16_t*, int32_t, int16_t*, int32_t*) {
  return kNullPointer;
}

int CorvanAP_Destroy(CorvanAPHandle*) { return kNullPointer; }

}  // extern "C"
