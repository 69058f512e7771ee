#pragma once
// Gain control entry points used by the processing engine: one instance for
// all microphone channels, on the engine's 16-bit bands. A frame array holds
// three slots per channel: band b of channel c in slot 3 c + b.
#include <cstdint>

struct CorvanAgc;

// Handed by value to Corvan_Agc_Set_Config.
struct CorvanAgcConfig {
  int16_t targetLevelDbfs;
  int16_t compressionGaindB;
  int16_t limiterEnable;
  int16_t adaptiveMode;
  int16_t minBoostLevel;
  int16_t maxBoostLevel;
  int16_t boostLevelStep;
  int16_t boostIsAvailable;
  int16_t historyBoostLevel;
  int16_t historyMicLevel;
  int16_t historyDigitalGain;
};

struct CorvanAgcStatus {
  int16_t curMicLevel;
  int16_t targetLevel;
  int16_t comGain;
  float reservedLevel;
  float rawDataLeveldB;
  float procdDataLeveldB;
  float smoothedRawLeveldB;
  float smoothedProcdLeveldB;
  float noisyDataLeveldB[2];  // capture, output
  float babbleLeveldB;
  float mainSpeakerMaxGaindB;
  uint16_t speechReliable;
  uint16_t babbleClass;
  uint32_t saturationEvents;
  uint16_t musicStrategy;
  uint16_t boostIsAvailable;
  uint16_t inMicBoostLevel;
  uint16_t minBoostLevel;
  uint16_t maxBoostLevel;
  uint16_t boostLevelStep;
  uint32_t boostAdjustCounter;
  uint16_t historyBoostLevel;
  uint16_t historyMicLevel;
  uint16_t historyDigitalGain;
  float olp;
};

CorvanAgc* Corvan_Agc_Create();
// 0; -1 null instance; -2 rate or channels not supported; -3 agcMode not 1 or 2.
int Corvan_Agc_Init(CorvanAgc* agc, int32_t rate, int32_t channels, int32_t min_level,
                    int32_t max_level, int32_t agc_mode);
// 0; -1 refused (null, not initialised, limiter, target or gain out of
// range); -2 the gain table could not be computed.
int Corvan_Agc_Set_Config(CorvanAgc* agc, CorvanAgcConfig config);
// Light update of limiter, target and compression gain only (what the gain
// control itself uses while adapting); codes as Set_Config.
int Corvan_Agc_Update_Config(CorvanAgc* agc, CorvanAgcConfig config);
int Corvan_Agc_ProcessCaptureRawAudio(CorvanAgc* agc, int16_t* const* raw, int16_t* const* frames,
                                      int32_t bands, int32_t band_length, int32_t dc_removed,
                                      int16_t* saturation);
int Corvan_Agc_AnalyzeCaptureAudio(CorvanAgc* agc, int16_t* const* frames, int32_t bands,
                                   int32_t band_length, int32_t suppression);
int Corvan_Agc_ProcessCaptureAudio(CorvanAgc* agc, int16_t* const* in, int16_t* const* out,
                                   int32_t bands, int32_t band_length, int16_t in_mic_level,
                                   int16_t* out_mic_level, int16_t in_boost_level,
                                   int16_t* out_boost_level, uint8_t echo, int16_t music);
int Corvan_Agc_GetStatus(CorvanAgc* agc, CorvanAgcStatus* status);
void Corvan_Agc_Destory(CorvanAgc* agc);
