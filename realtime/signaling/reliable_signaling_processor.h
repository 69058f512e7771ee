#pragma once
// Signaling through the reliable layer: every command goes out as a
// version-3 message that the layer numbers, keeps and resends until it is
// acknowledged. The processor drives the layer's resend timers from its own
// time-ordered list, remembers which sequence number carries which command,
// and ends commands that get no final response within their time-out.
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "realtime/signaling/rtcp_app_signal_reliable.h"
#include "realtime/signaling/signaling_processor.h"

namespace mirel {

class ReliableSignalingProcessor : public SignalingProcessor,
                                   public RtcpAppSignalReliableCallback,
                                   public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  struct SentRecord {
    uint16_t msg_id = 0;
    int64_t first_send_ms = 0;
  };

  explicit ReliableSignalingProcessor(uint32_t stream_mode);
  ~ReliableSignalingProcessor() override;

  // SignalingProcessor.
  void Reset() override;
  uint32_t OnReceiveData(const ByteDataMsg* message) override;
  int SendMessage(const SignalingCommand& command, const std::string& tag, bool reliable, bool repeat) override;
  void OnTimer() override;
  bool SendSignaling(uint32_t sig_type, const std::string& url, std::shared_ptr<vorn::RtcpAppParam> extra,
                     uint32_t sub_type, const std::string& trace_id, bool reliable, bool callback) override;
  void ReceiveJoinInfo(const JoinInfo& info) override;
  void OnMobility(const std::string& nonce) override;

  // RtcpAppSignalReliableCallback.
  int SendDataForSignalReliable(const uint8_t* data, size_t length, int channel, const std::string& tag,
                                uint16_t msg_id) override;
  void OnRecvData(const uint8_t* data, size_t length) override;
  void MsgAcked(uint16_t) override {}
  void OnAck(uint16_t sn) override;

  // ReliableSignalingTimeoutMsg::MsgHandler.
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) override;
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override;

  const std::map<uint16_t, SentRecord>& sent_records() const { return sent_records_; }
  size_t timeout_count() const { return timeouts_.size(); }
  const JoinInfo& join_info() const { return join_info_; }
  const RtcpAppSignalReliable& reliable() const { return reliable_; }

 private:
  void OnTimeOutMessage(SignalingRecord* record);

  std::map<uint16_t, SentRecord> sent_records_;  // by transport sequence number
  std::list<rtc::scoped_refptr<ReliableSignalingTimeoutMsg>> timeouts_;  // by fire time, ties in posting order
  RtcpAppSignalReliable reliable_;
  JoinInfo join_info_;
};

}  // namespace mirel
