// A 720p30 H.264 stream from x264, fed frame by frame through the RTP/RTCP
// module and the RTP sender's direct path to UDP on loopback: ffmpeg decodes
// the same frames as from the file, and the test server records every frame.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtp_decode_for_test.h"
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"
#include "realtime/testing/framemd5_peer.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

using namespace decode_test;

// At 30 frames a second this is 1.5 seconds, with key frames at 0 and 30, so the stream also
// passes through a second key frame.
constexpr int kFrames = 45;
constexpr int8_t kH264Type = 96;

// Each RTP packet to ffmpeg and to the test server; RTCP stays home.
class UdpTransport : public Transport {
 public:
  // One unconnected socket serves both readers; the address is chosen per sendto call.
  UdpTransport(int ffmpeg_port, int server_port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    for (int port : {ffmpeg_port, server_port}) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to_.push_back(to);
    }
  }
  ~UdpTransport() override { close(fd_); }
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions&) override {
    bool ok = true;
    for (const sockaddr_in& to : to_) {
      // sendto stands before "&& ok" so that the server still gets the packet when the send to
      // ffmpeg has failed.
      ok = sendto(fd_, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(length) &&
           ok;
    }
    // Counts a packet once, not once per destination, so it can be compared directly with the
    // server's own count.
    ++packets;
    return ok;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  size_t packets = 0;

 private:
  const int fd_;
  std::vector<sockaddr_in> to_;
};

// Both variants share the same expectations: configuring RED must neither change a decoded frame
// nor lose one.
void RunModuleToFfmpeg(bool red_configured) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  LUMEN_REQUIRE_TOOL("ffprobe");
  TempDir dir;
  const std::string stream_path = dir.File("in.h264");
  std::vector<std::string> reference;
  // Without B-frames the coding order is the display order, so the timestamps sent below simply
  // rise. The group length of 30 matches the key-frame test in the send loop.
  const std::string clip_error = framemd5_test::EncodeClip(
      "testsrc2=size=1280x720:rate=30", kFrames,
      "-c:v libx264 -preset ultrafast -bf 0 -g 30 -f h264", stream_path, &reference);
  ASSERT_EQ(clip_error, "");
  ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
  const std::vector<AccessUnit> units = SplitAccessUnits(ReadFile(stream_path), false);
  // Makes indexing units[f] in the send loop valid.
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));

  framemd5_test::RtpFramemd5Receiver receiver(dir.path());
  // The reader must be listening before the first packet, because UDP keeps nothing for a port
  // that is not open yet.
  ASSERT_EQ(receiver.Start("H264", "-flush_packets 1"), "");
  const int port = receiver.port();

  rtts::ServerOptions server_options;
  server_options.record_dir = dir.File("rec");
  server_options.accept.push_back({kH264Type, rtts::AcceptPt::kH264, {}, 0});
  // The transport has no receive path, so a retransmission request would reach nobody.
  server_options.nack = false;
  rtts::Server server(server_options);
  std::string server_error;
  ASSERT_TRUE(server.Start(&server_error)) << server_error;

  // Declared before the module, as is engine_config, because the module holds pointers to both and
  // must be destroyed first.
  UdpTransport transport(port, server.port());
  QosEngineConfig engine_config;
  RtpRtcp::Configuration config;
  config.outgoing_transport = &transport;
  config.engine_config = &engine_config;
  config.track_label = "camera";
  auto module = std::make_unique<ModuleRtpRtcpImpl>(config);
  module->SetSSRC(0x4c554d45);
  ASSERT_EQ(0, module->RegisterVideoSendPayload(kH264Type, "H264"));
  module->RegisterSendRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
  module->RegisterSendRtpHeaderExtension(kRtpExtensionPictureId, 12);
  // The server's accept list holds 96 alone, not 98 or 99, yet its packet count is later compared
  // with the number of packets sent.
  if (red_configured) module->SetUlpfecConfig(98, 99);
  module->SetRTCPStatus(RtcpMode::kCompound);
  module->SetSendingStatus(true);
  module->SetSendingMediaStatus(true);

  // One frame per frame interval, on the steady clock, and none while a
  // reader still has datagrams queued: a slow reader on a loaded machine
  // loses nothing to a full socket buffer.
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < kFrames; ++f) {
    // Waits for a time counted from the start, so a late frame does not push back those after it.
    // Frame 44 is due at about 1.467 s.
    std::this_thread::sleep_until(start + std::chrono::microseconds(f * 33333));
    const auto read_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline limits the wait to 10 seconds per frame; after that the frame is sent anyway,
    // and any loss shows in the checks below.
    while ((UdpReceiveQueue(port) > 0 || UdpReceiveQueue(server.port()) > 0) &&
           std::chrono::steady_clock::now() < read_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RTPVideoHeader header;
    header.codec = kRtpVideoH264;
    header.picture_id = f;
    header.temporal_idx = 0;
    const bool key = f % 30 == 0;
    header.key_frame_flag = key;
    // Video timestamps run at 90 kHz, so one frame at 30 a second is 3000 ticks.
    ASSERT_TRUE(module->SendOutgoingData(key ? kVideoFrameKey : kVideoFrameDelta, kH264Type,
                                         static_cast<uint32_t>(f * 3000),
                                         webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds(),
                                         units[f].bytes.data(), units[f].bytes.size(),
                                         &units[f].fragmentation, &header, nullptr))
        << f;
  }
  const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (UdpReceiveQueue(port) > 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An empty socket queue means ffmpeg has read the packets, not that it has decoded them, so this
  // waits for its output before stopping it.
  receiver.WaitUntilIdle(1000, 20);
  ASSERT_EQ(receiver.Stop(), "");
  const std::vector<std::string> decoded = receiver.hashes();
  EXPECT_EQ(decoded.size(), reference.size())
      << transport.packets << " packets; ffmpeg: " << receiver.log();
  // Equal hashes in equal order mean that no frame was altered, lost or swapped.
  EXPECT_EQ(decoded, reference);

  // The result of the wait is not checked here; on a timeout the expectations that follow fail and
  // print the counts. The test for an empty list guards the index.
  server.WaitFor(
      [&] {
        const auto stats = server.Stats();
        return !stats.streams.empty() && stats.streams[0].frames == units.size();
      },
      std::chrono::seconds(10));
  {
    const auto live = server.Stats();
    ASSERT_EQ(live.streams.size(), 1u) << "datagrams " << live.datagrams << " sent "
                                       << transport.packets;
    EXPECT_EQ(live.streams[0].frames, units.size());
    EXPECT_EQ(live.streams[0].lost, 0u);
    // Together with zero lost, this shows that the server saw each packet sent exactly once.
    EXPECT_EQ(live.streams[0].packets, transport.packets);
  }
  server.Stop();
  // Read again after Stop, because the recordings are judged in their finished state.
  const auto stats = server.Stats();
  ASSERT_EQ(stats.recordings.size(), 1u) << stats.recording_error;
  // With -count_frames ffprobe decodes the recording and counts, instead of trusting a number in
  // the file.
  const std::string frames = RunCommand(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 " + ShellQuoted(stats.recordings[0]));
  // atoi turns empty output into 0, so a failed ffprobe also fails this check.
  EXPECT_EQ(std::atoi(frames.c_str()), kFrames) << frames;
  // At this log level ffmpeg prints errors alone, and stderr is merged into the captured output,
  // so an empty string means a decode without errors.
  const std::string decode_errors =
      RunCommand("ffmpeg -hide_banner -nostdin -v error -i " + ShellQuoted(stats.recordings[0]) +
                 " -f null - 2>&1");
  EXPECT_EQ(decode_errors, "");
}

TEST(ModuleRtpRtcpSerialIntegrationTest, X264FramesThroughTheModuleDecodeUnchanged) {
  RunModuleToFfmpeg(false);
}

TEST(ModuleRtpRtcpSerialIntegrationTest, StreamWithRedConfiguredSendsEveryFrame) {
  RunModuleToFfmpeg(true);
}

}  // namespace
}  // namespace webrtc_qos
