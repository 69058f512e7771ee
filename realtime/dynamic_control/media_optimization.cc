/*
 * Measures a video stream's incoming frame rate and its sent bit and frame rates, and steers a
 * frame dropper with them. DropFrame runs for each incoming frame: it records the arrival, leaks
 * one frame interval from the dropper and asks for a decision. Frames that get encoded come back
 * through UpdateWithEncodedData, which fills the dropper and extends a one-second sample history.
 * Public calls hold crit_ from start to end, and the private helpers rely on the caller holding
 * it.
 */
#include "realtime/dynamic_control/media_optimization.h"

#include <cmath>

namespace webrtc_qos {
namespace {

constexpr int64_t kSampleWindowMs = 1000;
// Arrivals older than this leave the incoming rate. The history array is a second limit: above
// about 44 fps its slots run out before 2000 ms do.
constexpr int64_t kFrameHistoryWindowMs = 2000;

}  // namespace

MediaOptimization::MediaOptimization(webrtc::Clock* clock, const QosEngineConfig* engine_config)
    : clock_(clock), frame_dropper_(clock, engine_config) {
  // A time below 1 marks an empty slot, where ProcessIncomingFrameRate stops counting.
  for (int64_t& t : incoming_frame_times_) t = -1;
}

MediaOptimization::~MediaOptimization() = default;

// Starts the dropper afresh. The target is stored as given; the max bitrate takes effect at the
// next SetTargetRates. The measured incoming rate is kept.
void MediaOptimization::SetEncodingData(uint32_t max_bitrate_bps, uint32_t target_bitrate_bps,
                                        float frame_rate) {
  rtc::CritScope lock(&crit_);
  max_bitrate_bps_ = max_bitrate_bps;
  target_bitrate_bps_ = target_bitrate_bps;
  frame_rate_ = frame_rate;
  frame_dropper_.Reset();
  frame_dropper_.SetRates(static_cast<float>(target_bitrate_bps) / 1000.0f, frame_rate);
}

uint32_t MediaOptimization::SetTargetRates(uint32_t target_bitrate_bps) {
  rtc::CritScope lock(&crit_);
  // A max of 0 means no cap. With a max of 1500000, a request for 2000000 is stored as 1500000.
  target_bitrate_bps_ = (max_bitrate_bps_ >= 1 && max_bitrate_bps_ < target_bitrate_bps)
                            ? max_bitrate_bps_
                            : target_bitrate_bps;
  // A zero incoming rate means there is no usable measurement yet, so the configured rate stands
  // in.
  const float frame_rate = incoming_frame_rate_ == 0.0f ? frame_rate_ : incoming_frame_rate_;
  frame_dropper_.SetRates(static_cast<float>(target_bitrate_bps_) / 1000.0f, frame_rate);
  return target_bitrate_bps_;
}

uint32_t MediaOptimization::target_bitrate_bps() const {
  rtc::CritScope lock(&crit_);
  return target_bitrate_bps_;
}

uint32_t MediaOptimization::InputFrameRate() {
  rtc::CritScope lock(&crit_);
  // Brings the rate up to date without counting a new arrival, so polling does not disturb it.
  ProcessIncomingFrameRate(clock_->TimeInMilliseconds());
  const double rounded = std::round(static_cast<double>(incoming_frame_rate_));
  // Written as a negated comparison so that NaN also gives 0. This and the upper clamp matter
  // because converting an out-of-range double to an integer is undefined.
  if (!(rounded >= 0.0)) return 0;
  return rounded >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rounded);
}

uint32_t MediaOptimization::SentFrameRate() {
  rtc::CritScope lock(&crit_);
  // Purging on read lets the rate fall to 0 once encoding stops, with no new frame needed to
  // trigger it.
  PurgeOldFrameSamples(clock_->TimeInMilliseconds());
  UpdateSentFramerate();
  return avg_sent_framerate_;
}

uint32_t MediaOptimization::SentBitrate() {
  rtc::CritScope lock(&crit_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  PurgeOldFrameSamples(now_ms);
  UpdateSentBitrate(now_ms);
  return avg_sent_bit_rate_bps_;
}

void MediaOptimization::UpdateWithEncodedData(uint64_t size_bytes, uint32_t timestamp) {
  rtc::CritScope lock(&crit_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  PurgeOldFrameSamples(now_ms);
  // Pieces of one frame share a time stamp and merge into one sample, so they count as one frame.
  // Only the newest sample is compared, so the pieces must arrive one after another.
  if (!encoded_frame_samples_.empty() && encoded_frame_samples_.back().timestamp == timestamp) {
    encoded_frame_samples_.back().size_bytes += size_bytes;
    encoded_frame_samples_.back().time_complete_ms = now_ms;
  } else {
    encoded_frame_samples_.push_back({size_bytes, timestamp, now_ms});
  }
  UpdateSentBitrate(now_ms);
  UpdateSentFramerate();
  // An empty frame still counts towards the sent frame rate but adds nothing to the dropper.
  if (size_bytes > 0) frame_dropper_.Fill(size_bytes);
}

// Call once per incoming frame, since each call counts as an arrival. The leak comes before the
// decision, so the decision sees this interval's budget. The first frame has no earlier arrival,
// so its leak gets a rate of 0.
bool MediaOptimization::DropFrame() {
  rtc::CritScope lock(&crit_);
  UpdateIncomingFrameRate();
  const double rounded = std::round(static_cast<double>(incoming_frame_rate_));
  const uint32_t rate =
      !(rounded >= 0.0) ? 0 : (rounded >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rounded));
  frame_dropper_.Leak(rate);
  return frame_dropper_.DropFrame();
}

void MediaOptimization::EnableFrameDropper(bool enable) {
  rtc::CritScope lock(&crit_);
  frame_dropper_.Enable(enable);
}

void MediaOptimization::UpdateIncomingFrameRate() {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Newest time first. Moving from the far end keeps each time from being overwritten before it is
  // copied.
  for (int i = kFrameCountHistorySize - 1; i > 0; --i) {
    incoming_frame_times_[i] = incoming_frame_times_[i - 1];
  }
  incoming_frame_times_[0] = now_ms;
  ProcessIncomingFrameRate(now_ms);
}

void MediaOptimization::ProcessIncomingFrameRate(int64_t now_ms) {
  int num = 0;
  for (int i = 1; i < kFrameCountHistorySize - 1; ++i) {
    const int64_t t = incoming_frame_times_[i];
    if (t < 1 || now_ms - t > kFrameHistoryWindowMs) break;
    ++num;
  }
  // With no earlier arrival in the window, the last rate is kept instead of falling to 0.
  if (num == 0) return;
  const int64_t span = incoming_frame_times_[0] - incoming_frame_times_[num];
  // num counts the gaps between arrivals: 50 gaps of 40 ms span 2000 ms, giving 25 fps. Arrivals
  // within the same millisecond give 0, which SetTargetRates takes as unmeasured.
  incoming_frame_rate_ = span <= 0 ? 0.0f : static_cast<float>(num) * 1000.0f / static_cast<float>(span);
}

void MediaOptimization::PurgeOldFrameSamples(int64_t now_ms) {
  // Samples sit in order of completion, so checking the front is enough. One exactly 1000 ms old
  // stays.
  while (!encoded_frame_samples_.empty() &&
         now_ms - encoded_frame_samples_.front().time_complete_ms > kSampleWindowMs) {
    encoded_frame_samples_.pop_front();
  }
}

void MediaOptimization::UpdateSentBitrate(int64_t now_ms) {
  if (encoded_frame_samples_.empty()) {
    avg_sent_bit_rate_bps_ = 0;
    return;
  }
  double total_bytes = 0;
  for (const auto& sample : encoded_frame_samples_) total_bytes += static_cast<double>(sample.size_bytes);
  const int64_t span = now_ms - encoded_frame_samples_.front().time_complete_ms;
  const double bits = total_bytes * 8.0;
  // The span runs from the oldest sample to now. Ten frames of 2500 bytes with the oldest 500 ms
  // back give 200000 x 1000 / 500 = 400000 bit/s. With no time elapsed, the bits are taken as one
  // second's worth.
  const double rate = span > 0 ? bits * 1000.0 / static_cast<double>(span) + 0.5 : bits;
  avg_sent_bit_rate_bps_ = rate >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rate);
}

void MediaOptimization::UpdateSentFramerate() {
  const size_t n = encoded_frame_samples_.size();
  if (n <= 1) {
    avg_sent_framerate_ = static_cast<uint32_t>(n);
    return;
  }
  // Uses the frames' own time stamps, taken as milliseconds, and not their completion times.
  // Widening to 64 bits makes a wrapped time stamp show as a negative span, which falls back to
  // the plain count.
  const int64_t span = static_cast<int64_t>(encoded_frame_samples_.back().timestamp) -
                       static_cast<int64_t>(encoded_frame_samples_.front().timestamp);
  avg_sent_framerate_ =
      span > 0 ? static_cast<uint32_t>(static_cast<double>(n) * 1000.0 / static_cast<double>(span))
               : static_cast<uint32_t>(n);
}

}  // namespace webrtc_qos
