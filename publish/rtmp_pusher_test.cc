// FLV packaging and the connection, through what a scripted server receives.
#include "publish/rtmp_pusher.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "publish/testing/fake_clock.h"
#include "publish/testing/fake_rtmp_server.h"
#include "publish/testing/log_capture.h"

namespace avcore {
namespace {

using testing::FakeMessage;
using testing::FakeRtmpServer;
using testing::FakeSession;
using testing::LogCapture;

// Prefixes a NAL unit with its length as 4 big-endian bytes, the framing the pusher is fed
// throughout. The 40-byte kIdr becomes 00 00 00 28 plus its bytes, 44 in all; the prefix does not
// count itself.
std::vector<uint8_t> Lp(const std::vector<uint8_t>& nal) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(nal.size() >> 24), static_cast<uint8_t>(nal.size() >> 16),
                            static_cast<uint8_t>(nal.size() >> 8), static_cast<uint8_t>(nal.size())};
  v.insert(v.end(), nal.begin(), nal.end());
  return v;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Makes an n-byte unit whose first byte is the NAL header; n must be at least 1, since v[0] is
// written unconditionally. H.264 keeps the type in the low five bits (0x65 is 5, an IDR slice),
// H.265 in bits 1 to 6 (0x40 is 32, a VPS; 0x26 is 19, an IDR slice).
std::vector<uint8_t> Nal(uint8_t header, size_t n, uint8_t fill = 0x11) {
  std::vector<uint8_t> v(n, fill);
  v[0] = header;
  return v;
}

// Bytes 1 to 3 (42 C0 1E: profile, compatibility, level) reappear in the expected AVC sequence
// header, so changing them here means changing that header too.
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};
const std::vector<uint8_t> kIdr = Nal(0x65, 40);
const std::vector<uint8_t> kSlice = Nal(0x41, 30);

// Pairs a pusher with a server that completes the handshake and publish exchange, then keeps
// reading. The pusher is declared last and so is destroyed first, while the server still exists.
class PusherSession {
 public:
  explicit PusherSession(std::shared_ptr<PublishClock> clock = nullptr)
      : server_([](FakeSession& s) {
          if (s.Handshake() && s.StandardPublish()) s.Drain(10000);
        }),
        pusher_(clock) {}
  RtmpPusher& pusher() { return pusher_; }
  FakeRtmpServer& server() { return server_; }
  // Can be called again after a disconnect: the same pusher then reconnects to the same server,
  // which goes on adding to one message list.
  int Open() { return pusher_.Connect(server_.url().c_str(), nullptr, nullptr, "FMLE/3.0"); }
  // Closes and returns the media and data messages received.
  std::vector<FakeMessage> Media() {
    // Disconnecting first lets the server's drain finish, so the list is complete when it is read.
    // It also leaves the pusher without a client, so sends made after Media() fail.
    pusher_.Disconnect();
    server_.WaitDone(3000);
    std::vector<FakeMessage> out;
    // Keeps audio (8), video (9) and AMF0 data (18), so that the connect and publish commands do
    // not shift the indexes the tests use.
    for (auto& m : server_.messages())
      if (m.type == 8 || m.type == 9 || m.type == 18) out.push_back(m);
    return out;
  }

 private:
  FakeRtmpServer server_;
  RtmpPusher pusher_;
};

void AvcSequenceHeaderKeyAndInterFrames() {
  PusherSession s;
  ASSERT_EQ(s.Open(), 0);
  auto key = Join({Lp(kSps), Lp(kPps), Lp(kIdr)});
  auto inter = Lp(kSlice);
  // Returns 1 although nothing reaches the server: before the first key frame there is no sequence
  // header a decoder could use, and the discard counts as success.
  EXPECT_EQ(s.pusher().SendH264(inter.data(), static_cast<int>(inter.size()), 1, 10, 0, false), 1);
  // One key frame yields two messages, the sequence header built from its SPS and PPS and then the
  // frame itself.
  EXPECT_EQ(s.pusher().SendH264(key.data(), static_cast<int>(key.size()), 5, 40, 33, true), 1);
  EXPECT_EQ(s.pusher().SendH264(inter.data(), static_cast<int>(inter.size()), 1, 0x80000005LL, 0, false), 1);
  auto m = s.Media();
  ASSERT_EQ(m.size(), 3u);  // the early inter frame was discarded
  // 0x17 is a key frame (1) in AVC (7), and the next 0 marks a sequence header. 0xFF ends in the
  // bits for 4-byte NAL lengths, 0xE1 announces one SPS, and 0, 8 is its length. The 13 bytes
  // before the SPS and 3 before the PPS make the 16 of the size check below.
  const std::vector<uint8_t> header = Join({{0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 8},
                                            kSps, {1, 0, 4}, kPps});
  EXPECT_EQ(m[0].body, header);
  EXPECT_EQ(m[0].body.size(), kSps.size() + kPps.size() + 16);
  // The header message is stamped 0, not the 40 of the key frame that caused it.
  EXPECT_EQ(m[0].ts, 0u);
  EXPECT_EQ(m[0].csid, 4);
  EXPECT_EQ(m[0].first_fmt, 0);
  EXPECT_EQ(m[0].stream_id, 1u);
  // The composition offset 33 becomes the three bytes 00 00 21. The payload follows whole, so the
  // SPS and PPS travel in the frame as well as in the header.
  EXPECT_EQ(m[1].body, Join({{0x17, 1, 0x00, 0x00, 0x21}, key}));
  EXPECT_EQ(m[1].ts, 40u);
  EXPECT_EQ(m[2].body, Join({{0x27, 1, 0, 0, 0}, inter}));
  EXPECT_EQ(m[2].ts, 5u);  // bit 31 cleared
}

void HevcSequenceHeaderAndFrames() {
  PusherSession s;
  ASSERT_EQ(s.Open(), 0);
  auto vps = Nal(0x40, 24), sps = Nal(0x42, 40), pps = Nal(0x44, 7);
  auto key = Join({Lp(vps), Lp(sps), Lp(pps), Lp(Nal(0x26, 50))});
  auto inter = Lp(Nal(0x02, 30));
  // Unlike the H.264 path, an inter frame ahead of any key frame is passed on, so it becomes
  // message 0 and the sequence header message 1.
  EXPECT_EQ(s.pusher().SendH265(inter.data(), static_cast<int>(inter.size()), 1, 5, 0, false), 1);
  EXPECT_EQ(s.pusher().SendH265(key.data(), static_cast<int>(key.size()), 5, 40, 0, true), 1);
  auto m = s.Media();
  ASSERT_EQ(m.size(), 3u);  // the inter frame is sent without a header
  EXPECT_EQ(m[0].body, Join({{0x2C, 1, 0, 0, 0}, inter}));
  // 5 tag bytes, 22 fixed configuration bytes, the array count 3, then the start of the VPS array:
  // type 0x20 and a unit count of 1. The profile and level bytes are constants; the filler in this
  // SPS could not produce them.
  const std::vector<uint8_t> fixed = {0x1C, 0, 0, 0, 0, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x5A, 0xF0, 0x00, 0xFC, 0xFD,
                                      0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03, 0x20, 0x00, 0x01};
  // Each set is preceded by a 2-byte length, and the SPS and PPS also by their type (0x21, 0x22)
  // and a count of 1. That is 31 + 2 + 5 + 5 = 43 bytes besides the three sets.
  const std::vector<uint8_t> header = Join({fixed, {0, 24}, vps, {0x21, 0, 1, 0, 40}, sps,
                                            {0x22, 0, 1, 0, 7}, pps});
  EXPECT_EQ(m[1].body, header);
  EXPECT_EQ(m[1].body.size(), vps.size() + sps.size() + pps.size() + 43);
  EXPECT_EQ(m[2].body, Join({{0x1C, 1, 0, 0, 0}, key}));
}

void ParameterSetLengthChecks() {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool hevc;
    int result;
    size_t messages;
  };
  // Sets of 900 and 200 bytes must both fit in one header, giving 900 + 200 + 16 = 1116 bytes. The
  // profile byte 0x64 adds nothing to the 16.
  auto big_sps = Nal(0x67, 900);
  big_sps[1] = 0x64;
  auto big_key = Join({Lp(big_sps), Lp(Nal(0x68, 200)), Lp(kIdr)});
  // The prefix claims 0x03F0 = 1008 bytes while only 60 follow. As 1008 is below the 1025 tried
  // further down, a size cap alone would not stop it; the length has to be compared with the bytes
  // left.
  auto past_end = Join({{0, 0, 0x03, 0xF0}, kSps, Lp(kPps), Lp(kIdr)});
  auto cut_pps = Join({Lp(kSps), {0, 0, 0, 0x40}, kPps});
  auto h264_1025 = Join({Lp(Nal(0x67, 1025)), Lp(kPps), Lp(kIdr)});
  // The sequence header copies SPS bytes 1 to 3, so an SPS of 2 bytes cannot supply them.
  auto tiny_sps = Join({Lp({0x67, 0x42}), Lp(kPps), Lp(kIdr)});
  auto h265_1025 = Join({Lp(Nal(0x40, 1025)), Lp(Nal(0x42, 10)), Lp(Nal(0x44, 5)), Lp(Nal(0x26, 20))});
  auto h265_cut = Join({Lp(Nal(0x40, 10)), Lp(Nal(0x42, 10)), {0, 0, 0, 90}, Nal(0x44, 5)});
  std::vector<Case> cases = {
      {"SPS 900 + PPS 200", big_key, false, 1, 2},
      {"SPS length past the end", past_end, false, 1, 0},
      {"truncated PPS", cut_pps, false, 1, 0},
      {"SPS length 1025", h264_1025, false, 1, 0},
      {"SPS under 4 bytes", tiny_sps, false, 1, 0},
      {"VPS length 1025", h265_1025, true, 0, 0},
      {"truncated H.265 PPS", h265_cut, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per row, so a header sent or refused in one row cannot affect the next.
    PusherSession s;
    ASSERT_EQ(s.Open(), 0);
    const int n = static_cast<int>(c.payload.size());
    EXPECT_EQ(c.hevc ? s.pusher().SendH265(c.payload.data(), n, 5, 0, 0, true)
                     : s.pusher().SendH264(c.payload.data(), n, 5, 0, 0, true),
              c.result);
    auto m = s.Media();
    EXPECT_EQ(m.size(), c.messages);
    if (c.messages == 2) {
      EXPECT_EQ(m[0].body.size(), 900u + 200u + 16u);
      EXPECT_EQ(m[1].body.size(), 5 + c.payload.size());
    }
  }
}

void AacHeadersAndStoredConfig() {
  PusherSession s;
  ASSERT_EQ(s.Open(), 0);
  std::vector<uint8_t> asc = {0x11, 0x90};
  std::vector<uint8_t> frame(20, 0x21);
  // The third argument marks the packet as configuration (10) or as a frame (6). The configuration
  // goes out stamped 0 whatever time is passed with it.
  EXPECT_EQ(s.pusher().SendAAC(asc.data(), 2, 10, 1700000000123456LL), 1);
  EXPECT_EQ(s.pusher().SendAAC(frame.data(), 20, 6, 21), 1);
  // A new client instance sends the stored config before the first frame.
  s.pusher().Disconnect();
  ASSERT_EQ(s.Open(), 0);
  EXPECT_EQ(s.pusher().SendAAC(frame.data(), 20, 6, 42), 1);
  // Covers both connections: config and frame from the first, then the repeated config and the
  // frame from the second.
  auto m = s.Media();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].body, (std::vector<uint8_t>{0xAF, 0x00, 0x11, 0x90}));
  EXPECT_EQ(m[0].ts, 0u);
  EXPECT_EQ(m[1].body, Join({{0xAF, 0x01}, frame}));
  EXPECT_EQ(m[1].ts, 21u);
  EXPECT_EQ(m[2].body, m[0].body);
  EXPECT_EQ(m[3].ts, 42u);
  // Without a client the frame is not lost silently, audio as video.
  EXPECT_EQ(s.pusher().SendAAC(frame.data(), 20, 6, 63), 0);
  auto inter = Lp(kSlice);
  EXPECT_EQ(s.pusher().SendH265(inter.data(), static_cast<int>(inter.size()), 1, 63, 0, false), 0);
}

// A 600-byte config is sent whole (2 tag bytes + 600 = 602) but not replayed after a reconnect.
// Hence two messages in total, where the short config above gives four.
TEST(RtmpPackagingTest, LongAudioSpecificConfigIsSentNotStoredCut) {
  PusherSession s;
  ASSERT_EQ(s.Open(), 0);
  std::vector<uint8_t> asc(600, 0x12);
  std::vector<uint8_t> frame(20, 0x21);
  EXPECT_EQ(s.pusher().SendAAC(asc.data(), 600, 10, 0), 1);
  s.pusher().Disconnect();
  ASSERT_EQ(s.Open(), 0);
  EXPECT_EQ(s.pusher().SendAAC(frame.data(), 20, 6, 42), 1);
  auto m = s.Media();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body.size(), 602u);
  EXPECT_EQ(m[1].body[1], 0x01);  // no cut config in front of the frame
}

TEST(RtmpPackagingTest, OnMetaDataBytes) {
  PusherSession s;
  ASSERT_EQ(s.Open(), 0);
  EXPECT_NE(s.pusher().SendMetaData(30, 640, 360, 1000, 128), 0);
  auto m = s.Media();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, 18);
  EXPECT_EQ(m[0].ts, 0u);
  using testing::AmfNumber;
  using testing::AmfString;
  // Builds one AMF0 object property: a 2-byte name length, the name without a type marker, then a
  // number. The high length byte is fixed at 0, so names must stay under 256 characters.
  auto named = [](const std::string& n, double v) {
    std::vector<uint8_t> out;
    out.reserve(64);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(n.size()));
    for (char ch : n) out.push_back(static_cast<uint8_t>(ch));
    for (uint8_t b : AmfNumber(v)) out.push_back(b);
    return out;
  };
  // 3 opens an AMF0 object and 0, 0, 9 closes it. The property order matters because the bytes are
  // compared whole. videocodecid 7 (AVC) is not an argument of the call; the pusher adds it.
  auto expect = Join({AmfString("@setDataFrame"), AmfString("onMetaData"), {3}, named("fps", 30),
                      named("width", 640), named("height", 360), named("videodatarate", 1000),
                      named("audiodatarate", 128), named("videocodecid", 7), {0, 0, 9}});
  EXPECT_EQ(m[0].body, expect);
}

// Returns the first NAL unit of a video message. This is the SEI only if the frame carries one,
// since the record is placed ahead of the frame's own units; a plain key frame would give its SPS.
std::vector<uint8_t> SeiPayloadOf(const FakeMessage& m) {
  // 5 bytes of tag header, then the 4-byte length and the NAL unit.
  uint32_t len = m.body[5] << 24 | m.body[6] << 16 | m.body[7] << 8 | m.body[8];
  return std::vector<uint8_t>(m.body.begin() + 9, m.body.begin() + 9 + len);
}

void SeiRecordSizesUuidsAndEscaping() {
  // The SEI size covers the 16-byte UUID plus the data and is written as a run of 0xFF bytes and a
  // remainder. 238 + 16 = 254 fits one byte; 239 + 16 = 255 needs FF 00, because the final byte
  // must be below 255.
  struct Case {
    int n;
    bool delay_info;
    std::vector<uint8_t> size_bytes;
  } cases[] = {{238, false, {254}}, {239, false, {0xFF, 0x00}}, {1, true, {17}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.n, 0x42);
    auto rec = RtmpPusher::BuildSeiRecord(data.data(), c.n, c.delay_info);
    // Stops the test before the indexing below could run past a short record.
    ASSERT_GE(rec.size(), 4u + 2 + c.size_bytes.size() + 16);
    EXPECT_EQ(rec[4], 0x06);
    EXPECT_EQ(rec[5], 0x05);
    EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 6, rec.begin() + 6 + c.size_bytes.size()), c.size_bytes);
    const uint8_t* uuid = rec.data() + 6 + c.size_bytes.size();
    EXPECT_EQ(uuid[0], c.delay_info ? 0x3E : 0x20);
    EXPECT_EQ(uuid[1], c.delay_info ? 0xF6 : 0x18);
    EXPECT_EQ(rec.back(), 0x80);
    // The leading length leaves out its own 4 bytes but includes the closing 0x80.
    uint32_t len = rec[0] << 24 | rec[1] << 16 | rec[2] << 8 | rec[3];
    EXPECT_EQ(len + 4, rec.size());
  }
  // 00 00 0x (x <= 3) gets 03 inserted; L counts the escaped bytes.
  std::vector<uint8_t> data = {0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0};
  auto rec = RtmpPusher::BuildSeiRecord(data.data(), static_cast<int>(data.size()), false);
  // The zero count restarts after each inserted 3, so the opening five zeros become 0 0 3 0 0 3 0.
  // The run 0 0 4 stays as it is. Four insertions turn 16 bytes into 20.
  std::vector<uint8_t> escaped = {0, 0, 3, 0, 0, 3, 0, 1, 0, 0, 3, 2, 0, 0, 3, 3, 0, 0, 4, 0};
  // Steps back over the closing 0x80 to pick out just the escaped data.
  std::vector<uint8_t> tail(rec.end() - 1 - escaped.size(), rec.end() - 1);
  EXPECT_EQ(tail, escaped);
  EXPECT_EQ(rec[6], 32);  // payload size field stays unescaped: 16 + 16
  uint32_t len = rec[0] << 24 | rec[1] << 16 | rec[2] << 8 | rec[3];
  EXPECT_EQ(len, 1u + 1 + 1 + 16 + escaped.size() + 1);
}

// Matches the callback type AddSei takes. The tests expect one call per record, not one per frame
// that carries it.
void SeiSentCounter(void* context) { ++*static_cast<int*>(context); }

void SeiLimitsRepeatsAndDelay() {
  auto clock = std::make_shared<testing::FakeClock>();
  PusherSession s(clock);
  ASSERT_EQ(s.Open(), 0);
  LogCapture log;
  // One byte over the 4000 limit, so the same buffer serves the refused and the accepted length.
  std::vector<uint8_t> data(4001, 7);
  EXPECT_EQ(s.pusher().AddSei(data.data(), 0, 1, 0, false, false, nullptr, nullptr), -1);
  EXPECT_EQ(s.pusher().AddSei(data.data(), 4001, 1, 0, false, false, nullptr, nullptr), -1);
  EXPECT_TRUE(log.Contains("WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[4001]"));
  EXPECT_EQ(s.pusher().AddSei(data.data(), 4000, 1, 0, false, false, nullptr, nullptr), 0);
  int sent = 0;
  // Three repeats, a 300 ms delay and key frames only. This record takes the place of the
  // 4000-byte one just accepted: that had no delay, yet frame 0 is expected to go out plain.
  EXPECT_EQ(s.pusher().AddSei(data.data(), 10, 3, 300, true, false, &SeiSentCounter, &sent), 0);
  auto key = Join({Lp(kSps), Lp(kPps), Lp(kIdr)});
  auto inter = Lp(kSlice);
  auto send_key = [&] { s.pusher().SendH264(key.data(), static_cast<int>(key.size()), 5, 0, 0, false); };
  auto send_inter = [&] { s.pusher().SendH264(inter.data(), static_cast<int>(inter.size()), 1, 0, 0, false); };
  send_key();             // 0: delay not passed
  // 299 ms is still too early and one more makes exactly 300, so the delay counts as passed when
  // it is reached, not exceeded.
  clock->AdvanceMs(299);
  send_key();             // 1: still held back
  clock->AdvanceMs(1);
  send_inter();           // 2: key-frame only
  send_key();             // 3: carries it
  send_key();             // 4: carries it
  send_inter();           // 5
  send_key();             // 6: carries it
  send_key();             // 7: repeats used up
  EXPECT_EQ(sent, 1);
  auto m = s.Media();
  ASSERT_EQ(m.size(), 9u);  // sequence header + 8 frames
  const size_t plain_key = 5 + key.size();
  const size_t plain_inter = 5 + inter.size();
  // Indexed by the frame numbers noted beside the sends; message i + 1 is frame i because the
  // sequence header comes first. A frame with SEI is recognised by being longer than its plain
  // size.
  const bool carries[] = {false, false, false, true, true, false, true, false};
  const bool is_key[] = {true, true, false, true, true, false, true, true};
  for (int i = 0; i < 8; ++i) {
    const size_t plain = is_key[i] ? plain_key : plain_inter;
    EXPECT_EQ(m[i + 1].body.size() > plain, carries[i]) << i;
  }
  // Message 4 is frame 3, the first to carry the record. Its size byte is 10 + 16 = 26, which
  // shows it is the 10-byte record, and 0x20 starts the UUID used without delay info.
  auto nal = SeiPayloadOf(m[4]);
  EXPECT_EQ(nal[0], 0x06);
  EXPECT_EQ(nal[2], 26);
  EXPECT_EQ(nal[3], 0x20);
}

TEST(RtmpPackagingTest, H265UsesUpSeiRepeatsWithoutCarryingThem) {
  PusherSession s;
  ASSERT_EQ(s.Open(), 0);
  std::vector<uint8_t> data(10, 7);
  int sent = 0;
  s.pusher().AddSei(data.data(), 10, 2, 0, false, false, &SeiSentCounter, &sent);
  auto key = Join({Lp(Nal(0x40, 10)), Lp(Nal(0x42, 10)), Lp(Nal(0x44, 5)), Lp(Nal(0x26, 20))});
  // Two H.265 frames consume both repeats and trigger the callback, yet their bodies stay at 5
  // bytes plus the payload. The H.264 frame that follows therefore finds no record left.
  s.pusher().SendH265(key.data(), static_cast<int>(key.size()), 5, 0, 0, true);
  s.pusher().SendH265(key.data(), static_cast<int>(key.size()), 5, 0, 0, false);
  EXPECT_EQ(sent, 1);
  auto h264 = Join({Lp(kSps), Lp(kPps), Lp(kIdr)});
  s.pusher().SendH264(h264.data(), static_cast<int>(h264.size()), 5, 0, 0, true);
  auto m = s.Media();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].body.size(), 5 + key.size());
  EXPECT_EQ(m[4].body.size(), 5 + h264.size());  // the record was used up
}

// -1 is a null, too short or too long URL, -2 one that does not parse, -3 a failure before the
// handshake completes, and -4 a failure after it.
TEST(RtmpPackagingTest, ConnectResultCodes) {
  RtmpPusher pusher;
  EXPECT_EQ(pusher.Connect("rtmp://", nullptr, nullptr, "x"), -1);  // 7 characters
  EXPECT_EQ(pusher.Connect(nullptr, nullptr, nullptr, "x"), -1);
  EXPECT_EQ(pusher.Connect(("rtmp://h/live/" + std::string(1100, 'a')).c_str(), nullptr, nullptr, "x"), -1);
  EXPECT_EQ(pusher.Connect("not a url at all", nullptr, nullptr, "x"), -2);
  EXPECT_EQ(pusher.Connect("rtmp://127.0.0.1:1/live/s", nullptr, nullptr, "x"), -3);
  // Completes the handshake and then answers the connect command with a failure status, which is
  // what separates -4 from the refused port above.
  FakeRtmpServer failed([](FakeSession& s) {
    testing::FakeMessage m;
    if (!s.Handshake() || !s.ExpectCommand("connect", &m)) return;
    s.SendOnStatus("NetStream.Failed");
    s.Drain(2000);
  });
  EXPECT_EQ(pusher.Connect(failed.url().c_str(), nullptr, nullptr, "x"), -4);
  EXPECT_FALSE(pusher.IsConnected());
}

TEST(RtmpPackagingTest, FlashVerIsCutTo127Characters) {
  FakeRtmpServer server([](FakeSession& s) {
    if (s.Handshake() && s.StandardPublish()) s.Drain(3000);
  });
  RtmpPusher pusher;
  std::string flash(300, 'F');
  ASSERT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, flash.c_str()), 0);
  pusher.Disconnect();
  server.WaitDone(3000);
  auto values = testing::DecodeAmfValues(server.messages()[0].body);
  ASSERT_EQ(values.size(), 3u);
  // The comma after the 127 characters is what proves the cut; without it, the full 300 would
  // match as well.
  EXPECT_NE(values[2].find("flashVer:" + std::string(127, 'F') + ","), std::string::npos);
}

void CountTimeout(int, void* context) { ++*static_cast<int*>(context); }

TEST(RtmpPackagingTest, TimeLimitCallsTheCallback) {
  FakeRtmpServer server([](FakeSession& s) {
    if (s.Handshake()) s.Drain(5000);
  });
  auto clock = std::make_shared<testing::FakeClock>();
  RtmpPusher pusher(clock);
  int timeouts = 0;
  // Moves the fake clock 40 × 500 ms = 20 s within about 0.8 s of real time, while Connect waits
  // for a reply to its command. The handshake has succeeded, so the result is -4.
  std::thread stepper([&] {
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      clock->AdvanceMs(500);
    }
  });
  EXPECT_EQ(pusher.Connect(server.url().c_str(), &CountTimeout, &timeouts, "x"), -4);
  // Must be reached on every path, as destroying a joinable thread ends the program; the check
  // above is therefore an EXPECT, not an ASSERT.
  stepper.join();
  EXPECT_GE(timeouts, 1);
  EXPECT_TRUE(pusher.IsTimeout());
}

// The real clocks, with the wall clock stepped back an hour after its first
// reading (a time correction while a connect is under way).
class SteppedBackClock : public PublishClock {
 public:
  int64_t NowUs() override {
    const int64_t now = real_->NowUs();
    // Only the first reading is true time. Elapsed time taken from this clock comes out near minus
    // 3600 s and would not reach a limit for an hour, whereas SteadyUs is unaffected.
    return readings_++ == 0 ? now : now - 3600LL * 1000000;
  }
  int64_t SteadyUs() override { return real_->SteadyUs(); }
  bool WaitMs(int64_t ms) override { return real_->WaitMs(ms); }
  void Wake() override { real_->Wake(); }
  void ResetWake() override { real_->ResetWake(); }

 private:
  std::shared_ptr<PublishClock> real_ = RealPublishClock();
  std::atomic<int> readings_{0};
};

// A server that accepts the connection and then says nothing: the connect
// gives up at its time limit whatever the wall clock does meanwhile.
TEST(RtmpPackagingTest, TimeLimitHoldsWhenTheWallClockStepsBack) {
  // Declared before the server so that it outlives the handler that polls it.
  std::atomic<bool> done{false};
  FakeRtmpServer server([&done](FakeSession&) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  RtmpPusher pusher(std::make_shared<SteppedBackClock>());
  pusher.SetConnectTimeoutForTest(1000);
  int timeouts = 0;
  // std::launch::async forces a separate thread; a deferred call would not start until get(), and
  // wait_for could not time it.
  auto connect = std::async(std::launch::async, [&] {
    return pusher.Connect(server.url().c_str(), &CountTimeout, &timeouts, "x");
  });
  const bool ended = connect.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  if (!ended) pusher.Stop();  // ends the wait, for the report below
  EXPECT_TRUE(ended) << "the connect to a silent server outlived its 1 s limit by 14 s";
  // The server never answers the handshake, so the time limit gives -3 here, not the -4 of the
  // previous test.
  EXPECT_EQ(connect.get(), -3);
  // Releases the server's handler, which otherwise loops for good. No ASSERT may come before this
  // line, since it would leave the test with the handler still running.
  done = true;
  EXPECT_GE(timeouts, 1);
  EXPECT_TRUE(pusher.IsTimeout());
}

// The edge cases, one row each.
TEST(RtmpPackagingTest, EdgeCases) {
  struct Row {
    const char* name;
    void (*run)();
  } rows[] = {
      {"ParameterSetLengthChecks", &ParameterSetLengthChecks},
      {"AvcSequenceHeaderKeyAndInterFrames", &AvcSequenceHeaderKeyAndInterFrames},
      {"HevcSequenceHeaderAndFrames", &HevcSequenceHeaderAndFrames},
      {"SeiLimitsRepeatsAndDelay", &SeiLimitsRepeatsAndDelay},
      {"SeiRecordSizesUuidsAndEscaping", &SeiRecordSizesUuidsAndEscaping},
      {"AacHeadersAndStoredConfig", &AacHeadersAndStoredConfig},
  };
  // An ASSERT that fails inside a row returns from that function alone, so the remaining rows
  // still run, and the trace names the row at fault.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
}

}  // namespace
}  // namespace avcore
