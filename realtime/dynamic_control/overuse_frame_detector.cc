/*
 * Estimates how much of the frame interval goes into processing, as a percentage, and reports it
 * to an observer. FrameCaptured feeds the capture interval into one smoothed average and queues
 * the frame. FrameSent stamps the matching frame, then retires frames captured about a second or
 * more ago and feeds their processing time into a second average; the usage is the ratio of the
 * two. A field trial can swap in an estimator that cycles through simulated load. No method here
 * takes a lock, so calls must not overlap.
 */
#include "realtime/dynamic_control/overuse_frame_detector.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/system_wrappers/field_trial.h"

namespace webrtc_qos {
namespace {

constexpr const char* kTag = "<ZIDU> ";
constexpr float kInitialSampleDiffMs = 40.0f;
constexpr float kMaxSampleDiffMs = 45.0f;
constexpr float kFrameIntervalMs = 33.333332f;
// Limits the weight of one sample, so a long gap counts for at most seven frame intervals, about
// 233 ms.
constexpr float kMaxExp = 7.0f;

// Truncates, so callers add 0.5 to round. NaN becomes 0 and values outside the range saturate,
// because a direct cast of them is undefined.
int32_t ToPercent(double value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Reads up to three integers as "%d-%d-%d" would: whitespace may precede a
// number, a sign may start it, and a '-' separates them. Returns how many
// were read; an out-of-range number ends the reading.
int ParseIntervals(const std::string& text, int32_t out[3]) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  int read = 0;
  while (read < 3) {
    if (read > 0) {
      if (p == end || *p != '-') break;
      ++p;
    }
    while (p != end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    // The sign is read by hand because from_chars takes no leading '+'. A '-' after the separator
    // is a sign: "5--3-2" reads as 5, -3 and 2.
    if (p != end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      ++p;
    }
    int64_t value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next == p || value > INT32_MAX) break;
    p = next;
    out[read++] = static_cast<int32_t>(negative ? -value : value);
  }
  return read;
}

}  // namespace

OveruseFrameDetector::SendProcessingUsage::SendProcessingUsage(const OveruseOptions& options)
    : options_(options) {
  Reset();
}

OveruseFrameDetector::SendProcessingUsage::~SendProcessingUsage() = default;

// The processing time that puts usage midway between the two thresholds at the initial interval.
// With thresholds of 40 and 80 it is 120 x 0.5 x 40 / 100 = 24 ms, or 60 percent of 40 ms.
float OveruseFrameDetector::SendProcessingUsage::InitialProcessingMs() const {
  return static_cast<float>(options_.low_encode_usage_threshold_percent +
                            options_.high_encode_usage_threshold_percent) *
         0.5f * kInitialSampleDiffMs / 100.0f;
}

// Seeds each filter with a first sample, so the estimate starts between the thresholds and signals
// neither overuse nor underuse. This also puts the interval cap back to its default, undoing
// SetMaxSampleDiffMs.
void OveruseFrameDetector::SendProcessingUsage::Reset() {
  count_ = 0;
  max_sample_diff_ms_ = kMaxSampleDiffMs;
  filtered_frame_diff_ms_.Reset(0.998f);
  filtered_frame_diff_ms_.Apply(1.0f, kInitialSampleDiffMs);
  filtered_processing_ms_.Reset(0.995f);
  filtered_processing_ms_.Apply(1.0f, InitialProcessingMs());
}

void OveruseFrameDetector::SendProcessingUsage::AddCaptureSample(float sample_ms) {
  // The exponent scales a sample's weight by the time it covers: a 66.7 ms gap counts like two
  // frames at 30 fps.
  const float exp = std::min(sample_ms / kFrameIntervalMs, kMaxExp);
  filtered_frame_diff_ms_.Apply(exp, sample_ms);
}

// Weighted by the time since the previous processed frame, so sparse frames move the average as
// much as the time they stand for.
void OveruseFrameDetector::SendProcessingUsage::AddSample(float processing_ms,
                                                          int64_t diff_last_sample_ms) {
  ++count_;
  const float exp = std::min(static_cast<float>(diff_last_sample_ms) / kFrameIntervalMs, kMaxExp);
  filtered_processing_ms_.Apply(exp, processing_ms);
}

int32_t OveruseFrameDetector::SendProcessingUsage::Value() {
  // Until enough samples are in, the midpoint of the thresholds is returned. A negative minimum is
  // raised to 0 first, as the unsigned cast would turn it into a huge count.
  if (count_ < static_cast<uint64_t>(std::max(options_.min_frame_samples, 0))) {
    return ToPercent(static_cast<double>(options_.low_encode_usage_threshold_percent +
                                         options_.high_encode_usage_threshold_percent) *
                         0.5 +
                     0.5);
  }
  // The interval is kept to at least 1 ms, to bound the division, and at most the cap, so slow
  // capture does not make the load look small. With 30 ms of processing, a 100 ms interval and a
  // cap of 45, usage is 67 percent and not 30.
  const float frame_diff_ms = std::max(1.0f, filtered_frame_diff_ms_.filtered());
  const float diff_ms = std::min(max_sample_diff_ms_, frame_diff_ms);
  return ToPercent(static_cast<double>(filtered_processing_ms_.filtered()) * 100.0 /
                       static_cast<double>(diff_ms) +
                   0.5);
}

OveruseFrameDetector::OverdoseInjector::OverdoseInjector(const OveruseOptions& options,
                                                         int64_t normal_period_ms,
                                                         int64_t overuse_period_ms,
                                                         int64_t underuse_period_ms)
    : SendProcessingUsage(options),
      normal_period_ms_(normal_period_ms),
      overuse_period_ms_(overuse_period_ms),
      underuse_period_ms_(underuse_period_ms) {}

OveruseFrameDetector::OverdoseInjector::~OverdoseInjector() = default;

// The state moves only when Value is called, by at most one step a call, in the order normal,
// overuse, underuse. The first call just starts the timer, so the normal period counts from there
// and not from construction.
int32_t OveruseFrameDetector::OverdoseInjector::Value() {
  const int64_t now_ms = rtc::TimeMillis();
  if (last_toggling_ms_ == -1) {
    last_toggling_ms_ = now_ms;
  } else {
    switch (state_) {
      case State::kNormal:
        if (now_ms > last_toggling_ms_ + normal_period_ms_) {
          state_ = State::kOveruse;
          last_toggling_ms_ = now_ms;
          RTC_LOG(LS_INFO) << kTag << "Simulating CPU overuse.";
        }
        break;
      case State::kOveruse:
        if (now_ms > last_toggling_ms_ + overuse_period_ms_) {
          state_ = State::kUnderuse;
          last_toggling_ms_ = now_ms;
          RTC_LOG(LS_INFO) << kTag << "Simulating CPU underuse.";
        }
        break;
      case State::kUnderuse:
        if (now_ms > last_toggling_ms_ + underuse_period_ms_) {
          state_ = State::kNormal;
          last_toggling_ms_ = now_ms;
          RTC_LOG(LS_INFO) << kTag << "Actual CPU overuse measurements in effect.";
        }
        break;
    }
  }
  const int32_t measured = SendProcessingUsage::Value();
  // The simulated states return fixed readings in place of the measured one; the averages behind
  // it go on being fed meanwhile.
  switch (state_) {
    case State::kOveruse: return 250;
    case State::kUnderuse: return 5;
    case State::kNormal: break;
  }
  return measured;
}

// Reads the trial as normal, overuse and underuse periods in ms, so "1000-500-2000" gives 1 s of
// real readings, 0.5 s of overuse and 2 s of underuse. Fewer than three numbers, or one that is
// not positive, logs a warning and falls back to real measurement.
std::unique_ptr<OveruseFrameDetector::SendProcessingUsage>
OveruseFrameDetector::CreateSendProcessingUsage(const OveruseOptions& options) {
  const std::string trial = webrtc::field_trial::FindFullName(kSimulatedOveruseTrial);
  if (!trial.empty()) {
    int32_t periods[3] = {0, 0, 0};
    if (ParseIntervals(trial, periods) == 3) {
      if (periods[0] > 0 && periods[1] > 0 && periods[2] > 0) {
        RTC_LOG(LS_INFO) << kTag << "Simulating overuse with intervals " << periods[0]
                         << "ms normal mode, " << periods[1] << "ms overuse mode.";
        return std::make_unique<OverdoseInjector>(options, periods[0], periods[1], periods[2]);
      }
      RTC_LOG(LS_WARNING) << kTag << "Invalid (non-positive) normal/overuse/underuse periods: "
                          << periods[0] << " / " << periods[1] << " / " << periods[2];
    } else {
      RTC_LOG(LS_WARNING) << kTag << "Malformed toggling interval: " << trial;
    }
  }
  return std::make_unique<SendProcessingUsage>(options);
}

// The trial is read once here, so a later change to it does not affect this detector. The observer
// may be null.
OveruseFrameDetector::OveruseFrameDetector(const OveruseOptions& options, webrtc::Clock* clock,
                                           CpuOveruseMetricsObserver* metrics_observer)
    : options_(options),
      clock_(clock),
      metrics_observer_(metrics_observer),
      usage_(CreateSendProcessingUsage(options)) {}

OveruseFrameDetector::~OveruseFrameDetector() = default;

void OveruseFrameDetector::SetTargetFramerate(int32_t framerate_fps) {
  target_framerate_fps_ = std::min(framerate_fps, 30);
  // Caps the interval used by Value at 1.35 times the nominal one: 15 fps gives 66 x 1.35 = 89.1
  // ms. Rates above 30 are treated as 30. The floor of 7 limits the cap for low rates and prevents
  // division by zero.
  const int32_t interval_ms = 1000 / std::max(target_framerate_fps_, 7);
  usage_->SetMaxSampleDiffMs(static_cast<float>(interval_ms) * 1.35f);
}

bool OveruseFrameDetector::FrameTimeoutDetected(int64_t now_us) const {
  // With no capture since the last reset there is no gap to measure.
  if (last_capture_time_us_ == -1) return false;
  return now_us - last_capture_time_us_ > options_.frame_timeout_interval_ms * 1000;
}

void OveruseFrameDetector::ResetAll(int64_t num_pixels) {
  num_pixels_ = num_pixels;
  usage_->Reset();
  frame_timings_.clear();
  last_capture_time_us_ = -1;
  last_processed_capture_time_us_ = -1;
  // Must follow usage_->Reset(), which restores the default interval cap; this puts back the one
  // for the current frame rate.
  SetTargetFramerate(target_framerate_fps_);
}

void OveruseFrameDetector::FrameCaptured(int32_t width, int32_t height, uint32_t key,
                                         uint64_t capture_clock_value, int64_t capture_time_us) {
  const int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
  // Old averages do not apply to a new frame size or after a long pause. Only the pixel count is
  // compared, so turning 1280x720 into 720x1280 resets nothing. After a reset the last capture
  // time is -1, so the pause itself is not added as a sample.
  if (pixels != num_pixels_ || FrameTimeoutDetected(capture_time_us)) ResetAll(pixels);
  if (last_capture_time_us_ != -1) {
    usage_->AddCaptureSample(static_cast<float>(capture_time_us - last_capture_time_us_) * 0.001f);
  }
  last_capture_time_us_ = capture_time_us;
  // Frames that never reach the send step must not pile up.
  if (frame_timings_.size() >= kMaxFrameTimings) frame_timings_.pop_front();
  // The -1 marks the frame as not sent yet.
  frame_timings_.push_back({capture_clock_value, key, capture_time_us, -1});
}

void OveruseFrameDetector::FrameSent(uint32_t key, int64_t send_time_us,
                                     int64_t encode_duration_us) {
  for (FrameTiming& timing : frame_timings_) {
    if (timing.key == key) {
      // A repeated send with the same key overwrites the time, so the last one counts.
      timing.last_send_us = send_time_us;
      break;
    }
  }
  constexpr int64_t kProcessingDelayUs = 999999;
  // Waiting about a second before measuring leaves time for further sends of the same frame.
  // Frames are retired only from within this call, so nothing is reported while no frame is sent.
  while (!frame_timings_.empty() &&
         send_time_us - frame_timings_.front().capture_time_us > kProcessingDelayUs) {
    // Copied because pop_front would leave a reference dangling.
    const FrameTiming timing = frame_timings_.front();
    frame_timings_.pop_front();
    // A frame that was captured but not sent has no processing time, so it leaves without a sample
    // or a report.
    if (timing.last_send_us == -1) continue;
    // A negative encode_duration_us means no duration was given, and the time from capture to last
    // send is used instead.
    const int64_t duration_us =
        encode_duration_us >= 0
            ? encode_duration_us
            : static_cast<int32_t>(static_cast<uint32_t>(timing.last_send_us - timing.capture_time_us));
    // The first frame after a reset has no predecessor to give a time gap, so it only sets the
    // reference time. The observer is still called for it.
    if (last_processed_capture_time_us_ != -1) {
      const int64_t diff_ms = static_cast<int64_t>(
          static_cast<double>(timing.capture_time_us - last_processed_capture_time_us_) * 0.001);
      usage_->AddSample(static_cast<float>(duration_us) * 0.001f, diff_ms);
    }
    last_processed_capture_time_us_ = timing.capture_time_us;
    metrics_.encode_usage_percent = usage_->Value();
    if (metrics_observer_ != nullptr) {
      metrics_observer_->OnEncodeMetrics(static_cast<int>(duration_us / 1000), metrics_);
    }
  }
}

}  // namespace webrtc_qos
