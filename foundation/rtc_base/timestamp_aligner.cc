/*
 * Turns camera times into system times in two stages: UpdateOffset folds the newest
 * system-minus-camera difference into an averaged offset, and ClipTimestamp trims the camera time
 * plus that offset. Both stages keep state between calls and take no lock, so calls on one aligner
 * must be serialized and come in frame order.
 */
#include "foundation/rtc_base/timestamp_aligner.h"

#include <cstdlib>
#include <limits>

#include "foundation/rtc_base/logging.h"

namespace rtc {
namespace {

constexpr int kWindowSize = 100;
constexpr int64_t kResetThresholdUs = 300000;
constexpr int64_t kMinFrameIntervalUs = 1000;

}  // namespace

TimestampAligner::TimestampAligner()
    : frame_count_(0),
      offset_us_(0),
      clip_bias_us_(0),
      prev_translated_time_us_(std::numeric_limits<int64_t>::min()),
      prev_time_offset_us_(0) {}

TimestampAligner::~TimestampAligner() = default;

int64_t TimestampAligner::TranslateTimestamp(int64_t camera_time_us,
                                             int64_t system_time_us) {
  const int64_t translated = ClipTimestamp(
      camera_time_us + UpdateOffset(camera_time_us, system_time_us),
      system_time_us);
  prev_time_offset_us_ = translated - camera_time_us;
  return translated;
}

int64_t TimestampAligner::UpdateOffset(int64_t camera_time_us,
                                       int64_t system_time_us) {
  const int64_t diff = system_time_us - camera_time_us - offset_us_;
  // A deviation above 300 ms restarts the average: with the count back at 0 the division below is
  // by 1, so the offset takes on the whole deviation at once.
  if (std::llabs(diff) > kResetThresholdUs) {
    RTC_LOG(LS_INFO) << "Resetting timestamp translation after averaging "
                     << frame_count_ << " frames. Old offset: " << offset_us_
                     << ", new offset: " << system_time_us - camera_time_us;
    frame_count_ = 0;
    clip_bias_us_ = 0;
  }
  if (frame_count_ < kWindowSize) ++frame_count_;
  offset_us_ += diff / frame_count_;
  return offset_us_;
}

int64_t TimestampAligner::ClipTimestamp(int64_t filtered_time_us,
                                        int64_t system_time_us) {
  int64_t time_us = filtered_time_us - clip_bias_us_;
  if (time_us > system_time_us) {
    // The overshoot stays in the bias and is taken off later frames too, until a reset clears it.
    clip_bias_us_ += time_us - system_time_us;
    time_us = system_time_us;
  } else if (prev_translated_time_us_ != std::numeric_limits<int64_t>::min() &&
             time_us < prev_translated_time_us_ + kMinFrameIntervalUs) {
    time_us = prev_translated_time_us_ + kMinFrameIntervalUs;
    if (time_us > system_time_us) {
      RTC_LOG(LS_WARNING)
          << "too short translated timestamp interval: system time (us) = "
          << system_time_us << ", interval (us) = "
          << system_time_us - prev_translated_time_us_;
      // The system time wins over the 1 ms spacing between results.
      time_us = system_time_us;
    }
  }
  prev_translated_time_us_ = time_us;
  return time_us;
}

}  // namespace rtc
