#pragma once
// The protocol engine of one signaling session: gates commands by the
// connection state and holds those issued while connecting, numbers them,
// keeps every command until its final response, answers the server's
// requests, interprets final and temporary responses, runs the heartbeat and
// reports results to its callback. Delivery (resends, time-outs) belongs to
// the subclasses.
//
// Everything runs on the signaling plugin's thread; no locks.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/net_event.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/netsdk_records.h"
#include "realtime/sdk/common/stream_param.h"
#include "realtime/signaling/rtcp_app_records.h"
#include "realtime/signaling/signaling_record.h"
#include "realtime/signaling/tesk_rtcp_app.h"

namespace mirel {

// Connection states.
enum SignalingState : uint32_t {
  kSignalingConnected = 0,
  kSignalingConnecting = 1,
  kSignalingDisconnected = 2,
};

// OnMessage codes.
enum SignalingMessageCode : uint32_t {
  kSigMsgNotice = 0,
  kSigMsgError = 1,
  kSigMsgServerStop = 3,
  kSigMsgServerDisconnect = 4,
  kSigMsgPassThroughNotify = 5,
  kSigMsgFirstTempResponse = 6,
  kSigMsgConnected = 11,
  kSigMsgDisconnected = 12,
  kSigMsgHeartbeatWarn = 13,
  kSigMsgHeartbeatRecover = 14,
};

// Signaling errors.
constexpr int32_t kSigErrorHeartbeatFailed = -1;
constexpr int32_t kSigErrorRefreshFailed = -10;
constexpr int32_t kSigErrorHeartbeatBroken = -11;

// A buffer holding a copy of `length` bytes; null when out of memory.
rtc::scoped_refptr<avbase::Buffer> CopyToBuffer(const uint8_t* data, size_t length);

const char* SubTypeName(uint32_t sub_type);
const char* SigTypeName(uint32_t sig_type);

class SignalingProcessorCallback {
 public:
  virtual ~SignalingProcessorCallback() = default;
  virtual void OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size,
                         int64_t param1, int64_t param2, const std::string& text) = 0;
  virtual void OnPublishResult(const StreamParam& param, int32_t result,
                               const std::vector<RtpHeaderExtension>& audio_exts,
                               const std::vector<RtpHeaderExtension>& video_exts, const std::string& text,
                               const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeResult(const StreamParam& param, int32_t result,
                                 const std::vector<RtpHeaderExtension>& audio_exts,
                                 const std::vector<RtpHeaderExtension>& video_exts, const std::string& text,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeUpdate(const StreamParam& param, int32_t result, const std::string& text,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnUnsubscribe(const std::string& url, int32_t result, const std::string& text,
                             const SignalCommonStatus& status) = 0;
  virtual void OnPublishUpdate(const StreamParam& param, int32_t result, const std::string& text,
                               const SignalCommonStatus& status) = 0;
  virtual void OnUnpublish(const std::string& url, int32_t result, const std::string& text,
                           const SignalCommonStatus& status) = 0;
  // Puts a built packet on the transport; `create_connect` marks the
  // connection-creating message. 0, or -1 when it cannot be sent.
  virtual int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) = 0;
  virtual void OnQosMessage(const std::string& url, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) = 0;
  virtual void OnVornSignalConnected(const std::string& trace_id) = 0;
  virtual void OnSignalingError(int32_t code) = 0;
  // The eight timings, or null.
  virtual const SignalConfig* GetSignalConfig() = 0;
  virtual void OnFirstTempResponse() = 0;
  // The argument-less notice of the subclasses.
  virtual void OnSignalingNotice() = 0;
  virtual void OnMobilityResult(const std::string& domain, const std::string& session_id,
                                const std::string& nonce, const SignalCommonStatus& status) = 0;
  virtual void OnSlbIpChange(const std::string& ip, int32_t port) = 0;
  // Statistics: a cumulative acknowledgement and a resend of the reliable layer.
  virtual void OnAckedSn(int32_t sn) = 0;
  virtual void OnResend() = 0;
};

// The NWRF commands of one IP-switch episode.
struct MobilityRecord {
  int64_t start_time_ms = 0;
  std::map<uint16_t, std::string> nonces;  // message id of each NWRF sent, its nonce
  std::string session_id;
  std::string domain;
  std::string nonce;
  void Reset();
};

// An outgoing command as handed to SendMessage.
struct SignalingCommand {
  uint16_t msg_id = 0;
  uint32_t ssrc = 0;
  uint32_t sub_type = 0;
  uint32_t kind = vorn::kRtcpAppRequest;
  const vorn::RtcpAppParam* param = nullptr;
};

class SignalingProcessor : public vorn::TeskRtcpAppInterface::TeskRtcpAppHandlerInterface {
 public:
  explicit SignalingProcessor(uint32_t stream_mode);
  ~SignalingProcessor() override;
  SignalingProcessor(const SignalingProcessor&) = delete;
  SignalingProcessor& operator=(const SignalingProcessor&) = delete;

  // The codec's handler.
  void OnRequest(const vorn::RtcpAppMessage& message) override;
  void OnFinalResponse(const vorn::RtcpAppMessage& message) override;
  void OnTempResponse(const vorn::RtcpAppMessage& message) override;
  void OnMobility(const std::string&) override {}

  virtual void Reset();
  // A received packet: 0 when taken, -1 (as u32) otherwise.
  virtual uint32_t OnReceiveData(const ByteDataMsg* message);
  virtual int SendMessage(const SignalingCommand&, const std::string& /*tag*/, bool /*reliable*/,
                          bool /*repeat*/) {
    return 0;
  }
  // The heartbeat check, on every tick.
  virtual void OnTimer();
  virtual void ClearSignaling(const std::string& url);
  // The base version is the state gate: true when the command may be sent now.
  virtual bool SendSignaling(uint32_t sig_type, const std::string& url,
                             std::shared_ptr<vorn::RtcpAppParam> extra, uint32_t sub_type,
                             const std::string& trace_id, bool reliable, bool callback);
  virtual void ReceiveJoinInfo(const JoinInfo&) {}
  virtual void SignalingResponse(uint16_t /*msg_id*/, uint32_t /*sub_type*/) {}
  virtual void StopSignalingResend(uint16_t /*msg_id*/) {}

  uint16_t NextMsgId() { return next_msg_id_++; }
  void SaveSentRecord(uint16_t msg_id, const SignalingRecord& record);
  void SendCommand(uint32_t sub_type, uint16_t msg_id, const vorn::RtcpAppParam* param,
                   const std::string& trace_id, bool reliable);
  void SendFinalResponse(uint32_t sub_type, uint16_t msg_id, const vorn::RtcpAppParam& response);
  void SendFinalResponseAck(uint32_t sub_type, uint16_t msg_id, const vorn::RtcpAppParam& response);
  void SendSignalingWithCookie(uint32_t sig_type, const std::string& url,
                               std::shared_ptr<vorn::RtcpAppParam> extra, uint32_t sub_type,
                               const std::string& trace_id);
  void SendHoldOnMsg();
  void PostHeartbeatRequest();
  void OnReceiveHeartBeat(uint32_t code);
  void HandleSignalingError(int32_t code);
  void MarkAlive();

  void SetCallback(SignalingProcessorCallback* callback) { callback_ = callback; }
  void SetServerType(uint32_t server_type) { server_type_ = server_type; }
  void SetClientRole(uint8_t role) { client_role_ = role; }
  void ClearCookie() { cookie_.clear(); }

  const std::string& cookie() const { return cookie_; }
  uint32_t server_type() const { return server_type_; }
  uint32_t state() const { return state_; }
  uint32_t stream_mode() const { return stream_mode_; }
  uint8_t client_role() const { return client_role_; }
  uint16_t next_msg_id() const { return next_msg_id_; }
  const std::map<uint16_t, SignalingRecord>& sent_table() const { return sent_table_; }
  const std::list<SignalingRecord>& hold_on_list() const { return hold_on_list_; }
  const std::map<uint16_t, SignalingRecord>& request_table() const { return request_table_; }
  int64_t last_alive_ms() const { return last_alive_ms_; }
  vorn::TeskRtcpApp& codec() { return codec_; }
  MobilityRecord& mobility() { return mobility_; }

 protected:
  void HandleStreamFinalResponse(const vorn::RtcpAppMessage& message, SignalingRecord* record,
                                 const SignalCommonStatus& status, bool* keep_extra);
  void HandleUpdateFinalResponse(const vorn::RtcpAppMessage& message, const SignalingRecord& record,
                                 const SignalCommonStatus& status);
  void HandleNotify(const vorn::RtcpAppMessage& message);

  std::string cookie_;
  uint32_t server_type_ = 1;
  vorn::TeskRtcpApp codec_;
  SignalingProcessorCallback* callback_ = nullptr;
  uint16_t next_msg_id_ = 100;
  std::map<uint16_t, SignalingRecord> request_table_;
  std::map<uint16_t, SignalingRecord> sent_table_;
  std::list<SignalingRecord> hold_on_list_;
  uint32_t state_ = kSignalingDisconnected;
  int64_t last_alive_ms_ = 0;
  int64_t last_warn_ms_ = 0;
  int64_t last_heartbeat_ms_ = 0;
  std::string trace_id_;
  bool first_temp_response_ = true;
  bool first_command_ = true;
  uint8_t client_role_ = 0;
  uint8_t last_client_role_ = 0;
  bool heartbeat_started_ = false;
  MobilityRecord mobility_;
  const uint32_t stream_mode_;
  std::string last_mobility_nonce_;
};

}  // namespace mirel
