/*
 * Turns per-frame encoder reports into requests to adapt video quality down or up. The Report
 * methods feed sliding averages and rates, and two tasks that post themselves again run CheckQP
 * and CheckBandwidth on them. Both checks wait for enough frames and call the observer, and an
 * adaptation by either clears the drop and QP averages they share, so the next decision rests on
 * new frames. There are no locks here: reports, checks and destruction belong on the sequence that
 * runs the tasks.
 */
#include "realtime/dynamic_control/quality_scaler.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

constexpr const char* kTag = "<ZIDU> ";
constexpr const char* kVdc = "[CC][VDC]";
constexpr int64_t kFastSamplingPeriodMs = 2000;
constexpr int64_t kBandwidthPeriodMs = 2000;
// Drop samples are 0 or 100, so their average is directly a percentage.
constexpr int32_t kFramedropPercentThreshold = 20;

// Read anew at each call, so the bandwidth check can be silenced at run time. Its task, however,
// is only created if the switch is on at construction.
bool AdaptSwitch() { return DoveZodeveZuzozi::qos_config.adapt_resolution_framerate.load(); }

}  // namespace

// Each slot holds the running sum after some sample. A full window needs the sum from just before
// its oldest sample too, hence one slot more than the window.
SampleAverage::SampleAverage(size_t window) : window_(window), sums_(window + 1, 0) {}

void SampleAverage::Add(int32_t sample) {
  ++count_;
  sum_ += static_cast<uint32_t>(sample);
  sums_[count_ % (window_ + 1)] = sum_;
}

// The average is the difference of two running sums. With a window of 5 and samples 10 to 70 in
// tens, the sum is 280 and slot (7 - 5) % 6 = 2 holds 10 + 20 = 30, so the result is 250 / 5 = 50.
std::optional<int32_t> SampleAverage::GetAverage(size_t n) const {
  if (n < 1 || n > size()) return std::nullopt;
  const uint32_t earlier = sums_[(count_ - n) % (window_ + 1)];
  // Unsigned subtraction cancels any wrap of the running sum, provided the window's own sum fits
  // in 32 signed bits. The division below drops the fraction, so an average of 37.8 counts as 37.
  const int64_t window_sum = static_cast<int32_t>(sum_ - earlier);
  return static_cast<int32_t>(window_sum / static_cast<int64_t>(n));
}

size_t SampleAverage::size() const {
  return static_cast<size_t>(std::min<uint64_t>(window_, count_));
}

void SampleAverage::Reset() {
  count_ = 0;
  sum_ = 0;
  // Slot 0 must be zero again: it is the earlier sum whenever the average covers all samples since
  // the reset.
  std::fill(sums_.begin(), sums_.end(), 0u);
}

// Owned by the queue, not by the scaler, which keeps a plain pointer just to stop it. Returning
// true from Run lets the queue delete the task; returning false says that ownership has already
// moved on.
class QualityScaler::CheckQPTask : public rtc::QueuedTask {
 public:
  CheckQPTask(QualityScaler* scaler, DelayedTaskScheduler* scheduler)
      : scaler_(scaler), scheduler_(scheduler) {
    RTC_LOG(LS_INFO) << kTag << kVdc << "CheckQPTask. " << this;
  }
  // Only sets a flag; the task stays queued until its due time. The flag is a plain bool, so this
  // must run on the task's own queue.
  void Stop() {
    RTC_LOG(LS_INFO) << kTag << kVdc << "Stopping QPTask. " << this;
    stopped_ = true;
  }

 private:
  bool Run() override {
    // Comes before any use of scaler_ or scheduler_, since both may be gone once the task is
    // stopped.
    if (stopped_) return true;
    scaler_->CheckQP();
    // The period is read after the check, so a change made by CheckQP applies to this very post.
    // Ownership passes to the scheduler here, and the task must not touch itself afterwards.
    scheduler_->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(this),
                                static_cast<uint32_t>(scaler_->GetSamplingPeriodMs()));
    return false;
  }

  QualityScaler* const scaler_;
  DelayedTaskScheduler* const scheduler_;
  bool stopped_ = false;
};

// Same life cycle as CheckQPTask, but with a fixed period that does not slow down after adapting.
class QualityScaler::CheckBandwidthTask : public rtc::QueuedTask {
 public:
  CheckBandwidthTask(QualityScaler* scaler, DelayedTaskScheduler* scheduler)
      : scaler_(scaler), scheduler_(scheduler) {
    RTC_LOG(LS_INFO) << kTag << kVdc << "CheckBandwidthTask. " << this;
  }
  void Stop() {
    RTC_LOG(LS_INFO) << kTag << kVdc << "Stopping BandwidthTask. " << this;
    stopped_ = true;
  }

 private:
  bool Run() override {
    if (stopped_) return true;
    scaler_->CheckBandwidth();
    scheduler_->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(this), kBandwidthPeriodMs);
    return false;
  }

  QualityScaler* const scaler_;
  DelayedTaskScheduler* const scheduler_;
  bool stopped_ = false;
};

QualityScaler::QpThresholds QualityScaler::ThresholdsForCodec(int32_t codec_type) {
  switch (codec_type) {
    case 0: return {29, 95};
    case 1: return {96, 185};
    case 2:
    case 3: return {24, 37};
    default: return {-1, -1};
  }
}

QualityScaler::QualityScaler(AdaptationObserverInterface* observer, int32_t codec_type,
                             DelayedTaskScheduler* scheduler)
    : observer_(observer),
      thresholds_(ThresholdsForCodec(codec_type)),
      clock_(webrtc::Clock::GetRealTimeClock()) {
  scheduler_ = scheduler;
  if (scheduler_ == nullptr) {
    // This scheduler dies with the scaler while tasks may still be queued; they then find stopped_
    // set and leave it alone.
    own_scheduler_ = DelayedTaskScheduler::ForCurrentTaskQueue();
    scheduler_ = own_scheduler_.get();
  }
  if (scheduler_ == nullptr) {
    // Nothing to post to: the checks never run.
    RTC_LOG(LS_WARNING) << kTag << kVdc << "QualityScaler without a task queue " << this;
  } else {
    // The pointer is kept before ownership goes to the queue, so that the destructor can reach the
    // task.
    qp_task_ = new CheckQPTask(this, scheduler_);
    scheduler_->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(qp_task_),
                                static_cast<uint32_t>(GetSamplingPeriodMs()));
    if (AdaptSwitch()) {
      bandwidth_task_ = new CheckBandwidthTask(this, scheduler_);
      scheduler_->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(bandwidth_task_),
                                  kBandwidthPeriodMs);
    }
  }
  RTC_LOG(LS_INFO) << kTag << kVdc << "QP low: " << thresholds_.low
                   << ", high: " << thresholds_.high << " object " << this;
}

// Must run before the queue deletes the tasks, because the stored pointers are used here.
QualityScaler::~QualityScaler() {
  if (qp_task_ != nullptr) qp_task_->Stop();
  if (bandwidth_task_ != nullptr) bandwidth_task_->Stop();
  RTC_LOG(LS_INFO) << kTag << kVdc << "~QualityScaler" << " object " << this;
}

// 2000 ms at first, and 2000 x 2.5 = 5000 ms once an adaptation down has cleared fast_rampup_.
int64_t QualityScaler::GetSamplingPeriodMs() const {
  return fast_rampup_ ? kFastSamplingPeriodMs
                      : static_cast<int64_t>(kFastSamplingPeriodMs * 2.5);
}

// An encoded frame also counts as a 0 percent drop sample, which keeps the drop rate relative to
// all frames.
void QualityScaler::ReportQP(int32_t qp) {
  framedrop_percent_.Add(0);
  average_qp_.Add(qp);
  current_qp_short_.Add(qp);
  current_qp_long_.Add(qp);
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "  ReportQP:: qp= " << qp;
}

// A dropped frame has no QP, so average_qp_ is left alone. The trends get 60 and 35 instead: the
// short average rises above the long one, as the bandwidth check requires before it adapts down.
void QualityScaler::ReportDroppedFrame() {
  framedrop_percent_.Add(100);
  current_qp_short_.Add(60);
  current_qp_long_.Add(35);
}

void QualityScaler::ReportBitrate(uint32_t bitrate_bps) {
  current_bitrate_bps_ = bitrate_bps;
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "  current_bitrate_bps_ =" << bitrate_bps;
}

// now_ms must be on the same time base as clock_, which CheckBandwidth uses to read the rate.
void QualityScaler::ReportEncodedBits(uint64_t bits, int64_t now_ms) {
  encoded_kbps_.Update(bits, now_ms);
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "  ReportEncodedBitrate:: count= " << bits;
}

void QualityScaler::ReportFPS(int32_t fps) {
  cur_fps_ = fps;
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "  ReportFPS:: cur_fps_= " << fps;
}

// Three seconds of frames, held between 5 and 30: 5 fps needs 15, 0 fps needs 5 and 60 fps needs
// 30. The upper bound must stay within the 60-sample drop window, or the checks would never start.
size_t QualityScaler::MinFramesToScale() const {
  const int64_t three_seconds = 3 * static_cast<int64_t>(cur_fps_);
  return static_cast<size_t>(std::max<int64_t>(std::min<int64_t>(three_seconds, 30), 5));
}

void QualityScaler::CheckQP() {
  const size_t min_frames = MinFramesToScale();
  if (framedrop_percent_.size() < min_frames) {
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << "  CheckQP:: cur_fps_= " << cur_fps_
                        << " min_frames_to_scale " << min_frames;
    return;
  }
  const std::optional<int32_t> drop_rate = framedrop_percent_.GetAverage();
  // Drops are judged before QP, since the frames that did get through can look good: four frames
  // at QP 10 and one drop give 20 percent and adapt down, although the QP alone would ask for up.
  if (drop_rate && *drop_rate >= kFramedropPercentThreshold) {
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << "Frame drop rate is too high " << *drop_rate;
    ReportQPHigh();
    return;
  }
  const std::optional<int32_t> avg_qp = average_qp_.GetAverage();
  if (!avg_qp) return;
  RTC_LOG(LS_VERBOSE) << kTag << kVdc << "CheckQP::  avg_qp=" << *avg_qp
                      << " ,high=" << thresholds_.high << " ,low=" << thresholds_.low;
  // The high bound is exclusive and the low one inclusive: with 24 and 37, averages from 25 to 37
  // change nothing.
  if (*avg_qp > thresholds_.high) {
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << "Checking average QP ReportQPHigh \t" << *avg_qp
                        << "\t threshold high qp \t " << thresholds_.high;
    ReportQPHigh();
  } else if (*avg_qp <= thresholds_.low) {
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << "Checking average QP ReportQPLow \t" << *avg_qp
                        << "\t threshold low qp \t " << thresholds_.low;
    ReportQPLow();
  }
}

// The averages are cleared before the observer is called, so it already sees a fresh start. The
// short and long trends are kept. Nothing sets fast_rampup_ back to true, so the longer period
// lasts for the scaler's life.
void QualityScaler::ReportQPHigh() {
  framedrop_percent_.Reset();
  average_qp_.Reset();
  observer_->AdaptDown(AdaptationObserverInterface::kQuality);
  fast_rampup_ = false;
}

void QualityScaler::ReportQPLow() {
  framedrop_percent_.Reset();
  average_qp_.Reset();
  observer_->AdaptUp(AdaptationObserverInterface::kQuality);
}

void QualityScaler::CheckBandwidth() {
  if (!AdaptSwitch()) return;
  const size_t min_frames = MinFramesToScale();
  if (framedrop_percent_.size() < min_frames) {
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << "  CheckBandwidth:: cur_fps_= " << cur_fps_
                        << " min_frames_to_scale " << min_frames;
    return;
  }
  std::optional<uint32_t> encoded_bps;
  // The rate is empty when there is too little data, and the conditions below then fail instead of
  // reading it as zero.
  if (const auto kbps = encoded_kbps_.Rate(clock_->TimeInMilliseconds())) {
    encoded_bps = static_cast<uint32_t>(static_cast<uint64_t>(*kbps) * 1000u);
  }
  const std::optional<int32_t> qp_short = current_qp_short_.GetAverage();
  const std::optional<int32_t> qp_long = current_qp_long_.GetAverage();

  // Two ways up: the bitrate has held or risen since the remembered one, or the encoder stays
  // within the bitrate at a long QP average below 27. A remembered 0 means no earlier check, so
  // the first bitrate is no rise.
  const bool up = (last_bitrate_bps_ >= 1 && last_bitrate_bps_ <= current_bitrate_bps_) ||
                  (encoded_bps && *encoded_bps <= current_bitrate_bps_ && qp_long && *qp_long < 27);
  if (up) {
    if (encoded_bps && qp_long) {
      RTC_LOG(LS_VERBOSE) << kTag << kVdc << " adaptup current encoded bw " << *encoded_bps
                          << "  current bw  " << current_bitrate_bps_ << "  current_qp_long  "
                          << *qp_long << " current_bitrate_bps_ " << current_bitrate_bps_
                          << " last_bitrate_bps_ " << last_bitrate_bps_;
    }
    if (AdaptSwitch()) {
      framedrop_percent_.Reset();
      average_qp_.Reset();
      observer_->AdaptUp(AdaptationObserverInterface::kBandwidth);
    }
    last_bitrate_bps_ = current_bitrate_bps_;
    adapted_once_ = true;
    return;
  }
  const std::optional<int32_t> avg_qp = average_qp_.GetAverage();
  // Down needs the encoder at least 20 percent over the bitrate and a rising QP, plus either a
  // ratio above 4 or an average QP above 31. At 500 kbit/s, an encoded 2500 gives a ratio of 5 and
  // adapts; 1500 gives 3 and needs the high QP.
  if (encoded_bps && qp_short && qp_long && avg_qp &&
      static_cast<double>(current_bitrate_bps_) * 1.2 <= static_cast<double>(*encoded_bps) &&
      *qp_long < *qp_short &&
      (static_cast<float>(*encoded_bps) / static_cast<float>(current_bitrate_bps_) > 4.0f ||
       *avg_qp > 31)) {
    RTC_LOG(LS_VERBOSE) << kTag << kVdc << " adaptdown current encoded bw " << *encoded_bps
                        << "  current bw  " << current_bitrate_bps_ << "   current_qp_short "
                        << *qp_short << "current_qp_long  " << *qp_long
                        << " current_bitrate_bps_ " << current_bitrate_bps_
                        << " last_bitrate_bps_ " << last_bitrate_bps_ << " avg_qp " << *avg_qp;
    framedrop_percent_.Reset();
    average_qp_.Reset();
    observer_->AdaptDown(AdaptationObserverInterface::kBandwidth);
    fast_rampup_ = false;
    last_bitrate_bps_ = current_bitrate_bps_;
    adapted_once_ = true;
  }
  // Until the first bandwidth adaptation the remembered bitrate follows each completed check.
  // Later it stays at the level last acted on, so after 900000 a fall to 700000 must be regained
  // before this path asks for up.
  if (!adapted_once_) last_bitrate_bps_ = current_bitrate_bps_;
}

}  // namespace webrtc_qos
