#pragma once
// Routes the pacer's send and padding requests to the RTP/RTCP modules of
// the send streams, hands out the transport-wide sequence numbers, and sends
// REMB and transport-wide feedback through a module.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc_qos {

struct QosEngineConfig;
namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

// What the pacer calls to send a queued packet or padding.
class PacedPacketSender {
 public:
  // False when the packet should stay queued.
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                bool retransmission, const PacingInfo& pacing_info) = 0;
  // Bytes sent.
  virtual size_t TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) = 0;
  virtual ~PacedPacketSender() = default;
};

// Told of a receive-side bandwidth estimate.
class RemoteBitrateObserver {
 public:
  virtual void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) = 0;
  virtual ~RemoteBitrateObserver() = default;
};

// Where transport-wide feedback goes.
class TransportFeedbackSenderInterface {
 public:
  virtual bool SendTransportFeedback(rtcp::TransportFeedback* packet) = 0;
  virtual ~TransportFeedbackSenderInterface() = default;
};

class PacketRouter : public PacedPacketSender,
                     public TransportSequenceNumberAllocator,
                     public RemoteBitrateObserver,
                     public TransportFeedbackSenderInterface {
 public:
  static constexpr int64_t kRembSendIntervalMs = 200;
  static constexpr size_t kMaxFeedbackPacketSize = 1472;

  // `engine_transport` (may be null) carries transport feedback when no
  // module can.
  explicit PacketRouter(const QosEngineConfig* engine_config,
                        Transport* engine_transport = nullptr);
  ~PacketRouter() override;
  PacketRouter(const PacketRouter&) = delete;
  PacketRouter& operator=(const PacketRouter&) = delete;

  void AddSendRtpModule(RtpRtcp* module);
  void RemoveSendRtpModule(RtpRtcp* module);
  // Receive-side modules; nothing in the send path registers one.
  void AddReceiveRtpModule(RtpRtcp* module);
  void RemoveReceiveRtpModule(RtpRtcp* module);

  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacingInfo& pacing_info) override;
  size_t TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) override;
  uint16_t AllocateSequenceNumber() override;
  void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override;
  bool SendRemb(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs);
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override;

  // For tests: the last number handed out.
  void SetTransportSequenceNumber(uint16_t sequence_number);
  std::vector<RtpRtcp*> send_modules() const;

 private:
  size_t DefaultModePadding(size_t bytes, const PacingInfo& pacing_info);

  const QosEngineConfig* const engine_config_;
  Transport* const engine_transport_;
  rtc::CriticalSection modules_lock_;
  std::list<RtpRtcp*> send_modules_;
  std::vector<RtpRtcp*> receive_modules_;
  rtc::CriticalSection remb_lock_;
  int64_t last_remb_time_ms_;
  uint32_t last_send_bitrate_bps_ = 0;
  uint32_t bitrate_bps_ = 0;
  std::atomic<uint32_t> transport_seq_{0};
};

}  // namespace webrtc_qos
