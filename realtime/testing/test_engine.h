#pragma once
// A stand-in for the QoS engine in tests: the transport controller with its
// process threads, the send streams, a UDP transport on loopback that hands
// received RTCP to the streams, and recorders of what the engine's observer
// interfaces receive. As the engine's allocation will, each network change
// hands the controller's target to the video streams' dynamic controls.
// Real time; nothing leaves loopback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/rtp_rtcp/process_thread.h"

namespace webrtc_qos {
namespace testing_engine {

struct NetworkChange {
  int64_t time_ms = 0;
  uint32_t target_bps = 0;
  float loss = 0;
  int64_t rtt_ms = 0;
};

// A status record a video dynamic control published.
struct VideoStatus {
  uint32_t ssrc = 0;
  uint32_t bitrate_bps = 0;
};

class TestEngine : public NetworkChangedObserver,
                   public StatsEventCallback,
                   public VideoDynamicObserver,
                   public Transport {
 public:
  struct Options {
    uint32_t min_bps = 30000;
    uint32_t start_bps = 800000;
    uint32_t max_bps = 2500000;
    uint16_t remote_port = 0;  // where RTP and RTCP go, on 127.0.0.1
    // Streams, RTCP, sent packets and network changes go through a Call
    // made with min/start/max above, as the engine does.
    bool through_call = false;
  };

  explicit TestEngine(const Options& options);
  ~TestEngine() override;
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  // A stream configuration with this engine's transport, controller,
  // callbacks and clock filled in.
  SendStreamConfig BaseConfig(uint32_t ssrc, const std::string& track_id);
  // A stream whose control is a `VideoDynamicControl` gets this engine as
  // its observer and, at each network change, the target less the audio
  // streams' bitrates, shared equally among the video streams.
  VideoSendStream* AddVideoStream(const SendStreamConfig& config,
                                  VideoDynamicControlFactory factory = {});
  AudioSendStream* AddAudioStream(const SendStreamConfig& config);

  // Starts the process threads and the RTCP reader; sets the controller's
  // bounds and, as the engine's allocation will, its allocation limits.
  void Start();
  void Stop();

  uint16_t local_port() const { return local_port_; }
  QosEngineConfig& engine_config() { return engine_config_; }
  RtpTransportControllerSend& controller() { return *controller_; }
  // The call, with `through_call`; null otherwise.
  Call* call() { return call_.get(); }
  std::vector<NetworkChange> network_changes();
  std::vector<std::string> stats_events();
  // Every network change handed to the video controls, in the order handed.
  std::vector<NetworkChange> video_allocations();
  std::vector<VideoStatus> video_statuses();
  size_t rtp_sent() const { return rtp_sent_.load(); }
  size_t rtcp_received() const { return rtcp_received_.load(); }

  // NetworkChangedObserver.
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t loss_b, bool flag,
                        int64_t rtt_ms, int64_t probing_interval_ms) override;
  // StatsEventCallback.
  void OnFirstVideoPacketSent(int64_t elapsed_ms, uint32_t ssrc) override;
  void OnFirstVideoFrameSent(int64_t elapsed_ms, uint32_t ssrc) override;
  void OnFirstAudioPacketSent(int64_t elapsed_ms, uint32_t ssrc) override;
  void OnFirstAudioFrameSent(int64_t elapsed_ms, uint32_t ssrc) override;
  // VideoDynamicObserver.
  void OnVideoStatusStrategy(uint32_t ssrc, UpdateStatusResult& result) override;
  void OnVideoEventStrategy(uint32_t, UpdateEventResult&) override {}
  void OnTriggerBWStragtegy(uint32_t) override {}
  // Transport.
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

 private:
  void ReadRtcp();
  void RecordEvent(const char* kind, int64_t elapsed_ms, uint32_t ssrc);

  const Options options_;
  webrtc::Clock* const clock_;
  QosEngineConfig engine_config_;
  std::shared_ptr<RtpTransportControllerSend> controller_;
  std::unique_ptr<Call> call_;
  std::unique_ptr<ProcessThread> module_thread_;
  std::unique_ptr<ProcessThread> pacer_thread_;
  int fd_ = -1;
  uint16_t local_port_ = 0;
  std::mutex mu_;  // the streams; RTCP reaches them under it
  std::mutex records_mu_;  // what the observers received; a leaf lock
  std::vector<std::unique_ptr<VideoSendStream>> video_streams_;
  std::vector<std::unique_ptr<AudioSendStream>> audio_streams_;
  // Streams the call owns, with `through_call`.
  std::vector<VideoSendStream*> call_video_streams_;
  std::vector<AudioSendStream*> call_audio_streams_;
  struct VideoControl {
    std::shared_ptr<VideoDynamicControl> control;
    uint32_t ssrc = 0;
    std::string label;
  };
  // Held from recording a change to handing it to the controls, so they see
  // the changes in the order recorded; taken before records_mu_.
  std::mutex allocation_mu_;
  std::vector<VideoControl> video_controls_;  // under records_mu_
  uint32_t audio_sum_bps_ = 0;                // under records_mu_
  std::vector<NetworkChange> video_allocations_;
  std::vector<VideoStatus> video_statuses_;
  uint32_t min_sum_bps_ = 0;
  uint32_t max_sum_bps_ = 0;
  std::vector<NetworkChange> network_changes_;
  std::vector<std::string> stats_events_;
  std::atomic<size_t> rtp_sent_{0};
  std::atomic<size_t> rtcp_received_{0};
  std::atomic<bool> running_{false};
  std::thread rtcp_reader_;
};

// Annex B access units of an H.264 elementary stream: a new unit starts at
// each slice whose first_mb_in_slice is 0, with the parameter sets and other
// non-slice units before it. Bounds-checked; a truncated tail is dropped.
std::vector<std::vector<uint8_t>> SplitH264AccessUnits(const std::vector<uint8_t>& stream);

// Raw AAC frames of an ADTS stream (headers removed). Stops at the first
// header that does not parse or a frame that runs past the end.
std::vector<std::vector<uint8_t>> SplitAdtsFrames(const std::vector<uint8_t>& stream);

std::vector<uint8_t> ReadWholeFile(const std::string& path);

// An Annex B H.264 frame of filler bytes: SPS, PPS and an IDR slice of
// `payload` bytes for a key frame, else one non-IDR slice.
std::vector<uint8_t> MakeH264TestFrame(bool key, size_t payload);

}  // namespace testing_engine
}  // namespace webrtc_qos
