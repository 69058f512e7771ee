#pragma once
// Periodic QP and bandwidth checks that ask the video dynamic control to
// adapt down or up.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/rate_statistics.h"
#include "foundation/rtc_base/task_queue.h"
#include "realtime/dynamic_control/adaptation_observer_interface.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"

namespace webrtc_qos {

// Averages over the last samples of a window, from running sums.
class SampleAverage {
 public:
  explicit SampleAverage(size_t window);
  void Add(int32_t sample);
  // Over the last `n` samples; none unless 1 <= n <= size().
  std::optional<int32_t> GetAverage(size_t n) const;
  std::optional<int32_t> GetAverage() const { return GetAverage(size()); }
  size_t size() const;
  void Reset();

 private:
  const size_t window_;
  uint64_t count_ = 0;
  // Sums wrap as unsigned values; differences over a window stay exact.
  uint32_t sum_ = 0;
  std::vector<uint32_t> sums_;
};

class QualityScaler {
 public:
  struct QpThresholds {
    int32_t low;
    int32_t high;
  };
  static QpThresholds ThresholdsForCodec(int32_t codec_type);

  // Posts the checks through `scheduler` (not owned; must outlive the
  // scaler's tasks), or on the current task queue when it is null.
  QualityScaler(AdaptationObserverInterface* observer, int32_t codec_type,
                DelayedTaskScheduler* scheduler = nullptr);
  virtual ~QualityScaler();
  QualityScaler(const QualityScaler&) = delete;
  QualityScaler& operator=(const QualityScaler&) = delete;

  void ReportQP(int32_t qp);
  void ReportDroppedFrame();
  void ReportBitrate(uint32_t bitrate_bps);
  void ReportEncodedBits(uint64_t bits, int64_t now_ms);
  void ReportFPS(int32_t fps);

  int64_t GetSamplingPeriodMs() const;
  QpThresholds thresholds() const { return thresholds_; }
  uint32_t last_bitrate_bps() const { return last_bitrate_bps_; }
  bool has_bandwidth_check() const { return bandwidth_task_ != nullptr; }

  // The periodic checks, as their tasks run them.
  void CheckQP();
  void CheckBandwidth();

 private:
  class CheckQPTask;
  class CheckBandwidthTask;

  size_t MinFramesToScale() const;
  void ReportQPHigh();
  void ReportQPLow();

  std::unique_ptr<DelayedTaskScheduler> own_scheduler_;
  DelayedTaskScheduler* scheduler_ = nullptr;
  CheckQPTask* qp_task_ = nullptr;
  CheckBandwidthTask* bandwidth_task_ = nullptr;
  AdaptationObserverInterface* const observer_;
  bool fast_rampup_ = true;
  SampleAverage average_qp_{60};
  SampleAverage current_qp_short_{5};
  SampleAverage current_qp_long_{15};
  SampleAverage framedrop_percent_{60};
  const QpThresholds thresholds_;
  webrtc::RateStatistics encoded_kbps_{1000, 1.0f};
  webrtc::Clock* const clock_;
  uint32_t current_bitrate_bps_ = 0;
  uint32_t last_bitrate_bps_ = 0;
  bool adapted_once_ = false;
  int32_t cur_fps_ = 0;
};

}  // namespace webrtc_qos
