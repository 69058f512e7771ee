// Stand-in gain control: keeps its settings and checks its arguments as the
// gain control does, leaves the signal as it is and recommends the levels it
// was given.
#include <cstring>

#include "apm/agc/corvan_agc.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"

// Shares its name with the record in corvan_agc_internal.h but has another layout, so code that
// reads members through that header cannot work on an instance made here.
struct CorvanAgc {
  uint32_t rate;
  uint16_t channels;
  uint16_t bands;
  uint16_t band_frame;
  uint16_t initialised;
  uint16_t agc_mode;
  int16_t min_level;
  int16_t max_level;
  int16_t cur_mic_level;
  int16_t in_boost_level;
  CorvanAgcConfig config;
};

namespace {

// The caller passes its own name for the log line. Length is tested before bands, so a frame wrong
// in both logs just the length.
bool CheckFrame(const CorvanAgc* agc, const char* name, int32_t bands, int32_t band_length) {
  if (band_length != agc->band_frame) {
    APM_LOG(":%s::wrong input sub frame size(%d), it should be %d.\n", name, band_length,
            agc->band_frame);
    return false;
  }
  if (bands != agc->bands) {
    APM_LOG(":%s::wrong input bands number(%d), it should be %d.\n", name, bands, agc->bands);
    return false;
  }
  return true;
}

}  // namespace

CorvanAgc* Corvan_Agc_Create() {
  // A failed allocation is logged and handed back as null, which the later calls answer with -1.
  auto* agc = corvan_apm::ApmNew<CorvanAgc>();
  if (agc == nullptr) APM_LOG(":Corvan_Agc_Create::failed to create corvan agc.\n");
  return agc;
}

// Returns -1 for a null handle, -2 for a rate or channel count and -3 for a mode it does not take.
// The checks come before the first store, so a refused call leaves an earlier setup in force.
int Corvan_Agc_Init(CorvanAgc* agc, int32_t rate, int32_t channels, int32_t min_level,
                    int32_t max_level, int32_t agc_mode) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_Init::corvan agc handle is null.\n");
    return -1;
  }
  // Above 16 kHz the signal arrives split into bands of 160 samples: 10 ms at 48 kHz is 480
  // samples, or 3 bands.
  uint16_t bands = 0;
  switch (rate) {
    case 8000:
    case 16000:
      bands = 1;
      break;
    case 32000:
      bands = 2;
      break;
    case 48000:
      bands = 3;
      break;
    default:
      APM_LOG(":Corvan_Agc_Init::input samplerate is not support.\n");
      return -2;
  }
  if (channels != 1 && channels != 2) {
    APM_LOG(":Corvan_Agc_Init::input channel number is not support.\n");
    return -2;
  }
  if (agc_mode != 1 && agc_mode != 2) {
    APM_LOG(":Corvan_Agc_Init::agcMode = %d is not support.\n", agc_mode);
    return -3;
  }
  agc->rate = static_cast<uint32_t>(rate);
  agc->channels = static_cast<uint16_t>(channels);
  agc->bands = bands;
  // 10 ms at 8 kHz is 80 samples; the other rates use 160 per band.
  agc->band_frame = rate == 8000 ? 80 : 160;
  agc->agc_mode = static_cast<uint16_t>(agc_mode);
  agc->min_level = static_cast<int16_t>(min_level);
  agc->max_level = static_cast<int16_t>(max_level);
  // Reported by Corvan_Agc_GetStatus until the first processed frame replaces it.
  agc->cur_mic_level = 225;
  agc->initialised = 1;
  return 0;
}

int Corvan_Agc_Set_Config(CorvanAgc* agc, CorvanAgcConfig config) {
  if (agc == nullptr) return -1;
  // Stored whole with no range check; the values come back through Corvan_Agc_GetStatus.
  agc->config = config;
  return 0;
}

int Corvan_Agc_ProcessCaptureRawAudio(CorvanAgc* agc, int16_t* const*, int16_t* const*,
                                      int32_t bands, int32_t band_length, int32_t,
                                      int16_t* saturation) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_ProcessCaptureRawAudio::corvan Agc handle is null.\n");
    return -1;
  }
  if (!CheckFrame(agc, "Corvan_Agc_ProcessCaptureRawAudio", bands, band_length)) return -1;
  // The pointer may be null. Otherwise each accepted frame writes 0, while a refused frame leaves
  // the target as it was.
  if (saturation != nullptr) *saturation = 0;
  return 0;
}

int Corvan_Agc_AnalyzeCaptureAudio(CorvanAgc* agc, int16_t* const*, int32_t bands,
                                   int32_t band_length, int32_t) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_AnalyzeCaptureAudio::corvan agc handle is null.\n");
    return -1;
  }
  // The samples are not read; the result tells just whether the frame has the agreed shape.
  return CheckFrame(agc, "Corvan_Agc_AnalyzeCaptureAudio", bands, band_length) ? 0 : -1;
}

// Both output level pointers must be valid, as they are written without a test. A refused frame
// leaves them and the output samples untouched.
int Corvan_Agc_ProcessCaptureAudio(CorvanAgc* agc, int16_t* const* in, int16_t* const* out,
                                   int32_t bands, int32_t band_length, int16_t in_mic_level,
                                   int16_t* out_mic_level, int16_t in_boost_level,
                                   int16_t* out_boost_level, uint8_t, int16_t) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_ProcessCaptureAudio::corvan agc handle is null.\n");
    return -1;
  }
  if (!CheckFrame(agc, "Corvan_Agc_ProcessCaptureAudio", bands, band_length)) return -1;
  for (int c = 0; c < agc->channels; ++c) {
    for (int b = 0; b < bands; ++b) {
      // Each channel owns three slots whatever the band count, so 32 kHz stereo uses slots 0, 1, 3
      // and 4.
      const int slot = 3 * c + b;
      // Callers may process in place. The test skips the copy then, since memcpy does not allow
      // overlapping buffers.
      if (out[slot] != in[slot]) {
        std::memcpy(out[slot], in[slot], sizeof(int16_t) * static_cast<size_t>(band_length));
      }
    }
  }
  // Kept for Corvan_Agc_GetStatus, which reports the levels of the last accepted frame.
  agc->cur_mic_level = in_mic_level;
  agc->in_boost_level = in_boost_level;
  *out_mic_level = in_mic_level;
  *out_boost_level = in_boost_level;
  return 0;
}

int Corvan_Agc_GetStatus(CorvanAgc* agc, CorvanAgcStatus* status) {
  if (agc == nullptr) {
    APM_LOG(":Corvan_Agc_GetStatus::corvan agc handle is null.\n");
    return -1;
  }
  // Clearing comes first so that fields not set below read as 0 and not as whatever the caller's
  // memory held.
  std::memset(status, 0, sizeof(*status));
  status->curMicLevel = agc->cur_mic_level;
  status->targetLevel = agc->config.targetLevelDbfs;
  status->comGain = agc->config.compressionGaindB;
  // No level is measured here, so the level fields carry a constant -50.
  status->reservedLevel = -50.0f;
  status->rawDataLeveldB = -50.0f;
  status->procdDataLeveldB = -50.0f;
  status->smoothedRawLeveldB = -50.0f;
  status->smoothedProcdLeveldB = -50.0f;
  status->noisyDataLeveldB[0] = -50.0f;
  status->noisyDataLeveldB[1] = -50.0f;
  status->babbleLeveldB = -50.0f;
  status->mainSpeakerMaxGaindB = 30.0f;
  status->boostIsAvailable = static_cast<uint16_t>(agc->config.boostIsAvailable);
  status->inMicBoostLevel = static_cast<uint16_t>(agc->in_boost_level);
  status->minBoostLevel = static_cast<uint16_t>(agc->config.minBoostLevel);
  status->maxBoostLevel = static_cast<uint16_t>(agc->config.maxBoostLevel);
  status->boostLevelStep = static_cast<uint16_t>(agc->config.boostLevelStep);
  // The casts make the status fields unsigned: a setting of -1 is reported as 65535.
  status->historyBoostLevel = static_cast<uint16_t>(agc->config.historyBoostLevel);
  status->historyMicLevel = static_cast<uint16_t>(agc->config.historyMicLevel);
  status->historyDigitalGain = static_cast<uint16_t>(agc->config.historyDigitalGain);
  return 0;
}

void Corvan_Agc_Destory(CorvanAgc* agc) {
  corvan_apm::ApmFree(agc);
  // Logged after the release, so the line must not read anything from the record.
  APM_LOG(":Corvan_Agc_Destory.\n");
}
