/*
 * Wraps one echo canceller instance and decides, frame by frame, which far-end samples reach it.
 * Aec_BufferFarend sends the far end straight to the instance until a delay is known; in
 * delay-agnostic mode the aligner then holds it, and Aec_ProcessNearend fetches the aligned frame
 * just before the near end is processed. A leak detector follows the far end and the output, and
 * its result can end the hardware bypass. Aec_Create and Aec_Init come first, since a zero
 * band_len makes the audio calls return -2. Settings are also stored in the wrapper so that ReInit
 * can send them again.
 */
#include "apm/aec/aec_wrapper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apm/aec/aec_core.h"
#include "apm/aec/aec_wrapper_internal.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"

// Lines of this file carry the source name "Corvan_aec".
#define AEC_LOG(...)                                                                     \
  do {                                                                                   \
    char aec_prefix_[64];                                                                \
    std::snprintf(aec_prefix_, sizeof(aec_prefix_), "[CorvanApm]: (%s: %d) ",             \
                  "Corvan_aec", __LINE__);                                               \
    apm_log(aec_prefix_, __VA_ARGS__);                                                   \
  } while (0)

namespace {

// Numbers the sets of dump files and is shared by the instances of the process, hence atomic.
std::atomic<int> g_outer_dump_index{0};

unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void ToS16(const float* in, int n, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    const float v = in[i];
    // NaN is the one value unequal to itself; it becomes 0 because std::clamp would let it through
    // and converting it to an integer is undefined. Other values are limited and then cut toward
    // zero, so 40000 gives 32767 and -0.9 gives 0.
    out[i] = !(v == v) ? 0 : static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
}

// The markers record the order of events in dump_info: 1 for a far frame fed, 2 for a near frame
// about to be processed, 3 for a re-initialisation.
void WriteMarker(AecWrapper* aec, int16_t marker) {
  if (aec->dump_on && aec->dump_info != nullptr) {
    std::fwrite(&marker, sizeof(int16_t), 1, aec->dump_info);
  }
}

// Overwrites dump_scratch, which Aec_ProcessNearend also uses for the leak detector. It fills the
// scratch only after Corvan_Aec_Process has returned, so the two uses do not collide.
void DumpFrame(AecWrapper* aec, FILE* file, const float* samples) {
  if (!aec->dump_on || file == nullptr) return;
  ToS16(samples, aec->band_len, aec->dump_scratch);
  std::fwrite(aec->dump_scratch, sizeof(int16_t), static_cast<size_t>(aec->band_len), file);
}

// Each pointer is cleared after closing, so a second call does nothing; Aec_Destory relies on
// this.
void CloseOuterDumps(AecWrapper* aec) {
  for (FILE** f : {&aec->dump_near, &aec->dump_far, &aec->dump_out, &aec->dump_info}) {
    if (*f != nullptr) {
      std::fflush(*f);
      std::fclose(*f);
    }
    *f = nullptr;
  }
}

EchoCancellerConfig InstanceConfig(const AecWrapper* aec) {
  return {aec->config.nlp_mode, aec->config.skew_mode, aec->config.metrics_mode};
}

// The one place that gives far-end samples to the instance.
int FeedFarend(AecWrapper* aec, const float* farend, int count) {
  if (aec->band_len <= 0 || count % aec->band_len != 0) return -2;
  DumpFrame(aec, aec->dump_far, farend);
  WriteMarker(aec, 1);
  // While the hardware canceller is in charge and no leak has been found, the instance gets no far
  // end. The copy and the level tracking below go on regardless.
  if (aec->hardware_aec == 0 || aec->echo_leak == 1) {
    EchoCanceller_BufferFarend(aec->instance, farend, static_cast<int16_t>(aec->band_len));
  }
  // Corvan_Aec_Process feeds this last frame again after a re-initialisation.
  std::memcpy(aec->saved_far, farend, sizeof(float) * std::min(count, kAecWrapperMaxFrame));
  // The level is tracked only once the near end runs. It rises fast and falls slowly: from 0 a
  // frame averaging 1000 gives 900, and a silent frame after it gives 810.
  if (aec->near_started) {
    const int n = std::min(128, aec->band_len);
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += std::fabs(farend[i]);
    const float level = sum / static_cast<float>(n);
    if (level > aec->far_level) {
      aec->far_level = 0.9f * level + 0.1f * aec->far_level;
    } else {
      aec->far_level = 0.1f * level + 0.9f * aec->far_level;
    }
    // Counts frames above the threshold, which need not be consecutive. After 500 of them, 5
    // seconds of 10 ms frames, far_active is set and the count stops at 0.
    if (aec->far_level > 500.0f && aec->loud_countdown >= 1) {
      aec->loud_countdown -= 1;
      if (aec->loud_countdown == 0) aec->far_active = 1;
    }
  }
  return 0;
}

// If the instance cannot be initialised, the function returns with reinit_request still set, so
// the next processing call tries again. Otherwise the stored settings are sent again after the
// init, with nlp_mode replacing a temporary mode.
void ReInit(AecWrapper* aec) {
  if (EchoCanceller_Init(aec->instance, aec->sample_rate, 48000) != 0) return;
  AEC_LOG(
      "[AEC] Aec_ReInit: enable_reinit = %d, delay_agnostic = %d, extended_filter = %d, "
      "refine_filter = %d, enable_speex = %d \n",
      aec->reinit_request, aec->delay_agnostic, aec->extended_filter, aec->refined_filter,
      aec->enable_speex);
  aec->config.nlp_mode = static_cast<int16_t>(aec->nlp_mode);
  EchoCanceller_SetConfig(aec->instance, InstanceConfig(aec), aec->config.delay_logging);
  EchoCanceller_EnableSpeex(aec->instance, aec->enable_speex);
  EchoCanceller_EnableRefinedFilter(aec->instance, aec->refined_filter);
  EchoCanceller_EnableExtendedFilter(aec->instance, aec->extended_filter);
  EchoCanceller_EnableDelayAgnostic(aec->instance, aec->delay_agnostic);
  // The dump call receives reinit_request, so the flag must not be cleared before this point.
  EchoCanceller_EnableDump(aec->instance, aec->dump_on, aec->reinit_request);
  WriteMarker(aec, 3);
  aec->reinit_request = 0;
}

void ConfigureAlign(AecWrapper* aec) {
  ECAlign& a = aec->align;
  a.usebufrear = 0;
  // Frames last 10 ms, so 100 times the band length is the sample rate of one band: at 48 kHz, 480
  // / 3 = 160 samples give 16000. The caller sets align.mode beforehand.
  a.oriFs = a.tbiFs = aec->band_len * 100;
  a.framelen = aec->band_len;
  a.marginms = 30;
  ECAlign_cfg(&a);
  ECAlign_init(&a);
}

}  // namespace

int aec_wrapper_dump_index() { return g_outer_dump_index.load(); }

AecWrapper* Aec_Create() {
  // Zeroed memory gives null dump files, a band_len that blocks audio until Aec_Init, and cleared
  // flags. The loud-frame countdown is the exception and is set below.
  auto* aec = static_cast<AecWrapper*>(corvan_apm::ApmCalloc(1, sizeof(AecWrapper)));
  if (aec == nullptr) return nullptr;
  aec->instance = EchoCanceller_Create();
  if (aec->instance == nullptr) {
    corvan_apm::ApmFree(aec);
    return nullptr;
  }
  aec->loud_countdown = 500;
  AEC_LOG("[AEC] Aec_Create.\n");
  return aec;
}

int Aec_Destory(AecWrapper* aec) {
  if (aec == nullptr) return -1;
  if (aec->dump_on) {
    CloseOuterDumps(aec);
    AEC_LOG("[AEC] dump files are closed, outer, %d, %0x.\n", g_outer_dump_index.load(), Hex(aec));
  }
  // Runs whatever dump_on says, because switching dumping off leaves the files open.
  CloseOuterDumps(aec);
  EchoCanceller_Free(aec->instance);
  corvan_apm::ApmFree(aec);
  g_outer_dump_index.store(0);
  AEC_LOG("[AEC] Aec_Destory.\n");
  return 0;
}

int Aec_Init(AecWrapper* aec, int32_t sample_rate, int32_t nlp_mode, int32_t enable_speex) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  const int r = EchoCanceller_Init(aec->instance, sample_rate, 48000);
  // An error from the instance returns before anything is stored, so the wrapper keeps its former
  // settings.
  if (r != 0) return r;
  aec->sample_rate = sample_rate;
  aec->enable_speex = enable_speex;
  aec->nlp_mode = nlp_mode;
  aec->extended_filter = 1;
  aec->refined_filter = 0;
  aec->delay_agnostic = 0;
  aec->reinit_request = 0;
  aec->config = {static_cast<int16_t>(nlp_mode), 0, 0, 1};
  EchoCanceller_SetConfig(aec->instance, InstanceConfig(aec), aec->config.delay_logging);
  aec->dump_on = 0;
  switch (sample_rate) {
    case 8000:
      aec->frame_len = 80;
      aec->bands = 1;
      break;
    case 16000:
      aec->frame_len = 160;
      aec->bands = 1;
      break;
    case 32000:
      aec->frame_len = 320;
      aec->bands = 2;
      break;
    // Takes 48000 and whatever other rate the instance accepted: three bands of 160 samples.
    default:
      aec->frame_len = 480;
      aec->bands = 3;
      break;
  }
  aec->band_len = aec->frame_len / aec->bands;
  AEC_LOG("[AEC] Aec_Init.\n");
  aec->leak.rate = aec->band_len * 100;
  AecLeak_init(&aec->leak);
  AecLeak_cfg(&aec->leak);
  aec->align.mode = 0;
  ConfigureAlign(aec);
  // A negative estimate means that no delay is known yet. Aec_BufferFarend and Aec_ProcessNearend
  // both test this sign to choose the path of the far end.
  aec->delay_estimate = -1.0f;
  return 0;
}

int Aec_set_config(AecWrapper* aec, int32_t nlp_mode, int32_t skew_mode, int32_t metrics_mode,
                   int32_t delay_logging) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  // The mode is kept twice: nlp_mode is what the caller wants, while config.nlp_mode may be held
  // at 0 for a time by Corvan_Aec_Process and is restored from here.
  aec->nlp_mode = nlp_mode;
  aec->config = {static_cast<int16_t>(nlp_mode), static_cast<int16_t>(skew_mode),
                 static_cast<int16_t>(metrics_mode), delay_logging};
  AEC_LOG("[AEC] Aec_set_config:log %d,nlpmode %d \n", delay_logging, nlp_mode);
  return EchoCanceller_SetConfig(aec->instance, InstanceConfig(aec), delay_logging);
}

int Aec_SetEnableSpeex(AecWrapper* aec, int32_t flag) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  // Stored as well as passed on, since ReInit has to send it again; the filter and delay-agnostic
  // setters do the same.
  aec->enable_speex = flag;
  return EchoCanceller_EnableSpeex(aec->instance, flag);
}

int Aec_SetExtendedFilter(AecWrapper* aec, int32_t flag) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  aec->extended_filter = flag;
  return EchoCanceller_EnableExtendedFilter(aec->instance, flag);
}

int Aec_SetRefinedFilter(AecWrapper* aec, int32_t flag) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  aec->refined_filter = flag;
  return EchoCanceller_EnableRefinedFilter(aec->instance, flag);
}

int Aec_SetDelayAgnostic(AecWrapper* aec, int32_t mode) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  aec->delay_agnostic = mode;
  AEC_LOG("[AEC] Aec_SetDelayAgnostic:mode %d \n", mode);
  return EchoCanceller_EnableDelayAgnostic(aec->instance, mode);
}

int Aec_SetDelayEstimationMode(AecWrapper* aec, int32_t mode) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  if (mode < 0 || mode > 3) return -1;
  aec->align.mode = mode;
  // This starts the aligner afresh, with rates taken from band_len, so Aec_Init has to come first.
  ConfigureAlign(aec);
  return 0;
}

int IsHardAecUsed(AecWrapper* aec, int32_t flag) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  aec->hardware_aec = flag;
  AEC_LOG("[AEC] IsHardAecUsed: %d \n", flag);
  return 0;
}

int Aec_ReInitFarendBuffer(AecWrapper* aec) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  AEC_LOG("[AEC] Aec_ReInitFarendBuffer.\n");
  return EchoCanceller_ReInitFarendBuffer(aec->instance);
}

int Aec_SetReinit(AecWrapper* aec, int32_t flag) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  // Only a request: the work is done by the next Corvan_Aec_Process call that takes the software
  // path.
  aec->reinit_request = flag;
  AEC_LOG("[AEC] Aec_SetReinit.\n");
  return 0;
}

int Aec_EnableAudioDump(AecWrapper* aec, int32_t flag) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  aec->dump_on = flag;
  EchoCanceller_EnableDump(aec->instance, flag, aec->reinit_request);
  // Files are opened once. Clearing the flag only stops the writing, and setting it again
  // continues the same files. Without HOME the pointers stay null, which the writers check for.
  if (flag && aec->dump_near == nullptr && aec->dump_far == nullptr && aec->dump_out == nullptr) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
      const int index = g_outer_dump_index.fetch_add(1);
      char path[128];
      const char* names[] = {"near_outer_%d.pcm", "far_outer_%d.pcm", "out_outer_%d.pcm",
                             "aec_info_%d.log"};
      FILE** files[] = {&aec->dump_near, &aec->dump_far, &aec->dump_out, &aec->dump_info};
      for (int i = 0; i < 4; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), names[i], index);
        // snprintf returns the full length the path would need, so 128 or more means that it was
        // cut; that file is then left null instead of being opened under a wrong name.
        const int len = std::snprintf(path, sizeof(path), "%s/Documents/%s", home, name);
        *files[i] = len > 0 && len < static_cast<int>(sizeof(path)) ? std::fopen(path, "wb")
                                                                   : nullptr;
      }
      AEC_LOG("[AEC] dump files are created, outer, %d, %0x.\n", index, Hex(aec));
    }
  }
  AEC_LOG("[AEC] Aec_EnableAudioDump %d.\n", flag);
  return 0;
}

int Aec_BufferFarend(AecWrapper* aec, const float* farend, int32_t count) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  if (farend == nullptr) return -1;
  if (aec->band_len <= 0 || count != aec->band_len) return -2;
  ToS16(farend, count, aec->far16);
  // The leak detector gets the far end before the paths split, so it works with and without
  // alignment.
  AecLeak_profar(&aec->leak, aec->far16, count);
  if (aec->delay_agnostic != 0) {
    fpcertify_copyfar(&aec->align.coarse, &aec->leak.pair);
    ECAlign_profar(&aec->align, aec->far16, count);
    // Once a delay is held, the frame goes only to the aligner, and Aec_ProcessNearend feeds the
    // aligned version. Feeding it here too would give the instance the far end twice.
    if (aec->delay_estimate >= 0.0f) {
      aec->far_frames += 1;
      return 0;
    }
  }
  const int r = FeedFarend(aec, farend, count);
  if (r != 0) return r;
  aec->far_frames += 1;
  return 0;
}

int Corvan_Aec_Process(AecWrapper* aec, const float* const* near_bands, int32_t bands,
                       float* const* out_bands, int32_t samples, int16_t reported_delay_ms,
                       int32_t skew) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  if (aec->band_len <= 0 || samples % aec->band_len != 0) return -2;
  aec->near_started = 1;

  if (aec->delay_found == 0 && aec->far_active == 1 && aec->delay_agnostic != 0) {
    aec->config.nlp_mode = 0;
  } else if (aec->config.nlp_mode != aec->nlp_mode) {
    // Reached when the temporary mode ends, for instance because the delay was found. With
    // nlp_mode 2 and a held 0 the values differ, so 2 is restored and sent once; on the next frame
    // they match and nothing is sent.
    aec->config.nlp_mode = static_cast<int16_t>(aec->nlp_mode);
    AEC_LOG("[AEC] Corvan_Aec_Process:changeback to nlpmode %d \n", aec->nlp_mode);
    EchoCanceller_SetConfig(aec->instance, InstanceConfig(aec), aec->config.delay_logging);
  }

  int result = 0;
  if (aec->hardware_aec != 1 || aec->echo_leak == 1) {
    if (aec->reinit_request) {
      ReInit(aec);
      // Gives the freshly initialised instance the latest far frame before the near end is
      // processed.
      FeedFarend(aec, aec->saved_far, aec->band_len);
      AEC_LOG("[AEC] Corvan_Aec_ReInit.\n");
    }
    DumpFrame(aec, aec->dump_near, near_bands[0]);
    WriteMarker(aec, 2);
    // The band count is the wrapper's own, not the argument, so both pointer arrays must hold at
    // least aec->bands entries.
    result = EchoCanceller_Process(aec->instance, near_bands, aec->bands, out_bands,
                                   static_cast<int16_t>(aec->band_len), reported_delay_ms, skew);
  } else {
    const int n = std::min<int>(bands, aec->bands);
    for (int b = 0; b < n; ++b) {
      // In-place calls need no copy, and memmove also allows buffers that partly overlap.
      if (near_bands[b] != out_bands[b]) {
        std::memmove(out_bands[b], near_bands[b], sizeof(float) * aec->band_len);
      }
    }
    // leak_ms comes from an earlier Aec_ProcessNearend call. This frame still passes through
    // unchanged; the software path starts with the next one, and nothing here clears echo_leak
    // again.
    if (aec->leak_ms >= 201) {
      aec->echo_leak = 1;
      AEC_LOG("[AEC] hard aec have echo leak %d\n", aec->leak_ms);
    }
  }
  DumpFrame(aec, aec->dump_out, out_bands[0]);
  return result;
}

int Aec_ProcessNearend(AecWrapper* aec, const float* const* near_bands, int32_t bands,
                       float* const* out_bands, int32_t samples, int16_t reported_delay_ms,
                       int32_t skew) {
  if (aec == nullptr || aec->instance == nullptr) return -1;
  if (bands < 1 || aec->band_len <= 0) return -2;
  if (aec->delay_agnostic != 0) {
    // The sample count covers the bands together: 480 samples in 3 bands are 160 each. If the
    // share does not match band_len, alignment is skipped for this call.
    const int n = std::min<int>(samples / bands, kAecWrapperMaxFrame);
    if (n == aec->band_len) {
      ToS16(near_bands[0], n, aec->near16);
      const float estimate =
          ECAlign_pronear(&aec->align, aec->aligned16, aec->band_len, aec->near16, aec->band_len);
      for (int i = 0; i < aec->band_len; ++i) aec->aligned[i] = aec->aligned16[i];
      // delay_estimate still holds the previous frame's result. On the frame where a delay first
      // appears it is negative, so the aligned samples are fed only by the block below.
      if (aec->delay_estimate >= 0.0f) FeedFarend(aec, aec->aligned, n);
      if (estimate >= 0.0f && aec->delay_estimate < 0.0f) {
        EchoCanceller_SetFilterPartitions(aec->instance, 10);
        // The far end buffered so far was not aligned, so it is dropped before the first aligned
        // frame goes in. A delay of 100 or more also restarts the instance, and the feed has to
        // follow that restart to survive it.
        Aec_ReInitFarendBuffer(aec);
        if (estimate >= 100.0f) ReInit(aec);
        FeedFarend(aec, aec->aligned, n);
        aec->delay_found = 1;
      }
      if (aec->align.shift_state != 0) EchoCanceller_ReConverge(aec->instance);
      aec->delay_estimate = estimate;
    }
  }
  int result =
      Corvan_Aec_Process(aec, near_bands, bands, out_bands, samples, reported_delay_ms, skew);
  if (result == kEcBadParameterWarning) result = 0;
  // With -2 no output was produced, so there is nothing for the leak detector to judge.
  if (result != -2) {
    ToS16(out_bands[0], aec->band_len, aec->dump_scratch);
    aec->output_match = static_cast<float>(AecLeak_proout(&aec->leak, aec->dump_scratch,
                                                          aec->band_len));
    aec->leak_ms = static_cast<int32_t>(aec->leak.leak_ms);
    // The small constant avoids dividing by zero before any active far end; 50 ms of leak in 1000
    // ms gives about 0.05.
    aec->leak_rate = aec->leak.leak_ms / (aec->leak.active_far_ms + 0.0001f);
  }
  aec->near_frames += 1;
  return result;
}

int Aec_GetMetrics(AecWrapper* aec, AecMetrics* m) {
  if (aec == nullptr || aec->instance == nullptr || m == nullptr) return -1;
  // Both records start zeroed, so fields that the instance does not fill read as 0. The unused
  // words of the result are not written and keep the caller's values.
  EchoCancellerStatus s{};
  EchoCanceller_GetStatus(aec->instance, &s);
  EchoCancellerMetrics em{};
  EchoCanceller_GetMetrics(aec->instance, &em);
  m->delay_index = s.nlp_delay_index;
  m->reserved_minus_one = -1;
  m->reserved_core_word = s.core_word;
  m->echo_state = s.echo_state;
  m->nlp_gain = s.nlp_gain;
  m->mdf_reset_count = s.mdf_reset_count;
  m->erl = static_cast<float>(em.erl.average);
  m->erle = static_cast<float>(em.erle.average);
  m->a_nlp = static_cast<float>(em.a_nlp.average);
  m->delay_logging = aec->config.delay_logging;
  m->hardware_aec = aec->hardware_aec;
  m->delay_agnostic = s.delay_agnostic;
  m->extended_filter = s.extended_filter;
  m->refined_filter = s.refined_filter;
  m->partitions = s.partitions;
  m->divergence = s.extreme_divergence;
  m->speex = s.speex;
  m->level = s.peak_level;
  // In delay-agnostic mode the difference comes from the wrapper's own frame counts: 105 far and
  // 100 near frames give 5.
  m->buffer_diff =
      aec->delay_agnostic != 0 ? aec->far_frames - aec->near_frames : s.buffer_difference;
  m->far_space = s.far_space;
  m->delay = aec->delay_agnostic != 0 ? static_cast<int32_t>(aec->delay_estimate) : -1;
  m->leak_ms = aec->leak_ms;
  m->leak_rate = aec->leak_rate;
  m->residual_gain = s.residual_gain;
  // The last word depends on the mode the instance reports: the loud flag in mode 5, otherwise
  // whether reconvergence is done.
  m->loud_or_reconverged = s.nlp_mode == 5 ? s.mdf_loud : s.reconverge_done;
  return 0;
}
