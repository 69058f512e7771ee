/*
 * Tells when a stream sends well below its estimated bitrate. OnBytesSent feeds a rate counter and
 * compares its rate with the estimate, entering and leaving the state at two separate percentages;
 * GetAlrStartTime reports the entry time while the state lasts. The field trial can replace both
 * percentages at construction.
 */
#include "realtime/pacing/alr_detector.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "foundation/rtc_base/logging.h"
#include "foundation/system_wrappers/field_trial.h"

namespace webrtc_qos {

AlrDetector::AlrDetector() {
  if (auto settings = ReadScreenshareExperimentSettings()) {
    start_usage_percent_ = settings->alr_start_usage_percent;
    end_usage_percent_ = settings->alr_end_usage_percent;
  }
}

void AlrDetector::OnBytesSent(uint64_t bytes, int64_t now_ms) {
  send_rate_.Update(bytes, now_ms);
  const std::optional<uint32_t> rate = send_rate_.Rate(now_ms);
  // Without a rate or an estimate the state stays as it is, and the division below never sees
  // zero.
  if (!rate || estimated_bitrate_bps_ == 0) return;
  const int usage = static_cast<int>(static_cast<int32_t>(*rate * 100u) / estimated_bitrate_bps_);
  // With thresholds of 50 and 70, a usage of 49 enters, 71 leaves, and 60 keeps the current state.
  if (usage < start_usage_percent_ && !in_alr_) {
    in_alr_ = true;
    alr_started_time_ms_ = now_ms;
  } else if (usage > end_usage_percent_ && in_alr_) {
    in_alr_ = false;
  }
}

std::optional<int64_t> AlrDetector::GetAlrStartTime() const {
  if (in_alr_) return alr_started_time_ms_;
  return std::nullopt;
}

std::optional<AlrDetector::ExperimentSettings> AlrDetector::ParseScreenshareExperiment(
    std::string group) {
  static const std::string kSuffix = "_Dogfood";
  const size_t at = group.rfind(kSuffix);
  // Removes the suffix only at the end: 2.5-1000-50-70_Dogfood becomes 2.5-1000-50-70.
  if (at != std::string::npos && at + kSuffix.size() == group.size()) group.resize(at);
  if (group.empty()) return std::nullopt;
  ExperimentSettings s;
  long long queue_ms = 0;
  // All four fields must convert, otherwise the group is rejected and the constructor keeps its
  // percentages.
  if (std::sscanf(group.c_str(), "%f-%lld-%d-%d", &s.pacing_factor, &queue_ms,
                  &s.alr_start_usage_percent, &s.alr_end_usage_percent) != 4)
    return std::nullopt;
  s.max_paced_queue_time = queue_ms;
  RTC_LOG(LS_INFO) << "<ZIDU> " << "Using screenshare ALR experiment settings: pacing factor: "
                   << s.pacing_factor << ", max pacer queue length: " << s.max_paced_queue_time
                   << ", ALR start usage percent: " << s.alr_start_usage_percent
                   << ", ALR end usage percent: " << s.alr_end_usage_percent;
  return s;
}

std::optional<AlrDetector::ExperimentSettings> AlrDetector::ReadScreenshareExperimentSettings() {
  return ParseScreenshareExperiment(
      webrtc::field_trial::FindFullName("WebRTC-ProbingScreenshareBwe"));
}

}  // namespace webrtc_qos
