// The RTCP receiver and sender against the test media server: RTP with the
// transport-wide number and sender reports go to the server, the server's
// receiver reports, NACKs, PLIs and transport-wide feedback come back and
// are fed to the receiver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"
#include "realtime/rtp_rtcp/rtcp_sender.h"
#include "realtime/rtp_rtcp/rtcp_test_peers_for_test.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

// The receiver, the sender and the packets built by Rtp() use the media number, and the receiver
// files round-trip times under the server's number, so a changed server default has to be matched
// here.
constexpr uint32_t kMediaSsrc = 0xFEED;
constexpr uint32_t kServerSsrc = 0x52545453;  // the server's default
// Goes into each packet through Rtp() and to the server as twcc_id; the two must agree for the
// transport-wide number to be found. It has to fit the four-bit id field of a one-byte extension
// element.
constexpr uint8_t kTransportWideId = 5;

// Builds a whole packet by hand: 12 bytes of fixed header, 8 bytes of extension, then 3 or 4 bytes
// of payload. The first byte, 0x90, sets version 2 and the extension bit; the marker bit is always
// on because each frame fits in one packet.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts, bool key, uint16_t transport_seq) {
  std::vector<uint8_t> b = {0x90, static_cast<uint8_t>(0x80 | 96)};
  // Keeps only the low 16 bits of its argument in network byte order, which lets put32 pass `v`
  // unmasked for the lower half.
  auto put16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  auto put32 = [&](uint32_t v) {
    put16(v >> 16);
    put16(v);
  };
  put16(seq);
  put32(ts);
  put32(kMediaSsrc);
  put16(0xBEDE);
  put16(1);
  // Id 5 gives the byte 0x51: the low nibble holds the data length less one, so 1 means two bytes.
  // With the number and one zero byte of padding, this fills exactly the one 32-bit word announced
  // above.
  b.push_back(kTransportWideId << 4 | 1);
  put16(transport_seq);
  b.push_back(0);
  // One NAL unit per frame: an IDR slice or a P slice.
  const std::vector<uint8_t> nal = key ? std::vector<uint8_t>{0x65, 0x88, 0x80, 0x40}
                                       : std::vector<uint8_t>{0x41, 0x9a, 0x02};
  b.insert(b.end(), nal.begin(), nal.end());
  return b;
}

// Tells RTCP from RTP on a shared port by the second byte. Payload type 96 gives 96, or 224 with
// the marker bit, both outside the range, while a sender report (200) or a receiver report (201)
// falls inside.
bool IsRtcp(const uint8_t* p, size_t n) { return n >= 2 && p[1] >= 192 && p[1] <= 223; }

// A loopback UDP socket that talks to one port.
class UdpPeer : public Transport {
 public:
  explicit UdpPeer(int server_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the kernel picks a free one and parallel runs do not collide.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(server_port));
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() override { close(fd_); }
  bool SendRtp(const uint8_t* p, size_t n, const PacketOptions&) override { return Send(p, n); }
  bool SendRtcp(const uint8_t* p, size_t n) override { return Send(p, n); }
  // RTP and RTCP both leave through this one socket, so the server sees a single source address.
  // True means the whole datagram was handed to the kernel, not that it arrived.
  bool Send(const uint8_t* p, size_t n) {
    return sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_)) ==
           static_cast<ssize_t>(n);
  }
  // Hands every datagram that arrives within `timeout_ms` to `on`.
  template <typename F>
  void ReceiveFor(int timeout_ms, F on) {
    // Waits up to `timeout_ms` for the first datagram only; the timeout then drops to zero, so the
    // rest of the loop just drains what is already queued. A call can thus end early, and callers
    // loop until their own deadline. The buffer is reused, so `on` must finish with the bytes
    // before it returns.
    pollfd pfd{fd_, POLLIN, 0};
    while (poll(&pfd, 1, timeout_ms) > 0) {
      uint8_t buffer[2048];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) on(buffer, static_cast<size_t>(n));
      timeout_ms = 0;
    }
  }

 private:
  int fd_ = -1;
  sockaddr_in server_{};
};

// Collects the NACKed numbers, the key-frame requests and the feedback.
class Peer : public testing::RecordingPeer {
 public:
  // These overrides replace the recording ones and do not call them, so NACK lists, key-frame
  // requests and RPSI calls leave no line in `events`. The set folds repeated NACKs for a number
  // into one entry.
  void OnNackList(const std::vector<uint16_t>& list) override {
    nacked.insert(list.begin(), list.end());
  }
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool forced) override {
    if (ssrc == kMediaSsrc && !forced) ++key_frame_requests;
  }
  void OnReceivedRPSI(uint32_t, uint64_t, bool forced) override {
    if (forced) ++forced_rpsi;
  }
  std::set<uint16_t> nacked;
  int key_frame_requests = 0;
  int forced_rpsi = 0;
};

TEST(RtcpSerialIntegrationTest, FeedbackFromTheTestServer) {
  rtts::ServerOptions options;
  std::string error;
  ASSERT_TRUE(rtts::ParseAcceptPts("96=h264", &options.accept, &error)) << error;
  // 50 ms each way makes the 100 ms round trip that the RTT limits at the end rely on.
  options.uplink.delay_ms = 50;
  options.downlink.delay_ms = 50;
  options.twcc_id = kTransportWideId;
  rtts::Server server(options);
  ASSERT_TRUE(server.Start(&error)) << error;

  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  QosEngineConfig config;
  Peer peer;
  UdpPeer udp(server.port());
  RTCPReceiver receiver(clock, false, peer.AllObservers(), &peer, &config);
  receiver.SetLocalSsrcs(kMediaSsrc, {kMediaSsrc});
  receiver.SetRemoteSsrc(kServerSsrc);
  RTCPSender sender(false, clock, nullptr, nullptr, &udp, nullptr, 4, &config);
  sender.SetSsrc(kMediaSsrc);
  sender.SetRemoteSsrc(kServerSsrc);
  sender.SetCname("lumen-integration");
  sender.SetMaxPacketSize(1460);
  sender.SetMode(RtcpMode::kCompound);
  RtcpFeedbackState state;
  state.send_payload_type = 96;

  // 25 frames a second for 3 s, a key frame each second, number 40 never
  // sent; a sender report every 200 ms.
  constexpr uint16_t kGap = 40;
  // Counts packets sent, not frames: frame 39 carries 39, frame 40 takes none and frame 41 carries
  // 40. The gap therefore shows in the RTP sequence numbers alone, and the transport-wide numbers
  // stay dense.
  uint16_t transport_seq = 0;
  int reports = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 75; ++frame) {
    // 3600 ticks of the 90 kHz video clock are 40 ms, one frame interval.
    const uint32_t ts = static_cast<uint32_t>(frame * 3600);
    if (frame != kGap) {
      const std::vector<uint8_t> rtp = Rtp(static_cast<uint16_t>(frame), ts, frame % 25 == 0,
                                           transport_seq++);
      ASSERT_TRUE(udp.Send(rtp.data(), rtp.size()));
    }
    // Comes before the report is sent, so that the report can relate the current RTP timestamp to
    // the clock. It also runs for the skipped frame 40, on which a report is due.
    sender.SetLastRtpTime(ts, clock->TimeInMilliseconds(), 96);
    if (frame == 0) sender.SetSending(state, true);
    if (frame % 5 == 0) {
      ASSERT_EQ(sender.SendRtcpKind(state, kRtcpSr), 0);
      ++reports;
    }
    if (frame == 60) server.RequestPli();
    // Receive until the next frame is due, on the test's own schedule.
    const auto next = start + std::chrono::milliseconds(40 * (frame + 1));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            next - std::chrono::steady_clock::now())
                            .count();
      // The cast drops fractions, so with less than a millisecond left the next frame starts at
      // once.
      if (left <= 0) break;
      udp.ReceiveFor(static_cast<int>(left), [&](const uint8_t* p, size_t n) {
        if (IsRtcp(p, n)) {
          EXPECT_TRUE(receiver.OnIncomingRtcp(p, n));
        }
      });
    }
  }
  // The last feedback: every transport-wide number the server took.
  ASSERT_TRUE(server.WaitFor([&] { return server.Stats().twcc_numbers == transport_seq; },
                             std::chrono::seconds(5)));
  // The server having counted the numbers does not mean its feedback has crossed the delayed
  // downlink, so keep reading for up to 100 waits of 50 ms.
  for (int i = 0; i < 100 && peer.feedback_arrivals < transport_seq; ++i) {
    udp.ReceiveFor(50, [&](const uint8_t* p, size_t n) {
      if (IsRtcp(p, n)) receiver.OnIncomingRtcp(p, n);
    });
  }
  const rtts::ServerStats stats = server.Stats();
  server.Stop();

  int64_t last = 0, avg = 0, min = 0, max = 0;
  ASSERT_EQ(receiver.GetRtt(kServerSsrc, &last, &avg, &min, &max), 0);
  std::printf("RTT last %lld avg %lld min %lld max %lld ms; %d SRs, %llu RRs, %llu NACKs, %llu PLIs, "
              "%llu feedback packets\n",
              static_cast<long long>(last), static_cast<long long>(avg),
              static_cast<long long>(min), static_cast<long long>(max), reports,
              static_cast<unsigned long long>(stats.rr_sent),
              static_cast<unsigned long long>(stats.nack_sent),
              static_cast<unsigned long long>(stats.pli_sent),
              static_cast<unsigned long long>(stats.twcc_sent));
  // The shaped 100 ms less compact-NTP rounding; a loaded machine only adds.
  EXPECT_GE(min, 99);
  // Only the lowest sample has an upper limit, so a few slow round trips do not fail the test; the
  // other figures are just printed.
  EXPECT_LE(min, 150);
  EXPECT_GE(stats.sender_reports, 10u);
  EXPECT_EQ(peer.nacked.count(kGap), 1u);
  EXPECT_GE(peer.key_frame_requests, 1);
  EXPECT_EQ(peer.feedback_arrivals, stats.twcc_numbers);
  // 75 frames less the one never sent.
  EXPECT_EQ(stats.twcc_numbers, 74u);
}

// Periodic LTR recovery under a scripted 50 % loss, with the server driven
// by hand on a stepped clock: one forced recovery per received RTCP datagram.
TEST(RtcpPeriodicLtrIntegrationTest, RecoveryRateAtHalfLoss) {
  // Both switches are process-wide, so their values are kept here and put back at the end for the
  // tests that follow.
  const bool saved_switch =
      DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate.load();
  const uint8_t saved_ltr = g_zidu_enable_ltr.load();
  DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate = true;
  g_zidu_enable_ltr = 1;

  // This clock and `outgoing` are declared ahead of the server because its options refer to them;
  // locals are destroyed in reverse order, so both outlive it.
  rtts::ManualClock server_clock;
  webrtc::SimulatedClock clock(1'700'000'000'000'000);
  std::vector<std::vector<uint8_t>> outgoing;
  rtts::ServerOptions options;
  std::string error;
  ASSERT_TRUE(rtts::ParseAcceptPts("96=h264", &options.accept, &error)) << error;
  options.clock = &server_clock;
  options.send_hook = [&](const rtts::Bytes& b, const sockaddr_in&) { outgoing.push_back(b); };
  rtts::Server server(options);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(42000);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  QosEngineConfig config;
  // Set by hand to match the share of packets the loop drops; this test runs no sender, so no
  // sender reports go out.
  config.down_up_avg_loss = 50;
  config.twcc_loss_rate_ = 50;
  config.round_trip_time_ms = 100;
  Peer peer;
  RTCPReceiver receiver(&clock, false, peer.AllObservers(), &peer, &config);
  receiver.SetLocalSsrcs(kMediaSsrc, {kMediaSsrc});
  receiver.SetRemoteSsrc(kServerSsrc);

  // 100 packets a second for 10 s, a key frame each second; every packet is
  // lost with probability 1/2 (a fixed seed).
  constexpr int kSeconds = 10;
  // Seed of a xorshift generator. It must not be zero, since shifts and XORs would then yield zero
  // for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  size_t rtcp_datagrams = 0;
  uint16_t seq = 0;
  for (int ms = 0; ms < kSeconds * 1000; ++ms) {
    if (ms % 10 == 0) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      const std::vector<uint8_t> rtp =
          Rtp(seq, static_cast<uint32_t>(ms * 90), ms % 1000 == 0, seq);
      // Advances for dropped packets too, so each loss leaves a gap in both the RTP and the
      // transport-wide numbers.
      ++seq;
      if (state & 1) server.Inject(rtp.data(), rtp.size(), from);
    }
    // The server is never started here: Inject and this call drive it, and its output lands in
    // `outgoing` through the hook.
    server.ProcessTimers();
    for (const std::vector<uint8_t>& d : outgoing) {
      if (!IsRtcp(d.data(), d.size())) continue;
      ++rtcp_datagrams;
      EXPECT_TRUE(receiver.OnIncomingRtcp(d.data(), d.size()));
    }
    // Without this, the same datagrams would be fed and counted again on the next step.
    outgoing.clear();
    // Both clocks must move by the same millisecond, or server and receiver would drift apart.
    server_clock.AdvanceUs(1000);
    clock.AdvanceTimeMilliseconds(1);
  }
  const double per_second = static_cast<double>(peer.forced_rpsi) / kSeconds;
  std::printf("periodic LTR requests at 50%% loss: %.1f per second (%zu RTCP datagrams, %llu NACKs, "
              "%llu PLIs, %llu feedback packets, %llu RRs in %d s)\n",
              per_second, rtcp_datagrams,
              static_cast<unsigned long long>(server.Stats().nack_sent),
              static_cast<unsigned long long>(server.Stats().pli_sent),
              static_cast<unsigned long long>(server.Stats().twcc_sent),
              static_cast<unsigned long long>(server.Stats().rr_sent), kSeconds);
  ::testing::Test::RecordProperty("periodic_ltr_per_second", std::to_string(per_second));
  // No limit: one request for every datagram while the loss lasts.
  EXPECT_EQ(static_cast<size_t>(peer.forced_rpsi), rtcp_datagrams);
  EXPECT_GT(per_second, 20.0);

  DoveZodeveZuzozi::qos_config.enable_period_ltr_for_large_lossrate = saved_switch;
  g_zidu_enable_ltr = saved_ltr;
}

}  // namespace
}  // namespace webrtc_qos
