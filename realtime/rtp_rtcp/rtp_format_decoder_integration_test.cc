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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "realtime/call/h264_common.h"
#include "realtime/rtp_rtcp/rtp_format.h"
#include "testing/command.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

extern char** environ;

namespace webrtc_qos {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;
using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumen_rtp_decode_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() { RunCommand("rm -rf " + ShellQuoted(path_)); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Per-frame hashes: the last field of each non-comment framemd5 line.
std::vector<std::string> FrameHashes(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    std::string hash = line.substr(comma + 1);
    while (!hash.empty() && hash.front() == ' ') hash.erase(hash.begin());
    out.push_back(hash);
  }
  return out;
}

struct AccessUnit {
  Bytes bytes;  // NAL units without start codes, back to back
  RTPFragmentationHeader fragmentation;
};

// Splits an Annex B stream into access units: a unit ends before a
// parameter set, SEI or delimiter that follows a slice, and before a slice
// that starts a new picture.
std::vector<AccessUnit> SplitAccessUnits(const Bytes& stream, bool hevc) {
  std::vector<AccessUnit> units;
  std::vector<std::pair<size_t, size_t>> nals;  // offset, size in `stream`
  bool has_vcl = false;
  auto close = [&]() {
    if (nals.empty()) return;
    AccessUnit unit;
    unit.fragmentation.VerifyAndAllocateFragmentationHeader(nals.size());
    for (size_t i = 0; i < nals.size(); ++i) {
      unit.fragmentation.fragmentationOffset[i] = unit.bytes.size();
      unit.fragmentation.fragmentationLength[i] = nals[i].second;
      unit.bytes.insert(unit.bytes.end(), stream.begin() + nals[i].first,
                        stream.begin() + nals[i].first + nals[i].second);
    }
    units.push_back(std::move(unit));
    nals.clear();
    has_vcl = false;
  };
  for (const auto& index : H264::FindNaluIndices(stream.data(), stream.size())) {
    const uint8_t* nal = stream.data() + index.payload_start_offset;
    if (index.payload_size < 3) continue;
    bool vcl;
    bool first_slice;
    if (hevc) {
      const int type = (nal[0] >> 1) & 63;
      vcl = type < 32;
      first_slice = vcl && (nal[2] & 0x80);
    } else {
      const int type = nal[0] & 31;
      vcl = type == 1 || type == 5;
      first_slice = vcl && (nal[1] & 0x80);  // first_mb_in_slice == 0
    }
    if (has_vcl && (!vcl || first_slice)) close();
    nals.emplace_back(index.payload_start_offset, index.payload_size);
    has_vcl = has_vcl || vcl;
  }
  close();
  return units;
}

// An even UDP port free on loopback at the time of the call.
int FreeEvenPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    const int port = ntohs(addr.sin_port);
    if (port % 2 == 0 && port < 65000) return port;
  }
  return 0;
}

// The receive queue of the socket bound to the UDP port: -1 when none is
// bound (ffmpeg has not opened it yet), else the bytes not yet read.
long UdpReceiveQueue(int port) {
  std::ifstream in("/proc/net/udp");
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) {
      const size_t colon = queues.find(':');
      return colon == std::string::npos ? 0 : std::stol(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

pid_t Spawn(const std::string& command) {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  std::string exec_command = "exec " + command;
  argv[2] = exec_command.c_str();
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  return pid;
}

// Waits up to `seconds` for the child; false when it has not ended.
bool WaitExit(pid_t pid, int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Fixture {
  const char* name;
  const char* encode;  // ffmpeg output options
  bool hevc;
};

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
                             " -fps_mode passthrough -f framemd5 " + ShellQuoted(out_path) +
                             " 2>" + ShellQuoted(dir.File("ffmpeg.log")));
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
  for (size_t f = 0; f < units.size(); ++f) {
    auto packetizer = RtpPacketizer::Create(fixture.hevc ? kRtpVideoHevc : kRtpVideoH264, 1200, 0,
                                            &header, kVideoFrameDelta);
    const size_t count = packetizer->SetPayloadData(units[f].bytes.data(), units[f].bytes.size(),
                                                    &units[f].fragmentation);
    ASSERT_GT(count, 0u) << f;
    for (size_t i = 0; i < count; ++i) {
      RtpPacketToSend packet;
      packet.SetPayloadType(96);
      packet.SetSequenceNumber(seq++);
      packet.SetTimestamp(static_cast<uint32_t>(90000 + f * 3600));
      packet.SetSsrc(0x4c554d45);
      ASSERT_TRUE(packetizer->NextPacket(&packet));
      if (!fixture.hevc && (packet.payload()[0] & 31) == 24) ++stap_a;
      ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
                static_cast<ssize_t>(packet.size()));
      if (!fixture.hevc) {
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to_server),
               sizeof to_server);
      }
      ++packets;
    }
    RtpPacketToSend extra;
    EXPECT_FALSE(packetizer->NextPacket(&extra));
    // Pacing: one frame per 10 ms, and no frame while ffmpeg still has
    // datagrams to read, so a slow reader on a loaded machine loses nothing
    // to a full socket buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto read_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UdpReceiveQueue(port) > 0 && std::chrono::steady_clock::now() < read_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close(fd);
  // ffmpeg is told to stop once it has read every datagram.
  const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (UdpReceiveQueue(port) > 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(ffmpeg, SIGINT);
  int exit_status = 0;
  if (!WaitExit(ffmpeg, 15, &exit_status)) {
    kill(ffmpeg, SIGKILL);
    waitpid(ffmpeg, &exit_status, 0);
    FAIL() << "ffmpeg did not stop";
  }
  const std::vector<std::string> decoded = FrameHashes(out_path);
  EXPECT_EQ(decoded.size(), reference.size())
      << packets << " packets; ffmpeg: " << RunCommand("cat " + ShellQuoted(dir.File("ffmpeg.log")));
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
