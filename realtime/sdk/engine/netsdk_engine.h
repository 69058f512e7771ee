#pragma once
// The network SDK engine: owns the signaling, transport, name-resolution and
// QoS plugins on two named threads, keeps the streams it publishes, turns API
// calls into messages for the plugins and their results and events into calls
// on the client's callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/sdk/api/corvan_net_api.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"
#include "realtime/sdk/common/plugin_interfaces.h"
#include "realtime/sdk/engine/engine_config.h"
#include "realtime/sdk/engine/server_list.h"
#include "realtime/sdk/engine/stream_info_manager.h"

namespace mirel {

class SignalingPlugin;
class DnsPlugin;
namespace testing {
class NetsdkEnginePeer;
}  // namespace testing

// 801: the records whose requests were pending at a reset.
class EngineResetCallBackMsg : public Msg {
 public:
  EngineResetCallBackMsg() : Msg(kMsgEngineResetCallBack) {}
  std::vector<StreamInfoRef> streams;
};

// Where the engine gets its QoS plugin and its transport. Without a QoS maker
// the engine has no QoS plugin and refuses to start.
struct NetsdkPluginFactory {
  std::function<std::unique_ptr<QosPluginBase>(const ConfigMap& config, int32_t value)> make_qos;
  std::function<std::unique_ptr<TransportPluginBase>()> make_transport;
};
// Replaces the process-wide factory (used by engines created afterwards) and
// returns the previous one. An empty make_transport means the UDP transport.
NetsdkPluginFactory SetNetsdkPluginFactory(NetsdkPluginFactory factory);

// Signaling result (0..9) to the API's result code.
int32_t SignalResultToErrorCode(int32_t result);
// Signaling callback code (0..14) to network event number, -1 for none.
int32_t SignalCallbackCodeToNetEvent(uint32_t code);

// Logs "<label>=<ms>" at INFO when it ends, unless a non-zero threshold is
// not exceeded.
class TimeCost {
 public:
  TimeCost(const char* label, int64_t threshold_ms, const std::string& tag = "");
  ~TimeCost();
  TimeCost(const TimeCost&) = delete;
  TimeCost& operator=(const TimeCost&) = delete;

 private:
  const int64_t start_ms_;
  const int64_t threshold_ms_;
  const char* const label_;
  const std::string tag_;
};

class StreamDelegateCallback {
 public:
  virtual ~StreamDelegateCallback() = default;
  virtual void OnNothing() {}
  virtual void SendVideoPacket(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                               const rtc::scoped_refptr<VideoPacket>& packet) = 0;
  virtual void SendAudioPacket(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                               const rtc::scoped_refptr<AudioPacket>& packet) = 0;
};

class NetsdkEngine : public Plugin, public StreamDelegateCallback {
 public:
  enum State : int32_t { kStopped = 0, kStarted = 1, kResolving = 2, kConnected = 3 };
  static constexpr int64_t kTickMs = 15;
  static constexpr int64_t kThreadStatsIntervalMs = 5000;
  static constexpr uint64_t kDnsTimeoutMs = 2000;

  NetsdkEngine(const ZenoNetConfig& config, uint8_t stream_mode);
  ~NetsdkEngine() override;

  int Start(void* audio_factory, ZenoNetCallBack* callback, VideoPacketCallback* video_callback,
            AudioPacketCallback* audio_callback);
  int Stop();
  void Reset();
  void PluginReset(bool disconnect_signaling);

  int32_t Publish(const StreamParam& param, const std::string& tag);
  int32_t UnPublish(int32_t stream_id, const std::string& tag);
  int32_t WriteFrame(int32_t stream_id, const std::string& track_label, const rtc::scoped_refptr<Packet>& packet);
  int32_t SetUserConfig(const ZenoNetUserConfig& config);

  // Plugin.
  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  // StreamDelegateCallback.
  void SendVideoPacket(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                       const rtc::scoped_refptr<VideoPacket>& packet) override;
  void SendAudioPacket(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                       const rtc::scoped_refptr<AudioPacket>& packet) override;

  // For tests.
  int32_t state();
  uint8_t lynx_flag() const { return lynx_flag_; }
  bool ip_switching() const { return ip_switching_.load(); }
  bool downgrade_blocked();
  StreamInfoManager& streams() { return streams_; }
  SignalingPlugin* signaling() const { return signaling_.get(); }
  TransportPluginBase* transport() const { return transport_.get(); }
  DnsPlugin* dns() const { return dns_.get(); }
  QosPluginBase* qos() const { return qos_.get(); }
  const std::string& engine_name() const { return engine_name_; }
  std::string remembered_ip();
  uint32_t remembered_port();

 private:
  // Drives the subscribe side, which the function interface does not offer.
  friend class testing::NetsdkEnginePeer;

  // Publish flow.
  bool VerifyPubStreamConfig(const StreamParam& param, const std::string& tag, bool allow_no_tracks);
  void ConnectAndPublish(const StreamInfoRef& info, const std::string& tag);  // engine mutex held
  int PublishStream(const StreamInfoRef& info, const std::string& tag);
  int SubscribeStream(const StreamInfoRef& info, const std::string& tag);
  void DnsRequest(const std::string& url, const std::string& tag);
  void TransPortConnectRequest(const std::string& url, const std::string& ip, uint32_t port,
                               const std::string& tag);
  void SendJoinInfo2Signaling(const std::string& url, const std::string& ip);
  void Degrade();

  // Results.
  void OnDnsResult(DnsResultMsg* msg);
  void OnPublish(SignalingPubResult* msg);
  void OnSubscribe(SignalingSubResult* msg);
  void OnPublishUpdate(SignalingPubUpdateResult* msg);
  void OnSubscribeUpdate(SignalingSubUpdateResult* msg);
  void OnUnPublish(SignalingUnpubResult* msg);
  void OnUnSubscribe(SignalingUnsubResult* msg);

  // Notifications.
  void OnSignalingCallback(SignalingCallbackMsg* msg);
  void OnNotifyStopRequest(SignalingCallbackMsg* msg);
  void OnNetworkDetection(QosNetChangeMsg* msg);
  void OnMobility(SignalingMobilityResult* msg);
  void OnRemoteIpChange(SignalingSlbIpChangeMsg* msg);
  EngineResetCallBackMsg* NotifySignalingStream();
  void OnResetCallBack(EngineResetCallBackMsg* msg);

  void SetPluginsMessagePostEnable(bool enable);
  void SetPluginsMediaMessagePostEnable(bool enable);
  void ClearPluginsMsgAllowedDiscard();
  void ClearConnection();  // engine mutex held

  StreamInfoManager streams_;
  ZenoNetCallBack* callback_ = nullptr;
  VideoPacketCallback* video_callback_ = nullptr;
  AudioPacketCallback* audio_callback_ = nullptr;
  std::unique_ptr<SignalingPlugin> signaling_;
  std::unique_ptr<TransportPluginBase> transport_;
  std::mutex mu_;
  int32_t state_ = kStopped;
  std::string server_ip_;
  uint32_t server_port_ = kDefaultServerPort;
  std::unique_ptr<DnsPlugin> dns_;
  NetsdkEngineConfig config_;
  std::unique_ptr<QosPluginBase> qos_;
  uint8_t lynx_flag_ = 0;
  JoinInfo join_;
  TransportStatistic trans_stats_;
  SignalingStatistic signal_stats_;
  std::atomic<int64_t> last_thread_stats_ms_{0};  // written by OnTime and by resets
  bool udp_switching_tcp_ = false;
  std::atomic<bool> ip_switching_{false};
  std::string last_connect_ip_;
  uint32_t last_connect_port_ = 0;
  ServerList servers_;
  std::string engine_name_;
};

}  // namespace mirel
