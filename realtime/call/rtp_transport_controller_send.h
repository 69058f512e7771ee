#pragma once
// Bundles, for one engine handle, the packet router and the send-side
// congestion controller with its pacer. The congestion controller, its
// feedback interface and the pacer are handed out only while the process-wide
// switch `enable_bbr` is 1.
#include <cstdint>

#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/pacing/packet_router.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct QosEngineConfig;

class RtpTransportControllerSendInterface {
 public:
  virtual ~RtpTransportControllerSendInterface() = default;
  virtual PacketRouter* packet_router() = 0;
  virtual SendSideCongestionController* send_side_cc() = 0;
  virtual TransportFeedbackObserver* transport_feedback_observer() = 0;
  virtual RtpPacketSender* packet_sender() = 0;
};

class RtpTransportControllerSend : public RtpTransportControllerSendInterface {
 public:
  RtpTransportControllerSend(webrtc::Clock* clock, void* event_log, uint32_t start_bps,
                             uint32_t min_bps, int64_t max_padding_bps,
                             QosEngineConfig* engine_config, uint32_t qos_mode);
  ~RtpTransportControllerSend() override;

  PacketRouter* packet_router() override { return &packet_router_; }
  SendSideCongestionController* send_side_cc() override;
  TransportFeedbackObserver* transport_feedback_observer() override;
  RtpPacketSender* packet_sender() override;

  // The congestion controller whatever the switch says; for the owner's tests
  // and the simulated link.
  SendSideCongestionControllerBbr& congestion_controller() { return send_side_cc_; }

 private:
  PacketRouter packet_router_;
  SendSideCongestionControllerBbr send_side_cc_;
};

}  // namespace webrtc_qos
