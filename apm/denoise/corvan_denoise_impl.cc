// Noise suppressor handle: adapts 10 ms band frames to the core's block
// size, runs the level voice-activity detector and the speech/music
// analysis, and switches the core to music mode on held music with voice.
#include <cstring>

#include "apm/apm_alloc.h"
#include "apm/denoise/corvan_denoise.h"
#include "apm/denoise/corvan_denoise_internal.h"
#include "apm/dsp/apm_log.h"
#include "apm/dsp/small_kernels.h"

// Puts a 10 ms frame interface with up to three bands around an NsCore. Init fixes the sizes and
// clears the buffers; each frame then goes through Analyze, which sees band 0, and Process, which
// takes all bands. Process derives the voice and music flags that the next Analyze hands to the
// core, so with Analyze called first they are one frame old. When frames are paired, each of the
// two calls counts with its own toggle, so both must be made once per frame to stay on the same
// pair.
CorvanNsHandle* CorvanNs_Create() {
  auto* ns = corvan_apm::ApmNew<CorvanNsHandle>();
  if (ns == nullptr) return nullptr;
  ns->core = NsCore_Create();
  if (ns->core == nullptr) {
    corvan_apm::ApmFree(ns);
    return nullptr;
  }
  // Last step that can fail, so its error path has only the core and the record to release.
  if (speechmusic_init(&ns->speech_music, 16000, 0) != 0) {
    NsCore_Free(ns->core);
    corvan_apm::ApmFree(ns);
    return nullptr;
  }
  ns->voice = 0;
  APM_LOG("[CorvnApm]::CorvanNs_Create.\n");
  return ns;
}

void CorvanNs_Free(CorvanNsHandle* ns) {
  if (ns == nullptr) return;
  NsCore_Free(ns->core);
  speechmusic_free(&ns->speech_music);
  APM_LOG("[CorvnApm]::CorvanNs_Free.\n");
  corvan_apm::ApmFree(ns);
}

// A refused rate returns before any field changes. block_mode and the speech/music state are not
// reset here.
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
  ns->samples_10ms = static_cast<uint32_t>(rate / 100);
  // At 48000 the 480 samples of 10 ms split into 3 bands of 160; only 8000 has a shorter band
  // frame.
  ns->band_frame = rate == 8000 ? 80 : 160;
  ns->process_toggle = 0;
  ns->analysis_toggle = 0;
  std::memset(&ns->vad, 0, sizeof(ns->vad));
  ns->vad.channel_mode = 1;
  ns->vad.noise.rate = rate;
  levelvad_cfg_loud(&ns->vad);
  levelvad_init(&ns->vad);
  const int r = NsCore_Init(ns->core, static_cast<uint32_t>(rate));
  if (r != 0) return r;
  std::memset(ns->staging, 0, sizeof(ns->staging));
  std::memset(ns->core_in, 0, sizeof(ns->core_in));
  std::memset(ns->core_out, 0, sizeof(ns->core_out));
  std::memset(ns->analysis, 0, sizeof(ns->analysis));
  // Matches no mode in 0..3, so the next valid set_policy reaches the core.
  ns->policy = -1;
  APM_LOG("[CorvnApm]::CorvanNs_Init.\n");
  return 0;
}

// Compares with the policy last requested, not with the core's: after Process has moved the core
// to 2 under policy 0, asking for 0 again returns early and leaves the core in music mode.
int CorvanNs_set_policy(CorvanNsHandle* ns, int32_t mode, float level) {
  if (ns == nullptr) return -1;
  if (mode == ns->policy) return 0;
  if (NsCore_set_policy(ns->core, mode) != 0) return -1;
  APM_LOG("CorvanNs_set_policy, set mode: %d, %d.\n", mode, static_cast<int>(level));
  ns->policy = mode;
  return 0;
}

void CorvanNs_set_block_mode(CorvanNsHandle* ns, int32_t mode) {
  if (ns == nullptr) return;
  ns->block_mode = mode != 0 ? 1 : 0;
  NsCore_set_block_mode(ns->core, mode);
}

namespace {

// At 8000 Hz the core block is always two handle frames: frames are paired
// in both block modes.
bool PairsFrames(const CorvanNsHandle* ns) { return ns->block_mode == 1 || ns->rate == 8000; }

}  // namespace

void CorvanNs_Analyze(CorvanNsHandle* ns, const float* band0) {
  if (ns == nullptr) return;
  const size_t frame = ns->band_frame;
  if (!PairsFrames(ns)) {
    std::memcpy(ns->analysis, band0, sizeof(float) * frame);
    NsCore_Analyze(ns->core, ns->analysis, ns->voice, ns->held_music, ns->instant_music);
    return;
  }
  if (!ns->analysis_toggle) {
    std::memcpy(ns->analysis, band0, sizeof(float) * frame);
    ns->analysis_toggle = 1;
    return;
  }
  // Second half of the block: at 16000, samples 160..319 behind the 0..159 kept from the call
  // before.
  std::memcpy(ns->analysis + frame, band0, sizeof(float) * frame);
  NsCore_Analyze(ns->core, ns->analysis, ns->voice, ns->held_music, ns->instant_music);
  ns->analysis_toggle = 0;
}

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
  const size_t frame = ns->band_frame;
  int16_t pcm[kNsMaxBlock];
  float_to_s16(in[0], static_cast<int>(frame), pcm);
  ns->voice = levelvad_proc(&ns->vad, pcm, static_cast<int>(frame));
  SpeechMusicResult result{};
  speechmusic_proc(&ns->speech_music, pcm, static_cast<int>(frame), static_cast<int>(frame),
                   16000, &result);
  ns->held_music = result.held_music != 0 ? 1 : 0;
  ns->instant_music = result.instant_music != 0 ? 1 : 0;

  // The test of the core's policy keeps the switch and its log line from repeating on later
  // frames; ns->policy stays 0, the caller's choice.
  if (ns->policy == 0 && ns->voice && ns->held_music == 1 && NsCore_get_policy(ns->core) != 2) {
    NsCore_set_policy(ns->core, 2);
    APM_LOG("CorvanNs_Process, change to musicmode：%d=》2, \n", ns->policy);
  }

  const float* core_in[3] = {ns->core_in[0], ns->core_in[1], ns->core_in[2]};
  float* core_out[3] = {ns->core_out[0], ns->core_out[1], ns->core_out[2]};
  if (!PairsFrames(ns)) {
    for (int b = 0; b < bands; ++b) std::memcpy(ns->core_in[b], in[b], sizeof(float) * frame);
    NsCore_Process(ns->core, core_in, bands, core_out);
    for (int b = 0; b < bands; ++b) {
      std::memcpy(ns->staging[b], ns->core_out[b], sizeof(float) * frame);
    }
  } else if (ns->process_toggle) {
    for (int b = 0; b < bands; ++b) {
      std::memcpy(ns->core_in[b] + frame, in[b], sizeof(float) * frame);
    }
    NsCore_Process(ns->core, core_in, bands, core_out);
    // Paired output runs one frame late: this call returns the first half of the new block, and
    // the next call returns the second half.
    for (int b = 0; b < bands; ++b) {
      std::memcpy(ns->staging[b], ns->core_out[b], sizeof(float) * frame);
    }
    ns->process_toggle = 0;
  } else {
    for (int b = 0; b < bands; ++b) std::memcpy(ns->core_in[b], in[b], sizeof(float) * frame);
    // Second half of the previous block; zeros on the first frame after Init, which cleared
    // core_out.
    for (int b = 0; b < bands; ++b) {
      std::memcpy(ns->staging[b], ns->core_out[b] + frame, sizeof(float) * frame);
    }
    ns->process_toggle = 1;
  }
  // The only write to `out`, after every read of `in`, so both may name the same buffers.
  for (int b = 0; b < bands; ++b) std::memcpy(out[b], ns->staging[b], sizeof(float) * frame);
  return 0;
}

// Reports the instant flag of the last Process, while the policy switch uses the held one.
bool CorvanNs_IsMusic(CorvanNsHandle* ns) { return ns != nullptr && ns->instant_music != 0; }
