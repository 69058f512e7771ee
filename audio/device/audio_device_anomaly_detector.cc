#include "audio/device/audio_device_anomaly_detector.h"

#include <cmath>

#include "audio/device/adm_logging.h"

namespace webrtc {
namespace {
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

void AudioDeviceAnomalyDetector::ResetRecordAnalysis() {
  rec_armed_ = false;
  rec_no_callback_s_ = 0;
  rec_silence_s_ = 0;
  rec_low_level_s_ = 0;
  rec_rate_deviation_s_ = 0;
}

void AudioDeviceAnomalyDetector::ResetPlayoutAnalysis() {
  play_armed_ = false;
  play_no_callback_s_ = 0;
  play_rate_deviation_s_ = 0;
}

void AudioDeviceAnomalyDetector::OnStates(const AudioDeviceStats& stats,
                                          const AudioDeviceStats& last, uint32_t rec_rate,
                                          uint32_t play_rate, size_t rec_channels,
                                          size_t play_channels, float measured_rec_rate,
                                          float measured_play_rate) {
  reports_.fetch_add(1);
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

  if (rec_rate != rec_sample_rate_ || rec_channels != rec_channels_) {
    rec_sample_rate_ = rec_rate;
    rec_channels_ = rec_channels;
    ADM_LOG(LS_INFO, "OnStates") << "new rec_sample_rate: " << rec_rate
                                 << " , rec_channels: " << rec_channels;
    rtc::CritScope lock(&rec_lock_);
    ResetRecordAnalysis();
  }
  if (play_rate != play_sample_rate_ || play_channels != play_channels_) {
    play_sample_rate_ = play_rate;
    play_channels_ = play_channels;
    ADM_LOG(LS_INFO, "OnStates") << "new play_sample_rate: " << play_rate
                                 << " , play_channels: " << play_channels;
    rtc::CritScope lock(&play_lock_);
    ResetPlayoutAnalysis();
  }

  // A direction that raises an anomaly here is re-armed by its next report,
  // so that report only arms.
  bool rec_triggered = false;
  bool play_triggered = false;
  if (rec_armed_) {
    rec_triggered = UpdateTimeStatsOfRecord(stats, last, measured_rec_rate,
                                            static_cast<float>(rec_rate));
  }
  if (play_armed_) {
    play_triggered = UpdateTimeStatsOfPlayout(stats, last, measured_play_rate,
                                              static_cast<float>(play_rate));
  }
  if (rec_active && !rec_triggered) rec_armed_ = true;
  if (play_active && !play_triggered) play_armed_ = true;
}

bool AudioDeviceAnomalyDetector::RateDeviates(float measured, float nominal) const {
  return std::fabs(1.0f - measured / nominal) > threshold_.rate_deviation_ratio;
}

bool AudioDeviceAnomalyDetector::UpdateTimeStatsOfRecord(const AudioDeviceStats& stats,
                                                         const AudioDeviceStats& last,
                                                         float measured, float nominal) {
  if (!rec_analysis_enabled_) return false;
  if (nominal <= 0) {
    ADM_LOG(LS_ERROR, "UpdateTimeStatsOfRecord")
        << "UpdateTimeStatsOfRecord , rec sample rate:" << rec_sample_rate_
        << ", rec channels:" << rec_channels_;
    return false;
  }
  if (stats.rec_callbacks == 0 || stats.rec_callbacks == last.rec_callbacks) {
    rec_no_callback_s_ += kPeriodSeconds;
    rec_silence_s_ = 0;
    rec_low_level_s_ = 0;
    rec_rate_deviation_s_ = 0;
  } else {
    const int level = stats.max_rec_level;
    const int low_level = static_cast<int16_t>(threshold_.low_level);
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
    if (RateDeviates(measured, nominal)) {
      rec_rate_deviation_s_ += kPeriodSeconds;
    } else {
      rec_rate_deviation_s_ = 0;
    }
  }

  bool active;
  {
    rtc::CritScope lock(&rec_lock_);
    active = rec_active_;
  }
  if (!active) return false;
  const AudioDeviceAnomalyThreshold& t = threshold_;
  const bool rate_off = rec_rate_deviation_s_ >= t.record_rate_deviation_limit;
  if (rec_no_callback_s_ >= t.record_no_callback_limit) {
    TriggerRecordSignal(kRecordNoCallback);
  } else if (rec_silence_s_ >= t.record_silence_limit) {
    TriggerRecordSignal(rate_off ? kRecordSilenceAndRateDeviation : kRecordSilence);
  } else if (rec_low_level_s_ >= t.record_low_level_limit) {
    TriggerRecordSignal(rate_off ? kRecordLowLevelAndRateDeviation : kRecordLowLevel);
  } else if (rate_off) {
    TriggerRecordSignal(kRecordRateDeviation);
  } else {
    return false;
  }
  return true;
}

bool AudioDeviceAnomalyDetector::UpdateTimeStatsOfPlayout(const AudioDeviceStats& stats,
                                                          const AudioDeviceStats& last,
                                                          float measured, float nominal) {
  if (!play_analysis_enabled_) return false;
  if (nominal <= 0) {
    ADM_LOG(LS_ERROR, "UpdateTimeStatsOfPlayout")
        << "UpdateTimeStatsOfPlayout , play sample rate:" << play_sample_rate_
        << ", play channels:" << play_channels_;
    return false;
  }
  if (stats.play_callbacks == 0 || stats.play_callbacks == last.play_callbacks) {
    play_no_callback_s_ += kPeriodSeconds;
    play_rate_deviation_s_ = 0;
  } else {
    play_no_callback_s_ = 0;
    if (RateDeviates(measured, nominal)) {
      play_rate_deviation_s_ += kPeriodSeconds;
    } else {
      play_rate_deviation_s_ = 0;
    }
  }

  bool active;
  {
    rtc::CritScope lock(&play_lock_);
    active = play_active_;
  }
  if (!active) return false;
  if (play_no_callback_s_ >= threshold_.playout_no_callback_limit) {
    TriggerPlayoutSignal(kPlayoutNoCallback);
  } else if (play_rate_deviation_s_ >= threshold_.playout_rate_deviation_limit) {
    TriggerPlayoutSignal(kPlayoutRateDeviation);
  } else {
    return false;
  }
  return true;
}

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
