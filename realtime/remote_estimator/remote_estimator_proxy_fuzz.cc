// Arrivals of received packets (sequence number, arrival time, flag) through
// the remote estimator proxy: whatever the order, gaps and times, feedback
// packets build and parse back, and statistics stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/remote_estimator/remote_estimator_proxy.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace {

using namespace webrtc_qos;

// Stands in for the network: each packet must survive serializing and parsing with the same number
// of received entries, or the run aborts.
class ParsingSender : public TransportFeedbackSenderInterface {
 public:
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override {
    const std::vector<uint8_t> bytes = packet->Build();
    rtcp::CommonHeader header;
    if (!header.Parse(bytes.data(), bytes.size())) abort();
    rtcp::TransportFeedback parsed;
    if (!parsed.Parse(header)) abort();
    if (parsed.GetReceivedPackets().size() != packet->GetReceivedPackets().size()) abort();
    return true;
  }
};

}  // namespace

// Reads the input as records led by a control byte: 0x80 drops the sequence number, 0x40 makes the
// arrival step seconds instead of milliseconds, 0x20 steps back in time and 0x10 moves the clock.
// A low nibble of 0x0F changes the bitrate, 0x0E reads the statistics.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{5000} * 1000);
  ParsingSender sender;
  RemoteEstimatorProxy proxy(&clock, &sender);
  size_t pos = 0;
  // Past the end it yields 0, so a record cut short still completes.
  auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  int64_t arrival_ms = 5000;
  while (pos < size) {
    const uint8_t control = byte();
    ReceivedRtpHeader header;
    header.ssrc = 7;
    header.has_transport_sequence_number = (control & 0x80) == 0;
    header.transport_sequence_number = static_cast<uint16_t>(byte() << 8 | byte());
    const int64_t step = (control & 0x40) ? int64_t{byte()} * 1000 : byte();
    // Independent of the clock, so arrivals may run far ahead of it or turn negative and reach the
    // bounds check.
    arrival_ms += (control & 0x20) ? -step : step;
    if (control & 0x10) clock.AdvanceTimeMilliseconds(byte());
    if ((control & 0x0F) == 0x0F) proxy.OnBitrateChanged(byte() * 4000, 4);
    proxy.IncomingPacket(arrival_ms, 1000, header);
    if ((control & 0x0F) == 0x0E) {
      RemoteEstimatorProxy::Stats stats;
      proxy.GetStats(&stats);
      // With nothing expected, GetStats leaves its result at the zero defaults.
      if (stats.expected_packets == 0 && stats.lost_packets != 0) abort();
    }
  }
  return 0;
}
