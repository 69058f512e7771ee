#pragma once
// Applies each network-controller update to the pacer and turns the target
// rate into the bitrate the network observer receives: scaled down by tiers
// of the pacer's queue lengths, rewritten at low bandwidth, and reported when
// changed or at most once per unchanged 100 ms. No lock: the owner calls it
// under its mutex.
#include <cstdint>
#include <optional>

#include "realtime/congestion/bbr/bbr_network_controller.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class NetworkChangedObserver;
class PacedSender;
struct QosEngineConfig;

class ControlHandlerRtp {
 public:
  static constexpr int64_t kProcessIntervalMs = 50;
  static constexpr int64_t kPacerSampleGapMs = 100;
  static constexpr int64_t kReportIntervalMs = 100;

  // `observer` may be null; `pacer` and `engine_config` outlive this.
  ControlHandlerRtp(webrtc::Clock* clock, NetworkChangedObserver* observer, PacedSender* pacer,
                    QosEngineConfig* engine_config);

  void ApplyUpdate(const ControllerUpdate& update);
  void OnBytesInFlight(int64_t bytes);
  void SetInflightDrainRate(uint32_t bps);
  int64_t TimeUntilNextProcess();
  void Process(bool has_sent_packets);
  void ReadLastReport(uint32_t* target_bps, uint8_t* fraction_loss, uint32_t* rtt_ms,
                      bool* changed);
  std::optional<TargetRate> LastTargetRate() const { return last_target_rate_; }
  void set_observer(NetworkChangedObserver* observer) { observer_ = observer; }

  double encoding_rate_ratio() const { return encoding_rate_ratio_; }
  uint64_t pacer_len_ms_av() const { return pacer_len_ms_av_; }
  uint64_t screen_pacer_len_ms_av() const { return screen_pacer_len_ms_av_; }
  int32_t max_band_kbps() const { return max_band_; }

 private:
  void OnNetworkInvalidation(bool use_stored);
  void SamplePacer(uint32_t target);
  bool ChangeTest(uint32_t target, uint8_t fraction_loss, int64_t rtt_ms);

  webrtc::Clock* const clock_;
  NetworkChangedObserver* observer_;
  PacedSender* const pacer_;
  std::optional<TargetRate> last_target_rate_;
  int64_t last_reported_target_bps_ = 0;
  uint8_t last_reported_fraction_loss_ = 0;
  int64_t last_reported_rtt_ms_ = 0;
  double encoding_rate_ratio_ = 1.0;
  uint64_t pacer_len_ms_av_ = 0;
  int64_t last_report_mark_ms_ = 0;
  uint64_t screen_pacer_len_ms_av_ = 0;
  int64_t last_pacer_sample_ms_ = 0;
  int64_t last_process_ms_;
  uint32_t stored_target_bps_ = 0;
  int64_t stored_rtt_ms_ = 0;
  int32_t stored_loss_ = 0;
  int64_t stored_probing_interval_ms_ = 0;
  bool has_stored_ = false;
  int32_t max_band_ = 0;
  bool changed_since_read_ = true;
  QosEngineConfig* const engine_config_;
};

}  // namespace webrtc_qos
