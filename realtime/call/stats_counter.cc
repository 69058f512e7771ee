/*
 * Condenses samples into statistics in two independent ways. SampleInterval accumulates until its
 * owner resets it. StatsCounter works on clock time: Add first closes the intervals that have
 * elapsed, GetMetric condenses their samples into one value, and Report folds that into the
 * aggregate and notifies the observer. No timer runs here, so an interval is closed only when a
 * later sample arrives.
 */
#include "realtime/call/stats_counter.h"

#include "foundation/rtc_base/clock.h"

namespace webrtc_qos {

void SampleInterval::Add(int32_t sample) {
  max_ = max_ == -1 ? sample : (sample > max_ ? sample : max_);
  if (min_ == -1 || sample < min_) min_ = sample;
  if (sum_ == 0xFFFFFFFFu) sum_ = 0;
  sum_ += static_cast<uint32_t>(sample);
  ++count_;
}

void SampleInterval::Reset() {
  min_ = max_ = avg_ = -1;
  count_ = 0;
  sum_ = 0;
}

SampleInterval::Value SampleInterval::Get() {
  // Integer division drops the fraction: samples 33 and 40 give 73 / 2 = 36.
  avg_ = count_ >= 1 ? static_cast<int32_t>(sum_ / static_cast<uint64_t>(count_)) : 0;
  return {count_, min_, max_, avg_};
}

StatsCounter::StatsCounter(webrtc::Clock* clock, int64_t process_intervals_ms,
                           bool include_empty_intervals, StatsCounterObserver* observer)
    : process_intervals_ms_(process_intervals_ms),
      include_empty_intervals_(include_empty_intervals),
      clock_(clock),
      observer_(observer) {}

StatsCounter::~StatsCounter() = default;

void StatsCounter::Pause(int64_t min_pause_ms) {
  paused_ = true;
  pause_time_ms_ = clock_->TimeInMilliseconds();
  min_pause_time_ms_ = min_pause_ms;
}

void StatsCounter::Add(int sample) {
  // Must run before the sample is stored, so that a sample crossing the boundary counts towards
  // the new interval and a pause still holds for the gap before it.
  TryProcess();
  StreamSamples& stream = samples_.streams[0];
  stream.sum += sample;
  ++stream.num_samples;
  if (sample > stream.max) stream.max = sample;
  ++samples_.total_count;
  if (paused_ && clock_->TimeInMilliseconds() - pause_time_ms_ >= min_pause_time_ms_) {
    paused_ = false;
    min_pause_time_ms_ = 0;
  }
}

void StatsCounter::Report(int value) {
  aggregated_.last_sample = value;
  aggregated_.sum += value;
  ++aggregated_.num_samples;
  if (aggregated_.min == -1 || value < aggregated_.min) aggregated_.min = value;
  if (aggregated_.max == -1 || value > aggregated_.max) aggregated_.max = value;
  if (observer_) observer_->OnMetricUpdated(value);
}

void StatsCounter::TryProcess() {
  const int64_t now = clock_->TimeInMilliseconds();
  if (last_process_time_ms_ == -1) last_process_time_ms_ = now;
  const int64_t elapsed = now - last_process_time_ms_;
  if (elapsed < process_intervals_ms_) return;
  const int64_t intervals = elapsed / process_intervals_ms_;
  // Moving on by whole intervals keeps the boundaries on a fixed grid: 6500 ms elapsed at 2000 ms
  // gives 3 intervals and carries 500 ms over.
  last_process_time_ms_ += intervals * process_intervals_ms_;
  int metric = 0;
  const bool had_metric = GetMetric(&metric);
  if (had_metric) Report(metric);
  if (include_empty_intervals_ && !paused_ && aggregated_.num_samples > 0) {
    // The metric stands for one elapsed interval, so 3 intervals with samples report it once and
    // then 2 empty values.
    const int64_t empty = had_metric ? intervals - 1 : intervals;
    for (int64_t i = 0; i < empty; ++i) Report(GetValueForEmptyInterval());
  }
  for (auto& [id, stream] : samples_.streams) {
    if (stream.num_samples > 0) stream.last_sum = stream.sum;
    stream.sum = 0;
    stream.num_samples = 0;
    stream.max = INT32_MIN;
  }
  samples_.total_count = 0;
}

RateCounter::RateCounter(webrtc::Clock* clock, StatsCounterObserver* observer,
                         bool include_empty_intervals)
    : StatsCounter(clock, 2000, include_empty_intervals, observer) {}

// Adding half the interval rounds to nearest: a sum of 61 over 2000 ms gives (61000 + 1000) / 2000
// = 31.
bool RateCounter::GetMetric(int* metric) const {
  if (samples_.total_count == 0) return false;
  int64_t sum = 0;
  for (const auto& [id, stream] : samples_.streams) sum += stream.sum;
  *metric = static_cast<int>((sum * 1000 + process_intervals_ms_ / 2) / process_intervals_ms_);
  return true;
}

}  // namespace webrtc_qos
