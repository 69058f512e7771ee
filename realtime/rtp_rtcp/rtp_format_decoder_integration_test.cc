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

// Frame lines ffmpeg has written whole so far.
size_t CompleteFrameLines(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines += nl > start && text[start] != '#';
  }
  return lines;
}

void RunDecodeCheck(const Fixture& fixture) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const std::string stream_path = dir.File(fixture.hevc ? "in.hevc" : "in.h264");
  int status = 0;
  const std::string encode_log = RunCommand(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
      "testsrc=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p " +
          std::string(fixture.encode) + " " + ShellQuoted(stream_path) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << encode_log;
  const std::string ref_path = dir.File("ref.md5");
  RunCommand("ffmpeg -hide_banner -nostdin -loglevel error -y -i " + ShellQuoted(stream_path) +
                 " -fps_mode passthrough -f framemd5 " + ShellQuoted(ref_path) + " 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> reference = FrameHashes(ref_path);
  ASSERT_EQ(reference.size(), 40u);

  const Bytes stream = ReadFile(stream_path);
  const std::vector<AccessUnit> units = SplitAccessUnits(stream, fixture.hevc);
  ASSERT_EQ(units.size(), 40u);

  const int port = FreeEvenPort();
  ASSERT_NE(port, 0);
  const std::string sdp_path = dir.File("s.sdp");
  {
    std::ofstream sdp(sdp_path);
    sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=video " << port << " RTP/AVP 96\r\n"
        << "a=rtpmap:96 " << (fixture.hevc ? "H265" : "H264") << "/90000\r\n"
        << "a=fmtp:96 packetization-mode=1\r\n";
  }
  const std::string out_path = dir.File("out.md5");
  const pid_t ffmpeg = Spawn("ffmpeg -hide_banner -nostdin -loglevel error -y "
                             "-threads 1 -protocol_whitelist file,udp,rtp -i " + ShellQuoted(sdp_path) +
                             " -fps_mode passthrough -flush_packets 1 -f framemd5 " +
                             ShellQuoted(out_path) + " 2>" + ShellQuoted(dir.File("ffmpeg.log")));
  ASSERT_GT(ffmpeg, 0);
  // ffmpeg opens its port once it has read the description.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (UdpReceiveQueue(port) < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(UdpReceiveQueue(port), 0) << "ffmpeg did not open port " << port;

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
  while (CompleteFrameLines(out_path) < units.size() &&
         std::chrono::steady_clock::now() < written) {
    ASSERT_NO_FATAL_FAILURE(send_frame(units.size() - 1,
                                       static_cast<uint32_t>(90000 + (units.size() + repeats) * 3600),
                                       false));
    ++repeats;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  kill(ffmpeg, SIGINT);
  int exit_status = 0;
  if (!WaitExit(ffmpeg, 15, &exit_status)) {
    kill(ffmpeg, SIGKILL);
    waitpid(ffmpeg, &exit_status, 0);
    FAIL() << "ffmpeg did not stop";
  }
  std::vector<std::string> decoded = FrameHashes(out_path);
  ASSERT_GE(decoded.size(), reference.size())
      << packets << " packets; ffmpeg: " << RunCommand("cat " + ShellQuoted(dir.File("ffmpeg.log")));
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

TEST(RtpPacketizerSerialIntegrationTest, X264SmallSlicesDecodeUnchanged) {
  RunDecodeCheck({"x264 small slices",
                  "-c:v libx264 -bf 0 -g 20 -x264-params slice-max-size=500 -f h264", false});
}

TEST(RtpPacketizerSerialIntegrationTest, X264MainThreeReferencesDecodeUnchanged) {
  RunDecodeCheck({"x264 main", "-c:v libx264 -profile:v main -bf 0 -refs 3 -g 20 -f h264", false});
}

TEST(RtpPacketizerSerialIntegrationTest, X265DecodeUnchanged) {
  RunDecodeCheck({"x265", "-c:v libx265 -x265-params keyint=20:min-keyint=20:bframes=0:log-level=error -f hevc", true});
}

}  // namespace
}  // namespace webrtc_qos
