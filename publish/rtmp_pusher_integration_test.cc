// Publishing to real peers: nginx (tools/rtmp-server) and ffmpeg.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "publish/rtmp_pusher.h"
#include "publish/testing/flv_reader.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/probe.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/peer_process.h"

namespace avcore {
namespace {

using testing::CheckRecording;
using testing::Fixture;
using testing::FixtureKind;
using testing::ListRecordings;
using testing::RtmpServerHelper;

// The directory object is a function-local static, so it is made on the first call and lives until
// the process exits. Paths handed out by earlier tests therefore stay valid for later ones.
std::string FixtureDir() {
  static testing::TempDir dir("lumen_publish_fx_");
  return dir.path();
}

// A failure is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value. The caller then gets an empty fixture and goes on.
Fixture LoadFixture(FixtureKind kind, int seconds) {
  std::string err;
  std::string path = testing::MakeFixtureFile(kind, seconds, FixtureDir(), &err);
  Fixture fx;
  EXPECT_FALSE(path.empty()) << err;
  if (!path.empty()) {
    EXPECT_TRUE(testing::ReadFixture(path, 1000000000000LL, &fx, &err)) << err;
  }
  return fx;
}

// Feeds every packet with connection-level time stamps: rebased milliseconds
// for media, the raw time stamp for the audio configuration.
void Feed(RtmpPusher& pusher, const Fixture& fx, bool hevc) {
  // A false hevc sends the video as H.264. Decode times are divided down from microseconds, so
  // 40000 goes out as 40 ms.
  for (const auto& item : fx.items) {
    const Packet& p = *item.packet;
    int ok;
    if (item.video) {
      ok = hevc ? pusher.SendH265(p.data, p.size, p.frame_type, item.dts_us / 1000, p.cts,
                                  p.sps_changed)
                : pusher.SendH264(p.data, p.size, p.frame_type, item.dts_us / 1000, p.cts,
                                  p.sps_changed);
    } else {
      int64_t ts = p.frame_type == kPacketAudioConfig ? p.pts : item.dts_us / 1000;
      ok = pusher.SendAAC(p.data, p.size, p.frame_type, ts);
    }
    // Nothing is retried here, so a plain failure ends the feed. The ASSERT returns from this
    // helper only; the calling test continues and finds the fault in the recording as well.
    ASSERT_NE(ok, 0);
  }
}

// Polls 100 times with 50 ms between, about 5 s in all, because the server may finish its file
// after the client has gone. An empty string means that fewer than `count` recordings appeared.
std::string WaitRecording(const std::string& dir, size_t count) {
  for (int i = 0; i < 100; ++i) {
    auto recs = ListRecordings(dir);
    if (recs.size() >= count) return recs[count - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::string();
}

// Gives each test its own server and record directory, so recordings of one test are never counted
// in another.
class PublishIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = testing::MissingPeers();
    ASSERT_TRUE(missing.empty()) << missing;
    dir_ = testing::MakeTempDir("lumen_rtmp_");
    server_ = std::make_unique<RtmpServerHelper>(dir_);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void TearDown() override {
    // The server goes first, because its recordings lie inside the directory that is removed next.
    server_.reset();
    if (!HasFailure()) testing::RemoveTempDir(dir_);  // kept for a look when failing
  }

  // Runs one whole session: connect, feed, disconnect, then stop the server so that the file is
  // complete before it is read. The server is down afterwards, so a test can call this once.
  std::string PublishAndRecord(const Fixture& fx, bool hevc, const std::string& stream = "s") {
    RtmpPusher pusher;
    pusher.SetTimeout(3000);
    EXPECT_EQ(pusher.Connect((server_->url() + "/" + stream).c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
    Feed(pusher, fx, hevc);
    pusher.Disconnect();
    server_->Stop();  // closes and finishes the recording
    return WaitRecording(server_->record_dir(), 1);
  }

  std::string dir_;
  std::unique_ptr<RtmpServerHelper> server_;
};

TEST_F(PublishIntegrationTest, H264RecordingMatchesWhatWasFed) {
  Fixture fx = LoadFixture(FixtureKind::kH264Baseline, 10);
  // Guards against a short or empty fixture, with which the comparison below would prove little.
  ASSERT_GT(fx.video_frames, 250);
  std::string rec = PublishAndRecord(fx, false);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(CheckRecording(rec, fx), "");
}

TEST_F(PublishIntegrationTest, BFramesKeepCompositionOffsets) {
  Fixture fx = LoadFixture(FixtureKind::kH264MainBFrames, 4);
  std::string rec = PublishAndRecord(fx, false);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(CheckRecording(rec, fx), "");
  auto vp = testing::ProbeRecording(rec).video.packets;
  // Must hold before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(vp.size(), fx.video_cts_ms.size());
  bool any_offset = false;
  for (size_t i = 0; i < vp.size(); ++i) {
    // The gap between presentation and decode time is the composition offset carried in the tag:
    // pts 120 and dts 40 must match a fed offset of 80.
    EXPECT_EQ(vp[i].pts - vp[i].dts, fx.video_cts_ms[i]) << "packet " << i;
    any_offset |= fx.video_cts_ms[i] != 0;
  }
  // Without one nonzero offset the loop above would also pass for a stream that has no reordered
  // frames.
  EXPECT_TRUE(any_offset);
}

// An encoder restarted mid-stream sends new parameter sets with its next key
// frame: the sequence header must not take the video time back.
class MidStreamHeaderIntegrationTest : public PublishIntegrationTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(MidStreamHeaderIntegrationTest, KeepsVideoTimeMonotonic) {
  const bool hevc = GetParam();
  Fixture fx = LoadFixture(hevc ? FixtureKind::kH265 : FixtureKind::kH264Baseline, 10);
  int keys = 0;
  for (auto& item : fx.items) {
    if (item.video && item.packet->frame_type == kPacketVideoKeyFrame) {
      // Marks each key frame as if the encoder had just restarted, so the pusher has to send a
      // sequence header for every one of them.
      item.packet->sps_changed = true;
      ++keys;
    }
  }
  // The first header goes at time 0 by rule; only a second key frame exercises a header sent
  // mid-stream.
  ASSERT_GE(keys, 2);
  std::string rec = PublishAndRecord(fx, hevc);
  ASSERT_FALSE(rec.empty());
  std::vector<testing::FlvTag> tags;
  ASSERT_TRUE(testing::ReadFlvFile(rec, &tags));
  int headers = 0;
  int64_t last = -1;
  for (const auto& t : tags) {
    if (t.type != 9) continue;
    ASSERT_GE(t.data.size(), 2u);
    // Type 9 is an FLV video tag, and a packet type of 0 in its second byte marks a sequence
    // header.
    if (t.data[1] == 0x00) ++headers;
    // Equal times are allowed, because a repeated header takes the time of its key frame. Starting
    // from -1 lets the first tag be at 0.
    EXPECT_GE(static_cast<int64_t>(t.ts), last) << "video tag after " << last;
    last = t.ts;
  }
  EXPECT_EQ(headers, keys);
  // This ffmpeg reads no HEVC from FLV; the H.264 recording must decode whole.
  if (!hevc) {
    EXPECT_EQ(CheckRecording(rec, fx), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, MidStreamHeaderIntegrationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Hevc" : "H264"; });

TEST_F(PublishIntegrationTest, HevcTagsAndNalUnitsDecode) {
  Fixture fx = LoadFixture(FixtureKind::kH265, 4);
  std::string rec = PublishAndRecord(fx, true);
  ASSERT_FALSE(rec.empty());
  std::vector<testing::FlvTag> tags;
  ASSERT_TRUE(testing::ReadFlvFile(rec, &tags));
  std::vector<const testing::FlvTag*> video;
  for (auto& t : tags)
    if (t.type == 9) video.push_back(&t);
  ASSERT_GE(video.size(), 2u);
  // The high four bits give the frame type and the low four the codec: 0x1C is a key frame with
  // codec 12, 0x2C an inter frame. The header tag comes first, the first picture second.
  EXPECT_EQ(video[0]->data[0], 0x1C);
  EXPECT_EQ(video[0]->data[1], 0x00);
  EXPECT_EQ(video[1]->data[0], 0x1C);
  EXPECT_EQ(video[1]->data[1], 0x01);
  bool inter = false;
  std::string annexb;
  int frames = 0;
  for (size_t i = 1; i < video.size(); ++i) {
    const auto& d = video[i]->data;
    ASSERT_GE(d.size(), 5u);
    if (d[0] == 0x2C) {
      EXPECT_EQ(d[1], 0x01);
      inter = true;
    }
    ++frames;
    // Skips the frame/codec byte, the packet type and the three bytes of composition offset. What
    // follows is a run of NAL units, each behind a 4-byte big-endian length, so 00 00 01 00
    // announces 256 bytes.
    size_t at = 5;
    while (at + 4 <= d.size()) {
      uint32_t len = d[at] << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
      ASSERT_LE(at + 4 + len, d.size());
      // The start code replaces the length field. Its size is given explicitly because the literal
      // begins with zero bytes and would otherwise count as empty.
      annexb.append("\0\0\0\1", 4);
      annexb.append(reinterpret_cast<const char*>(d.data() + at + 4), len);
      at += 4 + len;
    }
  }
  EXPECT_TRUE(inter);
  // Every video tag after the first was counted, so a second sequence header would show up here as
  // one frame too many.
  EXPECT_EQ(frames, fx.video_frames);
  std::string h265 = dir_ + "/x.h265";
  std::ofstream(h265, std::ios::binary).write(annexb.data(), annexb.size());
  const testing::ProbedRecording decoded = testing::ProbeRecording(h265, "hevc");
  EXPECT_EQ(testing::CheckDecoding(decoded), "");
  EXPECT_EQ(decoded.video.frames, fx.video_frames);
}

TEST_F(PublishIntegrationTest, SeiOnThreeKeyFrames) {
  Fixture fx = LoadFixture(FixtureKind::kH264Baseline, 10);
  // Holds the runs 0 0 0, 0 0 1, 0 0 2 and 0 0 3, which H.264 must escape inside a NAL unit, and
  // ends in a zero byte. The payload survives only if the escaping is right.
  std::vector<uint8_t> user = {'l', 'u', 'm', 0, 0, 0, 7, 0, 0, 1, 7, 0, 0, 2, 7, 0, 0, 3, 'e', 0};
  RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect((server_->url() + "/s").c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  // Three repeats, no delay, key frames only. It is queued before the feed so that the very first
  // key frame can carry it.
  ASSERT_EQ(pusher.AddSei(user.data(), static_cast<int>(user.size()), 3, 0, true, false, nullptr,
                          nullptr),
            0);
  Feed(pusher, fx, false);
  pusher.Disconnect();
  server_->Stop();
  std::string rec = WaitRecording(server_->record_dir(), 1);
  ASSERT_FALSE(rec.empty());
  std::string frames = testing::RunCommand(
      "ffprobe -v error -select_streams v -show_frames -show_entries "
      "frame=key_frame:frame_side_data=side_data_type -of compact '" + rec + "'");
  // One line per frame; the side data follows on the same frame's line.
  std::vector<int> keys_with_sei, keys;
  int index = 0;
  size_t at = 0;
  while ((at = frames.find("frame|", at)) != std::string::npos) {
    size_t end = frames.find("\n", at);
    end = frames.find('\n', at);
    std::string line = frames.substr(at, end - at);
    bool key = line.find("key_frame=1") != std::string::npos;
    bool sei = line.find("User Data Unregistered SEI message") != std::string::npos;
    if (key) keys.push_back(index);
    if (sei) {
      EXPECT_TRUE(key) << "frame " << index;
      keys_with_sei.push_back(index);
    }
    ++index;
    at = end;
  }
  // A fourth key frame is needed to show that the SEI stops after three.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys_with_sei, std::vector<int>(keys.begin(), keys.begin() + 3));
  std::string trace = testing::RunCommand("ffmpeg -nostdin -v info -i '" + rec +
                                          "' -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1");
  const int uuid[16] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                        0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
  for (int i = 0; i < 16; ++i) {
    std::string want = "uuid_iso_iec_11578[" + std::to_string(i) + "]";
    size_t p = trace.find(want);
    ASSERT_NE(p, std::string::npos) << want;
    size_t eq = trace.find("= ", p);
    // Skips the two characters of "= " to reach the decimal value that the trace prints.
    EXPECT_EQ(atoi(trace.c_str() + eq + 2), uuid[i]) << want;
  }
  for (size_t i = 0; i < user.size(); ++i) {
    std::string want = "user_data_payload_byte[" + std::to_string(i) + "]";
    size_t p = trace.find(want);
    ASSERT_NE(p, std::string::npos) << want;
    size_t eq = trace.find("= ", p);
    EXPECT_EQ(atoi(trace.c_str() + eq + 2), user[i]) << want;
  }
  // The payload has 20 bytes, numbered 0 to 19; an entry for number 20 would mean that something
  // was appended to it.
  EXPECT_EQ(trace.find("user_data_payload_byte[" + std::to_string(user.size()) + "]"), std::string::npos);
}

TEST(PublishFfmpegIntegrationTest, FfmpegListenerReceivesTheSameStream) {
  std::string missing = testing::MissingPeers();
  ASSERT_TRUE(missing.empty()) << missing;
  Fixture fx = LoadFixture(FixtureKind::kH264Baseline, 10);
  testing::TempDir temp("lumen_ffl_");
  const std::string dir = temp.path();
  // A free port from a throw-away listener.
  int port = 0;
  {
    testing::RunCommand("true");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    close(fd);
  }
  std::string out = dir + "/out.flv";
  // Taken before the fork, because in the child getpid would give the child's own id.
  const pid_t test_pid = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    test_support::EndWithTestProcess(test_pid);
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-timeout", "10", "-i",
           url.c_str(), "-c", "copy", "-f", "flv", out.c_str(), static_cast<char*>(nullptr));
    // Reached only if ffmpeg could not be started. _exit skips the exit handlers and buffers
    // copied from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  RtmpPusher pusher;
  int rc = -1;
  // The listener needs time to open its port, so refused connects are repeated, with up to 5 s of
  // pauses in total.
  for (int i = 0; i < 50 && rc != 0; ++i) {
    rc = pusher.Connect(("rtmp://127.0.0.1:" + std::to_string(port) + "/live/s").c_str(), nullptr,
                        nullptr, "FMLE/3.0");
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(rc, 0);
  Feed(pusher, fx, false);
  pusher.Disconnect();
  int st = 0;
  // ffmpeg finishes its file once the stream ends; it gets about 10 s. Setting pid to -1 notes
  // that it was already reaped.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  EXPECT_EQ(CheckRecording(out, fx), "");
}

}  // namespace
}  // namespace avcore
