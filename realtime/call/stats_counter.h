#pragma once
// Statistics counters of the call and the send streams: per-interval sample
// statistics, and periodic metric counters with a rate counter.
#include <cstdint>
#include <map>
#include <memory>

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

// Count, minimum, maximum and average of the samples since the last reset.
// Not locked: its owner serialises the calls.
class SampleInterval {
 public:
  struct Value {
    int64_t count = 0;
    int32_t min = -1;
    int32_t max = -1;
    int32_t avg = 0;
  };
  virtual ~SampleInterval() = default;
  void Add(int32_t sample);
  void Reset();
  Value Get();

 private:
  int64_t count_ = 0;
  int32_t min_ = -1;
  int32_t max_ = -1;
  int32_t avg_ = -1;
  uint32_t sum_ = 0;
};

class StatsCounterObserver {
 public:
  virtual ~StatsCounterObserver() = default;
  virtual void OnMetricUpdated(int sample) = 0;
};

struct AggregatedStats {
  int64_t last_sample = 0;
  int64_t sum = 0;
  int64_t num_samples = 0;
  int32_t min = -1;
  int32_t max = -1;
};

// A metric formed once per process interval from the samples added in it.
class StatsCounter {
 public:
  virtual ~StatsCounter();
  bool HasSample() const { return last_process_time_ms_ != -1; }
  const AggregatedStats& aggregated() const { return aggregated_; }
  // Empty intervals are not reported until a sample arrives at least
  // `min_pause_ms` later.
  void Pause(int64_t min_pause_ms);

 protected:
  StatsCounter(webrtc::Clock* clock, int64_t process_intervals_ms, bool include_empty_intervals,
               StatsCounterObserver* observer);
  void Add(int sample);
  virtual bool GetMetric(int* metric) const = 0;
  virtual int GetValueForEmptyInterval() const = 0;

  struct StreamSamples {
    int32_t max = INT32_MIN;
    int64_t num_samples = 0;
    int64_t sum = 0;
    int64_t last_sum = 0;
  };
  struct Samples {
    int64_t total_count = 0;
    std::map<uint32_t, StreamSamples> streams;
  };
  Samples samples_;
  const int64_t process_intervals_ms_;

 private:
  void TryProcess();
  void Report(int value);

  const bool include_empty_intervals_;
  AggregatedStats aggregated_;
  webrtc::Clock* const clock_;
  std::unique_ptr<StatsCounterObserver> observer_;
  int64_t last_process_time_ms_ = -1;
  bool paused_ = false;
  int64_t pause_time_ms_ = -1;
  int64_t min_pause_time_ms_ = 0;
};

// Samples per second over 2000 ms intervals. Owns its observer.
class RateCounter : public StatsCounter {
 public:
  RateCounter(webrtc::Clock* clock, StatsCounterObserver* observer, bool include_empty_intervals);
  void Add(int sample) { StatsCounter::Add(sample); }

 private:
  bool GetMetric(int* metric) const override;
  int GetValueForEmptyInterval() const override { return 0; }
};

}  // namespace webrtc_qos
