/*
 * Feeds an echo-cancelling core: far-end audio is regrouped into blocks for the core's far buffer,
 * and near-end frames pass through the core at a tracked delay. Create allocates the parts, and
 * Init must succeed before audio is accepted. BufferFarend raises the core's system delay by what
 * it queued, and Process compares that figure with the caller's reported delay to pick the delay
 * handed to the core. Skew values gathered in Process set the rate at which BufferFarend
 * resamples. The two calls share this state without a lock here.
 */
#include "apm/aec/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "apm/aec/aec_core.h"
#include "apm/aec/aec_core_internal.h"
#include "apm/aec/echo_canceller_internal.h"
#include "apm/aec/mdf.h"
#include "apm/apm_alloc.h"
#include "apm/dsp/apm_log.h"
#include "audio/common/ring_buffer.h"

// Lines of this file carry the source name "echo_cancellation_corvan".
#define EC_LOG(...)                                                                      \
  do {                                                                                   \
    char ec_prefix_[64];                                                                 \
    std::snprintf(ec_prefix_, sizeof(ec_prefix_), "[CorvanApm]: (%s: %d) ",              \
                  "echo_cancellation_corvan", __LINE__);                                 \
    apm_log(ec_prefix_, __VA_ARGS__);                                                    \
  } while (0)

namespace {

constexpr int kPartLen = 128;
// A far-end window is two blocks long, so successive windows overlap by one block of 128 samples.
constexpr int kPartLen2 = 256;
constexpr int kFarBufferSize = 896;
constexpr int kNarrowBufferSize = 480;
// Init stores this value once the core and the resampler are ready; the audio calls, SetConfig and
// GetMetrics refuse an instance without it.
constexpr int kInitFlag = 42;
constexpr int kWatchFrames = 500;

}  // namespace

// ---------------------------------------------------------------------------
// Skew resampler.

SkewResampler* SkewResampler_Create() {
  return static_cast<SkewResampler*>(corvan_apm::ApmCalloc(1, sizeof(SkewResampler)));
}

void SkewResampler_Free(SkewResampler* rs) { corvan_apm::ApmFree(rs); }

// Checks the rate before touching the state, so a rejected call leaves the resampler as it was. A
// successful one drops the collected skew values, the estimate and the buffered samples.
int SkewResampler_Init(SkewResampler* rs, int sound_card_rate) {
  if (sound_card_rate < 1 || sound_card_rate > 96000) return -1;
  std::memset(rs, 0, sizeof(*rs));
  rs->sound_card_rate = sound_card_rate;
  return 0;
}

namespace {

// Estimates the mean drift per call from raw skew values in two passes. The first finds mean and
// mean absolute deviation within a wide bound; the second fits a line through the running sum of
// the values that qualify. Returns -1 if none qualify.
int EstimateSkew(const int32_t* values, int count, int rate, float* estimate) {
  // At a rate of 16000 the outer bound is 640 samples and the inner one 40.
  const int outer = static_cast<int>(0.04 * rate);
  const int inner = static_cast<int>(0.0025 * rate);
  *estimate = 0.0f;
  double mean = 0.0;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (values[i] > -outer && values[i] < outer) {
      mean += values[i];
      ++n;
    }
  }
  if (n == 0) return -1;
  mean /= n;
  double dev = 0.0;
  for (int i = 0; i < count; ++i) {
    if (values[i] > -outer && values[i] < outer) dev += std::fabs(values[i] - mean);
  }
  dev /= n;
  // The added 1.0 keeps the range open when all values are equal: the deviation is then zero, and
  // the strict comparisons below would otherwise reject them all.
  const double low = mean - (5.0 * dev + 1.0);
  const double high = mean + (5.0 * dev + 1.0);
  // Least squares of the running sum of the qualifying values against
  // their rank.
  double sum = 0.0;
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  int q = 0;
  for (int i = 0; i < count; ++i) {
    const int v = values[i];
    const bool inside_inner = v > -inner && v < inner;
    const bool inside_limits = v > low && v < high;
    // A value is dropped only if it fails both tests, so small skews near zero count even when
    // they lie far from the mean.
    if (!inside_inner && !inside_limits) continue;
    sum += v;
    // The rank counts qualifying values only, so a dropped outlier leaves no gap in the line.
    // Values 2, 2, 2 give sums 2, 4, 6 at ranks 0, 1, 2 and a slope of 2.
    const double x = q;
    sx += x;
    sy += sum;
    sxx += x * x;
    sxy += x * sum;
    ++q;
  }
  if (q == 0) return -1;
  // Zero when a single value qualified, since one point has no slope; the estimate is then 0 and
  // the call still succeeds.
  const double denominator = q * sxx - sx * sx;
  *estimate = denominator != 0.0 ? static_cast<float>((q * sxy - sx * sy) / denominator) : 0.0f;
  return 0;
}

}  // namespace

// The first kEcSkewValues calls collect values and report zero skew. The next call computes the
// estimate, and from then on the stored estimate and status are returned and raw_skew is ignored
// until the next Init.
int SkewResampler_GetSkew(SkewResampler* rs, int raw_skew, float* estimate) {
  if (rs->skew_count < kEcSkewValues) {
    rs->skew_values[rs->skew_count++] = raw_skew;
    *estimate = 0.0f;
    return 0;
  }
  if (rs->skew_count == kEcSkewValues) {
    rs->estimate_status =
        EstimateSkew(rs->skew_values, kEcSkewValues, rs->sound_card_rate, &rs->skew_estimate);
    // Moves the count past the limit so that the estimate is computed once and not on each later
    // call.
    rs->skew_count += 1;
  }
  *estimate = rs->skew_estimate;
  return rs->estimate_status;
}

// Resamples by linear interpolation, carrying leftover samples and the fractional read position
// over to the next call. Returns the number of samples written, which varies from call to call.
int SkewResampler_Resample(SkewResampler* rs, const float* in, int size, float skew, float* out) {
  // Input that does not fit behind the samples still held is cut off, so the history buffer can't
  // overflow.
  size = std::clamp(size, 0, kEcSkewHistory - rs->filled);
  std::memcpy(rs->buffer + rs->filled, in, sizeof(float) * size);
  rs->filled += size;
  // The step is the number of input samples per output sample. A skew of 0.01 gives 1.01, so 160
  // inputs yield about 158 outputs; the clamp keeps the step between 0.5 and 2.
  const float step = 1.0f + std::clamp(skew, -0.5f, 1.0f);
  int produced = 0;
  // The limit bounds what is written, so out must have room for 2 * kEcFrameLen samples.
  while (produced < 2 * kEcFrameLen) {
    const int i = static_cast<int>(rs->position);
    // Interpolation needs the following sample too, so the last one waits for the next call.
    if (i + 1 >= rs->filled) break;
    const float frac = rs->position - static_cast<float>(i);
    out[produced++] = rs->buffer[i] + frac * (rs->buffer[i + 1] - rs->buffer[i]);
    rs->position += step;
  }
  // Removes whole samples and keeps the fraction. With 10 samples held and position 9.2, nine are
  // dropped, one stays and the position becomes 0.2.
  const int consumed = std::min(static_cast<int>(rs->position), rs->filled);
  std::memmove(rs->buffer, rs->buffer + consumed, sizeof(float) * (rs->filled - consumed));
  rs->filled -= consumed;
  rs->position -= static_cast<float>(consumed);
  return produced;
}

// ---------------------------------------------------------------------------
// Echo canceller.

EchoCanceller* EchoCanceller_Create() {
  // Zeroed memory matters here: if a later step fails, EchoCanceller_Free sees null for each part
  // that was not created.
  auto* ec = static_cast<EchoCanceller*>(corvan_apm::ApmCalloc(1, sizeof(EchoCanceller)));
  if (ec == nullptr) return nullptr;
  ec->core = AecCore_Create();
  // Each part is created only if the one before it succeeded, so the single test of narrow_out
  // below detects a failure at any step.
  ec->resampler = ec->core != nullptr ? SkewResampler_Create() : nullptr;
  ec->far_pre_buf = ec->resampler != nullptr ? ringbuf_create(kFarBufferSize, sizeof(float))
                                              : nullptr;
  ec->narrow_in =
      ec->far_pre_buf != nullptr ? ringbuf_create(kNarrowBufferSize, sizeof(float)) : nullptr;
  ec->narrow_out =
      ec->narrow_in != nullptr ? ringbuf_create(kNarrowBufferSize, sizeof(float)) : nullptr;
  if (ec->narrow_out == nullptr) {
    EchoCanceller_Free(ec);
    return nullptr;
  }
  return ec;
}

// Also cleans up after a failed Create, so the free functions called here have to accept null for
// the parts that are absent.
void EchoCanceller_Free(EchoCanceller* ec) {
  if (ec == nullptr) return;
  ringbuf_free(ec->far_pre_buf);
  ringbuf_free(ec->narrow_in);
  ringbuf_free(ec->narrow_out);
  AecCore_Free(ec->core);
  SkewResampler_Free(ec->resampler);
  corvan_apm::ApmFree(ec);
}

// The canceller keeps ownership of the core, which is released in EchoCanceller_Free. Unlike the
// other accessors, this one requires a non-null ec.
AecCore* EchoCanceller_Core(EchoCanceller* ec) { return ec->core; }

// Resets delay tracking, counters and buffers and puts the default configuration back, so settings
// made through SetConfig have to be applied again afterwards.
int EchoCanceller_Init(EchoCanceller* ec, int32_t sample_rate, int32_t sound_card_rate) {
  if (ec == nullptr) return -1;
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 &&
      sample_rate != 48000) {
    return kEcBadParameterError;
  }
  if (sound_card_rate < 1 || sound_card_rate > 96000) return kEcBadParameterError;
  ec->sample_rate = sample_rate;
  ec->sound_card_rate = sound_card_rate;
  if (AecCore_Init(ec->core, sample_rate) != 0) return kEcUnspecifiedError;
  if (SkewResampler_Init(ec->resampler, sound_card_rate) != 0) return kEcUnspecifiedError;

  ringbuf_init(ec->far_pre_buf);
  // Moving the read position back makes 128 samples count as readable, so the first 128 new
  // samples already complete a window of 256.
  ringbuf_move_read(ec->far_pre_buf, -kPartLen);
  ec->init_flag = kInitFlag;

  // At 32 and 48 kHz the delay arithmetic runs at the 16 kHz rate of a split band.
  ec->split_rate = sample_rate == 32000 || sample_rate == 48000 ? 16000 : sample_rate;
  ec->rate_ratio = static_cast<float>(sound_card_rate) / static_cast<float>(ec->split_rate);
  // 1 at 8 kHz and 2 otherwise, so rate_factor * 8 is the number of samples per millisecond
  // throughout the delay code.
  ec->rate_factor = ec->split_rate / 8000;

  ec->stable_counter = 0;
  ec->delay_sum = 0;
  ec->first_value = 0;
  ec->check_buffer_size = 1;
  // Startup is skipped only when the core is delay agnostic and the extended filter is off.
  ec->startup_phase =
      AecCore_ExtendedFilter(ec->core) != 0 || AecCore_DelayAgnostic(ec->core) == 0 ? 1 : 0;
  ec->start_buffer_size = 0;
  ec->check_counter = 0;
  // -1 means that no delay has been filtered yet; the extended path then starts from half the
  // first value, and the normal path treats it as 0.
  ec->filtered_delay = -1;
  ec->delay_change_time = 0;
  ec->last_delay_diff = 0;
  ec->known_delay = 0;
  ec->reported_delay = 0;
  ec->far_started = 0;
  ec->skew_frame_counter = 0;
  ec->resample = 0;
  ec->skew = 0.0f;

  ec->skew_mode = 0;
  AecCore_SetConfig(ec->core, 2, 0, 1);

  ec->far_frames = 0;
  ec->near_frames = 0;
  ec->last_difference = 0;
  ringbuf_init(ec->narrow_in);
  ringbuf_init(ec->narrow_out);
  ec->peak_level = 0;
  ec->running_peak = 0;
  ec->frame_counter = 0;
  return 0;
}

int EchoCanceller_SetConfig(EchoCanceller* ec, EchoCancellerConfig config, int32_t delay_logging) {
  if (ec == nullptr) return -1;
  if (ec->init_flag != kInitFlag) return kEcUninitializedError;
  if (config.skew_mode < 0 || config.skew_mode > 1) return kEcBadParameterError;
  ec->skew_mode = config.skew_mode;
  if (config.nlp_mode < 0 || config.nlp_mode > 6) return kEcBadParameterError;
  if (config.metrics_mode != 0 && config.metrics_mode != 1) return kEcBadParameterError;
  if (delay_logging < 0 || delay_logging > 1) return kEcBadParameterError;
  // Reached only after all range checks, so the core does not receive a partly valid
  // configuration.
  AecCore_SetConfig(ec->core, config.nlp_mode, config.metrics_mode, delay_logging);
  return 0;
}

int EchoCanceller_EnableSpeex(EchoCanceller* ec, int flag) {
  if (ec == nullptr) return -1;
  AecCore_EnableSpeex(ec->core, flag);
  return 0;
}

int EchoCanceller_EnableExtendedFilter(EchoCanceller* ec, int flag) {
  if (ec == nullptr) return -1;
  // Process reads this flag for each unit, so the processing path can change between frames, while
  // startup_phase is set from it only in Init.
  AecCore_EnableExtendedFilter(ec->core, flag);
  return 0;
}

int EchoCanceller_EnableRefinedFilter(EchoCanceller* ec, int flag) {
  if (ec == nullptr) return -1;
  AecCore_EnableRefinedFilter(ec->core, flag);
  return 0;
}

int EchoCanceller_EnableDelayAgnostic(EchoCanceller* ec, int mode) {
  if (ec == nullptr) return -1;
  AecCore_EnableDelayAgnostic(ec->core, mode);
  return 0;
}

int EchoCanceller_ReConverge(EchoCanceller* ec) {
  if (ec == nullptr) return -1;
  AecCore_ReConverge(ec->core);
  return 0;
}

int EchoCanceller_SetFilterPartitions(EchoCanceller* ec, int count) {
  if (ec == nullptr) return -1;
  AecCore_SetFilterPartitions(ec->core, count);
  return 0;
}

int EchoCanceller_ReInitFarendBuffer(EchoCanceller* ec) {
  if (ec == nullptr) return -1;
  // With this cleared, the extended path copies the near end straight through until BufferFarend
  // is called again.
  ec->far_started = 0;
  AecCore_ReInitFarend(ec->core);
  return 0;
}

int EchoCanceller_EnableDump(EchoCanceller* ec, int flag, int reinit) {
  if (ec == nullptr) return -1;
  AecCore_EnableDump(ec->core, flag, reinit);
  return 0;
}

// Queues one far-end frame of 80 or 160 samples and hands completed blocks to the core. When skew
// compensation is active the frame is resampled first, so the number queued can differ from count.
int EchoCanceller_BufferFarend(EchoCanceller* ec, const float* farend, int16_t count) {
  if (ec == nullptr) return -1;
  if (farend == nullptr) return kEcNullPointerError;
  if (ec->init_flag != kInitFlag) return kEcUninitializedError;
  if (count != 80 && count != 160) return kEcBadParameterError;

  const float* samples = farend;
  int n = count;
  if (ec->skew_mode == 1 && ec->resample == 1) {
    n = SkewResampler_Resample(ec->resampler, farend, count, ec->skew, ec->resampled);
    samples = ec->resampled;
  }
  ec->far_started = 1;
  // The delay rises by the samples queued, after resampling, even if they don't yet complete a
  // block. Process relies on this figure to see how much far end is waiting.
  AecCore_SetSystemDelay(ec->core, AecCore_SystemDelay(ec->core) + n);
  ringbuf_write(ec->far_pre_buf, samples, static_cast<size_t>(n));
  float window[kPartLen2];
  // Each pass reads 256 samples and steps back 128, and the core gets the newer half. After Init,
  // frames of 160 leave 160, 192, 224 and then 128 readable, so four frames yield five blocks.
  while (ringbuf_available_read(ec->far_pre_buf) >= static_cast<size_t>(kPartLen2)) {
    ringbuf_read(ec->far_pre_buf, nullptr, window, kPartLen2);
    AecCore_BufferFarendBlock(ec->core, window + kPartLen);
    ringbuf_move_read(ec->far_pre_buf, -kPartLen);
  }
  ec->far_frames += 1;
  return 0;
}

namespace {

void CopyThrough(const float* const* near, int bands, float* const* out, int n) {
  for (int b = 0; b < bands; ++b) {
    // In-place processing needs no copy, and memmove allows buffers that partly overlap.
    if (near[b] != out[b]) std::memmove(out[b], near[b], sizeof(float) * n);
  }
}

// Path for the extended filter: aligns the far buffer once at startup, then follows the reported
// delay slowly and changes the delay given to the core only after a lasting shift. Skew is not
// estimated here.
int ProcessExtended(EchoCanceller* ec, const float* const* near, int bands, float* const* out,
                    int n, int reported_delay) {
  if (reported_delay < 0) reported_delay = 0;
  // Large reports are replaced, not capped: 499 ms is kept, while 500 ms becomes 10 ms.
  if (reported_delay >= 500) reported_delay = 10;
  ec->reported_delay = static_cast<int16_t>(reported_delay);
  if (!ec->far_started) {
    CopyThrough(near, bands, out, n);
    return 0;
  }
  ec->near_frames += 1;
  AecCore* core = ec->core;
  if (ec->startup_phase) {
    const int startup_ms = std::max(reported_delay, 10);
    // Converts milliseconds to samples. At 16 kHz a 50 ms delay gives 800; with 1600 samples
    // buffered, the overhead is 800 / 128 = 6 blocks.
    const int target = startup_ms * ec->rate_factor * 8;
    const int sysdelay = AecCore_SystemDelay(core);
    const int overhead = (sysdelay - target) / kPartLen;
    EC_LOG(
        "[core] target_delay = %d, startup_size_ms = %d, self->rate_factor = %d, sysdelay = %d, "
        "overhead_elements = %d\n",
        target, startup_ms, ec->rate_factor, sysdelay, overhead);
    AecCore_AdjustFarendBuffer(core, overhead);
    ec->startup_phase = 0;
  }

  int current = reported_delay * ec->rate_factor * 8 - AecCore_SystemDelay(core);
  // If the difference is below one block, the whole tracking state stays as it is and the previous
  // known delay is used again.
  if (current >= kPartLen) {
    current += kEcFrameLen * ec->rate_factor;
    if (ec->skew_mode == 1 && ec->resample == 1) current -= 1;
    if (ec->filtered_delay == -1) {
      ec->filtered_delay = static_cast<int16_t>(std::max(0, current / 2));
    } else {
      ec->filtered_delay = static_cast<int16_t>(
          std::max(0, static_cast<int>(0.95f * ec->filtered_delay + 0.05f * current)));
    }
    const int diff = ec->filtered_delay - ec->known_delay;
    // Counts consecutive frames in which the filtered delay lies far above the known one, or in
    // the next branch close to or below it. Coming straight from the opposite side restarts the
    // count, and a difference between the two bounds clears it.
    if (diff >= 385) {
      ec->delay_change_time = ec->last_delay_diff < 128 ? 0 : ec->delay_change_time + 1;
    } else if (ec->known_delay > 0 && diff <= 127) {
      ec->delay_change_time = ec->last_delay_diff > 384 ? 0 : ec->delay_change_time + 1;
    } else {
      ec->delay_change_time = 0;
    }
    ec->last_delay_diff = static_cast<int16_t>(diff);
    if (ec->delay_change_time >= 26) {
      // Stays 256 samples below the filtered delay. A filtered value of 600 gives 344, and the new
      // difference of 256 falls between the two bounds, so the counter clears and the delay
      // doesn't hunt.
      ec->known_delay = ec->filtered_delay >= 257 ? ec->filtered_delay - 256 : 0;
    }
  }
  AecCore_ProcessFrames(core, near, bands, n, std::max(0, ec->known_delay), out);
  return 0;
}

// Path without the extended filter: estimates skew if enabled, passes the near end through
// unchanged during startup, then tracks the delay as the extended path does but with faster
// smoothing and narrower bounds.
int ProcessNormal(EchoCanceller* ec, const float* const* near, int bands, float* const* out,
                  int n, int reported_delay, int32_t skew) {
  int result = 0;
  AecCore* core = ec->core;
  // Caps first and then adds 10 ms, so a report of 600 becomes 510.
  reported_delay = std::min(reported_delay, 500) + 10;
  ec->reported_delay = static_cast<int16_t>(reported_delay);

  if (ec->skew_mode == 1) {
    if (ec->skew_frame_counter < 25) {
      ec->skew_frame_counter += 1;
    } else {
      float estimate = 0.0f;
      // A failed estimate turns compensation off and returns a warning, but the frame is still
      // processed.
      if (SkewResampler_GetSkew(ec->resampler, skew, &estimate) != 0) {
        ec->skew = 0.0f;
        result = kEcBadParameterWarning;
      } else {
        // Turns card samples per frame into a fraction. With a 48000 Hz card and a 16000 Hz split
        // rate, a frame of 160 is 480 card samples, so an estimate of 4.8 gives 0.01.
        ec->skew = estimate / (ec->rate_ratio * static_cast<float>(n));
      }
      // A skew below 0.1 percent in size is treated as none, and BufferFarend then queues its
      // input without resampling.
      ec->resample = ec->skew > -0.001f && ec->skew < 0.001f ? 0 : 1;
      ec->skew = std::clamp(ec->skew, -0.5f, 1.0f);
    }
  }

  // Counts 20 ms units at 8 kHz; 0 for 10 ms frames above it.
  const int blocks = n / (kEcFrameLen * ec->rate_factor);

  if (ec->startup_phase) {
    CopyThrough(near, bands, out, n);
    if (ec->check_buffer_size) {
      ec->check_counter += 1;
      // A count of zero opens a new run with this report as its reference. Later reports must stay
      // within 20 percent, or 8 ms if that is larger, or the run ends.
      if (ec->stable_counter == 0) {
        ec->first_value = static_cast<int16_t>(reported_delay);
        ec->delay_sum = 0;
      }
      if (std::abs(reported_delay - ec->first_value) <
          std::max(static_cast<int>(0.2f * reported_delay), 8)) {
        ec->delay_sum += reported_delay;
        ec->stable_counter += 1;
      } else {
        ec->stable_counter = 0;
      }
      if (ec->stable_counter * blocks >= 6) {
        // Three quarters of the average delay, in blocks. Six reports of 100 ms at 8 kHz give 600
        // * 24 / (6 * 512) = 4, the same as 75 ms or 600 samples divided by 128.
        ec->start_buffer_size = std::min(
            ec->delay_sum * ec->rate_factor * 24 / (ec->stable_counter * 512), 62);
        ec->check_buffer_size = 0;
      }
      if (ec->check_buffer_size && ec->check_counter * blocks > 50) {
        ec->start_buffer_size = std::min(reported_delay * ec->rate_factor * 3 / 40, 62);
        ec->check_buffer_size = 0;
      }
    }
    if (!ec->check_buffer_size) {
      // Startup ends once the far buffer holds the wanted number of blocks. With fewer it goes on
      // waiting; with more, the surplus is handed to the core to adjust.
      const int overhead = AecCore_SystemDelay(core) / kPartLen - ec->start_buffer_size;
      if (overhead == 0) {
        ec->startup_phase = 0;
      } else if (overhead > 0) {
        AecCore_AdjustFarendBuffer(core, overhead);
        ec->startup_phase = 0;
      }
    }
    return result;
  }

  int current = reported_delay * ec->rate_factor * 8 - AecCore_SystemDelay(core) +
                kEcFrameLen * ec->rate_factor;
  if (ec->skew_mode == 1 && ec->resample == 1) current -= 1;
  // When less than one block is left, the far buffer is shifted by one block, and the difference
  // is corrected by the number of blocks the core reports as moved.
  if (current < kPartLen) current += kPartLen * AecCore_AdjustFarendBuffer(core, 1);
  // Max turns the initial -1 into 0, so a first difference of 500 gives a filtered delay of 100.
  ec->filtered_delay = static_cast<int16_t>(std::max(
      0, static_cast<int>(0.8f * std::max<int>(ec->filtered_delay, 0) + 0.2f * current)));
  const int diff = ec->filtered_delay - ec->known_delay;
  if (diff >= 225) {
    ec->delay_change_time = ec->last_delay_diff < 96 ? 0 : ec->delay_change_time + 1;
  } else if (ec->known_delay >= 1 && diff <= 95) {
    ec->delay_change_time = ec->last_delay_diff <= 224 ? ec->delay_change_time + 1 : 0;
  } else {
    ec->delay_change_time = 0;
  }
  ec->last_delay_diff = static_cast<int16_t>(diff);
  if (ec->delay_change_time >= 26) {
    // Same idea as in the extended path with a margin of 160: a filtered delay of 400 gives 240,
    // and the difference of 160 lies inside the quiet range from 96 to 224.
    ec->known_delay = ec->filtered_delay >= 161 ? ec->filtered_delay - 160 : 0;
  }
  AecCore_ProcessFrames(core, near, bands, n, ec->known_delay, out);
  return result;
}

int ProcessUnit(EchoCanceller* ec, const float* const* near, int bands, float* const* out, int n,
                int reported_delay, int32_t skew) {
  if (AecCore_ExtendedFilter(ec->core)) {
    return ProcessExtended(ec, near, bands, out, n, reported_delay);
  }
  return ProcessNormal(ec, near, bands, out, n, reported_delay, skew);
}

}  // namespace

// Cancels echo in one frame of 80 or 160 samples per band and updates the level and buffer
// watches. A warning for an out-of-range delay does not stop processing, so out is written in that
// case too.
int EchoCanceller_Process(EchoCanceller* ec, const float* const* near, int bands,
                          float* const* out, int16_t samples, int16_t reported_delay_ms,
                          int32_t skew) {
  if (ec == nullptr) return -1;
  if (out == nullptr || near == nullptr) return kEcNullPointerError;
  if (ec->init_flag != kInitFlag) return kEcUninitializedError;
  if (samples != 80 && samples != 160) return kEcBadParameterError;
  bands = std::clamp(bands, 1, kAecMaxBands);
  const int n = samples;
  int result =
      static_cast<uint16_t>(reported_delay_ms) > 500 ? kEcBadParameterWarning : 0;
  const int delay = std::max<int>(reported_delay_ms, 0);

  if (ec->sample_rate != 8000) {
    const int r = ProcessUnit(ec, near, bands, out, n, delay, skew);
    if (!AecCore_ExtendedFilter(ec->core) && r != 0) result = r;
  } else {
    // At 8 kHz the input is regrouped into units of kEcFrameLen samples, whatever the frame size
    // of the call, and only the first band is used.
    if (ringbuf_available_write(ec->narrow_in) >= static_cast<size_t>(n)) {
      ringbuf_write(ec->narrow_in, near[0], static_cast<size_t>(n));
    }
    while (ringbuf_available_read(ec->narrow_in) >= static_cast<size_t>(kEcFrameLen)) {
      ringbuf_read(ec->narrow_in, nullptr, ec->block_in[0], kEcFrameLen);
      const float* in_ptrs[1] = {ec->block_in[0]};
      float* out_ptrs[1] = {ec->block_out[0]};
      const int r = ProcessUnit(ec, in_ptrs, 1, out_ptrs, kEcFrameLen, delay, skew);
      if (!AecCore_ExtendedFilter(ec->core) && r != 0) result = r;
      if (ringbuf_available_write(ec->narrow_out) >= static_cast<size_t>(kEcFrameLen)) {
        ringbuf_write(ec->narrow_out, ec->block_out[0], kEcFrameLen);
      }
    }
    if (ringbuf_available_read(ec->narrow_out) >= static_cast<size_t>(n)) {
      ringbuf_read(ec->narrow_out, nullptr, out[0], static_cast<size_t>(n));
    } else {
      // Until enough processed samples have built up, the caller gets silence, not stale data.
      std::memset(out[0], 0, sizeof(float) * n);
    }
  }

  // Level watch: this instance's peak output over 500 frames.
  for (int i = 0; i < n; ++i) {
    const float v = std::clamp(out[0][i], -32768.0f, 32767.0f);
    const int s = std::abs(static_cast<int>(v));
    // The magnitude of -32768 is 32768, which does not fit in int16_t, hence the cap.
    if (s > ec->running_peak) ec->running_peak = static_cast<int16_t>(std::min(s, 32767));
  }
  ec->frame_counter += 1;
  if (ec->frame_counter == kWatchFrames) {
    // Publishes the peak of the finished period, so GetStatus reports a steady value while the
    // next one is being gathered.
    ec->peak_level = ec->running_peak;
    ec->running_peak = 0;
    ec->frame_counter = 0;
    // Far-buffer watch.
    const int difference = ec->far_frames - ec->near_frames;
    // Resets the far end when the difference has grown by 21 or more since the last check and the
    // far buffer holds at least 21 entries, so a growing count without a real backlog changes
    // nothing.
    if (difference - ec->last_difference >= 21 &&
        ringbuf_available_read(ec->core->far_buf) >= 21) {
      ec->far_started = 0;
      AecCore_ReInitFarend(ec->core);
      ec->far_frames = 0;
      ec->near_frames = 0;
      EC_LOG("there is bigger diff far buffer reset\n");
    }
    ec->last_difference = difference;
  }
  return result;
}

// Converts the core's float statistics to whole numbers, with -100 standing for a value that is
// not available.
int EchoCanceller_GetMetrics(EchoCanceller* ec, EchoCancellerMetrics* metrics) {
  if (ec == nullptr) return -1;
  if (metrics == nullptr) return kEcNullPointerError;
  if (ec->init_flag != kInitFlag) return kEcUninitializedError;
  AecStats erl, erle, a_nlp;
  float divergent = 0.0f;
  AecCore_GetEchoStats(ec->core, &erl, &erle, &a_nlp, &divergent);
  auto fill = [](const AecStats& s, EchoCancellerLevel* level) {
    level->instant = static_cast<int32_t>(s.instant);
    // Weights the two means 0.7 to 0.3, so 20 and 10 give 17. If either is still at -100 or below,
    // the mix would be meaningless and -100 is reported.
    level->average = s.himean > -100.0f && s.average > -100.0f
                         ? static_cast<int32_t>(0.7f * s.himean + 0.3f * s.average)
                         : -100;
    level->max = static_cast<int32_t>(s.max);
    level->min = s.min < 100.0f ? static_cast<int32_t>(s.min) : -100;
  };
  fill(erl, &metrics->erl);
  fill(erle, &metrics->erle);
  fill(a_nlp, &metrics->a_nlp);
  const bool both = metrics->erl.average >= -99 && metrics->erle.average >= -99;
  // Adds the two averages, or gives -100 if either is missing; the same number then fills all four
  // fields.
  const int32_t rerl = both ? metrics->erl.average + metrics->erle.average : -100;
  metrics->rerl = {rerl, rerl, rerl, rerl};
  return 0;
}

// Takes a snapshot by reading the core's fields directly. It does not check the init flag, so an
// instance fresh from Create can be queried as well.
int EchoCanceller_GetStatus(EchoCanceller* ec, EchoCancellerStatus* status) {
  if (ec == nullptr) return -1;
  if (status == nullptr) return kEcNullPointerError;
  const AecCore* core = ec->core;
  status->nlp_delay_index = core->nlp_delay_index;
  status->core_word = 0;
  status->echo_state = core->echo_state;
  status->nlp_gain = core->nlp_gain;
  int32_t resets = 0;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_RESET_COUNT, &resets);
  status->mdf_reset_count = resets;
  status->delay_agnostic = core->delay_agnostic;
  status->extended_filter = core->extended_filter;
  status->refined_filter = core->refined_filter;
  status->partitions = core->num_partitions;
  status->extreme_divergence = core->extreme_divergence;
  status->speex = core->speex;
  status->peak_level = ec->peak_level;
  status->buffer_difference = ec->far_frames - ec->near_frames;
  status->far_space = core->far_free_before_insert;
  status->residual_gain = core->residual_gain;
  status->reconverge_done = core->reconverge_done;
  int32_t loud = 0;
  speex_echo_ctl(core->mdf, SPEEX_ECHO_GET_LOUD_FLAG, &loud);
  status->mdf_loud = loud;
  status->nlp_mode = core->nlp_mode;
  return 0;
}
