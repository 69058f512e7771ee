#pragma once
// Function interface of the audio processing engine: echo cancellation,
// noise suppression, gain control and howling suppression on 10 ms frames.
#include <cstdint>

extern "C" {

typedef struct CorvanAPHandle CorvanAPHandle;
typedef void (*CorvanAPLogCallback)(const char* text, int length);

// Null when memory or a sub-module could not be had.
CorvanAPHandle* CorvanAP_Create(uint8_t aec_on, uint8_t ans_on, uint8_t agc_on, uint8_t hd_on);
const char* CorvanAP_GetVersion(void);
// Null restores the default, which prints to standard output.
int CorvanAP_SetLogCallback(CorvanAPLogCallback callback);
int CorvanAP_Init(CorvanAPHandle* handle, int32_t mic_num, int32_t ref_num,
                  int32_t near_rate, int32_t far_rate, int32_t out_rate);
int CorvanAP_SetConfig(CorvanAPHandle* handle, int32_t id, const void* value);
int CorvanAP_ProcessCaptureAudio(CorvanAPHandle* handle, const int16_t* in, int32_t count,
                                 int16_t* out, int32_t* out_count);
// 201 for a null handle.
int CorvanAP_Destroy(CorvanAPHandle* handle);

}  // extern "C"
