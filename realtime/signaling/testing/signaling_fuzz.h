#pragma once
// What a media server can send the signaling, for fuzzing and the seeded
// mutation test: one input through the codec (every reader and what the
// client makes of each record) and the reliable layer, or one notification
// body through its parser.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <memory>

#include "realtime/signaling/rtcp_app_signal_reliable.h"
#include "realtime/signaling/vorn_signaling.h"
#include "realtime/signaling/tlv.h"

namespace mirel {
namespace testing {

// Runs one received datagram through a fresh codec and reliable layer, and
// through `persistent` too when given (state kept across inputs).
void FuzzSignalingReceive(const uint8_t* data, size_t size, RtcpAppSignalReliable* persistent = nullptr);
// The first byte is the notify type, the rest the body.
void FuzzNotiBody(const uint8_t* data, size_t size);

// A signaling session fed by the server: the first byte's bit 0 picks the
// reliable client (else the recorder), bit 1 hands it the join record; the
// client publishes and subscribes, then each chunk is (ticks of 50 ms on the
// fake clock, u16 length, one received datagram).
void FuzzSignalingSession(const uint8_t* data, size_t size);
// The client of such a session, after its opening commands, reporting to
// `callback` (which may be null).
std::unique_ptr<VornSignaling> StartFuzzSession(uint8_t flags, SignalingBaseCallback* callback);

// Small valid inputs of every kind.
std::vector<vorn::Bytes> SignalingReceiveSeeds();
std::vector<vorn::Bytes> NotiBodySeeds();

// A layer for FuzzSignalingReceive's `persistent`: its outlets feed a codec
// and drop what it sends.
class FuzzReliableSide : public RtcpAppSignalReliableCallback, public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  FuzzReliableSide();
  ~FuzzReliableSide() override;
  RtcpAppSignalReliable* layer() { return &layer_; }

  int SendDataForSignalReliable(const uint8_t*, size_t, int, const std::string&, uint16_t) override;
  void OnRecvData(const uint8_t* data, size_t length) override;
  void MsgAcked(uint16_t) override {}
  void OnAck(uint16_t) override {}
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg*, int64_t) override {}
  void RemoveMsg(ReliableSignalingTimeoutMsg*) override {}

 private:
  RtcpAppSignalReliable layer_;
};

}  // namespace testing
}  // namespace mirel
