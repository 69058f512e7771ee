// The pacer, the packet router and an RTP/RTCP module on their real threads,
// sending over UDP on loopback. What arrives is written to a pcap and read
// back by tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/location.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/pcap_for_test.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtp_decode_for_test.h"
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"
#include "realtime/testing/udp_peer.h"
#include "testing/command.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;

constexpr int8_t kH264Type = 96;
constexpr uint8_t kRtxType = 97;
constexpr uint32_t kSsrc = 0x50414345;
constexpr uint32_t kRtxSsrc = 0x52545831;
// These ids are registered with the module in PacedPath. The transport sequence number id is also
// given to the test server as twcc_id, so both ends must keep using the same constant.
constexpr uint8_t kAbsoluteSendTimeId = 3;
constexpr uint8_t kTransportSequenceNumberId = 5;

// Arrival times come from the monotonic clock, so a wall-clock step during a run cannot bend the
// measured rate. The tests use differences between these times, not their absolute value.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connected loopback socket, so send() needs no address. RTP is counted in `sent`, which the
// tests compare with the number of captured datagrams.
class UdpTransport : public Transport {
 public:
  explicit UdpTransport(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ~UdpTransport() override { close(fd_); }
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions&) override {
    // A datagram counts when the kernel took it whole, which keeps `sent` equal to what the
    // capture can expect.
    const bool ok = send(fd_, packet, length, 0) == static_cast<ssize_t>(length);
    if (ok) sent.fetch_add(1);
    return ok;
  }
  // RTCP is reported as sent but dropped. On the wire it would add datagrams that `sent` does not
  // count, and the tests' exact totals would no longer match.
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  std::atomic<size_t> sent{0};

 private:
  int fd_ = -1;
};

// Reads every datagram as it arrives and keeps it with its arrival time.
class Capture {
 public:
  // The reader starts in the constructor body, after every member has been initialised, because
  // the thread touches the socket, the mutex and both vectors at once.
  Capture() {
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        mirel::testing::UdpPeer::Datagram d;
        // A receive that yields nothing goes back to the loop condition, which is where a stop
        // request is noticed.
        if (!peer_.Receive(&d, 50)) continue;
        std::lock_guard<std::mutex> lock(mu_);
        // Bytes and time are pushed under one lock, so index i in both vectors describes the same
        // datagram. WritePcap hands the two over as a pair.
        datagrams_.push_back(std::move(d.bytes));
        times_us_.push_back(SteadyUs());
      }
    });
  }
  ~Capture() { Stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // call from the destructor does nothing further.
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  uint16_t port() const { return peer_.port(); }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_.size();
  }
  // Waits for `n` datagrams; only a hang reaches the limit.
  bool WaitFor(size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count() < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Returns a copy made under the lock, so a test can index into it while the reader keeps
  // appending.
  std::vector<std::vector<uint8_t>> datagrams() {
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
  }
  // Writes the capture and returns the start of a tshark command line, to which each test appends
  // its own fields and filter. The -d option makes tshark dissect this port as RTP, which it could
  // not tell from an arbitrary UDP port number.
  std::string WritePcap(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream out(path, std::ios::binary);
    out << pcap_test::Pcap(datagrams_, peer_.port(), &times_us_);
    return "tshark -n -r " + ShellQuoted(path) + " -d udp.port==" + std::to_string(peer_.port()) +
           ",rtp";
  }

 private:
  mirel::testing::UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<int64_t> times_us_;
  std::thread reader_;
};

// Pacer, router and module wired as the call wires them.
class PacedPath {
 public:
  // With a `transport` given, the module sends through it and transport_ stays idle, so `port`
  // does not matter then. The pacer is built before the module because the module's configuration
  // takes a pointer to it, and the thread starts last, when everything it can reach is wired.
  explicit PacedPath(uint16_t port, bool rtx = false, Transport* transport = nullptr)
      : transport_(port) {
    engine_config_.network_ok = false;
    pacer_ = std::make_unique<PacedSender>(webrtc::Clock::GetRealTimeClock(), &router_, nullptr,
                                           &engine_config_);
    RtpRtcp::Configuration config;
    config.outgoing_transport = transport ? transport : &transport_;
    config.engine_config = &engine_config_;
    config.paced_sender = pacer_.get();
    config.transport_sequence_number_allocator = &router_;
    module_ = std::make_unique<ModuleRtpRtcpImpl>(config);
    module_->SetSSRC(kSsrc);
    EXPECT_EQ(0, module_->RegisterVideoSendPayload(kH264Type, "H264"));
    module_->RegisterSendRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsoluteSendTimeId);
    module_->RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                            kTransportSequenceNumberId);
    module_->SetStorePacketsStatus(true, 600);
    // Retransmissions get their own SSRC, and payload type 97 is tied to media type 96. The NACK
    // test tells the repaired packet from the media by these two values.
    if (rtx) {
      module_->SetRtxSendStatus(1);
      module_->SetRtxSsrc(kRtxSsrc);
      module_->SetRtxSendPayloadType(kRtxType, kH264Type);
    }
    // The router passes media packets to a module whose SendingMedia() is true, so sending is
    // switched on before the module joins the router.
    module_->SetSendingStatus(true);
    module_->SetSendingMediaStatus(true);
    router_.AddSendRtpModule(module_.get());
    thread_ = ProcessThread::Create("ZIDU_PacerThread");
    thread_->RegisterModule(pacer_.get(), RTC_FROM_HERE);
    thread_->Start();
    // The history keeps nothing for retransmission that was stored in the
    // millisecond it was created in.
    const int64_t created_ms = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
    while (webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds() <= created_ms) {
      std::this_thread::yield();
    }
  }
  // The thread stops first so that the pacer no longer calls into the router. The module then
  // leaves the router, which holds plain pointers, before the members are destroyed.
  ~PacedPath() {
    thread_->Stop();
    thread_->DeRegisterModule(pacer_.get());
    router_.RemoveSendRtpModule(module_.get());
  }

  // One H.264 slice of `size` bytes as a frame.
  bool SendFrame(size_t size, bool key) {
    std::vector<uint8_t> nal(size, 0x80);
    // The low five bits are the H.264 NAL type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a
    // non-IDR slice. The 0x80 filler holds no zero bytes, so it cannot imitate a start code.
    nal[0] = key ? 0x65 : 0x41;
    RTPFragmentationHeader fragmentation;
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    // A single fragment spans the whole buffer, so the module sees one NAL unit however large the
    // frame is.
    fragmentation.fragmentationLength[0] = size;
    RTPVideoHeader header;
    header.codec = kRtpVideoH264;
    header.temporal_idx = 0;
    header.key_frame_flag = key;
    // 3000 ticks of the 90 kHz video clock is one frame at 30 fps. The step is the same however
    // quickly the frames are really queued.
    ts_ += 3000;
    return module_->SendOutgoingData(key ? kVideoFrameKey : kVideoFrameDelta, kH264Type, ts_,
                                     webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds(),
                                     nal.data(), nal.size(), &fragmentation, &header, nullptr);
  }
  // Waits until the pacer has sent everything queued.
  bool WaitDrained() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pacer_->QueueSizePackets() > 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Declaration order matters here. Members are destroyed in reverse, so the thread goes first,
  // then the module, and after it the pacer, transport and router whose addresses the module was
  // given. engine_config_ comes first because router_ is initialised with its address.
  QosEngineConfig engine_config_;
  PacketRouter router_{&engine_config_};
  UdpTransport transport_;
  std::unique_ptr<PacedSender> pacer_;
  std::unique_ptr<ModuleRtpRtcpImpl> module_;
  std::unique_ptr<ProcessThread> thread_;
  uint32_t ts_ = 0;
};

using decode_test::TempDir;

// Splits tshark's tab-separated output into rows of fields. An empty field in the middle is kept,
// but an empty last one is lost because getline finds nothing after the final tab: "a\t\tb" gives
// three fields and "a\t" gives one. Callers therefore check the row size before reading the last
// field.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string v; std::getline(f, v, '\t');) fields.push_back(v);
    rows.push_back(fields);
  }
  return rows;
}

// Turns a process-wide switch on and puts the former value back. The tests declare it before the
// capture and the path, so it is destroyed after them and the value does not change under a
// running pacer thread.
class SwitchGuard {
 public:
  SwitchGuard() : bbr_(DoveZodeveZuzozi::qos_config.enable_bbr.load()) {
    DoveZodeveZuzozi::qos_config.enable_bbr = 1;
  }
  ~SwitchGuard() { DoveZodeveZuzozi::qos_config.enable_bbr = bbr_; }

 private:
  int32_t bbr_;
};

// Measures the rate from arrival times on the wire, not from the pacer's own counters, both as an
// average and in 100 ms windows.
TEST(PacedSenderWireSerialIntegrationTest, HoldsOneMegabitOverTwentySeconds) {
  LUMEN_REQUIRE_TOOL("tshark");
  SwitchGuard switches;
  Capture capture;
  PacedPath path(capture.port());
  path.pacer_->SetPacingRates(1'000'000, 0);
  ASSERT_EQ(1000u, path.pacer_->pacing_bitrate_kbps());

  // Keeps the video queue busy for 20 s of the pacer's own clock.
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  const int64_t start_ms = clock->TimeInMilliseconds();
  bool key = true;
  while (clock->TimeInMilliseconds() - start_ms < 20000) {
    // The source must outrun the pacer, or the test would measure the source. At 1 Mbit/s about
    // 125 bytes leave per millisecond, so one 6000-byte frame lasts some 48 ms, while the queue is
    // looked at every 2 ms.
    if (path.pacer_->QueueSizePackets() < 30) {
      ASSERT_TRUE(path.SendFrame(6000, key));
      key = false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Stopping the pacer thread first makes `sent` final. Read earlier, it could still grow, and the
  // capture might be closed with datagrams on their way. Whatever is left in the queue is not
  // sent.
  path.thread_->Stop();
  ASSERT_TRUE(capture.WaitFor(path.transport_.sent.load()));
  capture.Stop();

  TempDir dir;
  const std::string tshark = capture.WritePcap(dir.File("rate.pcap"));
  int status = 0;
  const std::string text = RunCommand(
      tshark + " -T fields -e frame.time_epoch -e rtp.ssrc -e rtp.payload -Y rtp 2>/dev/null",
      &status);
  ASSERT_EQ(0, status);
  const auto rows = Rows(text);
  // 20 s at 1 Mbit/s is 2.5 MB, which is over 1,600 packets even at 1,500 bytes each, so 1,000 is
  // a loose floor against an almost empty capture.
  ASSERT_GT(rows.size(), 1000u);
  std::vector<std::pair<double, size_t>> packets;
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 2u);
    // The payload column is missing when the payload is empty, and such a packet counts as 0
    // bytes. Otherwise two hex digits make a byte once colons are gone: "80:80:80" becomes six
    // digits, so 3 bytes. Headers are not part of the sum.
    std::string hex = r.size() > 2 ? r[2] : "";
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    packets.push_back({std::stod(r[0]), hex.size() / 2});
  }
  const double first = packets.front().first;
  const double last = packets.back().first;
  size_t total = 0;
  for (const auto& p : packets) total += p.second;
  // The first packet's bytes were paid before the first time stamp.
  const double seconds = last - first;
  // N packets span N-1 gaps, so the first packet's bytes are left out. About 2.5 MB over 20 s
  // gives 2,500,000 * 8 / 20 = 1,000,000 bit/s, and the check allows 3 % either way.
  const double bps = (total - packets.front().second) * 8.0 / seconds;
  EXPECT_NEAR(1'000'000.0, bps, 30'000.0) << total << " bytes in " << seconds << " s";

  // One slot per started 100 ms. For 19.96 s this makes 199 + 1 = 200 slots, and the last packet
  // falls into slot 199, which covers just 60 ms and is dropped below.
  std::vector<size_t> windows(static_cast<size_t>(seconds * 10) + 1, 0);
  for (const auto& p : packets) windows[static_cast<size_t>((p.first - first) * 10)] += p.second;
  windows.pop_back();  // partial
  size_t within = 0;
  // 1.25 Mbit/s for 100 ms is 125,000 bits, or 15,625 bytes.
  for (size_t w : windows) within += w <= 15625 ? 1 : 0;
  // Multiplying out keeps the 95 % test in integers: of 199 windows, 190 must be within the limit,
  // as 18,900 falls short of 18,905.
  EXPECT_GE(within * 100, windows.size() * 95)
      << within << " of " << windows.size() << " windows at or below 1.25 Mbit/s";
  std::printf("paced rate %.0f bit/s over %.2f s; %zu of %zu 100 ms windows at or below 1.25x\n",
              bps, seconds, within, windows.size());
}

TEST(PacedSenderWireIntegrationTest, NackProducesRtxPacketWithOriginalNumber) {
  LUMEN_REQUIRE_TOOL("tshark");
  SwitchGuard switches;
  Capture capture;
  PacedPath path(capture.port(), /*rtx=*/true);
  path.pacer_->SetPacingRates(10'000'000, 0);
  // Each frame yields at least one packet, so five frames make sure that the third datagram, used
  // below, exists.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(path.SendFrame(500, i == 0));
  ASSERT_TRUE(path.WaitDrained());
  // Read after the queue has drained, so that the one datagram expected beyond this count is the
  // answer to the NACK.
  const size_t media_count = path.transport_.sent.load();
  ASSERT_TRUE(capture.WaitFor(media_count));
  const auto media = capture.datagrams();
  // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first: 0x12 and 0x34 give
  // 0x1234.
  const uint16_t nacked = static_cast<uint16_t>(media[2][2] << 8 | media[2][3]);
  path.module_->OnReceivedNack({nacked});
  ASSERT_TRUE(capture.WaitFor(media_count + 1));
  capture.Stop();

  TempDir dir;
  const std::string tshark = capture.WritePcap(dir.File("rtx.pcap"));
  int status = 0;
  const auto rows = Rows(RunCommand(
      tshark + " -T fields -e rtp.ssrc -e rtp.p_type -e rtp.payload -Y rtp 2>/dev/null",
      &status));
  ASSERT_EQ(0, status);
  ASSERT_EQ(media_count + 1, rows.size());
  // Rows follow arrival order, and the NACK was sent after all media had been captured, so the
  // retransmission is the last row.
  const auto& rtx = rows.back();
  ASSERT_EQ(3u, rtx.size());
  // tshark prints the SSRC with a 0x prefix, which stoul accepts in base 16.
  EXPECT_EQ(kRtxSsrc, std::stoul(rtx[0], nullptr, 16));
  EXPECT_EQ(std::to_string(kRtxType), rtx[1]);
  std::string hex = rtx[2];
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  ASSERT_GE(hex.size(), 4u);
  // An RTX payload begins with the original sequence number in two bytes, which are the first four
  // hex digits here.
  EXPECT_EQ(nacked, std::stoul(hex.substr(0, 4), nullptr, 16));
}

TEST(PacedSenderWireIntegrationTest, PaddingArrivesAsPaddingOnlyPackets) {
  LUMEN_REQUIRE_TOOL("tshark");
  SwitchGuard switches;
  Capture capture;
  PacedPath path(capture.port());
  path.pacer_->SetPacingRates(10'000'000, 0);
  // A media frame goes out first because the router's default-mode padding skips modules that have
  // not sent media yet.
  ASSERT_TRUE(path.SendFrame(500, true));
  ASSERT_TRUE(path.WaitDrained());
  const size_t media_count = path.transport_.sent.load();
  ASSERT_TRUE(capture.WaitFor(media_count));
  // Padding is asked of the router directly, so its size does not depend on the pacer's budget. 30
  // bytes fit one packet and 500 split into 224 + 224 + 52, which is why four more datagrams are
  // awaited.
  EXPECT_EQ(30u, path.router_.TimeToSendPadding(30, PacingInfo()));
  EXPECT_EQ(500u, path.router_.TimeToSendPadding(500, PacingInfo()));
  ASSERT_TRUE(capture.WaitFor(media_count + 4));
  capture.Stop();

  TempDir dir;
  const std::string tshark = capture.WritePcap(dir.File("padding.pcap"));
  int status = 0;
  const auto rows = Rows(RunCommand(
      tshark + " -T fields -e rtp.padding -e rtp.padding.count -Y rtp 2>/dev/null", &status));
  ASSERT_EQ(0, status);
  std::vector<std::string> counts;
  for (const auto& r : rows) {
    // The padding flag may be printed as 1 or True. The media frame has no padding count, so it is
    // left out and `counts` holds the padding packets in arrival order.
    if (r.size() >= 2 && (r[0] == "1" || r[0] == "True")) counts.push_back(r[1]);
  }
  EXPECT_EQ((std::vector<std::string>{"30", "224", "224", "52"}), counts);
}

// Talks to the test server: RTP and RTCP out, the server's RTCP into the
// module.
class ServerLink : public Transport {
 public:
  explicit ServerLink(int server_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ~ServerLink() override {
    StopReading();
    close(fd_);
  }
  // The thread keeps a plain pointer to the module, which must stay alive until StopReading has
  // joined. The 50 ms poll limit bounds how long a stop request can go unnoticed.
  void StartReading(RtpRtcp* module) {
    reader_ = std::thread([this, module] {
      while (!stop_.load()) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) != 1) continue;
        uint8_t buffer[2048];
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        // RTP and RTCP share the socket, and the second byte tells them apart: RTCP packet types
        // lie in 192 to 223. Payload type 96 gives 96 there, or 224 with the marker bit, so H.264
        // media falls outside the range.
        if (n >= 2 && buffer[1] >= 192 && buffer[1] <= 223) {
          module->IncomingRtcpPacket(buffer, static_cast<size_t>(n));
          rtcp_in.fetch_add(1);
        }
      }
    });
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool SendRtp(const uint8_t* p, size_t n, const PacketOptions&) override {
    const bool ok = send(fd_, p, n, 0) == static_cast<ssize_t>(n);
    if (ok) sent.fetch_add(1);
    return ok;
  }
  // RTCP really goes out here, unlike in UdpTransport, because the server is a live peer. It is
  // not added to `sent`, which counts RTP.
  bool SendRtcp(const uint8_t* p, size_t n) override {
    return send(fd_, p, n, 0) == static_cast<ssize_t>(n);
  }
  std::atomic<size_t> sent{0};
  std::atomic<size_t> rtcp_in{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TEST(PacedSenderServerSerialIntegrationTest, LossyUplinkIsRepairedFromTheHistory) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  SwitchGuard switches;
  constexpr int kFrames = 90;
  TempDir dir;
  const std::string stream_path = dir.File("in.h264");
  int status = 0;
  // -g 30 puts a key frame at every thirtieth picture, in step with the f % 30 test in the send
  // loop. -bf 0 rules out B-frames, so coding order equals display order and the timestamps simply
  // rise. Error output is merged in and becomes the assertion message.
  const std::string encode_log = RunCommand(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
      "testsrc2=size=640x360:rate=30 -frames:v " + std::to_string(kFrames) +
          " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 30 -f h264 " +
          ShellQuoted(stream_path) + " 2>&1",
      &status);
  ASSERT_EQ(0, status) << encode_log;
  const auto units = decode_test::SplitAccessUnits(decode_test::ReadFile(stream_path), false);
  ASSERT_EQ(static_cast<size_t>(kFrames), units.size());

  rtts::ServerOptions options;
  options.record_dir = dir.File("rec");
  options.accept.push_back({static_cast<uint8_t>(kH264Type), rtts::AcceptPt::kH264, {}, 0});
  options.uplink.loss = 0.02;
  options.seed = 7;
  options.nack = true;
  options.twcc_id = kTransportSequenceNumberId;
  rtts::Server server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  ServerLink link(server.port());
  // RTX stays off because the server is told to accept just the H.264 payload type. The port is 0
  // since all traffic goes through `link`.
  PacedPath path(0, false, &link);
  path.pacer_->SetPacingRates(20'000'000, 0);
  path.module_->SetRemoteSSRC(options.ssrc);
  path.module_->SetRTCPStatus(RtcpMode::kCompound);
  link.StartReading(path.module_.get());

  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < kFrames; ++f) {
    // Waiting for an absolute time keeps small delays from adding up: frame 89 is due 89 * 33,333
    // us, about 2.97 s, after the start however long the earlier sends took.
    std::this_thread::sleep_until(start + std::chrono::microseconds(f * 33333));
    RTPVideoHeader header;
    header.codec = kRtpVideoH264;
    header.picture_id = f;
    header.temporal_idx = 0;
    const bool key = f % 30 == 0;
    header.key_frame_flag = key;
    ASSERT_TRUE(path.module_->SendOutgoingData(
        key ? kVideoFrameKey : kVideoFrameDelta, kH264Type, static_cast<uint32_t>(f * 3000),
        webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds(), units[f].bytes.data(),
        units[f].bytes.size(), &units[f].fragmentation, &header, nullptr))
        << f;
  }
  // Before the server lists a stream, this yields default statistics instead of indexing an empty
  // vector.
  auto stream = [&] {
    const auto stats = server.Stats();
    return stats.streams.empty() ? rtts::StreamStats{} : stats.streams[0];
  };
  // Only a hang reaches the limit: every lost packet is repaired.
  EXPECT_TRUE(server.WaitFor(
      [&] {
        const auto s = stream();
        // All three conditions are needed. Without nacked > 0 the wait could end on a run in which
        // nothing was lost, and repaired >= nacked would then hold as 0 >= 0.
        return s.frames == static_cast<uint64_t>(kFrames) && s.nacked > 0 &&
               s.repaired >= s.nacked;
      },
      std::chrono::seconds(20)));
  // The counters are read again and checked one by one, so a timeout shows which condition was
  // missed.
  const rtts::StreamStats s = stream();
  EXPECT_GT(s.nacked, 0u);
  EXPECT_GE(s.repaired, s.nacked);
  EXPECT_GT(link.rtcp_in.load(), 0u);
  std::printf("uplink loss 2%%: %llu packets, %llu NACKed, %llu repaired\n",
              static_cast<unsigned long long>(s.packets), static_cast<unsigned long long>(s.nacked),
              static_cast<unsigned long long>(s.repaired));
  // The reader is joined while the module still exists, and the server is stopped before the
  // recording it wrote is opened.
  link.StopReading();
  server.Stop();
  const auto stats = server.Stats();
  ASSERT_EQ(1u, stats.recordings.size()) << stats.recording_error;
  // At this log level ffmpeg prints errors and nothing else, and the null output decodes without
  // writing a file, so the captured text is the list of decode errors.
  const std::string decode_errors =
      RunCommand("ffmpeg -hide_banner -nostdin -v error -i " + ShellQuoted(stats.recordings[0]) +
                 " -f null - 2>&1");
  EXPECT_EQ("", decode_errors);
  // -count_frames makes ffprobe decode the stream and count, instead of trusting a number in the
  // container. This catches frames that went missing without a decode error.
  const std::string frames = RunCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 " + ShellQuoted(stats.recordings[0]));
  EXPECT_EQ(kFrames, std::atoi(frames.c_str())) << frames;
}

}  // namespace
}  // namespace webrtc_qos
