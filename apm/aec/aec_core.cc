/*
 * Cancels echo in near-end audio with the help of buffered far-end audio. Far blocks go into a
 * ring buffer; AecCore_ProcessFrames cuts near frames of 160 samples into blocks of 128 and pairs
 * each with two far blocks. A block then passes through power and noise tracking, one of two
 * linear filters and the stage behind core->nlp, and the output is gathered into frames again.
 * Create must come first, then Init; settings that Init overwrites, such as the Speex switch,
 * metrics and partition count, have to be made after it. The state lives in AecCore without
 * locking, apart from the process-wide dump index.
 */
#include "apm/aec/aec_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apm/aec/aec_core_internal.h"
#include "apm/aec/mdf.h"
#include "apm/aec/post_filter.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"
#include "audio/common/ring_buffer.h"
#include "foundation/rtc_base/checks.h"

// Lines of this file carry the source name "aec_core_corvan".
#define CORE_LOG(...)                                                                   \
  do {                                                                                  \
    char core_prefix_[64];                                                              \
    std::snprintf(core_prefix_, sizeof(core_prefix_), "[CorvanApm]: (%s: %d) ",         \
                  "aec_core_corvan", __LINE__);                                         \
    apm_log(core_prefix_, __VA_ARGS__);                                                 \
  } while (0)

namespace {

using corvan_apm::ApmCalloc;
using corvan_apm::ApmFree;

// Shared by all cores in the process and used to number their dump file names.
std::atomic<int> g_dump_index{0};

// Keeps only the low bits of the pointer where unsigned is narrower, so it is a label for log
// lines and can't be turned back into an address.
unsigned Hex(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

int16_t Saturate16(float v) {
  // NaN is the one value unequal to itself. It would pass through std::clamp, and converting it to
  // an integer is undefined, so it becomes 0. Other values are clamped and cut toward zero: 40000
  // gives 32767 and -12.9 gives -12.
  if (!(v == v)) return 0;
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// n must be above zero, since it is the divisor.
float MeanSquare(const float* x, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum / static_cast<float>(n);
}

// Must run again whenever the sample rate or either filter flag changes. The refined flag takes
// precedence for mu, but err_thresh looks only at the extended flag: with both set, mu is 0.05 and
// err_thresh 1e-6.
void SetStepSizes(AecCore* core) {
  if (core->refined_filter) {
    core->mu = 0.05f;
  } else if (core->extended_filter) {
    core->mu = 0.4f;
  } else {
    core->mu = core->sample_rate == 8000 ? 0.6f : 0.5f;
  }
  if (core->extended_filter) {
    core->err_thresh = 1e-6f;
  } else {
    core->err_thresh = core->sample_rate == 8000 ? 2e-6f : 1.5e-6f;
  }
}

// A divergent fraction of -1 means that no window of 50 frames has been completed since this
// reset.
void ResetMetrics(AecCore* core) {
  aec_level_init(&core->far_level);
  aec_level_init(&core->near_level);
  aec_level_init(&core->linout_level);
  aec_level_init(&core->nlpout_level);
  aec_stats_reset(&core->erl);
  aec_stats_reset(&core->erle);
  aec_stats_reset(&core->a_nlp);
  core->echo_blocks = 0;
  core->divergent.count = 0;
  core->divergent.occurrences = 0;
  core->divergent.fraction = -1.0f;
}

// 256-point forward transform of `time` unpacked into 129 bins.
void Spectrum(RealFft* fft, const float* time, float* re, float* im) {
  float a[kAecPartLen2];
  // The transform works in place, so a copy protects the caller's samples.
  std::memcpy(a, time, sizeof(a));
  real_fft_transform(kAecPartLen2, 1, a, fft->ip, fft->w);
  re[0] = a[0];
  im[0] = 0.0f;
  // For real input the first and last bins have no imaginary part, so the packed format keeps the
  // last bin's real part in a[1], where the first bin's imaginary part would be.
  re[kAecPartLen] = a[1];
  im[kAecPartLen] = 0.0f;
  for (int k = 1; k < kAecPartLen; ++k) {
    re[k] = a[2 * k];
    im[k] = a[2 * k + 1];
  }
}

// Clearing each pointer makes a second call harmless and lets AecCore_EnableDump see that nothing
// is open.
void CloseDumps(AecCore* core) {
  FILE** files[] = {&core->dump_near, &core->dump_far, &core->dump_out};
  for (FILE** f : files) {
    if (*f != nullptr) std::fclose(*f);
    *f = nullptr;
  }
}

// Without HOME, or when fopen fails, the pointers stay null and DumpBlock skips that file. Mode
// "wb" empties an existing file of the same name.
void OpenDumps(AecCore* core, int index) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  char path[512];
  std::snprintf(path, sizeof(path), "%s/Documents/near_inner_%d.pcm", home, index);
  core->dump_near = std::fopen(path, "wb");
  std::snprintf(path, sizeof(path), "%s/Documents/far_inner_%d.pcm", home, index);
  core->dump_far = std::fopen(path, "wb");
  std::snprintf(path, sizeof(path), "%s/Documents/out_inner_%d.pcm", home, index);
  core->dump_out = std::fopen(path, "wb");
}

bool AllDumpsOpen(const AecCore* core) {
  return core->dump_near != nullptr && core->dump_far != nullptr && core->dump_out != nullptr;
}

void ResetDumps(AecCore* core) {
  if (!AllDumpsOpen(core)) return;
  CloseDumps(core);
  const int index = g_dump_index.load();
  OpenDumps(core, index);
  CORE_LOG("[core] dump files are reset, inner, %d, %0x.\n", index, Hex(core));
}

// Writes raw 16-bit samples in the machine's byte order, with no header.
void DumpBlock(FILE* file, const float* block) {
  if (file == nullptr) return;
  int16_t s[kAecPartLen];
  for (int i = 0; i < kAecPartLen; ++i) s[i] = Saturate16(block[i]);
  std::fwrite(s, sizeof(int16_t), kAecPartLen, file);
}

// Linear stage with the adaptive echo filter.
void SpeexLinear(AecCore* core, const float* far_ext, const float* near, float* e) {
  int16_t near16[kAecPartLen];
  int16_t far16[kAecPartLen];
  int16_t out16[kAecPartLen];
  for (int i = 0; i < kAecPartLen; ++i) {
    // The filter takes 16-bit input, so the float samples here are on the 16-bit scale and not
    // within -1 to 1.
    near16[i] = Saturate16(near[i]);
    // The second half of far_ext is the newer far block, the one that belongs to this near block.
    far16[i] = Saturate16(far_ext[kAecPartLen + i]);
  }
  int32_t index = 0;
  speex_echo_process(core->mdf, near16, far16, out16, &index);
  core->nlp_delay_index = index;
  int16_t reset = 0;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_RESET_FLAG, &reset);
  // A filter that has reset itself must converge anew, so the countdown restarts at the same 150
  // that Init and AecCore_ReConverge use.
  if (reset) core->reconverge_count = 150;
  for (int i = 0; i < kAecPartLen; ++i) e[i] = out16[i];
}

// Linear stage with the core's partitioned-block NLMS filter.
void NlmsLinear(AecCore* core, const float* x_re, const float* x_im, const float* near, float* e) {
  const AecCoreKernels& k = aec_core_kernels();
  const int partitions = core->num_partitions;
  // The position walks backward through a circular history, so the newest spectrum sits at xf_pos
  // and older ones follow at rising indices. With 4 partitions, position 0 wraps to 3, which held
  // the oldest spectrum and is overwritten.
  core->xf_pos -= 1;
  if (core->xf_pos < 0) core->xf_pos = partitions - 1;
  std::memcpy(core->xf_re[core->xf_pos], x_re, sizeof(float) * kAecBins);
  std::memcpy(core->xf_im[core->xf_pos], x_im, sizeof(float) * kAecBins);

  // Drops the learned weights once after extreme divergence; clearing the flag lets the filter
  // adapt again from zero. The extended filter doesn't take this path.
  if (!core->extended_filter && core->extreme_divergence) {
    std::memset(core->wf_re, 0, sizeof(core->wf_re));
    std::memset(core->wf_im, 0, sizeof(core->wf_im));
    core->extreme_divergence = 0;
  }

  float y_re[kAecBins] = {};
  float y_im[kAecBins] = {};
  k.filter_far(partitions, core->xf_pos, core->xf_re, core->xf_im, core->wf_re, core->wf_im, y_re,
               y_im);
  float a[kAecPartLen2];
  a[0] = y_re[0];
  // Packs the spectrum in the layout that Spectrum unpacks, with the last bin's real part in a[1].
  a[1] = y_re[kAecPartLen];
  for (int j = 1; j < kAecPartLen; ++j) {
    a[2 * j] = y_re[j];
    a[2 * j + 1] = y_im[j];
  }
  real_fft_transform(kAecPartLen2, -1, a, core->fft.ip, core->fft.w);
  const float scale = 2.0f / kAecPartLen2;
  // Only the second half of the inverse transform is a valid filter output; the first half
  // contains wrap-around from circular convolution. The factor 2/256 undoes the gain of the
  // forward and inverse transforms.
  for (int i = 0; i < kAecPartLen; ++i) e[i] = near[i] - scale * a[kAecPartLen + i];

  // The error is placed behind a block of zeros to line up with the two-block far spectra, whose
  // valid output is also the second half.
  float time[kAecPartLen2] = {};
  std::memcpy(time + kAecPartLen, e, sizeof(float) * kAecPartLen);
  float e_re[kAecBins];
  float e_im[kAecBins];
  Spectrum(&core->fft, time, e_re, e_im);
  // Scaling must come before adaptation, which uses the same error arrays. It relies on x_pow,
  // which ProcessBlock has already updated for this block.
  k.scale_error(core->mu, core->err_thresh, core->x_pow, e_re, e_im);
  k.filter_adaptation(&core->fft_update, partitions, core->xf_pos, core->xf_re, core->xf_im, e_re,
                      e_im, core->wf_re, core->wf_im);
}

// Called last in the block, once the far, near and linear levels have been updated. All four
// levels are reset together and get one value per block, so a boundary in one holds for the
// others.
void UpdateMetrics(AecCore* core, const float* out, const float* near) {
  (void)near;
  aec_level_update(&core->nlpout_level, MeanSquare(out, kAecPartLen));
  if (core->echo_state != 0) core->echo_blocks += 1;

  if (block_mean_at_boundary(&core->linout_level.frame)) {
    const float n = block_mean_value(&core->near_level.frame);
    const float lin = block_mean_value(&core->linout_level.frame);
    const float nlp = block_mean_value(&core->nlpout_level.frame);
    AecDivergentFraction& d = core->divergent;
    // Counts a frame as divergent when the output is well above its floor and the linear stage
    // added energy. With near power 200 the margin is max(2, 1) = 2, so a linear power of 203
    // qualifies and 201 does not.
    if (nlp > 40.0f * core->nlpout_level.minimum && lin - n > std::max(0.01f * n, 1.0f)) {
      d.occurrences += 1;
    }
    d.count += 1;
    // Publishes the share over 50 frames and starts a new window: 10 divergent frames give 0.2.
    if (d.count == 50) {
      d.fraction = static_cast<float>(d.occurrences) / 50.0f;
      d.count = 0;
      d.occurrences = 0;
    }
  }

  if (block_mean_at_boundary(&core->far_level.average)) {
    const float far_avg = block_mean_value(&core->far_level.average);
    const float near_avg = block_mean_value(&core->near_level.average);
    const float lin_avg = block_mean_value(&core->linout_level.average);
    const float nlp_avg = block_mean_value(&core->nlpout_level.average);
    const float factor = core->far_level.minimum >= 300000.0f ? 8.0f : 40.0f;
    // The ratios are updated only after enough echo blocks and with far power clearly above its
    // floor; in silence or without echo they would say little about cancellation. The average
    // takes a value only at a frame boundary, hence that test.
    if (core->echo_blocks > 100 && block_mean_at_boundary(&core->far_level.frame) &&
        far_avg > factor * core->far_level.minimum) {
      // The first power is the numerator of a decibel ratio: far power 1000 over near power 10
      // gives an instant value of 20 dB.
      aec_stats_update(&core->erl, far_avg, near_avg);
      aec_stats_update(&core->a_nlp, near_avg, lin_avg);
      aec_stats_update(&core->erle, near_avg, nlp_avg);
    }
    core->echo_blocks = 0;
  }
}

// Handles one block of 128 samples per band; the spectra and the linear stage use band 0 only.
// prev_near must be updated at the end, because both the near spectrum and AecCore_PassThroughNlp
// still need the previous block.
void ProcessBlock(AecCore* core, const float* far_ext, const float* const* near,
                  float* const* out) {
  if (core->dump_enabled) {
    DumpBlock(core->dump_far, far_ext + kAecPartLen);
    DumpBlock(core->dump_near, near[0]);
  }
  // Levels are collected for mode 1 only, although AecCore_SetConfig resets the metrics for any
  // nonzero mode.
  if (core->metrics_mode == 1) {
    aec_level_update(&core->far_level, MeanSquare(far_ext + kAecPartLen, kAecPartLen));
    aec_level_update(&core->near_level, MeanSquare(near[0], kAecPartLen));
  }

  float x_re[kAecBins];
  float x_im[kAecBins];
  float d_re[kAecBins];
  float d_im[kAecBins];
  Spectrum(&core->fft, far_ext, x_re, x_im);
  float near_ext[kAecPartLen2];
  std::memcpy(near_ext, core->prev_near[0], sizeof(float) * kAecPartLen);
  std::memcpy(near_ext + kAecPartLen, near[0], sizeof(float) * kAecPartLen);
  Spectrum(&core->fft, near_ext, d_re, d_im);

  if (core->refined_filter) {
    for (int j = 0; j < kAecBins; ++j) {
      float sum = 0.0f;
      for (int p = 0; p < core->num_partitions; ++p) {
        const int xp = (core->xf_pos + p) % core->num_partitions;
        sum += core->xf_re[xp][j] * core->xf_re[xp][j] + core->xf_im[xp][j] * core->xf_im[xp][j];
      }
      core->x_pow[j] = sum;
    }
  } else {
    const float partitions = static_cast<float>(core->num_partitions);
    for (int j = 0; j < kAecBins; ++j) {
      // Multiplying by the partition count turns the smoothed power of one block into an estimate
      // for the whole filter length, the quantity the refined branch sums directly. With 4
      // partitions and a steady bin power of 10, x_pow approaches 40.
      core->x_pow[j] = 0.9f * core->x_pow[j] +
                       0.1f * partitions * (x_re[j] * x_re[j] + x_im[j] * x_im[j]);
    }
  }
  for (int j = 0; j < kAecBins; ++j) {
    core->d_pow[j] = 0.9f * core->d_pow[j] + 0.1f * (d_re[j] * d_re[j] + d_im[j] * d_im[j]);
  }

  // Minimum-statistics noise estimate.
  if (core->noise_counter > 50) {
    for (int j = 0; j < kAecBins; ++j) {
      const float m = core->noise_min[j];
      const float dp = core->d_pow[j];
      // Falls fast and rises slowly. With m = 1000 and dp = 500 the estimate drops to about 550 in
      // one block, while under louder input it grows by only 0.02 percent per block. The cap is
      // 20000.
      core->noise_min[j] = std::min(20000.0f, (dp < m ? dp + 0.1f * (m - dp) : m) * 1.0002f);
    }
  }
  // During start-up a separate estimate eases in from zero: the first block moves it from 0 to 2
  // when noise_min is 2000. Once the counter reaches its limit, 1000 blocks for mult 2, the
  // pointer switches to noise_min. Both arrays belong to the core, so noise_selected owns nothing.
  if (core->noise_counter < 500 * core->mult) {
    core->noise_counter += 1;
    for (int j = 0; j < kAecBins; ++j) {
      if (core->noise_min[j] <= core->noise_initial[j]) {
        core->noise_initial[j] = core->noise_min[j];
      } else {
        core->noise_initial[j] = 0.999f * core->noise_initial[j] + 0.001f * core->noise_min[j];
      }
    }
    core->noise_selected = core->noise_initial;
  } else {
    core->noise_selected = core->noise_min;
  }

  // The linear stage fills the second half of error_buffer; the first half holds the previous
  // block's error, provided the nlp stage has shifted it there as AecCore_PassThroughNlp does.
  float* e = core->error_buffer + kAecPartLen;
  if (core->speex) {
    SpeexLinear(core, far_ext, near[0], e);
  } else {
    NlmsLinear(core, x_re, x_im, near[0], e);
  }
  if (core->metrics_mode == 1) aec_level_update(&core->linout_level, MeanSquare(e, kAecPartLen));

  // Lends the near block to the nlp stage for this one call. It points into a local array of
  // AecCore_ProcessFrames, so it is cleared before it can dangle.
  core->near_block0 = near[0];
  core->nlp(core, far_ext, out);
  core->near_block0 = nullptr;

  if (core->metrics_mode == 1) UpdateMetrics(core, out[0], near[0]);
  for (int b = 0; b < core->num_bands; ++b) {
    std::memcpy(core->prev_near[b], near[b], sizeof(float) * kAecPartLen);
  }
  if (core->dump_enabled) DumpBlock(core->dump_out, out[0]);
}

// Two consecutive far blocks, the read position one block further on.
void ReadFarExtended(AecCore* core, float* far_ext) {
  RingBuffer* buf = core->far_buf;
  // Reading two blocks advances the position by two, so stepping back one first yields a net
  // advance of one: after blocks 5 and 6 come 6 and 7. With nothing unread it steps back two and
  // repeats the last pair.
  ringbuf_move_read(buf, ringbuf_available_read(buf) == 0 ? -2 : -1);
  const size_t got = ringbuf_read(buf, nullptr, far_ext, 2);
  // If fewer than two blocks could be read, the remainder is silence and not leftover stack data.
  for (size_t i = got * kAecPartLen; i < static_cast<size_t>(kAecPartLen2); ++i) far_ext[i] = 0.0f;
}

}  // namespace

// Can be called in place of the nlp stage: band 0 gets the linear output unchanged, while higher
// bands get their previous block, so they run one block late.
void AecCore_PassThroughNlp(AecCore* core, const float* /*far_ext*/, float* const* out_blocks) {
  std::memcpy(out_blocks[0], core->error_buffer + kAecPartLen, sizeof(float) * kAecPartLen);
  for (int b = 1; b < core->num_bands; ++b) {
    std::memcpy(out_blocks[b], core->prev_near[b], sizeof(float) * kAecPartLen);
  }
  // Makes this error block the history half for the next block.
  std::memcpy(core->error_buffer, core->error_buffer + kAecPartLen, sizeof(float) * kAecPartLen);
  core->echo_state = 0;
}

// min starts high and max starts low, so the first value between -100 and 100 replaces both.
void aec_stats_reset(AecStats* stats) {
  stats->instant = -100.0f;
  stats->average = -100.0f;
  stats->min = 100.0f;
  stats->max = -100.0f;
  stats->sum = 0.0f;
  stats->hisum = 0.0f;
  stats->himean = -100.0f;
  stats->counter = 0;
  stats->hicounter = 0;
}

void aec_stats_update(AecStats* metric, float numerator, float denominator) {
  RTC_CHECK(numerator >= 0);
  RTC_CHECK(denominator >= 0);
  // The small offset keeps the logarithm finite: two zero powers give 0 dB, and zero over 1 gives
  // about -100 dB.
  metric->instant = 10.0f * (std::log10(numerator + 1e-10f) - std::log10(denominator + 1e-10f));
  if (metric->instant > metric->max) metric->max = metric->instant;
  if (metric->instant < metric->min) metric->min = metric->instant;
  metric->counter += 1;
  RTC_CHECK(0 != metric->counter);
  metric->sum += metric->instant;
  metric->average = metric->sum / static_cast<float>(metric->counter);
  // himean averages the values that lie above the running average, which already includes the
  // current one. The first value equals the average and isn't counted; after 10 and then 20 the
  // average is 15 and himean is 20.
  if (metric->instant > metric->average) {
    metric->hicounter += 1;
    RTC_CHECK(0 != metric->hicounter);
    metric->hisum += metric->instant;
    metric->himean = metric->hisum / static_cast<float>(metric->hicounter);
  }
}

void aec_level_init(AecPowerLevel* level) {
  block_mean_init(&level->frame, 5);
  block_mean_init(&level->average, 51);
  // Starts far above real powers, so the first positive frame becomes the minimum.
  level->minimum = 1e17f;
}

void aec_level_update(AecPowerLevel* level, float value) {
  block_mean_add(&level->frame, value);
  if (!block_mean_at_boundary(&level->frame)) return;
  const float frame_level = block_mean_value(&level->frame);
  // A silent frame must not become the minimum: it would stay at zero, since the slow rise is a
  // multiplication. The frame still enters the average below.
  if (frame_level > 0.0f) {
    if (frame_level < level->minimum) {
      level->minimum = frame_level;
    } else {
      // Lets the floor creep up by 0.1 percent per frame, from 1000 to 1001, so it can follow a
      // noise level that has risen.
      level->minimum *= 1.001f;
    }
  }
  block_mean_add(&level->average, frame_level);
}

int aec_core_dump_index() { return g_dump_index.load(); }

// Returns null if the core, the echo filter or the post filter can't be created, releasing what
// was already allocated. A failed ring buffer stops the process through RTC_CHECK instead.
// AecCore_Init must still be called, as the sample rate and band count are not set here.
AecCore* AecCore_Create() {
  auto* core = static_cast<AecCore*>(ApmCalloc(1, sizeof(AecCore)));
  if (core == nullptr) return nullptr;
  RingBuffer* buffer_ = ringbuf_create(kAecFarBufferBlocks, sizeof(float) * kAecPartLen);
  RTC_CHECK(buffer_);
  core->far_buf = buffer_;
  core->mdf = speex_echo_create(128, 5376, 1, 1);
  core->post = speex_preprocess_create(128, 16000);
  if (core->mdf == nullptr || core->post == nullptr) {
    speex_echo_destroy(core->mdf);
    speex_preprocess_destroy(core->post);
    ringbuf_free(core->far_buf);
    ApmFree(core);
    return nullptr;
  }
  speex_preprocess_ctl(core->post, SPEEX_PREPROCESS_SET_ECHO_STATE, core->mdf);
  int32_t mode = core->nlp_mode;
  speex_preprocess_ctl(core->post, SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &mode);
  speex_echo_ctl(core->mdf, SPEEX_ECHO_SET_NLP_MODE, &mode);
  real_fft_init(&core->fft, kAecPartLen2);
  real_fft_init(&core->fft_update, kAecPartLen2);
  core->nlp = AecCore_Nlp;
  core->extended_filter = 1;
  core->refined_filter = 0;
  core->delay_agnostic = 0;
  core->num_partitions = kAecNormalPartitions;
  core->noise_selected = core->noise_initial;
  if (aec_core_install_kernels() == 1) CORE_LOG("[core] sse2\n");
  return core;
}

// Accepts null. The remaining files are closed whether or not dumping is still enabled.
void AecCore_Free(AecCore* core) {
  if (core == nullptr) return;
  if (core->dump_enabled) {
    CloseDumps(core);
    CORE_LOG("[core] dump files are closed, inner, %0x.\n", Hex(core));
  }
  CloseDumps(core);
  speex_echo_destroy(core->mdf);
  speex_preprocess_destroy(core->post);
  g_dump_index.store(0);
  ringbuf_free(core->far_buf);
  ApmFree(core);
}

// Returns the core to its starting state for the given rate and needs a core from AecCore_Create.
// The filter flags, delay-agnostic mode and dump flag survive; the step sizes are recomputed from
// the surviving filter flags.
int AecCore_Init(AecCore* core, int sample_rate) {
  core->sample_rate = sample_rate;
  SetStepSizes(core);
  // Gives 1 band at 8000 and 16000 and 2 at 32000, limited by kAecMaxBands. mult is then 1 at 8000
  // and 2 at 16000 or 32000.
  core->num_bands = sample_rate == 8000 ? 1 : std::clamp(sample_rate / 16000, 1, kAecMaxBands);
  core->mult = core->num_bands > 1 ? 2 : std::max(1, sample_rate / 8000);
  std::memset(core->out_buf, 0, sizeof(core->out_buf));
  // Primes the output with 96 silent samples so that every 160-sample frame can be filled from
  // 128-sample blocks. The fill after successive frames is 64, 32, 0 and, after the frame with two
  // blocks, 96 again. A smaller start would run short on the third frame.
  core->out_fill = kAecPartLen - (kAecFrameLen - kAecPartLen);
  std::memset(core->near_buf, 0, sizeof(core->near_buf));
  core->near_fill = 0;
  std::memset(core->prev_near, 0, sizeof(core->prev_near));
  ringbuf_init(core->far_buf);
  core->far_free_before_insert = kAecFarBufferBlocks;
  core->system_delay = 0;
  core->known_delay = 0;
  core->delay_logging = 1;
  core->nlp_delay_index = -1;
  core->extreme_divergence = 0;
  core->num_partitions = kAecNormalPartitions;
  core->nlp_mode = 1;

  std::memset(core->xf_re, 0, sizeof(core->xf_re));
  std::memset(core->xf_im, 0, sizeof(core->xf_im));
  std::memset(core->wf_re, 0, sizeof(core->wf_re));
  std::memset(core->wf_im, 0, sizeof(core->wf_im));
  core->xf_pos = 0;
  std::memset(core->x_pow, 0, sizeof(core->x_pow));
  std::memset(core->d_pow, 0, sizeof(core->d_pow));
  std::memset(core->noise_initial, 0, sizeof(core->noise_initial));
  for (float& m : core->noise_min) m = 2000.0f;
  core->noise_counter = 0;
  core->noise_selected = core->noise_initial;
  std::memset(core->error_buffer, 0, sizeof(core->error_buffer));
  std::memset(&core->coherence, 0, sizeof(core->coherence));
  for (int j = 0; j < kAecBins; ++j) {
    core->coherence.sd[j] = 1.0f;
    core->coherence.sx[j] = 1.0f;
  }
  core->echo_state = 0;
  core->near_state = 0;
  core->divergence_state = 0;
  core->nlp_gain = 1.0f;
  aec_nlp_init(core);

  core->metrics_mode = 0;
  ResetMetrics(core);
  real_fft_init(&core->fft, kAecPartLen2);
  real_fft_init(&core->fft_update, kAecPartLen2);
  core->speex = 0;
  speex_echo_reset(core->mdf);
  core->reconverge_count = 150;
  core->reconverge_hold = 0;
  core->reconverge_done = 0;
  core->far_level_smoothed = 0.0f;
  core->echo_level_smoothed = 0.0f;
  core->out_level_a = 0;
  core->out_level_b = 0;
  if (core->dump_enabled) ResetDumps(core);
  return 0;
}

void AecCore_SetConfig(AecCore* core, int nlp_mode, int metrics_mode, int delay_logging) {
  core->nlp_mode = nlp_mode;
  core->metrics_mode = metrics_mode;
  if (metrics_mode) ResetMetrics(core);
  // A request for no delay logging is overridden when delay-agnostic mode is on: 0 then becomes 1.
  core->delay_logging = delay_logging != 0 ? delay_logging : (core->delay_agnostic != 0 ? 1 : 0);
  int32_t mode = nlp_mode;
  speex_preprocess_ctl(core->post, SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &mode);
  speex_echo_ctl(core->mdf, SPEEX_ECHO_SET_NLP_MODE, &mode);
}

// Selects the linear stage for later blocks: nonzero uses SpeexLinear, zero NlmsLinear. Init sets
// it back to zero.
void AecCore_EnableSpeex(AecCore* core, int flag) { core->speex = flag; }
void AecCore_EnableDelayAgnostic(AecCore* core, int mode) { core->delay_agnostic = mode; }
int AecCore_DelayAgnostic(const AecCore* core) { return core->delay_agnostic; }

void AecCore_EnableExtendedFilter(AecCore* core, int flag) {
  core->extended_filter = flag;
  SetStepSizes(core);
  // The partition count is also the wrap length of the far history, so a position beyond a smaller
  // count must return to 0 before the next block uses it.
  core->num_partitions = flag ? kAecExtendedPartitions : kAecNormalPartitions;
  if (core->xf_pos >= core->num_partitions) core->xf_pos = 0;
}

int AecCore_ExtendedFilter(const AecCore* core) { return core->extended_filter; }

void AecCore_EnableRefinedFilter(AecCore* core, int flag) {
  core->refined_filter = static_cast<uint8_t>(flag);
  SetStepSizes(core);
}

// Restarts the core's countdown and the echo filter's own one together, so both treat the coming
// blocks as a fresh convergence.
void AecCore_ReConverge(AecCore* core) {
  core->reconverge_count = 150;
  int32_t countdown = 150;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_SET_LOUD_COUNTDOWN, &countdown);
}

void AecCore_SetFilterPartitions(AecCore* core, int count) {
  int32_t blocks = count;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_SET_BLOCKS, &blocks);
}

// Discards the far blocks that are still unread and leaves system_delay as it is.
void AecCore_ReInitFarend(AecCore* core) { ringbuf_init(core->far_buf); }
int AecCore_SystemDelay(const AecCore* core) { return core->system_delay; }
void AecCore_SetSystemDelay(AecCore* core, int delay) { core->system_delay = delay; }

// Positive blocks skip far data and shorten the delay; negative ones replay old data and lengthen
// it. The ring buffer may move less than asked, so the delay follows the returned count: a move of
// -3 adds 384 samples.
int AecCore_AdjustFarendBuffer(AecCore* core, int blocks) {
  const int moved = ringbuf_move_read(core->far_buf, blocks);
  core->system_delay -= moved * kAecPartLen;
  return moved;
}

void AecCore_BufferFarendBlock(AecCore* core, const float* far_block) {
  core->far_free_before_insert = static_cast<int32_t>(ringbuf_available_write(core->far_buf));
  // A full buffer is emptied first so that the new block fits; all unread far audio is dropped
  // with it.
  if (core->far_free_before_insert == 0) ringbuf_init(core->far_buf);
  ringbuf_write(core->far_buf, far_block, 1);
}

// near and out need one pointer per band, and bands should match core->num_bands, which
// ProcessBlock uses for its own copies. Only whole frames of 160 samples are processed; a shorter
// tail is neither read nor written.
void AecCore_ProcessFrames(AecCore* core, const float* const* near, int bands, int samples,
                           int known_delay, float* const* out) {
  bands = std::clamp(bands, 1, kAecMaxBands);
  float far_ext[kAecPartLen2];
  float near_block[kAecMaxBands][kAecPartLen];
  float out_block[kAecMaxBands][kAecPartLen];
  const float* near_ptrs[kAecMaxBands];
  float* out_ptrs[kAecMaxBands];
  for (int b = 0; b < kAecMaxBands; ++b) {
    near_ptrs[b] = near_block[b];
    out_ptrs[b] = out_block[b];
  }
  auto process = [&]() {
    ReadFarExtended(core, far_ext);
    ProcessBlock(core, far_ext, near_ptrs, out_ptrs);
    for (int b = 0; b < bands; ++b) {
      std::memcpy(core->out_buf[b] + core->out_fill, out_block[b], sizeof(float) * kAecPartLen);
    }
    core->out_fill += kAecPartLen;
  };

  for (int j = 0; j + kAecFrameLen <= samples; j += kAecFrameLen) {
    // With less than one frame of far audio left, the read position steps back and replays recent
    // blocks, 3 of them for mult 2, so that the reads below don't run dry.
    if (core->system_delay < kAecFrameLen) AecCore_AdjustFarendBuffer(core, -(core->mult + 1));
    if (core->delay_agnostic == 0) {
      // The 32 samples and the division toward zero form a dead band against small jitter. From a
      // known delay of 256, a rise to 352 gives -128 / 128 = -1 and a rise to 351 gives 0; a fall
      // needs 160 samples, down to 96, to give 1.
      const int move = (core->known_delay - known_delay - 32) / kAecPartLen;
      if (move != 0) {
        const int moved = AecCore_AdjustFarendBuffer(core, move);
        CORE_LOG(
            "[core] knownDelay = %d, knownDelay = %d, move_elements = %d, moved_elements = "
            "%d\n",
            core->known_delay, known_delay, move, moved);
        // Counts only the blocks really moved, so a shortfall remains as a difference and is tried
        // again on the next frame.
        core->known_delay -= kAecPartLen * moved;
      }
    }

    const int f = core->near_fill;
    for (int b = 0; b < bands; ++b) {
      // Completes a block from the f samples left over by the last frame and the first 128 - f new
      // ones.
      std::memcpy(near_block[b], core->near_buf[b], sizeof(float) * f);
      std::memcpy(near_block[b] + f, near[b] + j, sizeof(float) * (kAecPartLen - f));
    }
    process();
    // Each frame leaves 32 samples more than the one before. At f = 96 the first block uses just
    // 32 new samples, and the other 128 make a second block with nothing left over.
    if (f + 32 == kAecPartLen) {
      for (int b = 0; b < bands; ++b) {
        std::memcpy(near_block[b], near[b] + j + 32, sizeof(float) * kAecPartLen);
      }
      process();
      core->near_fill = 0;
    } else {
      core->near_fill = f + 32;
      for (int b = 0; b < bands; ++b) {
        // Saves the unused end of the frame. With f = 32 the block took 96 new samples, so the
        // last 64, starting at j + 96, are kept.
        std::memcpy(core->near_buf[b], near[b] + j + kAecFrameLen - core->near_fill,
                    sizeof(float) * core->near_fill);
      }
    }
    core->system_delay -= kAecFrameLen;

    for (int b = 0; b < bands; ++b) {
      // This frame's near samples have all been consumed by now, so out may point to the same
      // buffers as near. The remainder is shifted with memmove because source and target overlap.
      std::memcpy(out[b] + j, core->out_buf[b], sizeof(float) * kAecFrameLen);
      std::memmove(core->out_buf[b], core->out_buf[b] + kAecFrameLen,
                   sizeof(float) * (core->out_fill - kAecFrameLen));
    }
    core->out_fill -= kAecFrameLen;
  }
}

void AecCore_GetEchoStats(const AecCore* core, AecStats* erl, AecStats* erle, AecStats* a_nlp,
                          float* divergent_fraction) {
  *erl = core->erl;
  *erle = core->erle;
  *a_nlp = core->a_nlp;
  *divergent_fraction = core->divergent.fraction;
}

// A null core is logged and ignored. Disabling closes the files at once; enabling with files
// already open leaves them alone unless reinit asks for a new set.
void AecCore_EnableDump(AecCore* core, int flag, int reinit) {
  if (core == nullptr) {
    CORE_LOG("[AEC] AecCore is null.\n");
    return;
  }
  core->dump_enabled = flag;
  if (!flag) {
    CloseDumps(core);
    return;
  }
  if (core->dump_near == nullptr && core->dump_far == nullptr && core->dump_out == nullptr) {
    const int index = g_dump_index.fetch_add(1);
    OpenDumps(core, index);
    CORE_LOG("[core] dump files are created, inner, %d, %0x.\n", index + 1, Hex(core));
  } else if (reinit) {
    ResetDumps(core);
  }
}
