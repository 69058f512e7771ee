#pragma once
// Plugin 11: publishes the encoders' packets on the real-time path through a
// NetworkProxy, with time-stamp rebasing, the key-frame wait, SEI messages,
// the reconnect policy, events to the engine and network statistics.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/consume_guard.h"
#include "foundation/fps_counter.h"
#include "foundation/media/packet.h"
#include "foundation/services/bolt_pusher_plugin_interface.h"
#include "publish/network_proxy.h"
#include "publish/publish_clock.h"

namespace avcore {

inline constexpr int64_t kBoltUnset = -11111;
inline constexpr int kBoltSeiMaxPayload = 4000;

enum BoltPusherState : uint32_t {
  kBoltStateIdle = 0,
  kBoltStateInitialized = 1,
  kBoltStatePublishing = 3,
  kBoltStateStopped = 7,
};

enum BoltPusherStatus : uint32_t {
  kBoltStatusIdle = 100,
  kBoltStatusReconnecting = 200,
  kBoltStatusSending = 300,
  kBoltStatusFailed = 400,
};

// Touched by the engine thread, the plugin's queue and the network SDK's
// threads: plain fields only where one thread owns them.
class BoltPusherPluginContext {
 public:
  virtual ~BoltPusherPluginContext() = default;

  std::atomic<uint32_t> video_encoder_id{0xFFFFFFFFu};
  std::mutex url_mu;
  std::string url;  // under url_mu: engine requests and the reconnect task

  std::atomic<int64_t> first_send_time_us{kBoltUnset};
  std::atomic<int64_t> base_ts_us{kBoltUnset};
  std::atomic<int64_t> last_raw_audio_ts{0};  // µs
  std::atomic<int64_t> last_raw_video_ts{0};
  std::atomic<int64_t> last_sent_audio_ts{0};  // rebased ms
  std::atomic<int64_t> last_sent_video_ts{0};
  std::atomic<int64_t> diff_audio_ts{kBoltUnset};
  std::atomic<int64_t> diff_video_ts{kBoltUnset};

  std::atomic<int32_t> max_tries{10};
  std::atomic<int32_t> tries{0};
  std::atomic<int32_t> reconnect_interval_ms{3000};
  std::atomic<bool> audio_only{false};
  std::atomic<bool> waiting_key{false};

  std::atomic<uint32_t> video_drop_times{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> time_since_first_send_us{0};
  std::atomic<uint64_t> video_frames_sent{0};
  std::atomic<uint64_t> audio_frames_sent{0};
  std::atomic<uint64_t> video_dropped_waiting_key{0};
  std::atomic<uint64_t> audio_dropped_waiting_key{0};
  std::atomic<uint64_t> video_send_failures{0};
  std::atomic<uint64_t> audio_send_failures{0};
  // Frames before the stream's base, dropped rather than stamped 0.
  std::atomic<uint64_t> audio_dropped_before_base{0};
  std::atomic<uint64_t> video_dropped_before_base{0};

  std::atomic<int32_t> qos_bitrate{-1};

  std::atomic<uint32_t> rtt_ms{0};
  std::atomic<uint32_t> video_bitrate_kbps{0};
  std::atomic<uint32_t> video_loss_rate{0};
  std::atomic<uint32_t> audio_loss_rate{0};
  std::atomic<uint32_t> video_send_bitrate{0};
  std::atomic<uint32_t> audio_send_bitrate{0};
  std::atomic<uint32_t> video_resend_bitrate{0};
  std::atomic<uint32_t> audio_resend_bitrate{0};

  std::atomic<int64_t> audio_capture_delay_us{0};
  std::atomic<int64_t> video_capture_delay_us{0};
  std::atomic<int64_t> audio_buffered{0};
  std::atomic<int64_t> video_buffered{0};
  std::atomic<int64_t> av_difference_ms{0};
  std::atomic<uint32_t> upload_fps_sample{0};

  std::mutex audio_fps_mu;
  FpsCounter audio_fps{1000000};

  std::mutex trace_mu;
  std::string trace_id;

  std::mutex latency_mu;
  uint32_t latency[4] = {0, 0, 0, 0};  // capture, encoder, sender, sum

  // SEI: one length-prefixed NAL unit ready to send (plugin queue, and the
  // engine thread that sets it, under sei_mu).
  std::mutex sei_mu;
  std::unique_ptr<uint8_t[]> sei;
  int sei_size = 0;
  int64_t sei_set_ms = 0;
  int32_t sei_repeat = 0;
  int32_t sei_delay_ms = 0;
  bool sei_key_only = false;
  int32_t sei_sent = 0;

  std::mutex fps_history_mu;
  std::deque<int32_t> fps_history;
  int64_t last_fps_sample_ms = 0;  // plugin queue

  std::atomic<uint32_t> state{kBoltStateIdle};
  std::atomic<bool> published{false};
  std::atomic<int64_t> reconnect_start_ms{0};
  std::atomic<uint32_t> status{kBoltStatusIdle};
  // Set by stop and uninit, and by AbortReconnect on their caller's thread
  // before their task is queued; ends a reconnect wait. Cleared by init and
  // start.
  std::atomic<bool> abort{false};
  // Bumped by stop and uninit: a reconnect task of an older sequence is void.
  std::atomic<uint32_t> reconnect_epoch{0};
  // The reconnect task posted and not yet started (0: none). Losses reported
  // meanwhile (a server disconnect is also seen as a broken heartbeat) join it.
  std::atomic<uint32_t> queued_reconnect{0};
  std::atomic<uint32_t> reconnect_tasks{0};
  // Decode time (rebased ms) of the last video frame sent since the bases
  // were reset.
  std::atomic<int64_t> last_video_dts{kBoltUnset};
  // When the last key-frame request went out (ms); re-sent while waiting.
  std::atomic<int64_t> last_idr_request_ms{0};
};

class BoltPusherPlugin : public BoltPusherPluginInterface, public NetworkProxy::Callback {
 public:
  using ProxyFactory = std::function<std::shared_ptr<NetworkProxy>(NetworkProxy::Callback*)>;

  // `proxy_factory` and `clock` are seams for tests: the real proxy and the
  // wall clock when null.
  BoltPusherPlugin(MicroCoreHandler* owner, uint32_t id, const std::string& identity,
                   ProxyFactory proxy_factory = nullptr,
                   std::shared_ptr<PublishClock> clock = nullptr);
  ~BoltPusherPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }

  // BoltPusherPluginInterface
  void SetVideoEncoderPluginId(int32_t id) override;
  int32_t PusherInitReq(avcore::PusherInitReq& request) override;
  int32_t PusherStartReq(const std::string& url) override;
  void ClearPendingFlag() override;
  int32_t PusherStopReq() override;
  int32_t PusherUninitReq() override;
  void AbortReconnect() override;
  int32_t PusherReconnectReq(const std::string& url) override;
  int32_t GetBandWidth() override;
  std::string GetTraceId() override;
  void GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode, uint32_t* send_wait,
                           uint32_t* total) override;
  std::string GetVideoUploadFpsHistory() override;
  int64_t GetAudioCaptureToUploadDelay() override;
  int64_t GetVideoCaptureToUploadDelay() override;
  int32_t PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat, int32_t delay,
                              bool key_frame_only) override;
  BoltPusherStatistics GetStatistics() override;

  // NetworkProxy::Callback, on the network SDK's threads.
  void OnConnectSuccess(const std::string& trace_id) override;
  void OnPublishFailed(int code) override;
  void OnConnectionLost(int reason) override;
  void OnConnectionFatal() override;
  void OnRecoveredConnection() override;
  void OnRequestIdr() override;
  void OnBitrateUpdate(int bitrate) override;
  void OnGetNetworkStats(const mirel::NetStats& stats, int capture_delay_ms) override;

  const std::shared_ptr<BoltPusherPluginContext>& context() const { return ctx_; }
  const std::shared_ptr<NetworkProxy>& proxy() const { return proxy_; }

 private:
  int32_t Connect();
  // `count`: a scheduled attempt, which counts as a try.
  // `task`: the queued attempt this runs, which takes the losses reported
  // until it is counted; 0 for none.
  int32_t InnerReconnect(uint32_t epoch, bool count, uint32_t task = 0);
  bool Aborted(uint32_t epoch) const;
  void SetPublished(bool published);
  std::string Url();
  std::function<void(ConsumeState)> Reporter(uint32_t data_type);
  void LostConnection(int reason);
  void ResetTimeBases();
  void RequestIdr();
  int AddAudioPacket(const std::shared_ptr<Packet>& packet);
  int AddVideoPacket(const std::shared_ptr<Packet>& packet);
  // Counts one sent frame (bytes, frames, first-send time, queue monitor);
  // the time of the send in µs.
  int64_t CountSent(int32_t size, bool video);
  void UpdateUploadFpsHistory();
  int32_t SetSeiInfo(const uint8_t* data, int32_t size, int32_t repeat, int32_t delay,
                     bool key_only);
  // The SEI to attach to this frame, copied into `out`; its size or 0.
  int TakeSeiForFrame(bool key_frame, std::unique_ptr<uint8_t[]>& out);
  void ResetAllStatisticsInfo();
  void PostEvent(uint64_t code, int32_t p1 = 0, int32_t p2 = 0);

  std::shared_ptr<BoltPusherPluginContext> ctx_;
  std::shared_ptr<PublishClock> clock_;
  std::shared_ptr<NetworkProxy> proxy_;
};

// Makes the plugin for the engine's default factory.
std::shared_ptr<BoltPusherPluginInterface> MakeBoltPusherPlugin(MicroCoreHandler* owner,
                                                                uint32_t id,
                                                                const std::string& identity);

}  // namespace avcore
