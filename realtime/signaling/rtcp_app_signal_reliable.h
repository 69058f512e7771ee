#pragma once
// Reliable delivery of signaling messages over UDP. Messages of header
// version 3 get a transport sequence number in a 4-byte reliable header; the
// sender keeps each one until the server acknowledges it (cumulatively,
// selectively, or by asking for it again) and resends it on a timer that
// backs off from 50 ms; the receiver hands reliable messages up in order,
// keeps early ones, drops repeats and acknowledges every one. Version-2
// messages pass through untouched both ways.
//
// Everything runs on the owner's thread; the layer takes no locks.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/msg.h"

namespace mirel {

// A resend timer of one message. Reference-counted (made with Create);
// whoever keeps one holds a reference. The owner of the timers sets the
// fire time and calls TransactionTimeout(sn, msg_id) when it falls due.
class ReliableSignalingTimeoutMsg : public Msg, public avbase::ReferCountInterface {
 public:
  // The timer owner.
  class MsgHandler {
   public:
    virtual ~MsgHandler() = default;
    // Keep `msg` (taking a reference) and fire it after `delay_ms`.
    virtual void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) = 0;
    // Forget `msg` if it is still pending.
    virtual void RemoveMsg(ReliableSignalingTimeoutMsg* msg) = 0;
  };

  static rtc::scoped_refptr<ReliableSignalingTimeoutMsg> Create(uint16_t sn, uint16_t msg_id);

  int64_t fire_time_ms = 0;
  const uint16_t sn;
  const uint16_t msg_id;

 protected:
  ReliableSignalingTimeoutMsg(uint16_t sn, uint16_t msg_id)
      : Msg(kMsgReliableSignalingTimeout), sn(sn), msg_id(msg_id) {}
  ~ReliableSignalingTimeoutMsg() override = default;
};

// The layer's outlets, supplied by its owner.
class RtcpAppSignalReliableCallback {
 public:
  virtual ~RtcpAppSignalReliableCallback() = default;
  // Puts bytes on the wire; `channel` is passed through from the sender.
  virtual int SendDataForSignalReliable(const uint8_t* data, size_t length, int channel,
                                        const std::string& tag, uint16_t msg_id) = 0;
  // A received message without reliable framing, for the codec.
  virtual void OnRecvData(const uint8_t* data, size_t length) = 0;
  // A message was released by a selective or cumulative acknowledgement.
  virtual void MsgAcked(uint16_t sn) = 0;
  // A cumulative acknowledgement was applied.
  virtual void OnAck(uint16_t sn) = 0;
};

// The unacknowledged messages: a ring of 258 slots holding at most 256. The
// oldest is in slot (head + 1) mod 258, the tail is the next free slot.
class RtcpAppSignalUnackedMsgList {
 public:
  static constexpr int kSlots = 258;
  static constexpr int kMaxMsgs = 256;

  struct Slot {
    bool used = false;
    bool sacked = false;
    uint16_t sn = 0;
    rtc::scoped_refptr<avbase::Buffer> packet;
    size_t length = 0;
    uint32_t resend_count = 0;
    rtc::scoped_refptr<ReliableSignalingTimeoutMsg> timeout;
    uint16_t msg_id = 0;
    int64_t create_ms = 0;
    std::string tag;
  };

  RtcpAppSignalUnackedMsgList();
  void Reset();

  // Adds at the tail; the slot index, or -1 when full or `packet` is null.
  int Add(rtc::scoped_refptr<avbase::Buffer> packet, size_t length, uint16_t sn, uint16_t msg_id,
          int64_t create_ms, const std::string& tag);
  // The slot holding `sn`, or -1.
  int FindIndexBySn(uint16_t sn) const;
  int OldestIndex() const { return (head_ + 1) % kSlots; }
  // Frees the oldest slot and updates the acknowledgement statistics.
  void ReleaseOldest(int64_t now_ms);

  Slot& slot(int index) { return slots_[index]; }
  const Slot& slot(int index) const { return slots_[index]; }
  int count() const { return count_; }
  int head() const { return head_; }
  int tail() const { return tail_; }

  uint32_t acked_msgs() const { return acked_msgs_; }
  uint32_t acked_time_total_ms() const { return acked_time_total_ms_; }
  uint32_t acked_time_max_ms() const { return acked_time_max_ms_; }

 private:
  std::vector<Slot> slots_;
  int head_ = 0;
  int tail_ = 1;
  int count_ = 0;
  uint32_t acked_msgs_ = 0;
  uint32_t acked_time_total_ms_ = 0;
  uint32_t acked_time_max_ms_ = 0;
};

// Counters kept for diagnostics.
struct RtcpAppSignalReliableStats {
  uint32_t recv_reliable = 0;
  uint32_t recv_dup_or_out_of_window = 0;
  uint32_t max_recv_store = 0;
  uint32_t max_recv_wait_ms = 0;
  uint32_t max_unacked = 0;
  uint32_t sent_reliable = 0;
  uint32_t resends = 0;
  uint32_t max_resend_count = 0;
  uint32_t sacked_received = 0;
  uint32_t nacked_received = 0;
};

class RtcpAppSignalReliable {
 public:
  // Resend delays by resend count; the oldest message is capped at index 2.
  static constexpr int64_t kResendDelayMs[10] = {50, 100, 200, 400, 800, 1600, 3200, 3200, 3200, 3200};
  static constexpr uint16_t kReceiveWindow = 1000;

  RtcpAppSignalReliable(ReliableSignalingTimeoutMsg::MsgHandler* timer, RtcpAppSignalReliableCallback* callback);
  ~RtcpAppSignalReliable();
  RtcpAppSignalReliable(const RtcpAppSignalReliable&) = delete;
  RtcpAppSignalReliable& operator=(const RtcpAppSignalReliable&) = delete;

  // Sends one built packet. Version-3 packets get the reliable header;
  // with `reliable` they are numbered, kept and resent until acknowledged
  // (always 0 then). `quiet` leaves out the per-send log line.
  int SendMsgForReliable(const uint8_t* packet, size_t length, bool reliable, int channel,
                         const std::string& tag, uint16_t msg_id, bool quiet);
  // One received APP packet of the signaling flow.
  void OnReceiveData(const uint8_t* packet, size_t length);
  // A timeout message of (sn, msg_id) fell due: resend and re-arm.
  void TransactionTimeout(uint16_t sn, uint16_t msg_id);
  void Reset();

  const RtcpAppSignalReliableStats& stats() const { return stats_; }
  const RtcpAppSignalUnackedMsgList& unacked() const { return unacked_; }
  size_t unsent_count() const { return unsent_.size(); }
  size_t recv_store_size() const { return recv_store_.size(); }
  uint16_t expected_sn() const { return expected_sn_; }

 private:
  struct UnsentMsg {
    rtc::scoped_refptr<avbase::Buffer> packet;
    size_t length;
    uint16_t sn;
    int64_t create_ms;
    std::string tag;
    uint16_t msg_id;
  };
  struct StoredMsg {
    std::vector<uint8_t> packet;
    uint16_t sn;
    int64_t arrival_ms;
  };
  struct Ack {
    uint16_t ack = 0;
    bool has_sack = false;
    uint16_t sack_start = 0;
    uint8_t sack_mask = 0;
    bool has_nack = false;
    uint16_t nack_start = 0;
    uint16_t nack_mask = 0;
  };

  int SendData(const uint8_t* data, size_t length, int channel, const std::string& tag, uint16_t msg_id);
  int SendOneMessage(rtc::scoped_refptr<avbase::Buffer> packet, size_t length, bool reliable, int channel,
                     const std::string& tag, uint16_t msg_id, bool quiet);
  // Puts a numbered message into the ring and sends it; false when the
  // ring has no room.
  bool SendFromRing(const rtc::scoped_refptr<avbase::Buffer>& packet, size_t length, uint16_t sn,
                    uint16_t msg_id, int64_t create_ms, const std::string& tag, int channel, bool quiet);
  void PostTimeout(RtcpAppSignalUnackedMsgList::Slot* slot, int64_t delay_ms);
  void CancelTimeout(RtcpAppSignalUnackedMsgList::Slot* slot);
  bool CheckIsUackQueueHeader(uint16_t sn) const;

  void HandUp(const uint8_t* packet, size_t length);
  void HandUpWithoutReliableHeader(const uint8_t* packet, size_t length);
  Ack RecvUnConsecutiveSnMsg(const uint8_t* packet, size_t length, uint16_t sn);
  void SendAckMsg(const Ack& ack);

  void AckMsgProcess(const uint8_t* packet, size_t length);
  void AckTranportSnProcess(uint16_t ack);
  void SackSnProcess(const uint8_t* block);
  void NackSnProcess(const uint8_t* block, size_t length);
  void ReleaseSackedFront();
  void CheckUnSendMsgsWhenRecvAck();

  ReliableSignalingTimeoutMsg::MsgHandler* timer_;
  RtcpAppSignalReliableCallback* callback_;
  std::list<UnsentMsg> unsent_;
  RtcpAppSignalUnackedMsgList unacked_;
  std::list<StoredMsg> recv_store_;
  std::map<uint16_t, int64_t> recv_nacks_;  // reported missing, with the report time
  uint16_t expected_sn_ = 0;
  uint16_t last_recv_sn_ = 0;
  uint32_t trans_sn_ = 0;
  RtcpAppSignalReliableStats stats_;
};

}  // namespace mirel
