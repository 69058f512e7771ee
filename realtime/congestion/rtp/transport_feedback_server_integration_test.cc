// A paced RTP stream into the test server over a link shaped to 1 Mbps; the
// server's transport-wide feedback goes through the adapter and the
// bandwidth sampler, which must agree with what the server saw arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/congestion/bbr/bandwidth_sampler.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"
#include "realtime/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/testing/udp_peer.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kSsrc = 0xFEED;
constexpr size_t kPayload = 1000;
constexpr size_t kHeader = 12 + 8;  // fixed header + one-byte extension block

std::vector<uint8_t> Rtp(uint16_t seq, uint16_t transport_seq) {
  std::vector<uint8_t> b(kHeader + kPayload, 0xAB);
  b[0] = 0x90;
  b[1] = 96;
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  b[8] = kSsrc >> 24;
  b[9] = (kSsrc >> 16) & 0xFF;
  b[10] = (kSsrc >> 8) & 0xFF;
  b[11] = kSsrc & 0xFF;
  b[12] = 0xBE;
  b[13] = 0xDE;
  b[14] = 0;
  b[15] = 1;
  b[16] = 5 << 4 | 1;  // transport-wide number, two bytes
  b[17] = static_cast<uint8_t>(transport_seq >> 8);
  b[18] = static_cast<uint8_t>(transport_seq);
  b[19] = 0;
  b[kHeader] = 0x41;  // a non-IDR slice
  return b;
}

// Transport-wide feedback packets inside a compound datagram.
std::vector<rtcp::TransportFeedback> FeedbackIn(const std::vector<uint8_t>& bytes) {
  std::vector<rtcp::TransportFeedback> out;
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    rtcp::CommonHeader header;
    if (!header.Parse(p, static_cast<size_t>(end - p))) break;
    if (header.type() == rtcp::TransportFeedback::kPacketType &&
        header.fmt() == rtcp::TransportFeedback::kFeedbackMessageType) {
      rtcp::TransportFeedback fb;
      if (fb.Parse(header)) out.push_back(fb);
    }
    p = header.NextPacket();
  }
  return out;
}

// Real time over a real socket, shaped by the server; the comparisons are
// between the two ends' own records of the same packets, so load on the
// machine changes the figures, not the agreement.
TEST(TransportFeedbackSerialIntegrationTest, AdapterAndSamplerAgreeWithServer) {
  rtts::ServerOptions o;
  o.uplink.rate_kbps = 1000;
  o.uplink.queue_ms = 4000;
  o.twcc_interval_ms = 100;
  std::string error;
  ASSERT_TRUE(rtts::ParseAcceptPts("96=h264", &o.accept, &error)) << error;
  rtts::Server server(o);
  ASSERT_TRUE(server.Start(&error)) << error;

  std::mutex mu;
  std::map<uint16_t, int64_t> server_arrival_us;  // by transport number
  server.SetDeliveryObserver([&](const rtts::Datagram& d, int64_t) {
    if (d.data.size() != kHeader + kPayload) return;
    const uint16_t tseq = static_cast<uint16_t>(d.data[17] << 8 | d.data[18]);
    std::lock_guard<std::mutex> lock(mu);
    server_arrival_us[tseq] = d.deliver_us;
  });

  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  TransportFeedbackAdapterRtp adapter(clock);
  BandwidthSampler sampler(clock);
  mirel::testing::UdpPeer peer;
  std::map<uint16_t, int64_t> adapter_arrival_ms;
  std::vector<std::pair<int64_t, int64_t>> delivery_rates;  // (local ms, bps)

  auto handle = [&](const std::vector<uint8_t>& bytes) {
    for (const auto& fb : FeedbackIn(bytes)) {
      auto report = adapter.HandleTransportFeedback(fb);
      if (!report) continue;
      std::vector<const PacketFeedbackResult*> received;
      for (const auto& r : report->packet_feedbacks) {
        if (r.receive_time.IsPlusInfinity()) {
          sampler.MarkLost(r.sent_packet.sequence_number);
        } else {
          received.push_back(&r);
          adapter_arrival_ms[static_cast<uint16_t>(r.sent_packet.sequence_number)] =
              r.receive_time.ms();
        }
      }
      for (size_t i = 0; i < received.size(); ++i) {
        const BandwidthSample s = sampler.OnPacketAcknowledged(
            report->feedback_time, received[i]->sent_packet.sequence_number,
            received[i]->receive_time, received.back()->receive_time, i + 1 == received.size());
        if (s.delivery_rate_updated) {
          delivery_rates.emplace_back(report->feedback_time.ms(), s.delivery_rate.bps());
        }
        sampler.ForgetBelow(received[i]->sent_packet.sequence_number);
      }
    }
  };

  // 1000-byte payloads every 7 ms (1.17 Mbps with headers) for 10 s: the
  // shaper's queue grows by about 1.7 Mbit and never overflows.
  const auto start = std::chrono::steady_clock::now();
  const auto gap = std::chrono::microseconds(7000);
  const auto stop_sending = start + std::chrono::seconds(10);
  auto next = start;
  uint16_t seq = 0;
  const int64_t start_ms = clock->TimeInMilliseconds();
  while (std::chrono::steady_clock::now() < stop_sending + std::chrono::seconds(3)) {
    const auto now = std::chrono::steady_clock::now();
    while (now < stop_sending && next <= now) {
      adapter.RecordPacket(kSsrc, seq, kPayload, PacingInfo());
      ASSERT_TRUE(peer.SendTo(static_cast<uint16_t>(server.port()), Rtp(seq, seq)));
      SentPacketNotice notice;
      notice.rtp_sequence_number = seq;
      notice.ssrc = kSsrc;
      notice.transport_sequence_number = seq;
      notice.send_time_ms = clock->TimeInMilliseconds();
      if (auto info = adapter.HandleSentPacket(notice)) {
        sampler.RecordSent(info->send_time, info->sequence_number, info->size, info->data_in_flight);
      }
      ++seq;
      next += gap;
    }
    mirel::testing::UdpPeer::Datagram d;
    const auto wait = now < stop_sending ? next - now : std::chrono::milliseconds(50);
    const int wait_ms =
        static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    if (peer.Receive(&d, wait_ms)) handle(d.bytes);
    while (peer.TryReceive(&d)) handle(d.bytes);
  }
  server.Stop();

  std::map<uint16_t, int64_t> server_arrivals;
  {
    std::lock_guard<std::mutex> lock(mu);
    server_arrivals = server_arrival_us;
  }
  ASSERT_GT(adapter_arrival_ms.size(), 1000u);
  EXPECT_EQ(adapter.BytesInFlight(), 0u);

  // Arrival spacing, whole milliseconds, packet by packet.
  int compared = 0;
  int64_t worst = 0;
  for (auto it = adapter_arrival_ms.begin(); std::next(it) != adapter_arrival_ms.end(); ++it) {
    auto nx = std::next(it);
    if (nx->first != it->first + 1) continue;
    auto a = server_arrivals.find(it->first);
    auto b = server_arrivals.find(nx->first);
    if (a == server_arrivals.end() || b == server_arrivals.end()) continue;
    const int64_t adapter_gap = nx->second - it->second;
    const int64_t server_gap = (b->second - a->second + 500) / 1000;
    worst = std::max(worst, std::abs(adapter_gap - server_gap));
    ++compared;
  }
  EXPECT_GT(compared, 1000);
  EXPECT_LE(worst, 1);

  // Delivery rate against the server's payload rate over the same span:
  // from 2 s (a queue has built) to the end of sending.
  const int64_t from_ms = start_ms + 2000, to_ms = start_ms + 10000;
  std::vector<int64_t> rates;
  for (auto [t, bps] : delivery_rates) {
    if (t >= from_ms && t <= to_ms) rates.push_back(bps);
  }
  ASSERT_GT(rates.size(), 20u);
  std::sort(rates.begin(), rates.end());
  const double median = static_cast<double>(rates[rates.size() / 2]);
  // The server's record, on its own clock: packets delivered in the span
  // that the feedbacks above covered.
  int64_t first_us = INT64_MAX, last_us = INT64_MIN;
  int64_t bytes = 0;
  const int64_t server_start_us = server_arrivals.begin()->second;
  for (auto [tseq, us] : server_arrivals) {
    (void)tseq;
    if (us < server_start_us + 2000000 || us > server_start_us + 10000000) continue;
    first_us = std::min(first_us, us);
    last_us = std::max(last_us, us);
    bytes += kPayload;
  }
  ASSERT_GT(last_us, first_us);
  const double server_bps = static_cast<double>(bytes - static_cast<int64_t>(kPayload)) * 8e6 /
                            static_cast<double>(last_us - first_us);
  EXPECT_NEAR(median, server_bps, 0.05 * server_bps)
      << "median of " << rates.size() << " delivery rates; server " << server_bps;
  RecordProperty("delivery_median_bps", static_cast<int>(median));
  RecordProperty("server_payload_bps", static_cast<int>(server_bps));
}

}  // namespace
}  // namespace webrtc_qos
