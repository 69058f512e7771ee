/*
 * Decides which video frames to drop so that the encoder's output keeps to a target bitrate, using
 * a leaky bucket measured in kilobits. Fill adds the size of an encoded frame, Leak takes out one
 * frame's share of the target and then moves a smoothed drop ratio, and DropFrame turns that ratio
 * into a pattern of dropped and kept frames. SetRates resizes the bucket when the target changes.
 * The adapt_resolution_framerate switch also brings the measured sent rate into these decisions.
 */
#include "realtime/dynamic_control/frame_dropper.h"

#include <algorithm>
#include <cstdint>

#include "foundation/rtc_base/logging.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

constexpr const char* kTag = "<ZIDU> ";

// Float to int with out-of-range values held at the bounds (NaN reads as 0).
int32_t ClampToInt(float value) {
  if (!(value == value)) return 0;
  // 2147483520 is the largest float below 2^31; converting anything above it to int32_t would be
  // undefined behaviour.
  if (value >= 2147483520.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool AdaptSwitch() { return DoveZodeveZuzozi::qos_config.adapt_resolution_framerate.load(); }

}  // namespace

FrameDropper::FrameDropper(webrtc::Clock* clock, const QosEngineConfig* engine_config)
    : clock_(clock), engine_config_(engine_config) {
  Reset();
}

FrameDropper::~FrameDropper() = default;

// Returns to a 300 kbps target at 30 frames per second, with a bucket limit of 150 kbits, half a
// second of that target. The enabled flag and the sent-rate history are left as they are.
void FrameDropper::Reset() {
  delta_frame_size_avg_kbits_.Reset(0.9f);
  large_frame_accumulation_spread_ = 15.0f;
  large_frame_accumulation_count_ = 0;
  large_frame_accumulation_chunk_size_ = 0.0f;
  accumulator_ = 0.0f;
  accumulator_max_ = 150.0f;
  target_bitrate_ = 300.0f;
  drop_next_ = false;
  drop_ratio_.Reset(0.9f);
  // Seeds the filter with 0, so that DropFrame reads a valid ratio before the first Leak.
  drop_ratio_.Apply(0.0f, 0.0f);
  drop_count_ = 0;
  was_below_max_ = true;
  incoming_frame_rate_ = 30.0f;
  input_frame_rate_ = 30.0f;
}

void FrameDropper::Enable(bool enable) { enabled_ = enable; }

void FrameDropper::SetDropRatioForTesting(float ratio) {
  drop_ratio_.Reset(0.9f);
  drop_ratio_.Apply(1.0f, ratio);
}

void FrameDropper::Fill(uint64_t bytes) {
  if (!enabled_) return;
  RTC_LOG(LS_VERBOSE) << kTag << "\t encoded bytes \t" << bytes;
  float kbits = static_cast<float>(bytes) * 8.0f / 1000.0f;
  sent_rate_kbps_.Update(bytes * 8, clock_->TimeInMilliseconds());
  RTC_LOG(LS_VERBOSE) << kTag << "\t accumulator FrameDropper::Fill framesize_kbits\t" << kbits;
  // A frame counts as large above three times the average, and only while no earlier one is being
  // paid off. Otherwise it goes into the bucket whole and into the average.
  const float avg = delta_frame_size_avg_kbits_.filtered();
  if (avg == rtc::ExpFilter::kValueUndefined || kbits <= 3.0f * avg ||
      large_frame_accumulation_count_ != 0) {
    delta_frame_size_avg_kbits_.Apply(1.0f, kbits);
  } else {
    // A large frame is paid off in chunks over the coming leaks.
    large_frame_accumulation_count_ =
        static_cast<int32_t>(large_frame_accumulation_spread_ + 0.5f);
    // With a spread of 15, a frame of 150 kbits becomes 15 chunks of 10. Its size is then zeroed
    // so that it isn't counted twice.
    large_frame_accumulation_chunk_size_ =
        kbits / static_cast<float>(large_frame_accumulation_count_);
    kbits = 0.0f;
  }
  accumulator_ += kbits;
  RTC_LOG(LS_VERBOSE) << kTag << "\t accumulator FrameDropper::Fill framesize_kbits \t" << kbits
                      << "\t accumulator_ \t" << accumulator_
                      << "\t large_frame_accumulation_count_ \t " << large_frame_accumulation_count_
                      << " \t large_frame_accumulation_chunk_size_ \t"
                      << large_frame_accumulation_chunk_size_
                      << " \t delta_frame_size_avg_kbits \t "
                      << delta_frame_size_avg_kbits_.filtered();
  // Holds the backlog to three seconds of the target, so one burst can't cause dropping for much
  // longer.
  accumulator_ = std::min(accumulator_, 3.0f * target_bitrate_);
}

void FrameDropper::Leak(uint32_t input_framerate) {
  // The negated comparison also turns away a target that is not a number.
  if (input_framerate == 0 || !enabled_ || !(target_bitrate_ >= 0.0f)) return;
  const float rate = static_cast<float>(input_framerate);
  input_frame_rate_ = rate;
  large_frame_accumulation_spread_ = std::max(5.0f, rate * 0.5f);
  float expected = target_bitrate_ / rate;
  RTC_LOG(LS_VERBOSE) << kTag << "\t accumulator FrameDropper::Leak expected_bits_per_frame \t"
                      << expected << " \t target_bitrate_ \t " << target_bitrate_
                      << " \t input_framerate \t" << rate
                      << "\t large_frame_accumulation_count_ \t"
                      << large_frame_accumulation_count_;
  if (large_frame_accumulation_count_ > 0) {
    // At 300 kbps and 30 frames per second the share is 10 kbits. A chunk of 25 makes it -15, so
    // this leak fills the bucket by 15 instead of draining it.
    expected -= large_frame_accumulation_chunk_size_;
    --large_frame_accumulation_count_;
  }
  accumulator_ -= expected;
  RTC_LOG(LS_VERBOSE) << kTag << "\t accumulator FrameDropper::Leak expected_bits_per_frame \t"
                      << expected << "\t accumulator_ \t" << accumulator_
                      << "\t large_frame_accumulation_count_ \t " << large_frame_accumulation_count_
                      << " \t large_frame_accumulation_chunk_size_ \t"
                      << large_frame_accumulation_chunk_size_;
  // With the switch on, unused bitrate is saved as credit down to minus the bucket limit;
  // otherwise the bucket stops at empty.
  const float floor = AdaptSwitch() ? -accumulator_max_ : 0.0f;
  accumulator_ = std::max(accumulator_, floor);
  UpdateRatio();
}

void FrameDropper::UpdateRatio() {
  // A smaller base reacts faster: from 0, one overshoot lifts the ratio to 0.2 with 0.8, but to
  // 0.1 with 0.9.
  drop_ratio_.UpdateBase(accumulator_ > 1.3f * accumulator_max_ ? 0.8f : 0.9f);
  const std::optional<uint32_t> sent = sent_rate_kbps_.Rate(clock_->TimeInMilliseconds());
  bool overshoot = accumulator_ > accumulator_max_;
  // With the switch on, a half-full bucket already counts as overshoot if the measured sent rate
  // is above the target.
  if (!overshoot && AdaptSwitch() && sent && accumulator_ > 0.5f * accumulator_max_ &&
      static_cast<int64_t>(*sent) > static_cast<int64_t>(target_bitrate_)) {
    overshoot = true;
  }
  if (overshoot) {
    if (was_below_max_) drop_next_ = true;
    drop_ratio_.Apply(1.0f, 1.0f);
    drop_ratio_.UpdateBase(0.9f);
    RTC_LOG(LS_VERBOSE) << kTag << "\t drop_ratio accumulator_ > accumulator_max_\t "
                        << drop_ratio_.filtered() << "\t accumulator_ \t" << accumulator_
                        << "\taccumulator_max_ \t" << accumulator_max_;
  } else {
    drop_ratio_.Apply(1.0f, 0.0f);
    RTC_LOG(LS_VERBOSE) << kTag << "\t drop_ratio else accumulator_ > accumulator_max_\t "
                        << drop_ratio_.filtered() << "\t accumulator_ \t" << accumulator_
                        << "\taccumulator_max_ \t" << accumulator_max_;
  }
  RTC_LOG(LS_VERBOSE) << kTag << "\t accumulator  all drop_ratio \t " << drop_ratio_.filtered()
                      << "\t accumulator_ \t" << accumulator_ << "\taccumulator_max_ \t"
                      << accumulator_max_;
  was_below_max_ = accumulator_ < accumulator_max_;
}

// The sign of drop_count_ tells the pattern: positive counts drops in a row at ratios from 0.5 up,
// negative counts the one drop and the kept frames after it at lower ratios.
bool FrameDropper::DropFrame() {
  if (!enabled_) return false;
  if (drop_next_) {
    drop_next_ = false;
    drop_count_ = 0;
  }
  const bool adapt = AdaptSwitch();
  if (adapt) {
    const std::optional<uint32_t> sent = sent_rate_kbps_.Rate(clock_->TimeInMilliseconds());
    if (sent && static_cast<int64_t>(*sent) <= static_cast<int64_t>(target_bitrate_)) {
      return false;
    }
  }
  const float r = drop_ratio_.filtered();
  if (r >= 0.5f) {
    // A ratio of 0.75 gives 1 / 0.25 - 1 = 3 drops, then one kept frame.
    int32_t limit = 1.0f - r < 0.00001f ? 99999 : static_cast<int32_t>(1.0f / (1.0f - r) - 1.0f + 0.5f);
    const int32_t max_limit = ClampToInt(incoming_frame_rate_ * max_drop_duration_secs_);
    limit = std::min(limit, max_limit);
    if (accumulator_ > 0.0f) {
      const float expected = target_bitrate_ / input_frame_rate_;
      // A zero expectation would make the division meaningless: no cap then.
      const int32_t max_drop_frames =
          expected > 0.0f ? static_cast<int32_t>(std::min(accumulator_ / expected, 99999.0f))
                          : 99999;
      RTC_LOG(LS_VERBOSE) << kTag << "all drop_ratio max_drop_frames \t" << max_drop_frames
                          << " \t limit \t" << limit << "\t accumulator_\t" << accumulator_
                          << " \t expected_bits_per_frame \t" << expected;
      // Dropping more frames than the backlog is worth would waste bitrate: 35 kbits at 10 per
      // frame allows 3.
      if (adapt) limit = std::min(limit, max_drop_frames);
    }
    RTC_LOG(LS_VERBOSE) << kTag << "all drop_ratio limit \t" << limit;
    RTC_LOG(LS_VERBOSE) << kTag << "\t all drop_ratio more 5 drop_ratio \t " << r << " \t limit \t "
                        << limit << " \t max_limit \t " << max_limit << "\tincoming_frame_rate_\t"
                        << incoming_frame_rate_ << "\tmax_drop_duration_secs_"
                        << max_drop_duration_secs_;
    if (drop_count_ < 0) drop_count_ = -drop_count_;
    if (drop_count_ < limit) {
      ++drop_count_;
      return true;
    }
    drop_count_ = 0;
    return false;
  }
  if (r > 0.0f) {
    // A ratio of 0.2 gives 1 / 0.2 - 1 = 4, so one frame is dropped and four are kept.
    const int32_t limit = r < 0.00001f ? 99999 : static_cast<int32_t>(1.0f / r - 1.0f + 0.5f);
    if (drop_count_ > 0) drop_count_ = -drop_count_;
    RTC_LOG(LS_VERBOSE) << kTag << "\t all drop_ratio less 5 drop_ratio \t " << r << "\tlimit\t"
                        << -limit << "\tdrop_count_\t" << drop_count_;
    if (drop_count_ > -limit) {
      if (drop_count_ == 0) {
        drop_count_ = -1;
        return true;
      }
      --drop_count_;
      return false;
    }
    drop_count_ = 0;
    return false;
  }
  drop_count_ = 0;
  return false;
}

void FrameDropper::SetRates(float bitrate_kbps, float incoming_framerate) {
  const bool doubled = engine_config_ != nullptr && engine_config_->network_ok.load() &&
                       DoveZodeveZuzozi::qos_config.enable_dropframebpsx2_when_net_ok.load();
  const float rate = doubled ? 2.0f * bitrate_kbps : bitrate_kbps;
  accumulator_max_ = 0.5f * rate;
  // When the target falls, the backlog shrinks in proportion, so it takes as long to drain as
  // before: going from 300 to 150 kbps turns 100 kbits into 50.
  if (target_bitrate_ > 0.0f && rate < target_bitrate_ && accumulator_ > 0.5f * rate) {
    accumulator_ *= rate / target_bitrate_;
  }
  target_bitrate_ = rate;
  accumulator_ = std::min(accumulator_, 3.0f * rate);
  // Used only for the longest run of drops; the share per frame uses the rate passed to Leak.
  incoming_frame_rate_ = incoming_framerate;
}

}  // namespace webrtc_qos
