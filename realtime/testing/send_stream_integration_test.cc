// The send streams end to end through the test engine: pacer, packet router
// and UDP on loopback. Video: an x264 file's frames, handed over at its frame
// rate without fragmentation information, decode in ffmpeg to the same
// per-frame hashes. Audio: AAC frames carry the level and ranking extensions
// and the right markers as tshark reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "realtime/pacing/paced_sender.h"
#include "realtime/rtp_rtcp/pcap_for_test.h"
#include "realtime/rtp_rtcp/rtp_decode_for_test.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/testing/framemd5_peer.h"
#include "realtime/testing/test_engine.h"
#include "realtime/testing/udp_peer.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

using namespace decode_test;
using mirel::testing::UdpPeer;
using testing_engine::NetworkChange;
using testing_engine::TestEngine;
using Datagram = UdpPeer::Datagram;

constexpr int kFrames = 45;
constexpr uint32_t kVideoSsrc = 0x4c564944;
constexpr uint32_t kAudioSsrc = 0x4c415544;

std::vector<RtpExtensionConfig> Extensions() {
  return {{kRtpExtAudioLevelUri, 2, 0},
          {kRtpExtAbsoluteSendTimeUri, 3, 0},
          {kRtpExtTransportSequenceNumberUri, 5, 0},
          {kRtpExtAudioRankingLevelUri, 11, 0},
          {kRtpExtPictureIdUri, 12, 0}};
}

// True for an RTP packet that carries only padding: P bit and no payload.
bool PaddingOnly(const std::vector<uint8_t>& p) {
  if (p.size() < 12 || (p[0] & 0x20) == 0) return false;
  size_t header = 12 + 4 * (p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    if (header + 4 > p.size()) return false;
    header += 4 + 4 * ((size_t{p[header + 2]} << 8) | p[header + 3]);
  }
  const size_t padding = p.back();
  return header + padding >= p.size();
}

// Receives what the engine sends, keeps it, and forwards all but
// padding-only packets to `forward_port` (0: none). Forwarded packets are
// renumbered without the gaps the dropped padding leaves (a repeat keeps its
// first number), so the receiver does not wait for packets that never come.
class Forwarder {
 public:
  explicit Forwarder(int forward_port) : forward_port_(forward_port) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Datagram d;
        if (!peer_.Receive(&d, 20)) continue;
        const bool padding = PaddingOnly(d.bytes);
        if (forward_port_ != 0 && !padding && d.bytes.size() >= 12) {
          std::vector<uint8_t> out = d.bytes;
          const uint16_t original = static_cast<uint16_t>(out[2] << 8 | out[3]);
          auto it = renumbered_.find(original);
          if (it == renumbered_.end()) it = renumbered_.emplace(original, next_seq_++).first;
          out[2] = static_cast<uint8_t>(it->second >> 8);
          out[3] = static_cast<uint8_t>(it->second);
          peer_.SendTo(static_cast<uint16_t>(forward_port_), out);
        }
        std::lock_guard<std::mutex> lock(mu_);
        (padding ? padding_ : media_).push_back(std::move(d.bytes));
      }
    });
  }
  ~Forwarder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return peer_.port(); }
  std::vector<std::vector<uint8_t>> media() {
    std::lock_guard<std::mutex> lock(mu_);
    return media_;
  }
  size_t padding_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return padding_.size();
  }

 private:
  const int forward_port_;
  std::map<uint16_t, uint16_t> renumbered_;
  uint16_t next_seq_ = 1000;
  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> media_;
  std::vector<std::vector<uint8_t>> padding_;
  std::thread thread_;
};

// Waits, on the test's own clock, until `done` holds or `seconds` pass.
template <typename F>
bool WaitUntil(F done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real-time runs of the video stream: a test engine with one 30 fps
// H.264 camera stream, fed an x264 file's access units at their frame rate.
class SendStreamSerialIntegrationTest : public ::testing::Test {
 protected:
  struct VideoRun {
    TestEngine::Options engine;
    uint32_t stream_min_bps = 0;
    uint32_t stream_max_bps = 0;
    int width = 0;
    int height = 0;
    VideoDynamicControlFactory control;
  };

  // Starts the engine and the stream.
  void StartVideo(const VideoRun& run) {
    engine_ = std::make_unique<TestEngine>(run.engine);
    SendStreamConfig config = engine_->BaseConfig(kVideoSsrc, "varne_video_camera_large");
    config.rtp_extensions = Extensions();
    config.payload_name = "H264";
    config.video_payload_type = 96;
    config.video_max_bitrate_bps = run.stream_max_bps;
    config.video_min_bitrate_bps = run.stream_min_bps;
    config.width = run.width;
    config.height = run.height;
    config.frame_rate = 30;
    stream_ = engine_->AddVideoStream(config, run.control);
    engine_->Start();
    stream_->Start();
  }

  // Hands each unit to the stream at its time on the test's clock, without
  // fragmentation information, a key frame every `gop` frames, after
  // `before_frame`. Returns the index of the first frame the stream
  // refused, or -1.
  int SendAt30Fps(const std::vector<std::vector<uint8_t>>& units, int gop,
                  const std::function<void()>& before_frame = {}) {
    const auto start = std::chrono::steady_clock::now();
    int refused = -1;
    for (size_t f = 0; f < units.size(); ++f) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(f * 33333));
      if (before_frame) before_frame();
      EncodedImage image;
      const bool key = f % gop == 0;
      image._frameType = key ? kVideoFrameKey : kVideoFrameDelta;
      image._timeStamp = static_cast<uint32_t>(f * 3000);
      image.capture_time_ms_ = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
      image._buffer = units[f].data();
      image._length = image._size = units[f].size();
      CodecSpecificInfo info;
      info.H264.picture_id = static_cast<uint16_t>(f);
      info.H264.temporal_idx = 0;
      info.H264.frame_info[3] = key;
      VideoFrameInfo frame_info{30};
      if (!stream_->onEncodedFrame(image, &info, nullptr, &frame_info) && refused < 0) {
        refused = static_cast<int>(f);
      }
    }
    return refused;
  }

  std::unique_ptr<TestEngine> engine_;
  VideoSendStream* stream_ = nullptr;
};

// Holds on a loaded machine (every datagram waits for room in the socket
// buffer, every wait is for a condition): runs beside other tests.
class SendStreamDecodeIntegrationTest : public SendStreamSerialIntegrationTest {};

TEST_F(SendStreamDecodeIntegrationTest, X264FileThroughTheVideoStreamDecodesFrameForFrame) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const std::string stream_path = dir.File("in.h264");
  std::vector<std::string> reference;
  ASSERT_EQ(framemd5_test::EncodeClip(
                "testsrc2=size=1280x720:rate=30", kFrames,
                "-c:v libx264 -preset ultrafast -bf 0 -g 30 -b:v 1200k -f h264", stream_path,
                &reference),
            "");
  ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
  const std::vector<std::vector<uint8_t>> units =
      testing_engine::SplitH264AccessUnits(testing_engine::ReadWholeFile(stream_path));
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));

  framemd5_test::RtpFramemd5Receiver receiver(dir.path());
  ASSERT_EQ(receiver.Start("H264", "-flush_packets 1"), "");
  const int port = receiver.port();
  Forwarder forwarder(port);
  VideoRun run;
  run.engine.min_bps = 300000;
  run.engine.start_bps = 2500000;
  run.engine.max_bps = 5000000;
  run.engine.remote_port = forwarder.port();
  run.stream_min_bps = 300000;
  run.stream_max_bps = 3000000;
  run.width = 1280;
  run.height = 720;
  StartVideo(run);
  // A loaded machine must not lose datagrams to a full socket buffer.
  EXPECT_EQ(-1, SendAt30Fps(units, 30, [&] {
              WaitUntil([&] { return UdpReceiveQueue(port) <= 0; }, 10);
            }));
  // Everything paced out and read: nothing new for 300 ms.
  size_t last = 0;
  int quiet = 0;
  WaitUntil(
      [&] {
        const size_t now = forwarder.media().size();
        quiet = now == last && UdpReceiveQueue(port) <= 0 ? quiet + 1 : 0;
        last = now;
        return quiet >= 30;
      },
      15);
  receiver.WaitUntilIdle(1000, 20);
  ASSERT_EQ(receiver.Stop(), "");
  engine_->Stop();
  forwarder.Stop();
  const std::vector<std::string> decoded = receiver.hashes();
  EXPECT_EQ(decoded.size(), reference.size())
      << engine_->rtp_sent() << " packets, " << forwarder.padding_count()
      << " padding-only; ffmpeg: " << receiver.log();
  EXPECT_EQ(decoded, reference);
  // The first frame and first packet are announced once each.
  std::vector<std::string> events = engine_->stats_events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ((std::vector<std::string>{"video_frame " + std::to_string(kVideoSsrc),
                                      "video_packet " + std::to_string(kVideoSsrc)}),
            events);
  const VideoSendStream::Stats stats = stream_->GetStats(false);
  EXPECT_EQ(kFrames, stats.frames_encoded);
  EXPECT_EQ(2u, stats.substreams.at(kVideoSsrc).frame_counts.key_frames);
  EXPECT_EQ(static_cast<uint32_t>(kFrames - 2),
            stats.substreams.at(kVideoSsrc).frame_counts.delta_frames);
}

TEST(SendStreamIntegrationTest, AacFramesCarryLevelAndRankingExtensionsWithTheRightMarkers) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  LUMEN_REQUIRE_TOOL("tshark");
  TempDir dir;
  const std::string aac_path = dir.File("a.aac");
  int status = 0;
  const std::string encode_log = RunCommand(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a aac -b:a 64k -f adts " +
          ShellQuoted(aac_path) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << encode_log;
  const std::vector<std::vector<uint8_t>> frames =
      testing_engine::SplitAdtsFrames(testing_engine::ReadWholeFile(aac_path));
  ASSERT_GE(frames.size(), 40u);

  Forwarder forwarder(0);
  TestEngine::Options options;
  options.remote_port = forwarder.port();
  TestEngine engine(options);
  SendStreamConfig config = engine.BaseConfig(kAudioSsrc, "varne_audio");
  config.rtp_extensions = Extensions();
  config.audio_payload_type = 111;
  config.audio_payload_name = "MPEG4-GENERIC";
  config.audio_sampling_frequency = 48000;
  config.audio_channels = 2;
  config.audio_default_bitrate_bps = 64000;
  AudioSendStream* stream = engine.AddAudioStream(config);
  engine.Start();
  stream->Start();
  const int64_t now_us = webrtc::Clock::GetRealTimeClock()->TimeInMicroseconds();
  for (size_t i = 0; i < frames.size(); ++i) {
    AudioFrameRecord frame;
    frame.rtp_timestamp = static_cast<uint32_t>(i * 1024);
    frame.capture_time_us = now_us + static_cast<int64_t>(i) * 21333;
    frame.payload_type = 111;
    frame.data = frames[i].data();
    frame.size = static_cast<uint32_t>(frames[i].size());
    frame.audio_level = static_cast<uint8_t>(10 + i % 20);
    frame.audio_level_value = 0.5f;
    ASSERT_TRUE(stream->SendAudioData(frame)) << i;
    stream->OnFirstFrameSent(webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds());
  }
  ASSERT_TRUE(WaitUntil([&] { return forwarder.media().size() >= frames.size(); }, 15))
      << forwarder.media().size() << " of " << frames.size();
  engine.Stop();
  forwarder.Stop();
  std::vector<std::vector<uint8_t>> media = forwarder.media();
  const int kPort = 40000;
  const std::string pcap = dir.File("audio.pcap");
  {
    std::ofstream f(pcap, std::ios::binary);
    f << pcap_test::Pcap(media, kPort);
  }
  const std::string text = RunCommand(
      "tshark -n -r " + ShellQuoted(pcap) + " -d udp.port==" + std::to_string(kPort) +
          ",rtp -T fields -e rtp.ssrc -e rtp.marker -e rtp.seq -e rtp.ext.rfc5285.id 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0) << text;
  std::istringstream lines(text);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), media.size()) << text;
  size_t with_marker = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::istringstream row(rows[i]);
    std::string ssrc, marker, seq, ids;
    row >> ssrc >> marker >> seq >> ids;
    EXPECT_NE(ssrc.find("4c415544"), std::string::npos) << rows[i];
    const bool set = marker == "1" || marker == "True";
    with_marker += set ? 1 : 0;
    // The level (2) and ranking (11) elements in every packet.
    std::vector<std::string> id_list;
    std::stringstream split(ids);
    for (std::string id; std::getline(split, id, ',');) id_list.push_back(id);
    EXPECT_NE(std::find(id_list.begin(), id_list.end(), "2"), id_list.end()) << rows[i];
    EXPECT_NE(std::find(id_list.begin(), id_list.end(), "11"), id_list.end()) << rows[i];
  }
  // Only the first speech packet starts a talk spurt.
  EXPECT_EQ(1u, with_marker) << text;
  EXPECT_NE(rows[0].find("\t1\t"), std::string::npos) << rows[0];
  std::vector<std::string> events = engine.stats_events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ((std::vector<std::string>{"audio_frame " + std::to_string(kAudioSsrc),
                                      "audio_packet " + std::to_string(kAudioSsrc)}),
            events);
}

// The encoder targets a video dynamic control takes from a run of
// allocations: each allocation clamped to the stream's range, except that
// a change of less than 25,000 bps is held back when the current target is
// 0 or the change is under 11 % of it. Consecutive repeats are left out.
std::vector<uint32_t> HeldBackTargets(const std::vector<NetworkChange>& allocations,
                                      uint32_t min_bps, uint32_t max_bps) {
  std::vector<uint32_t> targets;
  uint32_t current = 0;
  for (const NetworkChange& allocation : allocations) {
    const uint32_t bw = allocation.target_bps;
    const uint32_t d = bw > current ? bw - current : current - bw;
    if (d < 25000 && (current == 0 || (bw != 0 && uint64_t{d} * 100 / current < 11))) continue;
    current = bw == 0 ? 0 : std::min(max_bps, std::max(bw, min_bps));
    if (targets.empty() || targets.back() != current) targets.push_back(current);
  }
  return targets;
}

// Against the test server over a link shaped to 1 Mbps with 1 % loss and
// 40 ms delay, for about 25 s, with a stream below the link: the controller's
// target leaves its start once feedback arrives and stays within its bounds,
// the video dynamic control's encoder target follows it, media arrives in
// every second, and the recording decodes silently.
TEST_F(SendStreamSerialIntegrationTest, ShapedLinkMovesTheTargetAndMediaArrivesEverySecond) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  constexpr int kShapedFrames = 690;  // 23 s at 30 fps
  TempDir dir;
  const std::string stream_path = dir.File("fixture.h264");
  ASSERT_EQ(framemd5_test::EncodeClip("testsrc2=size=640x360:rate=30", kShapedFrames,
                                      "-c:v libx264 -preset ultrafast -bf 0 -g 60 -b:v 600k "
                                      "-maxrate 600k -bufsize 300k -f h264",
                                      stream_path, nullptr),
            "");
  const std::vector<std::vector<uint8_t>> units =
      testing_engine::SplitH264AccessUnits(testing_engine::ReadWholeFile(stream_path));
  ASSERT_EQ(units.size(), static_cast<size_t>(kShapedFrames));

  std::mutex stats_mu;
  std::vector<std::string> stats_lines;
  rtts::ServerOptions o;
  o.record_dir = dir.File("rec");
  o.uplink.rate_kbps = 1000;
  o.uplink.delay_ms = 40;
  o.uplink.loss = 0.01;
  o.downlink.delay_ms = 40;
  o.log = [&](const std::string& line) {
    if (line.rfind("RT_STATS", 0) != 0) return;
    std::lock_guard<std::mutex> lock(stats_mu);
    stats_lines.push_back(line);
  };
  std::string error;
  ASSERT_TRUE(rtts::ParseAcceptPts("96=h264", &o.accept, &error)) << error;
  rtts::Server server(o);
  ASSERT_TRUE(server.Start(&error)) << error;

  VideoRun run;
  run.engine.min_bps = 100000;
  run.engine.start_bps = 800000;
  run.engine.max_bps = 2000000;
  run.engine.remote_port = static_cast<uint16_t>(server.port());
  run.stream_min_bps = run.engine.min_bps;
  run.stream_max_bps = run.engine.max_bps;
  run.width = 640;
  run.height = 360;
  run.control = VideoDynamicControl::Factory({});
  StartVideo(run);
  SendAt30Fps(units, 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine_->Stop();
  server.Stop();

  const TestEngine::Options& options = run.engine;
  const std::vector<NetworkChange> changes = engine_->network_changes();
  ASSERT_FALSE(changes.empty());
  bool moved = false;
  for (const auto& change : changes) {
    EXPECT_GT(change.target_bps, 0u);
    EXPECT_LE(change.target_bps, options.max_bps);
    moved = moved || change.target_bps != options.start_bps;
  }
  EXPECT_TRUE(moved) << "the target never left its start";
  EXPECT_GT(engine_->rtcp_received(), 0u);
  const int64_t begin_ms = changes.front().time_ms;
  std::string trace;
  uint32_t last_target = 0;
  for (const auto& change : changes) {
    if (change.target_bps == last_target) continue;
    last_target = change.target_bps;
    trace += std::to_string(change.time_ms - begin_ms) + ":" + std::to_string(change.target_bps) + " ";
  }
  printf("shaped target (ms:bps): %s\n", trace.c_str());
  printf("shaped target settled at %u bps\n", changes.back().target_bps);

  // The control took every change, in order, as its encoder target, but for
  // the small ones it holds back. Its queue may still be catching up.
  const std::vector<NetworkChange> allocations = engine_->video_allocations();
  ASSERT_EQ(allocations.size(), changes.size());
  const std::vector<uint32_t> expected =
      HeldBackTargets(allocations, run.stream_min_bps, run.stream_max_bps);
  ASSERT_FALSE(expected.empty());
  std::vector<uint32_t> followed;
  WaitUntil(
      [&] {
        followed.clear();
        for (const testing_engine::VideoStatus& status : engine_->video_statuses()) {
          if (followed.empty() || followed.back() != status.bitrate_bps) {
            followed.push_back(status.bitrate_bps);
          }
        }
        return followed == expected;
      },
      10);
  EXPECT_EQ(followed, expected);
  for (const testing_engine::VideoStatus& status : engine_->video_statuses()) {
    EXPECT_EQ(status.ssrc, kVideoSsrc);
  }
  const uint32_t last = changes.back().target_bps;
  EXPECT_LT(std::max(last, followed.back()) - std::min(last, followed.back()), 25000u)
      << "the control's target " << followed.back() << " vs the controller's " << last;
  printf("control's encoder target: %zu changes, last %u bps\n", followed.size(), followed.back());
  {
    std::lock_guard<std::mutex> lock(stats_mu);
    // Every full second of the run shows media at the server.
    ASSERT_GE(stats_lines.size(), 20u);
    for (size_t i = 1; i + 1 < stats_lines.size(); ++i) {
      EXPECT_EQ(std::string::npos, stats_lines[i].find("kbps=0 ")) << stats_lines[i];
    }
  }
  const auto stats = server.Stats();
  ASSERT_EQ(stats.recordings.size(), 1u) << stats.recording_error;
  const std::string decode_errors =
      RunCommand("ffmpeg -hide_banner -nostdin -v error -i " + ShellQuoted(stats.recordings[0]) +
                 " -f null - 2>&1");
  EXPECT_EQ(decode_errors, "");
}

}  // namespace
}  // namespace webrtc_qos
