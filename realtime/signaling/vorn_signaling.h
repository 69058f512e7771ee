/*
 * Declares two interfaces and the class that stands between them. The plugin drives SignalingBase
 * and receives SignalingBaseCallback; VornSignaling implements the first and also
 * SignalingProcessorCallback, through which its processor reports. A request goes from the plugin
 * through VornSignaling to the processor, and its result returns by the opposite path. SetCallback
 * should come before the first operation, because events without a callback are dropped. The
 * timings set by RegisterConfig are shared with the processor through a pointer.
 */
#pragma once
// The signaling client of one network SDK engine: turns each stream
// operation into a command with its parameter block, hands it to its
// processor, relays what the processor reports to the plugin, and keeps the
// eight signal timings.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/signaling/signaling_processor.h"

namespace mirel {

// What the client reports to (the signaling plugin).
class SignalingBaseCallback {
 public:
  // Virtual so that an implementation can be deleted through this interface. VornSignaling never
  // does so, as it holds only a plain pointer.
  virtual ~SignalingBaseCallback() = default;
  // The relay passes its arguments by position: what VornSignaling receives from the processor as
  // text arrives here as trace_id.
  virtual void OnSubscribeResult(const StreamParam& param, int32_t code,
                                 const std::vector<RtpHeaderExtension>& audio_exts,
                                 const std::vector<RtpHeaderExtension>& video_exts, const std::string& trace_id,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeUpdate(const StreamParam& param, int32_t code, const std::string& trace_id,
                                 const SignalCommonStatus& status) = 0;
  // Can arrive while the plugin is still inside Unsubscribe, because the client reports success
  // itself. OnUnpublish behaves the same way with Unpublish.
  virtual void OnUnsubscribe(const std::string& url, int32_t code, const std::string& trace_id,
                             const SignalCommonStatus& status) = 0;
  virtual void OnPublishResult(const StreamParam& param, int32_t code,
                               const std::vector<RtpHeaderExtension>& audio_exts,
                               const std::vector<RtpHeaderExtension>& video_exts, const std::string& trace_id,
                               const SignalCommonStatus& status) = 0;
  virtual void OnPublishUpdate(const StreamParam& param, int32_t code, const std::string& trace_id,
                               const SignalCommonStatus& status) = 0;
  virtual void OnUnpublish(const std::string& url, int32_t code, const std::string& trace_id,
                           const SignalCommonStatus& status) = 0;
  // Carries events that have no method of their own, told apart by code. For connected,
  // disconnected, error and notice, data is null and size is 0.
  virtual void OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size, int64_t param1,
                         int64_t param2, const std::string& text) = 0;
  // The way out for packets: the client does no network sending itself, and the value returned
  // here goes back to the processor.
  virtual int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) = 0;
  virtual void OnReceiveRtpRtcp() = 0;
  virtual void OnQosMessage(const std::string& url, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) = 0;
  virtual void OnFirstTempResponse() = 0;
  virtual void OnMobilityResult(const std::string& domain, const std::string& session_id, const std::string& nonce,
                                const SignalCommonStatus& status) = 0;
  virtual void OnSlbIpChange(const std::string& ip, int32_t port) = 0;
  virtual void OnAckedSn(int32_t sn) = 0;
  virtual void OnResend() = 0;
};

// What the plugin calls.
class SignalingBase {
 public:
  virtual ~SignalingBase() = default;
  virtual void Reset() = 0;
  // The int results of the stream operations tell only whether the request was accepted, 0 or -1.
  // The outcome comes through the matching callback.
  virtual int Subscribe(StreamMsgBase* msg, const std::string& trace_id) = 0;
  virtual int SubscribeUpdate(StreamSubUpdateMsg* msg, const std::string& trace_id) = 0;
  virtual int Unsubscribe(const std::string& url, const std::string& trace_id) = 0;
  virtual int Publish(StreamMsgBase* msg, const std::string& trace_id) = 0;
  virtual int PublishUpdate(StreamPubUpdateMsg* msg, const std::string& trace_id) = 0;
  virtual int Unpublish(const std::string& url, const std::string& trace_id) = 0;
  virtual int SendRtcpNotify(const NotifySendMsg* msg) = 0;
  virtual void OnTimer() = 0;
  virtual int Disconnect() = 0;
  virtual int OnReceiveData(const ByteDataMsg* msg) = 0;
  virtual void OnJoinInfo(const JoinInfoMsg* msg) = 0;
  virtual bool RtpHeaderExtensionIsAudio(int32_t type) = 0;
  virtual bool RtpHeaderExtensionIsVideo(int32_t type) = 0;
  // The order of the arguments is the order of the fields in SignalConfig, so the two must change
  // together.
  virtual void RegisterConfig(int32_t c0, int32_t c1, int32_t c2, int32_t c3, int32_t c4, int32_t c5, int32_t c6,
                              int32_t c7) = 0;
  virtual void SetClientRole(uint32_t role) = 0;
  virtual void OnTransportStatistic(const TransportStatisticMsg* msg) = 0;
  // Returns a copy, which does not follow a later RegisterConfig.
  virtual SignalConfig GetSignalConfigValues() = 0;
};

// The processor for a stream mode: reliable for 0, the recorder otherwise.
std::unique_ptr<SignalingProcessor> CreateSignalingProcessor(uint32_t stream_mode);

// Owns its processor and serves as that processor's callback, so each points to the other, but
// only one side owns. No method takes a lock, so calls from several threads need to be serialized
// by the caller.
class VornSignaling : public SignalingBase, public SignalingProcessorCallback {
 public:
  explicit VornSignaling(uint32_t stream_mode);
  ~VornSignaling() override;
  // The processor holds the address of this object. A copy would need a processor of its own,
  // registered to the copy.
  VornSignaling(const VornSignaling&) = delete;
  VornSignaling& operator=(const VornSignaling&) = delete;

  // Stores the pointer without taking ownership, so the callback must outlive its use here or be
  // replaced with null first.
  void SetCallback(SignalingBaseCallback* callback) { callback_ = callback; }

  // SignalingBase.
  void Reset() override;
  int Subscribe(StreamMsgBase* msg, const std::string& trace_id) override;
  int SubscribeUpdate(StreamSubUpdateMsg* msg, const std::string& trace_id) override;
  int Unsubscribe(const std::string& url, const std::string& trace_id) override;
  int Publish(StreamMsgBase* msg, const std::string& trace_id) override;
  int PublishUpdate(StreamPubUpdateMsg* msg, const std::string& trace_id) override;
  int Unpublish(const std::string& url, const std::string& trace_id) override;
  int SendRtcpNotify(const NotifySendMsg* msg) override;
  void OnTimer() override;
  int Disconnect() override;
  int OnReceiveData(const ByteDataMsg* msg) override;
  void OnJoinInfo(const JoinInfoMsg* msg) override;
  bool RtpHeaderExtensionIsAudio(int32_t type) override;
  bool RtpHeaderExtensionIsVideo(int32_t type) override;
  void RegisterConfig(int32_t c0, int32_t c1, int32_t c2, int32_t c3, int32_t c4, int32_t c5, int32_t c6,
                      int32_t c7) override;
  void SetClientRole(uint32_t role) override;
  void OnTransportStatistic(const TransportStatisticMsg* msg) override;
  // The copy is for the plugin; the processor uses GetSignalConfig instead.
  SignalConfig GetSignalConfigValues() override { return config_; }

  // SignalingProcessorCallback.
  void OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size, int64_t param1,
                 int64_t param2, const std::string& text) override;
  void OnPublishResult(const StreamParam& param, int32_t result, const std::vector<RtpHeaderExtension>& audio_exts,
                       const std::vector<RtpHeaderExtension>& video_exts, const std::string& text,
                       const SignalCommonStatus& status) override;
  void OnSubscribeResult(const StreamParam& param, int32_t result,
                         const std::vector<RtpHeaderExtension>& audio_exts,
                         const std::vector<RtpHeaderExtension>& video_exts, const std::string& text,
                         const SignalCommonStatus& status) override;
  void OnSubscribeUpdate(const StreamParam& param, int32_t result, const std::string& text,
                         const SignalCommonStatus& status) override;
  void OnUnsubscribe(const std::string& url, int32_t result, const std::string& text,
                     const SignalCommonStatus& status) override;
  void OnPublishUpdate(const StreamParam& param, int32_t result, const std::string& text,
                       const SignalCommonStatus& status) override;
  void OnUnpublish(const std::string& url, int32_t result, const std::string& text,
                   const SignalCommonStatus& status) override;
  int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) override;
  void OnQosMessage(const std::string& url, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) override;
  void OnVornSignalConnected(const std::string& trace_id) override;
  void OnSignalingError(int32_t code) override;
  // Points at the live member, so a processor that reads through it sees values from a later
  // RegisterConfig without being told. The pointer is valid only as long as this object.
  const SignalConfig* GetSignalConfig() override { return &config_; }
  void OnFirstTempResponse() override;
  void OnSignalingNotice() override;
  void OnMobilityResult(const std::string& domain, const std::string& session_id, const std::string& nonce,
                        const SignalCommonStatus& status) override;
  void OnSlbIpChange(const std::string& ip, int32_t port) override;
  void OnAckedSn(int32_t sn) override;
  void OnResend() override;

  // Ownership stays here, so the pointer must not be deleted or kept beyond the life of this
  // object.
  SignalingProcessor* processor() const { return processor_.get(); }

 private:
  // Null until SetCallback, which is why each relay tests it first.
  SignalingBaseCallback* callback_ = nullptr;
  // Set once in the constructor and not replaced afterwards by any method here.
  std::unique_ptr<SignalingProcessor> processor_;
  // Holds the default timings until RegisterConfig accepts a set, and again after it rejects one.
  SignalConfig config_;
};

}  // namespace mirel
