/*
 * Builds the packet router, then the congestion controller around it, and puts three accessors
 * behind an atomic switch that is read on each call. Turning the switch off destroys nothing; the
 * accessors merely return null until it is 1 again. Callers therefore have to test each result,
 * even after an earlier call gave a pointer.
 */
#include "realtime/call/rtp_transport_controller_send.h"

#include "realtime/pacing/paced_sender.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {

namespace {

bool BbrEnabled() { return DoveZodeveZuzozi::qos_config.enable_bbr.load() == 1; }

}  // namespace

// The controller receives the router's address, so packet_router_ must stay declared before
// send_side_cc_. The bitrates are narrowed to int32_t and have to fit it.
RtpTransportControllerSend::RtpTransportControllerSend(webrtc::Clock* clock, void* event_log,
                                                       uint32_t start_bps, uint32_t min_bps,
                                                       int64_t max_padding_bps,
                                                       QosEngineConfig* engine_config,
                                                       uint32_t qos_mode)
    : packet_router_(engine_config),
      send_side_cc_(clock, event_log, &packet_router_, static_cast<int32_t>(start_bps),
                    static_cast<int32_t>(min_bps), static_cast<int32_t>(max_padding_bps),
                    engine_config, static_cast<int32_t>(qos_mode)) {}

// Members go in reverse order: the congestion controller, then the router.
RtpTransportControllerSend::~RtpTransportControllerSend() = default;

SendSideCongestionController* RtpTransportControllerSend::send_side_cc() {
  return BbrEnabled() ? &send_side_cc_ : nullptr;
}

TransportFeedbackObserver* RtpTransportControllerSend::transport_feedback_observer() {
  return BbrEnabled() ? send_side_cc_.FeedbackObserver() : nullptr;
}

RtpPacketSender* RtpTransportControllerSend::packet_sender() {
  if (!BbrEnabled()) return nullptr;
  PacedSender* pacer = send_side_cc_.Pacer();
  return pacer;
}

}  // namespace webrtc_qos
