#pragma once
// Function interface of the audio processing engine: echo cancellation,
// noise suppression, gain control and howling suppression on 10 ms frames.
#include <cstdint>

extern "C" {

typedef struct CorvanAPHandle CorvanAPHandle;
typedef void (*CorvanAPLogCallback)(const char* text, int length);

// Result codes.
enum {
  kCorvanAPOk = 0,
  kCorvanAPUnsupported = 1,        // Init: a rate; Process: not initialised
  kCorvanAPResamplerOrAec = 2,     // Init: a resampler or the echo canceller
  kCorvanAPNoiseSuppressor = 3,    // Init
  kCorvanAPGainControl = 4,        // Init
  kCorvanAPHowling = 5,            // Init
  kCorvanAPProcessFailed = 6,      // Process: a stage failed or the input does not fit
  kCorvanAPChannels = 7,           // Init: channel counts outside 1..2 (microphone), 0..2
  kCorvanAPValueOutOfRange = 8,    // SetConfig: a value the setting cannot take
  kCorvanAPNoMemory = 200,         // Init: a resampler could not be allocated
  kCorvanAPNullPointer = 201,      // null handle or buffer, or a missing instance
};

// Value of parameter 501: the main settings at once.
typedef struct CorvanAPConfig {
  uint8_t AECon;
  uint8_t ANSon;
  uint8_t AGCon;
  int32_t NlpMode;
  int32_t DelayAgnostic;
  int32_t ExtendedFilter;
  int32_t RefinedFilter;
  int32_t AnsMode;
  int32_t NsBlockMode;
  int32_t AgcMode;
  int32_t TarLevel;
  int32_t ComGain;
  int32_t LimiterEnable;
  int32_t AdapMode;
} CorvanAPConfig;

// Null when memory or a sub-module could not be had; nothing is left
// allocated then.
CorvanAPHandle* CorvanAP_Create(uint8_t aec_on, uint8_t ans_on, uint8_t agc_on, uint8_t hd_on);
const char* CorvanAP_GetVersion(void);
// One process-wide callback; null restores the default, which prints to
// standard output.
int CorvanAP_SetLogCallback(CorvanAPLogCallback callback);
// Rates: 8000, 16000, 22050, 24000, 32000, 44100 or 48000. A failed call
// leaves the handle uninitialised.
int CorvanAP_Init(CorvanAPHandle* handle, int32_t mic_num, int32_t ref_num,
                  int32_t near_rate, int32_t far_rate, int32_t out_rate);
int CorvanAP_SetConfig(CorvanAPHandle* handle, int32_t id, const void* value);
// `count` interleaved samples in; samples at the out rate into `out`, their
// number into `out_count`. A call of exactly one near frame is processed at
// once; other counts go through sample FIFOs (a call that does not fit in
// the input FIFO is refused with 6).
int CorvanAP_ProcessCaptureAudio(CorvanAPHandle* handle, const int16_t* in, int32_t count,
                                 int16_t* out, int32_t* out_count);
// 201 for a null handle.
int CorvanAP_Destroy(CorvanAPHandle* handle);

}  // extern "C"
