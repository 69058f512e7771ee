#pragma once
// Marks the application-limited region: the time during which the pacer
// sends clearly less than the estimated bitrate.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/rtc_base/rate_statistics.h"

namespace webrtc_qos {

class AlrDetector {
 public:
  struct ExperimentSettings {
    float pacing_factor = 0;
    int64_t max_paced_queue_time = 0;
    int alr_start_usage_percent = 0;
    int alr_end_usage_percent = 0;
  };

  AlrDetector();

  void SetEstimatedBitrate(int bitrate_bps) { estimated_bitrate_bps_ = bitrate_bps; }
  void OnBytesSent(uint64_t bytes, int64_t now_ms);
  std::optional<int64_t> GetAlrStartTime() const;

  // Settings of the screen-share ALR experiment, when its trial is set.
  static std::optional<ExperimentSettings> ParseScreenshareExperiment(std::string group);
  static std::optional<ExperimentSettings> ReadScreenshareExperimentSettings();

  int start_usage_percent() const { return start_usage_percent_; }
  int end_usage_percent() const { return end_usage_percent_; }

 private:
  int start_usage_percent_ = 60;
  int end_usage_percent_ = 70;
  webrtc::RateStatistics send_rate_{500, 8000};
  int estimated_bitrate_bps_ = 0;
  bool in_alr_ = false;
  int64_t alr_started_time_ms_ = 0;
};

}  // namespace webrtc_qos
