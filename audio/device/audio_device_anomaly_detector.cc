/*
 * Turns periodic device statistics into anomaly codes for recording and playout and signals them
 * to connected slots. Each OnStates report goes through the same steps per direction: a changed
 * format resets the analysis, an armed direction updates its counters of bad seconds, and a
 * counter that reaches its limit yields a code. The first report after a reset only arms the
 * direction. Recording and playout state have separate locks, and signals are raised after these
 * are released.
 */
#include "audio/device/audio_device_anomaly_detector.h"

#include <cmath>

#include "audio/device/adm_logging.h"

namespace webrtc {
namespace {
// Each report is counted as this many seconds without reading a clock. OnStates therefore has to
// be called at this interval, or the limits, which are in seconds, are reached too early or too
// late.
constexpr uint64_t kPeriodSeconds = 5;
}  // namespace

AudioDeviceAnomalyDetector::AudioDeviceAnomalyDetector() = default;

AudioDeviceAnomalyDetector::~AudioDeviceAnomalyDetector() {
  record_anomaly_signal_.disconnect_all();
  playout_anomaly_signal_.disconnect_all();
  device_event_signal_.disconnect_all();
}

void AudioDeviceAnomalyDetector::SetRecordActive(bool active) {
  rtc::CritScope lock(&rec_lock_);
  // Only a real change resets. Repeating the current state leaves a running count alone.
  if (rec_active_ != active) ResetRecordAnalysis();
  rec_active_ = active;
}

void AudioDeviceAnomalyDetector::SetPlayoutActive(bool active) {
  rtc::CritScope lock(&play_lock_);
  if (play_active_ != active) ResetPlayoutAnalysis();
  play_active_ = active;
}

void AudioDeviceAnomalyDetector::Connect(AudioDeviceAnomalySlot* slot) {
  record_anomaly_signal_.connect(slot, &AudioDeviceAnomalySlot::onRecordErrorReported);
  playout_anomaly_signal_.connect(slot, &AudioDeviceAnomalySlot::onPlayoutErrorReported);
  device_event_signal_.connect(slot, &AudioDeviceAnomalySlot::onAudioDeviceEventReported);
}

void AudioDeviceAnomalyDetector::Disconnect(AudioDeviceAnomalySlot* slot) {
  record_anomaly_signal_.disconnect(slot);
  playout_anomaly_signal_.disconnect(slot);
  device_event_signal_.disconnect(slot);
}

// The caller must hold rec_lock_. Clearing rec_armed_ as well makes the next report a fresh start
// that counts nothing.
void AudioDeviceAnomalyDetector::ResetRecordAnalysis() {
  rec_armed_ = false;
  rec_no_callback_s_ = 0;
  rec_silence_s_ = 0;
  rec_low_level_s_ = 0;
  rec_rate_deviation_s_ = 0;
}

// The caller must hold play_lock_.
void AudioDeviceAnomalyDetector::ResetPlayoutAnalysis() {
  play_armed_ = false;
  play_no_callback_s_ = 0;
  play_rate_deviation_s_ = 0;
}

void AudioDeviceAnomalyDetector::SetThreshold(const AudioDeviceAnomalyThreshold& threshold) {
  rtc::CritScope lock(&threshold_lock_);
  threshold_ = threshold;
}

AudioDeviceAnomalyThreshold AudioDeviceAnomalyDetector::threshold() const {
  rtc::CritScope lock(&threshold_lock_);
  return threshold_;
}

void AudioDeviceAnomalyDetector::OnStates(const AudioDeviceStats& stats,
                                          const AudioDeviceStats& last, uint32_t rec_rate,
                                          uint32_t play_rate, size_t rec_channels,
                                          size_t play_channels, float measured_rec_rate,
                                          float measured_play_rate) {
  reports_.fetch_add(1);
  // The flags are copied under their own locks, one after the other, so the two locks are never
  // nested. A flag may change after this, which is why the analysis reads it again under its lock.
  bool rec_active;
  bool play_active;
  {
    rtc::CritScope lock(&rec_lock_);
    rec_active = rec_active_;
  }
  {
    rtc::CritScope lock(&play_lock_);
    play_active = play_active_;
  }
  if (!rec_active && !play_active) return;
  // One copy serves both directions, so a SetThreshold during this report cannot apply to just one
  // of them.
  const AudioDeviceAnomalyThreshold t = threshold();
  const int rec_code =
      AnalyseRecord(stats, last, rec_rate, rec_channels, measured_rec_rate, t);
  const int play_code =
      AnalysePlayout(stats, last, play_rate, play_channels, measured_play_rate, t);
  // The locks taken during the analysis are free again here, so slots do not run inside them.
  if (rec_code != kNone) {
    ADM_LOG(LS_WARNING, "TriggerRecordSignal") << "Audio Device Anomaly, REC :" << rec_code;
    record_anomaly_signal_(rec_code);
  }
  if (play_code != kNone) {
    ADM_LOG(LS_WARNING, "TriggerPlayoutSignal") << "Audio Device Anomaly, PLAY:" << play_code;
    playout_anomaly_signal_(play_code);
  }
}

// A direction that raises an anomaly is re-armed by its next report, so that
// report only arms.
int AudioDeviceAnomalyDetector::AnalyseRecord(const AudioDeviceStats& stats,
                                              const AudioDeviceStats& last, uint32_t rate,
                                              size_t channels, float measured,
                                              const AudioDeviceAnomalyThreshold& t) {
  rtc::CritScope lock(&rec_lock_);
  if (rate != rec_sample_rate_ || channels != rec_channels_) {
    rec_sample_rate_ = rate;
    rec_channels_ = channels;
    ADM_LOG(LS_INFO, "OnStates") << "new rec_sample_rate: " << rate
                                 << " , rec_channels: " << channels;
    ResetRecordAnalysis();
  }
  int code = kNone;
  // The check comes before the arming below. With a limit of 10 s, report 1 arms, report 2 counts
  // 5, report 3 reaches 10 and raises the code, and report 4 only arms again.
  if (rec_armed_) code = UpdateTimeStatsOfRecord(stats, last, measured, static_cast<float>(rate), t);
  if (code != kNone) {
    ResetRecordAnalysis();
  } else if (rec_active_) {
    // An inactive direction is not armed, so it gathers no counts while the other one is running.
    rec_armed_ = true;
  }
  return code;
}

int AudioDeviceAnomalyDetector::AnalysePlayout(const AudioDeviceStats& stats,
                                               const AudioDeviceStats& last, uint32_t rate,
                                               size_t channels, float measured,
                                               const AudioDeviceAnomalyThreshold& t) {
  rtc::CritScope lock(&play_lock_);
  if (rate != play_sample_rate_ || channels != play_channels_) {
    play_sample_rate_ = rate;
    play_channels_ = channels;
    ADM_LOG(LS_INFO, "OnStates") << "new play_sample_rate: " << rate
                                 << " , play_channels: " << channels;
    ResetPlayoutAnalysis();
  }
  int code = kNone;
  if (play_armed_) {
    code = UpdateTimeStatsOfPlayout(stats, last, measured, static_cast<float>(rate), t);
  }
  if (code != kNone) {
    ResetPlayoutAnalysis();
  } else if (play_active_) {
    play_armed_ = true;
  }
  return code;
}

// The deviation is relative: 44100 measured against 48000 gives 0.081. A deviation equal to the
// ratio still passes. `nominal` must not be zero, which both callers check first.
bool AudioDeviceAnomalyDetector::RateDeviates(float measured, float nominal,
                                              const AudioDeviceAnomalyThreshold& t) {
  return std::fabs(1.0f - measured / nominal) > t.rate_deviation_ratio;
}

int AudioDeviceAnomalyDetector::UpdateTimeStatsOfRecord(const AudioDeviceStats& stats,
                                                        const AudioDeviceStats& last,
                                                        float measured, float nominal,
                                                        const AudioDeviceAnomalyThreshold& t) {
  if (!rec_analysis_enabled_) return kNone;
  if (nominal <= 0) {
    ADM_LOG(LS_ERROR, "UpdateTimeStatsOfRecord")
        << "UpdateTimeStatsOfRecord , rec sample rate:" << rec_sample_rate_
        << ", rec channels:" << rec_channels_;
    return kNone;
  }
  // The callback counts are running totals, so an unchanged one means that nothing arrived since
  // the last report. Zero counts as no callback even if the last total was higher.
  if (stats.rec_callbacks == 0 || stats.rec_callbacks == last.rec_callbacks) {
    rec_no_callback_s_ += kPeriodSeconds;
    // Without callbacks there is no sound or rate to judge, so the other stretches end here.
    rec_silence_s_ = 0;
    rec_low_level_s_ = 0;
    rec_rate_deviation_s_ = 0;
  } else {
    const int level = stats.max_rec_level;
    const int low_level = static_cast<int16_t>(t.low_level);
    // Silence means a peak of exactly 0; low level means above 0 but under the threshold. Each
    // ends the other's stretch, so 5 s of one and 5 s of the other do not add up to 10.
    if (level == 0) {
      rec_silence_s_ += kPeriodSeconds;
      rec_low_level_s_ = 0;
    } else if (level < low_level) {
      rec_silence_s_ = 0;
      rec_low_level_s_ += kPeriodSeconds;
    } else {
      // A healthy period ends any quiet stretch.
      rec_silence_s_ = 0;
      rec_low_level_s_ = 0;
    }
    rec_no_callback_s_ = 0;
    // The rate is counted independently of the level, so both can be over their limits at once;
    // the combined codes cover that case.
    if (RateDeviates(measured, nominal, t)) {
      rec_rate_deviation_s_ += kPeriodSeconds;
    } else {
      rec_rate_deviation_s_ = 0;
    }
  }

  if (!rec_active_) return kNone;
  const bool rate_off = rec_rate_deviation_s_ >= t.record_rate_deviation_limit;
  // The order sets the priority: missing callbacks first, then silence, then low level, and a rate
  // deviation alone comes last.
  if (rec_no_callback_s_ >= t.record_no_callback_limit) return kRecordNoCallback;
  if (rec_silence_s_ >= t.record_silence_limit) {
    return rate_off ? kRecordSilenceAndRateDeviation : kRecordSilence;
  }
  if (rec_low_level_s_ >= t.record_low_level_limit) {
    return rate_off ? kRecordLowLevelAndRateDeviation : kRecordLowLevel;
  }
  return rate_off ? kRecordRateDeviation : kNone;
}

int AudioDeviceAnomalyDetector::UpdateTimeStatsOfPlayout(const AudioDeviceStats& stats,
                                                         const AudioDeviceStats& last,
                                                         float measured, float nominal,
                                                         const AudioDeviceAnomalyThreshold& t) {
  if (!play_analysis_enabled_) return kNone;
  if (nominal <= 0) {
    ADM_LOG(LS_ERROR, "UpdateTimeStatsOfPlayout")
        << "UpdateTimeStatsOfPlayout , play sample rate:" << play_sample_rate_
        << ", play channels:" << play_channels_;
    return kNone;
  }
  // Playout is judged on callbacks and rate only; there is no level check as in recording.
  if (stats.play_callbacks == 0 || stats.play_callbacks == last.play_callbacks) {
    play_no_callback_s_ += kPeriodSeconds;
    play_rate_deviation_s_ = 0;
  } else {
    play_no_callback_s_ = 0;
    if (RateDeviates(measured, nominal, t)) {
      play_rate_deviation_s_ += kPeriodSeconds;
    } else {
      play_rate_deviation_s_ = 0;
    }
  }

  if (!play_active_) return kNone;
  // Whenever one of these two counters grows the other is zeroed, so with limits above zero at
  // most one of the checks can hold.
  if (play_no_callback_s_ >= t.playout_no_callback_limit) return kPlayoutNoCallback;
  if (play_rate_deviation_s_ >= t.playout_rate_deviation_limit) return kPlayoutRateDeviation;
  return kNone;
}

// Raises a code directly, without statistics. The analysis is reset first, as after a detected
// anomaly, so the next report only arms, and the inner scope frees the lock before slots are
// called.
void AudioDeviceAnomalyDetector::TriggerRecordSignal(int code) {
  {
    rtc::CritScope lock(&rec_lock_);
    ResetRecordAnalysis();
  }
  ADM_LOG(LS_WARNING, "TriggerRecordSignal") << "Audio Device Anomaly, REC :" << code;
  record_anomaly_signal_(code);
}

void AudioDeviceAnomalyDetector::TriggerPlayoutSignal(int code) {
  {
    rtc::CritScope lock(&play_lock_);
    ResetPlayoutAnalysis();
  }
  ADM_LOG(LS_WARNING, "TriggerPlayoutSignal") << "Audio Device Anomaly, PLAY:" << code;
  playout_anomaly_signal_(code);
}

}  // namespace webrtc
