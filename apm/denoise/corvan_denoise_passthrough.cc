// Stand-in noise suppressor: keeps its settings and checks its arguments as
// the suppressor does, and passes the signal through unchanged.
#include <cstring>

#include "apm/apm_alloc.h"
#include "apm/denoise/corvan_denoise.h"
#include "apm/dsp/apm_log.h"

// Implements the suppressor's functions without a core: Init checks the rate and sets the sizes,
// and Process copies each band straight to the output. Since both implementations define the same
// symbols, a program can link only one of them. Block mode and policy are stored but change
// nothing in the signal, so the output has no pairing delay, and Analyze and the music query need
// no state.
struct CorvanNsHandle {
  int32_t policy;
  uint16_t bands;
  uint32_t rate;
  uint32_t band_frame;
  uint32_t block_mode;
};

CorvanNsHandle* CorvanNs_Create() {
  auto* ns = corvan_apm::ApmNew<CorvanNsHandle>();
  if (ns == nullptr) return nullptr;
  APM_LOG("[CorvnApm]::CorvanNs_Create.\n");
  return ns;
}

void CorvanNs_Free(CorvanNsHandle* ns) {
  if (ns == nullptr) return;
  APM_LOG("[CorvnApm]::CorvanNs_Free.\n");
  corvan_apm::ApmFree(ns);
}

int CorvanNs_Init(CorvanNsHandle* ns, int32_t rate) {
  if (ns == nullptr) return -1;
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
      return -2;
  }
  ns->bands = bands;
  ns->rate = static_cast<uint32_t>(rate);
  ns->band_frame = rate == 8000 ? 80 : 160;
  // As in the suppressor, Init forgets the policy but keeps block_mode.
  ns->policy = -1;
  APM_LOG("[CorvnApm]::CorvanNs_Init.\n");
  return 0;
}

int CorvanNs_set_policy(CorvanNsHandle* ns, int32_t mode, float level) {
  if (ns == nullptr) return -1;
  if (mode == ns->policy) return 0;
  // Takes the place of the core's own check; a refused mode leaves the stored one.
  if (mode < 0 || mode > 3) return -1;
  APM_LOG("CorvanNs_set_policy, set mode: %d, %d.\n", mode, static_cast<int>(level));
  ns->policy = mode;
  return 0;
}

void CorvanNs_set_block_mode(CorvanNsHandle* ns, int32_t mode) {
  if (ns != nullptr) ns->block_mode = mode != 0 ? 1 : 0;
}

void CorvanNs_Analyze(CorvanNsHandle*, const float*) {}

int CorvanNs_Process(CorvanNsHandle* ns, const float* const* in, int32_t bands,
                     float* const* out) {
  if (ns == nullptr) {
    APM_LOG("[CorvnApm]::CorvanNs_Process handle id null.\n");
    return -1;
  }
  if (bands != ns->bands) {
    APM_LOG("[CorvnApm]::CorvanNs_Process num bands error: %d.\n", ns->bands);
    return -2;
  }
  for (int b = 0; b < bands; ++b) {
    // For in-place calls the samples are already there, and memcpy must not be given overlapping
    // memory.
    if (out[b] != in[b]) std::memcpy(out[b], in[b], sizeof(float) * ns->band_frame);
  }
  return 0;
}

bool CorvanNs_IsMusic(CorvanNsHandle*) { return false; }
