// An audio and a video RTP sender on the direct path, sending through UDP on
// loopback: what arrives is read back by tshark from a capture, and by the
// project's test server without signaling.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/pcap_for_test.h"
#include "realtime/rtp_rtcp/rtp_sender.h"
#include "realtime/rtp_rtcp/rtp_sender_test_util.h"
#include "realtime/testing/udp_peer.h"
#include "testing/command.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;

// Ids 3 and 5 are registered on both senders, so the checks can match an extension by its id
// without asking which stream a packet belongs to.
constexpr uint8_t kAudioLevelId = 1;
constexpr uint8_t kTransmissionOffsetId = 2;
constexpr uint8_t kAbsoluteSendTimeId = 3;
constexpr uint8_t kTransportSequenceNumberId = 5;
constexpr int8_t kAudioPayloadType = 97;
constexpr int8_t kEventPayloadType = 101;
constexpr int8_t kVideoPayloadType = 96;
constexpr uint32_t kAudioSsrc = 0x41554449;
constexpr uint32_t kVideoSsrc = 0x56494445;

// Sends each packet as one datagram to a loopback port.
class UdpTransport : public Transport {
 public:
  // Connecting a datagram socket exchanges nothing with the peer; it only fixes the destination,
  // so that send() needs no address for each packet.
  explicit UdpTransport(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ~UdpTransport() override { close(fd_); }
  // Counts a packet only when the socket took it whole. The tests use this count as the number of
  // datagrams to expect on the other side.
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions&) override {
    const bool ok = send(fd_, packet, length, 0) == static_cast<ssize_t>(length);
    if (ok) ++sent;
    return ok;
  }
  // RTCP is reported as sent but goes nowhere, so only RTP reaches the receiver and the counter.
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

  size_t sent = 0;

 private:
  int fd_ = -1;
};

// One audio stream (20 ms frames at 8000 Hz, a telephone event in the middle)
// and one video stream (a frame every 40 ms) sharing transport-wide numbers.
class TwoStreams {
 public:
  // Both senders are built from one config in which only the audio flag changes. They therefore
  // share the clock, the transport and the number allocator, and that common allocator is what
  // makes the transport-wide numbers run on across the streams.
  TwoStreams(webrtc::SimulatedClock* clock, Transport* transport) : clock_(clock) {
    RtpSenderConfig config;
    config.clock = clock;
    config.outgoing_transport = transport;
    config.transport_sequence_number_allocator = &allocator_;
    config.engine_config = &engine_config_;
    config.audio = true;
    audio_ = std::make_unique<RTPSender>(config);
    config.audio = false;
    video_ = std::make_unique<RTPSender>(config);

    audio_->SetSSRC(kAudioSsrc);
    audio_->RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, kAudioLevelId);
    audio_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsoluteSendTimeId);
    audio_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                       kTransportSequenceNumberId);
    // The 8000 Hz clock has to agree with the t * 8 time stamps in Run: 20 ms is 160 units. For
    // video, 90000 Hz goes with t * 90, so 40 ms is 3600 units.
    audio_->RegisterPayload("mpeg4-generic", kAudioPayloadType, 8000, 1, 0);
    audio_->RegisterPayload("telephone-event", kEventPayloadType, 8000, 1, 0);
    audio_->SetAudioLevel(30);

    video_->SetSSRC(kVideoSsrc);
    video_->RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset,
                                       kTransmissionOffsetId);
    video_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, kAbsoluteSendTimeId);
    video_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                       kTransportSequenceNumberId);
    video_->RegisterPayload("H264", kVideoPayloadType, 90000, 0, 0);
  }

  // `ms` of media; with `event`, a 160 ms telephone event starts at 200 ms.
  void Run(int64_t ms, bool event) {
    const std::vector<uint8_t> audio_frame(60, 0x21);
    // A complete H.264 slice unit per frame.
    std::vector<uint8_t> video_frame = {0x41, 0x9a, 0x02};
    // The three leading bytes stay and the rest is filled up to 300 bytes.
    video_frame.resize(300, 0x80);
    RTPFragmentationHeader fragmentation;  // one NAL unit, one packet
    fragmentation.VerifyAndAllocateFragmentationHeader(1);
    fragmentation.fragmentationLength[0] = video_frame.size();
    // Each turn stands for 20 ms of media and moves the clock by 20 ms in total, either at once or
    // as 3 + 17 around a video frame. Media time and clock so stay in step; Run(1000) makes 50
    // audio calls and 25 video calls.
    for (int64_t t = 0; t < ms; t += 20) {
      // The event is requested before the audio frame of the same tick. The start time must be a
      // multiple of 20, or the comparison would never match. A failed ASSERT leaves only Run, and
      // the calling test goes on.
      if (event && t == 200) {
        ASSERT_EQ(0, audio_->SendTelephoneEvent(7, 160, 12));
      }
      ASSERT_TRUE(audio_->SendOutgoingData(kAudioFrameSpeech, kAudioPayloadType,
                                           static_cast<uint32_t>(t * 8), clock_->TimeInMilliseconds(),
                                           audio_frame.data(), audio_frame.size(), nullptr, nullptr,
                                           nullptr));
      if (t % 40 == 0) {
        // Video leaves 3 ms after the audio of its tick, and its capture time is given as 5 ms
        // before the current clock, so capture and send time differ.
        clock_->AdvanceTimeMilliseconds(3);
        RTPVideoHeader header;
        ASSERT_TRUE(video_->SendOutgoingData(
            t % 1000 == 0 ? kVideoFrameKey : kVideoFrameDelta, kVideoPayloadType,
            static_cast<uint32_t>(t * 90), clock_->TimeInMilliseconds() - 5, video_frame.data(),
            video_frame.size(), &fragmentation, &header, nullptr));
        clock_->AdvanceTimeMilliseconds(17);
      } else {
        clock_->AdvanceTimeMilliseconds(20);
      }
    }
  }

  // With the numbers 1 to n handed out, next stands at n + 1 and this gives n.
  uint16_t numbers_taken() const { return static_cast<uint16_t>(allocator_.next - 1); }
  uint16_t first_number() const { return 1; }

 private:
  webrtc::SimulatedClock* const clock_;
  // The senders hold pointers to the config and the allocator. Members are destroyed in reverse
  // order, so these two must stay declared before the senders to outlive them.
  QosEngineConfig engine_config_;
  rtp_test::CountingAllocator allocator_;
  std::unique_ptr<RTPSender> audio_;
  std::unique_ptr<RTPSender> video_;
};

// Owns a fresh directory and deletes it with its contents at the end of the scope. Check ok()
// before using File(), which only joins strings.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the name has to be a writable array. On
    // failure it returns null and path_ stays empty, which also keeps the destructor from running
    // rm.
    char name[] = "/tmp/lumen_rtp_sender_XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) RunCommand("rm -rf " + ShellQuoted(path_));
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// An empty field between two tabs is kept, but one after the last tab is lost: "a", tab, tab, "b"
// gives three fields, while "a", tab gives one. The size checks of the callers thus notice a
// missing last value.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  return fields;
}

TEST(RtpSenderWireIntegrationTest, TsharkSeesTwoCleanStreamsSharedNumbersAndEvents) {
  LUMEN_REQUIRE_TOOL("tshark");
  int status = 0;
  rtp_test::SwitchesRestorer restore_switches;

  mirel::testing::UdpPeer peer;
  UdpTransport transport(peer.port());
  // The start is 50000 seconds in microseconds. The first factor is 64 bits wide because the
  // product, 5e10, does not fit a 32-bit int.
  webrtc::SimulatedClock clock(int64_t{50000} * 1000 * 1000);
  TwoStreams streams(&clock, &transport);
  streams.Run(1000, /*event=*/true);
  // Only a floor for the 75 media calls plus the event; the later checks use the exact count from
  // the transport.
  ASSERT_GT(transport.sent, 70u);

  std::vector<std::vector<uint8_t>> datagrams;
  // Reads as many datagrams as were sent, so a lost one fails here with its index and not later as
  // a gap in the capture.
  for (size_t i = 0; i < transport.sent; ++i) {
    mirel::testing::UdpPeer::Datagram datagram;
    ASSERT_TRUE(peer.Receive(&datagram)) << i;
    datagrams.push_back(std::move(datagram.bytes));
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string pcap = dir.File("cap.pcap");
  {
    // The inner scope closes the stream, which flushes the capture to disk before tshark opens it.
    std::ofstream out(pcap, std::ios::binary);
    out << pcap_test::Pcap(datagrams, peer.port());
  }
  // The port is arbitrary, so tshark has to be told to decode it as RTP; -n turns off name
  // lookups.
  const std::string tshark =
      "tshark -n -r " + ShellQuoted(pcap) + " -d udp.port==" + std::to_string(peer.port()) + ",rtp";

  // Two streams, no sequence errors.
  const std::string streams_text = RunCommand(tshark + " -q -z rtp,streams 2>&1", &status);
  ASSERT_EQ(0, status) << streams_text;
  std::map<std::string, std::string> stream_lines;
  for (const std::string& line : Lines(streams_text)) {
    for (uint32_t ssrc : {kAudioSsrc, kVideoSsrc}) {
      char hex[16];
      snprintf(hex, sizeof hex, "0x%08x", ssrc);
      if (line.find(hex) != std::string::npos) stream_lines[hex] += line + "\n";
    }
  }
  EXPECT_EQ(2u, stream_lines.size()) << streams_text;
  for (const auto& [ssrc, line] : stream_lines) {
    // Lost counts by sequence number; "X" in the last column flags
    // sequence errors, wrong time stamps and the like.
    EXPECT_NE(std::string::npos, line.find(" 0 (0.0%)")) << line;
    // The search is for a capital X, so the lowercase 0x in front of the SSRC does not trigger it.
    EXPECT_EQ(std::string::npos, line.find("X")) << "problem flag on " << line;
  }
  // Despite its name, this holds one line per RTP packet with SSRC and sequence number. Error
  // output is discarded so that it can't be parsed as a record.
  const std::string errors = RunCommand(
      tshark + " -T fields -e rtp.ssrc -e rtp.seq -Y 'rtp' 2>/dev/null", &status);
  ASSERT_EQ(0, status);
  std::map<std::string, int> last_seq;
  size_t rtp_packets = 0;
  for (const std::string& line : Lines(errors)) {
    const auto f = Fields(line);
    ASSERT_EQ(2u, f.size()) << line;
    const int seq = std::stoi(f[1]);
    auto it = last_seq.find(f[0]);
    if (it != last_seq.end()) {
      // The modulo lets 65535 be followed by 0. The first packet of each SSRC is only remembered,
      // since its starting number is not fixed here.
      EXPECT_EQ((it->second + 1) % 65536, seq) << "sequence error on " << f[0];
    }
    last_seq[f[0]] = seq;
    ++rtp_packets;
  }
  EXPECT_EQ(datagrams.size(), rtp_packets);

  // Transport-wide numbers run on by one across both streams; send times never go back.
  const std::string ext_text = RunCommand(
      tshark + " -T fields -E occurrence=a -e rtp.ssrc -e rtp.ext.rfc5285.id -e "
               "rtp.ext.rfc5285.data 2>/dev/null",
      &status);
  ASSERT_EQ(0, status);
  // One counter serves both streams: if the first tick sends an audio and then a video packet,
  // they must carry 1 and 2. It advances even after a mismatch, so a single gap shows up on the
  // following lines too.
  int expected_twcc = streams.first_number();
  // Lies below any 24-bit value, so the first send time passes.
  int64_t last_abs = -1;
  std::map<std::string, int> per_ssrc;
  for (const std::string& line : Lines(ext_text)) {
    const auto f = Fields(line);
    ASSERT_EQ(3u, f.size()) << line;
    ++per_ssrc[f[0]];
    std::vector<std::string> ids, data;
    std::istringstream id_in(f[1]), data_in(f[2]);
    for (std::string v; std::getline(id_in, v, ',');) ids.push_back(v);
    for (std::string v; std::getline(data_in, v, ',');) {
      std::string clean;
      // Extension bytes may be separated by colons; without them "00:05" becomes "0005" and reads
      // as 5 in base 16.
      for (char c : v) {
        if (c != ':') clean += c;
      }
      data.push_back(clean);
    }
    // Ids and data are matched by position, which holds only if both lists have the same length.
    ASSERT_EQ(ids.size(), data.size()) << line;
    bool has_twcc = false;
    for (size_t i = 0; i < ids.size(); ++i) {
      const long value = std::stol(data[i], nullptr, 16);
      if (std::stoi(ids[i]) == kTransportSequenceNumberId) {
        EXPECT_EQ(expected_twcc, value) << line;
        ++expected_twcc;
        has_twcc = true;
      } else if (std::stoi(ids[i]) == kAbsoluteSendTimeId) {
        // 24-bit 6.18 seconds: no wrap within this second of media.
        EXPECT_GE(value, last_abs) << line;
        last_abs = value;
      }
    }
    EXPECT_TRUE(has_twcc) << line;
  }
  // If n numbers were taken, the last one seen is n and the counter has moved to n + 1. A number
  // that was allocated but never arrived at the end of the run is caught here.
  EXPECT_EQ(streams.numbers_taken() + 1, expected_twcc);
  EXPECT_EQ(2u, per_ssrc.size());

  // The telephone event decodes as RFC 4733 events of key 7.
  const std::string events = RunCommand(
      tshark + " -o rtpevent.event_payload_type_value:" + std::to_string(kEventPayloadType) +
          " -T fields -e rtpevent.event_id -e rtpevent.end_of_event -e rtpevent.duration "
          "-Y rtpevent 2>/dev/null",
      &status);
  ASSERT_EQ(0, status) << events;
  const auto event_lines = Lines(events);
  // 160 ms in 20 ms steps gives seven running updates, followed by three packets with the end
  // flag.
  ASSERT_EQ(10u, event_lines.size()) << events;
  for (size_t i = 0; i < event_lines.size(); ++i) {
    const auto f = Fields(event_lines[i]);
    ASSERT_EQ(3u, f.size()) << event_lines[i];
    EXPECT_EQ("7", f[0]);
    const bool end = f[1] == "1" || f[1] == "True";
    EXPECT_EQ(i >= 7, end) << event_lines[i];
    EXPECT_EQ(i >= 7 ? 1280 : 160 * static_cast<int>(i + 1), std::stoi(f[2])) << event_lines[i];
  }
}

TEST(RtpSenderServerSerialIntegrationTest, TheTestServerCountsEveryPacketWithoutLoss) {
  rtp_test::SwitchesRestorer restore_switches;
  rtts::ServerOptions options;
  // Without signaling the server has to be given the payload types up front. This run sends no
  // telephone event, so that type is not listed.
  options.accept.push_back({static_cast<uint8_t>(kVideoPayloadType), rtts::AcceptPt::kH264, {}, 0});
  options.accept.push_back(
      {static_cast<uint8_t>(kAudioPayloadType), rtts::AcceptPt::kAac, {0x15, 0x88}, 0});
  options.nack = false;
  rtts::Server server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  UdpTransport transport(static_cast<uint16_t>(server.port()));
  webrtc::SimulatedClock clock(int64_t{50000} * 1000 * 1000);
  TwoStreams streams(&clock, &transport);
  streams.Run(2000, /*event=*/false);
  // 2000 ms holds 100 audio frames of 20 ms and 50 video frames of 40 ms, each small enough for
  // one packet.
  const uint64_t audio_packets = 100;
  const uint64_t video_packets = 50;
  ASSERT_EQ(audio_packets + video_packets, transport.sent);

  // Takes new statistics on every call. An SSRC not seen yet gives a default entry, so the wait
  // below can poll before the first packet is counted.
  auto stream = [&](uint32_t ssrc) {
    for (const rtts::StreamStats& s : server.Stats().streams) {
      if (s.ssrc == ssrc) return s;
    }
    return rtts::StreamStats{};
  };
  // Only a hang reaches the time limit.
  EXPECT_TRUE(server.WaitFor(
      [&] {
        return stream(kAudioSsrc).packets == audio_packets &&
               stream(kVideoSsrc).packets == video_packets;
      },
      std::chrono::seconds(20)));
  const rtts::ServerStats stats = server.Stats();
  EXPECT_EQ(0u, stats.malformed);
  EXPECT_EQ(0u, stats.unknown_rtp);
  // Both streams draw from one allocator, so the server should see 150 different numbers, not 100
  // and 50 that overlap.
  EXPECT_EQ(audio_packets + video_packets, stats.twcc_numbers);
  for (uint32_t ssrc : {kAudioSsrc, kVideoSsrc}) {
    const rtts::StreamStats s = stream(ssrc);
    EXPECT_EQ(0u, s.lost) << ssrc;
    EXPECT_EQ(0u, s.duplicates) << ssrc;
  }
  server.Stop();
}

}  // namespace
}  // namespace webrtc_qos
