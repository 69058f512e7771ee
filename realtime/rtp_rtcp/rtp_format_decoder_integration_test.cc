// Encoded streams packetised, sent over loopback RTP and decoded by ffmpeg:
// the decoded frames must equal those of the stream decoded from its file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "realtime/call/h264_common.h"
#include "realtime/rtp_rtcp/rtp_decode_for_test.h"
#include "realtime/rtp_rtcp/rtp_format.h"
#include "realtime/testing/framemd5_peer.h"
#include "testing/command.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

using namespace decode_test;

struct Fixture {
  const char* name;
  const char* encode;  // ffmpeg output options
  bool hevc;
};

void RunDecodeCheck(const Fixture& fixture) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const std::string stream_path = dir.File(fixture.hevc ? "in.hevc" : "in.h264");
  std::vector<std::string> reference;
  ASSERT_EQ(framemd5_test::EncodeClip("testsrc=size=320x240:rate=25", 40, fixture.encode,
                                      stream_path, &reference),
            "");
  ASSERT_EQ(reference.size(), 40u);

  const Bytes stream = ReadFile(stream_path);
  const std::vector<AccessUnit> units = SplitAccessUnits(stream, fixture.hevc);
  ASSERT_EQ(units.size(), 40u);

  framemd5_test::RtpFramemd5Receiver receiver(dir.path());
  ASSERT_EQ(receiver.Start(fixture.hevc ? "H265" : "H264", "-flush_packets 1"), "");
  const int port = receiver.port();

  // The test server records the same H.264 packets (it does not take HEVC).
  rtts::ServerOptions server_options;
  server_options.record_dir = dir.File("rec");
  server_options.accept.push_back({96, rtts::AcceptPt::kH264, {}, 0});
  server_options.nack = false;
  rtts::Server server(server_options);
  std::string server_error;
  if (!fixture.hevc) {
    ASSERT_TRUE(server.Start(&server_error)) << server_error;
  }
  sockaddr_in to_server{};
  to_server.sin_family = AF_INET;
  to_server.sin_port = htons(static_cast<uint16_t>(server.port()));
  to_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RTPVideoTypeHeader header;
  header.H264.packetization_mode = H264PacketizationMode::NonInterleaved;
  uint16_t seq = 1000;
  size_t packets = 0;
  size_t stap_a = 0;
  // Frames past the last are repeats of it, sent to ffmpeg only: its
  // depacketiser hands a frame on when the next time stamp arrives.
  size_t repeats = 0;
  auto send_frame = [&](size_t f, uint32_t timestamp, bool to_server_too) {
    auto packetizer = RtpPacketizer::Create(fixture.hevc ? kRtpVideoHevc : kRtpVideoH264, 1200, 0,
                                            &header, kVideoFrameDelta);
    const size_t count = packetizer->SetPayloadData(units[f].bytes.data(), units[f].bytes.size(),
                                                    &units[f].fragmentation);
    ASSERT_GT(count, 0u) << f;
    for (size_t i = 0; i < count; ++i) {
      RtpPacketToSend packet;
      packet.SetPayloadType(96);
      packet.SetSequenceNumber(seq++);
      packet.SetTimestamp(timestamp);
      packet.SetSsrc(0x4c554d45);
      ASSERT_TRUE(packetizer->NextPacket(&packet));
      if (!fixture.hevc && (packet.payload()[0] & 31) == 24) ++stap_a;
      ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
                static_cast<ssize_t>(packet.size()));
      if (to_server_too && !fixture.hevc) {
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to_server),
               sizeof to_server);
      }
      ++packets;
    }
    RtpPacketToSend extra;
    EXPECT_FALSE(packetizer->NextPacket(&extra));
  };
  for (size_t f = 0; f < units.size(); ++f) {
    ASSERT_NO_FATAL_FAILURE(send_frame(f, static_cast<uint32_t>(90000 + f * 3600), true));
    // Pacing: one frame per 10 ms, and no frame while ffmpeg still has
    // datagrams to read, so a slow reader on a loaded machine loses nothing
    // to a full socket buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto read_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UdpReceiveQueue(port) > 0 && std::chrono::steady_clock::now() < read_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // ffmpeg's reader thread empties the socket ahead of its decoder, so an
  // empty socket does not mean every frame is out: repeat the last frame
  // until ffmpeg has written as many frames as were sent.
  const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (receiver.frames_written() < units.size() &&
         std::chrono::steady_clock::now() < written) {
    ASSERT_NO_FATAL_FAILURE(send_frame(units.size() - 1,
                                       static_cast<uint32_t>(90000 + (units.size() + repeats) * 3600),
                                       false));
    ++repeats;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  ASSERT_EQ(receiver.Stop(), "");
  std::vector<std::string> decoded = receiver.hashes();
  ASSERT_GE(decoded.size(), reference.size()) << packets << " packets; ffmpeg: " << receiver.log();
  EXPECT_LE(decoded.size(), reference.size() + repeats);
  decoded.resize(reference.size());
  EXPECT_EQ(decoded, reference);
  if (!fixture.hevc) {
    // Every frame complete at the server, then its recording counted.
    server.WaitFor(
        [&] {
          const auto stats = server.Stats();
          return !stats.streams.empty() && stats.streams[0].frames == units.size();
        },
        std::chrono::seconds(10));
    server.Stop();
    const auto stats = server.Stats();
    ASSERT_EQ(stats.recordings.size(), 1u);
    const std::string frames = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 " + ShellQuoted(stats.recordings[0]));
    EXPECT_EQ(std::atoi(frames.c_str()), static_cast<int>(units.size())) << frames;
  }
  if (std::string(fixture.name) == "x264 small slices") {
    EXPECT_GT(stap_a, 0u);
  }
}

TEST(RtpPacketizerIntegrationTest, X264SmallSlicesDecodeUnchanged) {
  RunDecodeCheck({"x264 small slices",
                  "-c:v libx264 -bf 0 -g 20 -x264-params slice-max-size=500 -f h264", false});
}

TEST(RtpPacketizerIntegrationTest, X264MainThreeReferencesDecodeUnchanged) {
  RunDecodeCheck({"x264 main", "-c:v libx264 -profile:v main -bf 0 -refs 3 -g 20 -f h264", false});
}

TEST(RtpPacketizerIntegrationTest, X265DecodeUnchanged) {
  RunDecodeCheck({"x265", "-c:v libx265 -x265-params keyint=20:min-keyint=20:bframes=0:log-level=error -f hevc", true});
}

}  // namespace
}  // namespace webrtc_qos
