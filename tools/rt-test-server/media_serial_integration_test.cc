// Media through the running server in real time: recording of an ffmpeg
// RTP push and an AAC stream, and repair of a lossy uplink.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "publish/testing/rtmp_server_helper.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/aac_config.h"
#include "tools/rt-test-server/h264_depacketizer.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/testing/test_peers.h"

namespace rtts {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::TempDir;
using std::chrono::milliseconds;

// Sends generated H.264 and AAC to a running Server over loopback UDP, stops it, and probes the
// files it recorded. In the first test ffmpeg pushes the video while the test paces the AAC
// itself. The other two go through RunLossy, where TestSender packetizes frames, the server's
// uplink drops some, and the sender reads the feedback and may resend. Rtp writes a plain 12-byte
// header without extensions, so a payload starts at offset 12, which Resend relies on.
Bytes Rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const uint8_t* p, size_t n) {
  Bytes b;
  Put8(&b, 0x80);
  Put8(&b, (marker ? 0x80 : 0) | pt);
  Put16(&b, seq);
  Put32(&b, ts);
  Put32(&b, ssrc);
  PutBytes(&b, p, n);
  return b;
}

int CountVideoFrames(const std::string& path) {
  return atoi(testing::ProbeStream(path, "v")["nb_read_frames"].c_str());
}

TEST(RecordingSerialIntegrationTest, FfmpegPushAndAacStreamAreRecorded) {
  std::string missing = testing::MissingPeers();
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir("lumen_rtts_rec_");
  std::string error;
  std::string video = testing::MakeH264Fixture(dir.path(), 4, 320, 240, 25, 25, &error);
  ASSERT_FALSE(video.empty()) << error;
  std::string audio = testing::MakeAacFixture(dir.path(), 4, 48000, 2, &error);
  ASSERT_FALSE(audio.empty()) << error;
  testing::AdtsFile adts;
  ASSERT_TRUE(testing::ReadAdts(audio, &adts));
  const int video_frames = CountVideoFrames(video);
  // Four seconds at 25 frames per second make about 100 frames; a much shorter fixture would make
  // the later comparisons meaningless.
  ASSERT_GT(video_frames, 90);

  ServerOptions o;
  o.record_dir = dir.path() + "/rec";
  o.annexb_dump = true;
  ASSERT_TRUE(ParseAcceptPts("96=h264,97=aac:" + ToHex(adts.config, false), &o.accept, &error)) << error;
  Server server(o);
  ASSERT_TRUE(server.Start(&error)) << error;

  // Runs on its own thread because the command blocks until ffmpeg has sent the whole file. -re
  // paces it in real time, and -c:v copy keeps the encoded video as it is, which the hash
  // comparison at the end needs.
  std::thread push([&] {
    RunCommand("ffmpeg -nostdin -v error -re -i '" + video + "' -an -c:v copy -f rtp rtp://127.0.0.1:" +
               std::to_string(server.port()) + " >/dev/null 2>&1");
  });
  // Raw AAC frames, one per packet, at their own pace.
  testing::UdpClient c;
  auto next = std::chrono::steady_clock::now();
  // An AAC frame here holds 1024 samples, so at 48000 Hz one is due every 21333 us. The RTP
  // timestamp counts samples and so steps by 1024.
  const auto frame = std::chrono::microseconds(1024 * 1000000LL / adts.sample_rate);
  for (size_t i = 0; i < adts.frames.size(); ++i) {
    const Bytes& f = adts.frames[i];
    c.Send(Rtp(97, static_cast<uint16_t>(i + 1000), static_cast<uint32_t>(i * 1024), 0xA0D10, true, f.data(), f.size()),
           server.port());
    next += frame;
    std::this_thread::sleep_until(next);
  }
  push.join();
  // Sums recorded frames over the streams by kind, video first, since the two senders arrive as
  // separate streams.
  auto counts = [&] {
    uint64_t v = 0, a = 0;
    for (const StreamStats& s : server.Stats().streams) (s.video ? v : a) += s.frames;
    return std::make_pair(v, a);
  };
  // The result is not checked: if the frames do not all arrive within 5 s, the exact counts below
  // fail and say by how much.
  server.WaitFor([&] { return counts() == std::make_pair<uint64_t, uint64_t>(video_frames, adts.frames.size()); },
                 milliseconds(5000));
  // The recording is examined only after Stop, when the server no longer writes to it.
  server.Stop();
  ServerStats s = server.Stats();
  ASSERT_EQ(s.recordings.size(), 1u) << s.recording_error;
  const std::string rec = s.recordings[0];
  EXPECT_EQ(rec, o.record_dir + "/rec-001.mkv");

  auto v = testing::ProbeStream(rec, "v");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], "320");
  EXPECT_EQ(v["height"], "240");
  EXPECT_EQ(v["nb_read_frames"], std::to_string(video_frames));
  auto a = testing::ProbeStream(rec, "a");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], "2");
  EXPECT_EQ(a["nb_read_frames"], std::to_string(adts.frames.size()));
  EXPECT_EQ(avcore::testing::CheckDecoding(avcore::testing::ProbeRecording(rec)), "");

  // The Annex B dump decodes to the source's frames.
  const std::string dump = o.record_dir + "/rec-001.h264";
  std::vector<std::string> source = testing::FrameHashes(video), dumped = testing::FrameHashes(dump);
  EXPECT_EQ(dumped.size(), static_cast<size_t>(video_frames));
  // Compares the decoded pictures in order, so a lost, repeated or altered frame shows even where
  // the count matches.
  EXPECT_EQ(dumped, source);
}

// Sends H.264 access units as RTP (single NAL units and FU-A), keeps what
// it sent, and answers NACKs over RTX when asked to.
class TestSender {
 public:
  TestSender(int port, bool retransmit) : port_(port), retransmit_(retransmit) {}

  // Sends a NAL unit of up to kMax bytes whole and cuts a longer one into fragments. The packets
  // of one access unit share its timestamp, and the marker on the last one tells the receiver
  // where the frame ends.
  void SendFrame(const Bytes& au, uint32_t ts) {
    auto nals = SplitAnnexB(au.data(), au.size());
    std::vector<Bytes> payloads;
    for (const auto& [p, n] : nals) {
      if (n == 0) continue;
      if (n <= kMax) {
        payloads.emplace_back(p, p + n);
        continue;
      }
      // Starts at 1 because the NAL header is not sent as such; its bits are spread over the two
      // bytes put before each fragment. A unit of 2500 bytes gives pieces of 1100, 1100 and 299
      // bytes. With a header of 0x65, the first piece begins 0x7C 0x85: type 28 with the old top
      // bits, then the start bit with type 5.
      for (size_t at = 1; at < n; at += kMax) {
        size_t len = std::min(kMax, n - at);
        Bytes fu = {static_cast<uint8_t>((p[0] & 0xE0) | 28),
                    static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + len == n ? 0x40 : 0) | (p[0] & 31))};
        fu.insert(fu.end(), p + at, p + at + len);
        payloads.push_back(std::move(fu));
      }
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
      Bytes b = Rtp(96, seq_, ts, kSsrc, i + 1 == payloads.size(), payloads[i].data(), payloads[i].size());
      // Kept before sending, so a NACK for this number finds the complete packet.
      history_[seq_] = b;
      last_ = b;
      ++seq_;
      client_.Send(b, port_);
    }
  }
  // Handles what came back within the time.
  void Serve(milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      auto b = client_.Receive(left);
      if (!b) return;
      OnFeedback(*b);
    }
  }
  // Sends the last packet again, so that its loss shows as a hole to repair.
  void RepeatLast(int times) {
    for (int i = 0; i < times; ++i) client_.Send(last_, port_);
  }
  int nacks = 0, plis = 0, retransmitted = 0;

 private:
  static constexpr size_t kMax = 1100;
  static constexpr uint32_t kSsrc = 0x51D30;

  // Walks the RTCP packets joined in one datagram and stops at one whose length runs past the end.
  // The length field counts 32-bit words less one, so 3 means 16 bytes, and the step is at least 4
  // bytes. Type 206 with format 1 is a PLI; type 205 with format 1 is a generic NACK, whose
  // entries begin after the header and two SSRCs.
  void OnFeedback(const Bytes& b) {
    size_t at = 0;
    while (at + 12 <= b.size()) {
      size_t len = (static_cast<size_t>(Get16(&b[at + 2])) + 1) * 4;
      if (at + len > b.size()) return;
      if (b[at + 1] == 206 && (b[at] & 31) == 1) ++plis;
      if (b[at + 1] == 205 && (b[at] & 31) == 1) {
        ++nacks;
        for (size_t f = at + 12; f + 4 <= at + len; f += 4) {
          // An entry names one lost packet and a bitmap of the 16 after it: pid 100 with blp
          // 0x0005 asks for 100, 101 and 103. The cast lets numbers wrap past 65535.
          uint16_t pid = Get16(&b[f]), blp = Get16(&b[f + 2]);
          Resend(pid);
          for (int k = 0; k < 16; ++k)
            if (blp & (1 << k)) Resend(static_cast<uint16_t>(pid + k + 1));
        }
      }
      at += len;
    }
  }
  // Wraps the stored packet in the RTX format: the original sequence number in two bytes, then the
  // original payload. The packet has its own SSRC, payload type and numbering but keeps the
  // timestamp and marker. Numbers never sent are ignored. A resend crosses the same lossy link, so
  // a repeated NACK produces another one.
  void Resend(uint16_t seq) {
    auto it = history_.find(seq);
    if (!retransmit_ || it == history_.end()) return;
    const Bytes& orig = it->second;
    Bytes payload = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    payload.insert(payload.end(), orig.begin() + 12, orig.end());
    client_.Send(Rtp(101, rtx_seq_++, Get32(&orig[4]), kSsrc + 1, (orig[1] & 0x80) != 0, payload.data(),
                     payload.size()),
                 port_);
    ++retransmitted;
  }

  testing::UdpClient client_;
  int port_;
  bool retransmit_;
  uint16_t seq_ = 100;
  uint16_t rtx_seq_ = 5000;
  // Nothing is removed, so a late NACK can still be answered; memory is bounded by the 16-bit key.
  std::map<uint16_t, Bytes> history_;
  Bytes last_;
};

// Streams a fixture through 5 % seeded uplink loss, the sender answering
// NACKs over RTX or not, and checks the recording.
void RunLossy(bool retransmit, int gop, double seconds, uint64_t seed) {
  std::string missing = testing::MissingPeers();
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir("lumen_rtts_repair_");
  std::string error;
  std::string video = testing::MakeH264Fixture(dir.path(), seconds, 320, 240, 25, gop, &error);
  ASSERT_FALSE(video.empty()) << error;
  std::vector<Bytes> units = testing::ReadH264AccessUnits(video, &error);
  ASSERT_FALSE(units.empty()) << error;

  ServerOptions o;
  o.record_dir = dir.path() + "/rec";
  o.uplink.loss = 0.05;
  o.seed = seed;
  ASSERT_TRUE(ParseAcceptPts("96=h264,101=rtx:96", &o.accept, &error));
  Server server(o);
  ASSERT_TRUE(server.Start(&error)) << error;
  TestSender sender(server.port(), retransmit);
  // Twice real time: frames 20 ms apart, feedback served in between.
  for (size_t i = 0; i < units.size(); ++i) {
    // At 25 frames per second a frame lasts 3600 ticks of the 90 kHz video clock. The timestamps
    // keep the fixture's pace although the sending runs faster.
    sender.SendFrame(units[i], static_cast<uint32_t>(i * 3600));
    sender.Serve(milliseconds(20));
  }
  sender.RepeatLast(3);
  // Done once each access unit sent is accounted for as recorded or dropped. The stream list is
  // empty until the server has seen media, hence the first test.
  auto settled = [&] {
    ServerStats s = server.Stats();
    return !s.streams.empty() && s.streams[0].frames + s.streams[0].dropped_frames >= units.size();
  };
  // Waits 2 s at most and keeps answering feedback meanwhile, since the last repairs depend on it.
  for (int i = 0; i < 100 && !settled(); ++i) sender.Serve(milliseconds(20));
  sender.Serve(milliseconds(400));  // what is still in the repair window
  server.Stop();
  ServerStats stats = server.Stats();
  ASSERT_EQ(stats.recordings.size(), 1u) << stats.recording_error;
  // After Stop the stream is looked up among the finished ones, not in streams as above.
  ASSERT_EQ(stats.finished_streams.size(), 1u);
  const StreamStats& st = stats.finished_streams[0];
  printf("%zu frames sent; %llu recorded, %llu dropped; %llu packets lost on the link, %llu repaired, %llu given up\n",
         units.size(), static_cast<unsigned long long>(st.frames), static_cast<unsigned long long>(st.dropped_frames),
         static_cast<unsigned long long>(stats.uplink.dropped_loss), static_cast<unsigned long long>(st.repaired),
         static_cast<unsigned long long>(st.lost));
  EXPECT_GT(stats.uplink.dropped_loss, 0u);
  // Both modes must leave a file that holds exactly the frames the server claims and decodes
  // without complaint.
  EXPECT_EQ(CountVideoFrames(stats.recordings[0]), static_cast<int>(st.frames));
  EXPECT_EQ(avcore::testing::CheckDecoding(avcore::testing::ProbeRecording(stats.recordings[0])), "");
  if (retransmit) {
    EXPECT_EQ(st.frames, units.size());
    EXPECT_EQ(st.dropped_frames, 0u);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_GT(st.repaired, 0u);
    EXPECT_GT(sender.retransmitted, 0);
  } else {
    // Some frames must be missing and some present. The sender merely counts PLIs and makes no new
    // key frame, so recovery has to wait for the next one in the fixture.
    EXPECT_LT(st.frames, units.size());
    EXPECT_GT(st.frames, 0u);
    EXPECT_GT(st.dropped_frames, 0u);
    EXPECT_GT(stats.pli_sent, 0u);
    EXPECT_GT(sender.plis, 0);
  }
}

TEST(RepairSerialIntegrationTest, RetransmissionRepairsEveryFrame) { RunLossy(true, 25, 2, 7); }

// The gop of 10 brings a key frame every 0.4 s, so recording can resume several times within the 3
// s.
TEST(RepairSerialIntegrationTest, WithoutRetransmissionBrokenFramesAreLeftOut) { RunLossy(false, 10, 3, 11); }

}  // namespace
}  // namespace rtts
