#pragma once
// Watches the 5-second statistics of the device buffer for a direction that
// stalls, records silence or a very low level, or runs off its rate.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/sigslot.h"

namespace webrtc {

// Receiver of the detector's three signals (the device monitor).
class AudioDeviceAnomalySlot : public sigslot::has_slots<> {
 public:
  ~AudioDeviceAnomalySlot() override = default;
  virtual void onRecordErrorReported(int code) = 0;
  virtual void onPlayoutErrorReported(int code) = 0;
  virtual void onAudioDeviceEventReported(int type, int result, int64_t cost_ms) = 0;
};

// Counts are seconds, accumulated in steps of 5 per statistics period.
struct AudioDeviceAnomalyThreshold {
  uint64_t record_no_callback_limit = 10;
  uint64_t record_silence_limit = 10;
  uint64_t record_low_level_limit = 10;
  uint64_t low_level = 30;
  uint64_t record_rate_deviation_limit = 10;
  uint64_t playout_no_callback_limit = 10;
  uint64_t playout_rate_deviation_limit = 10;
  float rate_deviation_ratio = 0.1f;
};

// Statistics of the device buffer. Callbacks and samples are cumulative since
// the direction started; the maxima cover the last period.
struct AudioDeviceStats {
  uint64_t rec_callbacks = 0;
  uint64_t play_callbacks = 0;
  uint64_t rec_samples = 0;
  uint64_t play_samples = 0;
  int16_t max_rec_level = 0;
  int16_t max_play_level = 0;
  uint64_t total_rec_callback_time_ms = 0;
  uint64_t total_play_callback_time_ms = 0;
  int16_t max_rec_callback_time_ms = 0;
  int16_t max_play_callback_time_ms = 0;
};

class AudioDeviceAnomalyDetector {
 public:
  enum RecordAnomaly {
    kRecordNoCallback = 0,
    kRecordSilence = 1,
    kRecordLowLevel = 2,
    kRecordRateDeviation = 3,
    kRecordSilenceAndRateDeviation = 4,
    kRecordLowLevelAndRateDeviation = 5,
  };
  enum PlayoutAnomaly { kPlayoutNoCallback = 0, kPlayoutRateDeviation = 1 };

  // Emitted on several threads while receivers connect on another, so the
  // signals lock; a receiver may disconnect itself during an emission.
  using CodeSignal = sigslot::signal_with_thread_policy<sigslot::mutex_guarded, int>;
  using EventSignal =
      sigslot::signal_with_thread_policy<sigslot::mutex_guarded, int, int, int64_t>;

  AudioDeviceAnomalyDetector();
  ~AudioDeviceAnomalyDetector();
  AudioDeviceAnomalyDetector(const AudioDeviceAnomalyDetector&) = delete;
  AudioDeviceAnomalyDetector& operator=(const AudioDeviceAnomalyDetector&) = delete;

  void SetRecordActive(bool active);
  void SetPlayoutActive(bool active);
  void SetRecordAnalysisEnabled(bool enabled) { rec_analysis_enabled_ = enabled; }
  void SetPlayoutAnalysisEnabled(bool enabled) { play_analysis_enabled_ = enabled; }
  void SetThreshold(const AudioDeviceAnomalyThreshold& threshold);
  AudioDeviceAnomalyThreshold threshold() const;

  void Connect(AudioDeviceAnomalySlot* slot);
  void Disconnect(AudioDeviceAnomalySlot* slot);

  // One statistics report (every 5 s, on the buffer's timer queue).
  void OnStates(const AudioDeviceStats& stats, const AudioDeviceStats& last, uint32_t rec_rate,
                uint32_t play_rate, size_t rec_channels, size_t play_channels,
                float measured_rec_rate, float measured_play_rate);

  // Number of OnStates calls so far.
  uint64_t reports() const { return reports_.load(); }

  void TriggerRecordSignal(int code);
  void TriggerPlayoutSignal(int code);
  void EmitDeviceEvent(int type, int result, int64_t cost_ms) {
    device_event_signal_(type, result, cost_ms);
  }

 private:
  // No anomaly to raise.
  static constexpr int kNone = -1;

  // Each under its direction's lock.
  void ResetRecordAnalysis();
  void ResetPlayoutAnalysis();
  // One report for one direction; the code to raise, or kNone.
  int AnalyseRecord(const AudioDeviceStats& stats, const AudioDeviceStats& last,
                    uint32_t rate, size_t channels, float measured,
                    const AudioDeviceAnomalyThreshold& t);
  int AnalysePlayout(const AudioDeviceStats& stats, const AudioDeviceStats& last,
                     uint32_t rate, size_t channels, float measured,
                     const AudioDeviceAnomalyThreshold& t);
  int UpdateTimeStatsOfRecord(const AudioDeviceStats& stats, const AudioDeviceStats& last,
                              float measured, float nominal, const AudioDeviceAnomalyThreshold& t);
  int UpdateTimeStatsOfPlayout(const AudioDeviceStats& stats, const AudioDeviceStats& last,
                               float measured, float nominal,
                               const AudioDeviceAnomalyThreshold& t);
  static bool RateDeviates(float measured, float nominal, const AudioDeviceAnomalyThreshold& t);

  mutable rtc::CriticalSection threshold_lock_;
  AudioDeviceAnomalyThreshold threshold_;
  CodeSignal record_anomaly_signal_;
  CodeSignal playout_anomaly_signal_;
  EventSignal device_event_signal_;
  // The control thread switches the directions while the timer queue
  // analyses them: every field of a direction is under its lock, and the
  // signals are raised outside both.
  rtc::CriticalSection rec_lock_;
  rtc::CriticalSection play_lock_;
  bool rec_active_ = false;
  bool play_active_ = false;
  uint32_t rec_sample_rate_ = 0;
  uint32_t play_sample_rate_ = 0;
  size_t rec_channels_ = 0;
  size_t play_channels_ = 0;
  bool rec_armed_ = false;
  uint64_t rec_no_callback_s_ = 0;
  uint64_t rec_silence_s_ = 0;
  uint64_t rec_low_level_s_ = 0;
  uint64_t rec_rate_deviation_s_ = 0;
  bool play_armed_ = false;
  uint64_t play_no_callback_s_ = 0;
  uint64_t play_rate_deviation_s_ = 0;
  std::atomic<bool> rec_analysis_enabled_{true};
  std::atomic<bool> play_analysis_enabled_{true};
  std::atomic<uint64_t> reports_{0};
};

}  // namespace webrtc
