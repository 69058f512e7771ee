#pragma once
// The hub of the real-time send path, one per engine handle: the process
// threads, the worker queue and the FEC thread; the audio and video send
// streams keyed by SSRC; incoming RTCP handed to their modules; the
// congestion controller's decisions relayed to the engine; call statistics.
// The receive side only logs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "realtime/call/call_stats.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/congestion/bbr/windowed_filter.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/dynamic_control/video_stream_dynamic_control.h"
#include "realtime/remote_estimator/remote_estimator_proxy.h"

namespace webrtc {
class Clock;
class RWLockWrapper;
}  // namespace webrtc

namespace rtc {
class TaskQueue;
class Thread;
}  // namespace rtc

namespace webrtc_qos {

class AudioSendStream;
class ProcessThread;
class RtpTransportControllerSendInterface;
class VideoSendStream;
struct QosEngineConfig;

enum MediaType : int32_t { kMediaAny = 0, kMediaAudio = 1, kMediaVideo = 2 };
enum NetworkState : int32_t { kNetworkUp = 0, kNetworkDown = 1 };

class PacketReceiver {
 public:
  enum DeliveryStatus : int32_t { kDeliveryOk = 0, kDeliveryUnknownSsrc = 1, kDeliveryPacketError = 2 };
  virtual DeliveryStatus DeliverPacket(int32_t media_type, const uint8_t* packet, size_t length) = 0;
  virtual ~PacketReceiver() = default;
};

class RecoveredPacketReceiver {
 public:
  virtual void OnRecoveredPacket(const uint8_t* packet, size_t length) = 0;
  virtual ~RecoveredPacketReceiver() = default;
};

// Padding rate over the intervals between statistics reads: a rate is
// computed only when at least 501 ms passed since the last computed one.
class PaddingRateMeter {
 public:
  static constexpr int64_t kMinIntervalMs = 501;
  // Total padding bytes sent so far, at `now_ms`; returns bit/s or 0.
  int64_t Update(int64_t padding_bytes, int64_t now_ms, int64_t* delta_bytes = nullptr,
                 int64_t* delta_ms = nullptr);

 private:
  int64_t last_padding_bytes_ = 0;
  int64_t last_stats_time_ms_ = 0;
};

// The transport-wide feedback figures last read from the congestion
// controller, with the largest round-trip time since the last statistics.
struct TwccSnapshot {
  int64_t rtt_ms = -1;
  int64_t max_rtt_ms = 0;
  uint8_t loss_rate = 255;
  int64_t lost_packets = 0;
  int64_t expected_packets = 0;

  void Refresh(uint8_t loss, int64_t rtt, int64_t lost, int64_t expected);
};

class Call : public PacketReceiver,
             public RecoveredPacketReceiver,
             public SendSideCongestionController::Observer,
             public SendSideCongestionController::PacketArrivedObserver {
 public:
  struct Config {
    int32_t min_bitrate_bps = 50000;
    int32_t start_bitrate_bps = 1000000;
    int32_t max_bitrate_bps = 5000000;
    void* event_log = nullptr;
    int32_t qos_mode = 4;
    QosEngineConfig* engine_config = nullptr;
    int32_t pacing_mode = 0;  // 2: no pacer thread
    // Makes each video send stream's dynamic control; empty: none.
    VideoDynamicControlFactory video_control_factory;
  };

  struct Stats {
    int32_t send_bandwidth_bps = 0;
    int32_t max_padding_bitrate_bps = 0;
    int32_t recv_bandwidth_bps = 0;
    int64_t pacer_delay_ms = 0;
    int64_t rtt_ms = -1;
    int64_t max_rtt_ms = 0;
    uint8_t twcc_loss_rate = 0;
    int64_t padding_bps = 0;
    int64_t twcc_lost_packets = 0;
    int64_t twcc_expected_packets = 0;
    int64_t recv_lost_packets = 0;
    int64_t recv_expected_packets = 0;
    int64_t recv_feedback_packets = 0;
    int64_t recv_loss_percent = 0;
    int64_t audio_queue_ms = 0;
    int64_t video_queue_ms = 0;
  };

  static constexpr char kModuleThreadName[] = "ZIDU_ModuleProcessThread";
  static constexpr char kPacerThreadName[] = "ZIDU_PacerThread";
  static constexpr char kWorkerQueueName[] = "zidu_call_worker_queue";
  static constexpr char kFecThreadName[] = "ZIDU_fec_thread";

  static std::unique_ptr<Call> Create(const Config& config,
                                      std::shared_ptr<RtpTransportControllerSendInterface> transport,
                                      std::shared_ptr<NetworkChangedObserver> observer);

  Call(const Config& config, std::shared_ptr<RtpTransportControllerSendInterface> transport,
       std::shared_ptr<NetworkChangedObserver> observer);
  ~Call() override;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void Start();
  bool Stop();

  AudioSendStream* CreateAudioSendStream(const SendStreamConfig& config);
  // Writes the FEC thread and the transport controller into `config`.
  VideoSendStream* CreateVideoSendStream(SendStreamConfig& config);
  void DestroyAudioSendStream(AudioSendStream* stream);
  // A stream this call does not hold is refused with an error, untouched.
  void DestroyVideoSendStream(VideoSendStream* stream);
  void DestroyAudioReceiveStream(void* stream);
  void DestroyVideoReceiveStream(void* stream);

  // media_type 1 audio, 2 video; state 0 up, 1 down.
  void SignalChannelNetworkState(int32_t media_type, int32_t state);
  void OnSentPacket(const SentPacketNotice& sent_packet);
  void UpdateBitrateBounds(uint32_t min_send_bitrate_bps, uint32_t max_padding_bitrate_bps);
  void Reset();
  PacketReceiver* Receiver() { return this; }
  Stats GetStats();
  bool IsNetworkOk();

  // PacketReceiver: incoming RTCP, possibly compound. 0 delivered, 2 when no
  // module accepted it.
  DeliveryStatus DeliverPacket(int32_t media_type, const uint8_t* packet, size_t length) override;
  // RecoveredPacketReceiver: nothing on the send side.
  void OnRecoveredPacket(const uint8_t*, size_t) override {}
  // NetworkChangedObserver: delivered to the engine on the worker queue.
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t fraction_lost,
                        bool flag, int64_t rtt_ms, int64_t probing_interval_ms) override;
  // PacketArrivedObserver.
  void OnPacketArrive(const std::map<uint32_t, std::vector<TwccPacketArrival>>& arrivals) override;

  bool running() const { return running_.load(); }
  // The aggregate state last passed to the congestion controller; -1 none.
  int32_t aggregate_network_state() const { return aggregate_state_.load(); }
  rtc::TaskQueue* worker_queue() { return worker_queue_.get(); }
  rtc::Thread* fec_thread() { return fec_thread_.get(); }
  CallStats* call_stats() { return call_stats_.get(); }

 private:
  SendSideCongestionController* Cc();
  void UpdateAggregateNetworkState();
  void RefreshTwccSnapshot();

  webrtc::Clock* const clock_;
  std::unique_ptr<ProcessThread> module_process_thread_;
  std::unique_ptr<ProcessThread> pacer_thread_;
  std::unique_ptr<CallStats> call_stats_;
  const Config config_;
  std::atomic<int32_t> qos_mode_{4};
  std::atomic<bool> running_{false};
  std::atomic<QosEngineConfig*> engine_config_;
  std::atomic<int32_t> audio_network_state_{kNetworkDown};
  std::atomic<int32_t> video_network_state_{kNetworkDown};
  std::atomic<int32_t> aggregate_state_{-1};
  std::unique_ptr<webrtc::RWLockWrapper> receive_crit_;
  std::unique_ptr<webrtc::RWLockWrapper> send_crit_;
  std::map<uint32_t, AudioSendStream*> audio_send_ssrcs_;
  std::map<uint32_t, VideoSendStream*> video_send_ssrcs_;
  std::set<VideoSendStream*> video_send_streams_;
  std::shared_ptr<RtpTransportControllerSendInterface> transport_send_;
  std::unique_ptr<RemoteEstimatorProxy> remote_estimator_proxy_;
  std::unique_ptr<rtc::TaskQueue> worker_queue_;
  std::shared_ptr<NetworkChangedObserver> network_observer_;
  std::unique_ptr<rtc::Thread> fec_thread_;
  std::mutex start_stop_mu_;  // Start and Stop against each other

  std::mutex stats_mu_;  // the snapshot and the padding meter
  TwccSnapshot twcc_;
  PaddingRateMeter padding_meter_;
};

// Whether one track profile's network is good enough: round-trip time and
// loss maxima over 10 s, bandwidth minimum over 3 s, against thresholds (0
// or less: off). Times from rtc::TimeMillis.
class CalulateNetWorkIsOK {
 public:
  static constexpr int64_t kBandwidthWindowMs = 3000;
  static constexpr int64_t kRttWindowMs = 10000;
  static constexpr int64_t kLossWindowMs = 10000;

  CalulateNetWorkIsOK(std::string track_id, int64_t rtt_threshold, int64_t loss_threshold,
                      int64_t bandwidth_threshold);
  virtual ~CalulateNetWorkIsOK() = default;

  virtual bool SetBandwidthThreshold(int64_t value);
  virtual bool IsNetworkOK(int64_t rtt_ms, int64_t loss, int64_t bandwidth);

  const std::string& track_id() const { return track_id_; }

 private:
  const std::string track_id_;
  std::mutex mu_;
  int64_t k_rtt_threshold_;
  int64_t k_loss_threshold_;
  int64_t k_bandwidth_threshold_;
  WindowedFilter<uint32_t, MinFilter> bandwidth_filter_;
  WindowedFilter<uint32_t, MaxFilter> rtt_filter_;
  WindowedFilter<uint32_t, MaxFilter> loss_filter_;
};

}  // namespace webrtc_qos
