// Depacketising, AAC configs, and the server's media path driven by hand:
// padding, retransmission on the media or an RTX SSRC, incomplete frames,
// and the answer variants.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "publish/testing/rtmp_server_helper.h"
#include "tools/rt-test-server/aac_config.h"
#include "tools/rt-test-server/h264_depacketizer.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/testing/test_peers.h"
#include "tools/rt-test-server/tlv.h"

namespace rtts {
namespace {

using testing::Hex;

// Each row lists one frame's payloads in order and the Annex B bytes expected, with a start code
// before each NAL. In the FU-A rows 7c is the indicator (NRI 3, type 28) and the next byte holds
// start bit 80, end bit 40 and the real type: 7c 85 rebuilds the header as (7c & e0) | 05 = 65, an
// IDR slice.
TEST(H264DepacketizerTest, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> payloads;
    bool ok;
    const char* annexb;
    bool idr;
  } cases[] = {
      {"single NAL", {"41 9a 01"}, true, "00 00 00 01 41 9a 01", false},
      {"STAP-A of SPS and PPS, then an IDR",
       {"18 00 02 67 42 00 02 68 ce", "65 88 80"},
       true,
       "00 00 00 01 67 42 00 00 00 01 68 ce 00 00 00 01 65 88 80",
       true},
      {"FU-A in three pieces", {"7c 85 01 02", "7c 05 03", "7c 45 04"}, true, "00 00 00 01 65 01 02 03 04", true},
      {"FU-A without its start", {"7c 05 03", "7c 45 04"}, false, "", false},
      {"FU-A without its end", {"7c 85 01 02", "7c 05 03"}, false, "", false},
      {"FU-A interrupted by a single NAL", {"7c 85 01", "41 9a", "7c 45 04"}, false, "", false},
      {"STAP-A length past the end", {"18 00 09 67 42"}, false, "", false},
      {"STAP-A with a zero length", {"18 00 00"}, false, "", false},
      {"STAP-B", {"19 00 00 00 02 67 42"}, false, "", false},
      {"forbidden bit", {"c1 9a"}, false, "", false},
      {"empty payload", {""}, false, "", false},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> owned;
    for (const char* p : c.payloads) owned.push_back(Hex(p));
    // Pointers are taken only once owned is full, since a push_back that reallocates would leave
    // the earlier ones dangling.
    std::vector<const Bytes*> ptrs;
    for (const Bytes& b : owned) ptrs.push_back(&b);
    H264Frame f;
    EXPECT_EQ(DepacketizeH264(ptrs, &f), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(ToHex(f.annexb), c.annexb) << c.name;
    EXPECT_EQ(f.idr, c.idr) << c.name;
  }
}

// The hex is five bits of object type, four of rate index, four of channels, then zero bits: 48000
// Hz stereo is 00010 0011 0010 000 = 11 90. 22000 Hz has no index, so index 15 is followed by the
// rate in 24 bits, which makes five bytes.
TEST(AacConfigTest, BuildsAndReads) {
  struct Case {
    int rate, channels;
    const char* hex;
  } cases[] = {{48000, 2, "11 90"}, {44100, 1, "12 08"}, {16000, 1, "14 08"}, {22000, 1, "17 80 2a f8 08"}};
  for (const Case& c : cases) {
    Bytes b = BuildAudioSpecificConfig(c.rate, c.channels);
    EXPECT_EQ(ToHex(b), c.hex) << c.rate;
    AacParams p;
    ASSERT_TRUE(ParseAudioSpecificConfig(b.data(), b.size(), &p));
    EXPECT_EQ(p.object_type, 2);
    EXPECT_EQ(p.sample_rate, c.rate);
    EXPECT_EQ(p.channels, c.channels);
  }
  AacParams p;
  Bytes reserved = Hex("16 88");  // rate index 13
  EXPECT_FALSE(ParseAudioSpecificConfig(reserved.data(), reserved.size(), &p));
  Bytes cut = Hex("17 80");  // explicit rate missing
  EXPECT_FALSE(ParseAudioSpecificConfig(cut.data(), cut.size(), &p));
}

// Writes the fixed 12-byte header: version 2, no CSRC, no extension. padding_only sets the P bit
// (80 becomes A0) and appends four padding bytes, the last being their count, itself included; the
// payload is then passed empty.
Bytes Rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const Bytes& payload,
          bool padding_only = false) {
  Bytes b;
  Put8(&b, padding_only ? 0xA0 : 0x80);
  Put8(&b, (marker ? 0x80 : 0) | pt);
  Put16(&b, seq);
  Put32(&b, ts);
  Put32(&b, ssrc);
  PutBytes(&b, payload.data(), payload.size());
  if (padding_only) {
    b.insert(b.end(), {0, 0, 0, 4});
  }
  return b;
}

// A Server driven by hand: In injects datagrams, Step moves the clock, and send_hook collects what
// the server sends in out. clock and out are declared before server so that they outlive it, and
// the hook captures this, so the object must stay where it was built.
struct HandServer {
  ManualClock clock;
  std::vector<std::pair<Bytes, sockaddr_in>> out;
  std::unique_ptr<Server> server;
  sockaddr_in from{};
  explicit HandServer(const std::string& accept = "96=h264,101=rtx:96", bool nack = true,
                      const std::string& record_dir = "", const LinkSettings& downlink = {}) {
    ServerOptions o;
    o.clock = &clock;
    o.nack = nack;
    o.record_dir = record_dir;
    o.downlink = downlink;
    std::string error;
    EXPECT_TRUE(ParseAcceptPts(accept, &o.accept, &error)) << error;
    o.send_hook = [this](const Bytes& b, const sockaddr_in& to) { out.push_back({b, to}); };
    server = std::make_unique<Server>(o);
    from.sin_family = AF_INET;
    from.sin_port = htons(42000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  void In(const Bytes& b) { server->Inject(b.data(), b.size(), from); }
  // Timers run once, at the new time, so one long Step is not the same as many short ones: what a
  // timer queues for later needs a further Step to come out.
  void Step(int64_t us) {
    clock.AdvanceUs(us);
    server->ProcessTimers();
  }
  // Looks at the first RTCP header of each datagram only. Byte 1 is the packet type; the low five
  // bits of byte 0 are the feedback format for 205 and 206, but the number of report blocks for
  // 201.
  int Count(uint8_t type, uint8_t fmt) {
    int n = 0;
    for (auto& [b, to] : out) n += b.size() >= 2 && b[1] == type && (b[0] & 31) == fmt;
    return n;
  }
  StreamStats Stream(uint32_t ssrc) {
    for (const StreamStats& s : server->Stats().streams)
      if (s.ssrc == ssrc) return s;
    return {};
  }
};

// The low five bits of the first byte are the NAL type: 65 gives 5, an IDR slice, and 41 gives 1,
// a non-IDR slice.
const char kIdr[] = "65 88 80 40";
const char kP[] = "41 9a 02";

TEST(MediaPathTest, PaddingOnlyPacketsAreCountedAndDoNotTakeANumber) {
  HandServer h;
  h.In(Rtp(96, 10, 1000, 7, true, Hex(kIdr)));
  // Padding repeating the next media number, then the media with it.
  h.In(Rtp(96, 11, 1000, 7, false, {}, true));
  h.In(Rtp(96, 11, 4000, 7, true, Hex(kP)));
  StreamStats s = h.Stream(7);
  EXPECT_EQ(s.padding, 1u);
  EXPECT_EQ(s.packets, 2u);
  EXPECT_EQ(s.duplicates, 0u);
  EXPECT_EQ(s.frames, 2u);
  EXPECT_EQ(h.server->Stats().padding, 1u);
}

TEST(MediaPathTest, RetransmissionOnTheMediaSsrcOrAnRtxSsrcRepairs) {
  for (bool use_rtx : {false, true}) {
    SCOPED_TRACE(use_rtx ? "RTX SSRC" : "media SSRC");
    HandServer h;
    h.In(Rtp(96, 1, 1000, 7, true, Hex(kIdr)));
    h.In(Rtp(96, 3, 7000, 7, true, Hex(kP)));  // 2 lost
    // DueNacks offers a hole only while its age lies between nack_delay_us and repair_window_us,
    // so the step has to land between the two.
    h.Step(20000);
    ASSERT_EQ(h.Count(205, 1), 1);  // NACK for 2
    if (use_rtx) {
      // An RTX payload starts with the two-byte original sequence number, here 2. The 500 numbers
      // the RTX stream itself, and payload type 101 leads back to 96 through the accept list.
      Bytes osn = Hex("00 02");
      Bytes p = Hex(kP);
      osn.insert(osn.end(), p.begin(), p.end());
      h.In(Rtp(101, 500, 4000, 9, true, osn));
    } else {
      h.In(Rtp(96, 2, 4000, 7, true, Hex(kP)));
    }
    StreamStats s = h.Stream(7);
    EXPECT_EQ(s.frames, 3u);
    EXPECT_EQ(s.dropped_frames, 0u);
    EXPECT_EQ(s.repaired, 1u);
    EXPECT_EQ(s.rtx_packets, use_rtx ? 1u : 0u);
  }
}

TEST(MediaPathTest, IncompleteFrameIsDroppedWithAPliAndFramesWaitForAKeyFrame) {
  HandServer h("96=h264", false);
  h.In(Rtp(96, 1, 1000, 7, true, Hex(kIdr)));
  // A frame in FU-A pieces whose middle never comes.
  h.In(Rtp(96, 2, 4000, 7, false, Hex("7c 81 01")));
  h.In(Rtp(96, 4, 4000, 7, true, Hex("7c 41 03")));
  h.In(Rtp(96, 5, 7000, 7, true, Hex(kP)));
  // Packets 4 and 5 wait behind the hole at 3 until it is given up, so the step has to outlast the
  // repair window.
  h.Step(301000);
  StreamStats s = h.Stream(7);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.dropped_frames, 2u);  // the broken one, and the one after it
  EXPECT_GE(h.Count(206, 1), 1);
  // Number 6 follows 5 without a hole, so this key frame is delivered on arrival, with no further
  // Step, and ends the wait.
  h.In(Rtp(96, 6, 10000, 7, true, Hex(kIdr)));
  EXPECT_EQ(h.Stream(7).frames, 2u);
  EXPECT_EQ(h.Stream(7).keys, 2u);
}

TEST(MediaPathTest, FeedbackGoesToTheMediaSource) {
  HandServer h;
  h.In(Rtp(96, 1, 1000, 7, true, Hex(kIdr)));
  h.Step(600000);
  ASSERT_GE(h.Count(201, 1), 1);  // a receiver report with one block
  for (auto& [b, to] : h.out) EXPECT_EQ(to.sin_port, h.from.sin_port);
}

// A PUB with one AAC track and one H.264 track announcing RTX, and the
// transport-wide extension requested at id 3.
Bytes PubRequest(uint16_t msg_id, const std::string& url, uint8_t mode = 0) {
  TlvWriter audio, video, sdp, hdr, ext, pub;
  // Item 4 is codec 1 (AAC), rate 0000bb80 = 48000 and 2 channels. In mode 1 the payload type goes
  // out as 0, and the server falls back on 99 and 100.
  audio.U8(14, 1).U8(1, mode == 1 ? 0 : 97).Text(2, "a").U32(3, 0x0A).Raw(4, Hex("01 00 00 bb 80 02"));
  audio.Raw(7, Hex("d0 00"));
  video.U8(18, 1).U8(1, mode == 1 ? 0 : 96).Text(2, "v").U32(3, 0x0B).U8(4, 1).Raw(5, Hex("d4 00"));
  // RTX payload type 0x65 = 101 for media type 0x60 = 96, on SSRC 0x0c.
  video.Raw(7, Hex("65 60 00 00 00 0c"));
  sdp.Nested(2, audio).Nested(3, video);
  // Asks for (1, 3), (4, 2) and (10, 4). Type 10 has no URI, so DefaultGrant leaves it out and the
  // plain answer carries the first two.
  hdr.U8(1, 1).Raw(2, Hex("01 03 04 02 0a 04"));
  ext.Nested(7, hdr);
  pub.Text(3, url).Nested(4, sdp).U8(12, mode).Nested(23, ext);
  SignalHeader sh;
  sh.type = kPub;
  sh.msg_id = msg_id;
  return BuildSignal(sh, pub.bytes());
}

// Fills only the tracks of the result. Pairs are appended, so the caller starts with an empty
// vector; an answer without a mini SDP gives neither tracks nor pairs.
StreamRequest AnswerSdp(const Bytes& answer, std::vector<ExtPair>* pairs, Bytes* aac_config) {
  SignalMessage m;
  EXPECT_TRUE(ParseSignal(answer.data(), answer.size(), &m));
  TlvReader r(m.items, m.items_size);
  StreamRequest q;
  if (const TlvItem* sdp = r.Find(kItemMiniSdp)) {
    TlvReader s(*sdp);
    if (const TlvItem* hdr = s.Find(kSdpHeader)) {
      TlvReader hr(*hdr);
      if (const TlvItem* p = hr.Find(kHdrExtPairs))
        for (size_t i = 0; i + 1 < p->size; i += 2) pairs->push_back({p->data[i], p->data[i + 1]});
    }
    for (const TlvItem& it : s.items()) {
      if (it.type != kSdpAudio && it.type != kSdpVideo) continue;
      TrackRecord t;
      ReadTrack(it, it.type == kSdpAudio, &t);
      if (t.audio) *aac_config = TlvReader(it).Raw(5);
      q.tracks.push_back(t);
    }
  }
  return q;
}

// Four of the hostile rows append one pair to the normal grant, such as an id that type 1 already
// has, or 0 and 16, which a one-byte header extension cannot use as ids. An aac_size of 0 leaves
// the size unchecked.
TEST(MediaPathTest, AnswerVariants) {
  struct Case {
    const char* script;
    std::vector<ExtPair> pairs;
    size_t tracks;
    size_t aac_size;
  } cases[] = {
      {"", {{1, 3}, {4, 2}}, 2, 0},
      {"no-tracks", {{1, 3}, {4, 2}}, 0, 0},
      {"hostile=dup-ids", {{1, 3}, {4, 2}, {5, 3}}, 2, 0},
      {"hostile=id0", {{1, 3}, {4, 2}, {7, 0}}, 2, 0},
      {"hostile=id16", {{1, 3}, {4, 2}, {7, 16}}, 2, 0},
      {"hostile=unknown-type", {{1, 3}, {4, 2}, {99, 3}}, 2, 0},
      {"hostile=aac1000", {{1, 3}, {4, 2}}, 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    HandServer h;
    ScriptRule rule;
    std::string error;
    ASSERT_TRUE(ParseScriptRule(c.script, &rule, &error)) << error;
    // The rule has to be in place before the PUB goes in, because the answer is already in out
    // when In returns.
    h.server->Script(Command::kPub, rule);
    h.In(PubRequest(100, "live/x"));
    ASSERT_EQ(h.out.size(), 1u);
    std::vector<ExtPair> pairs;
    Bytes aac;
    StreamRequest q = AnswerSdp(h.out[0].first, &pairs, &aac);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(q.tracks.size(), c.tracks);
    if (c.aac_size) {
      EXPECT_EQ(aac.size(), c.aac_size);
    }
  }
}

TEST(MediaPathTest, PublishTakesTracksAndTheGrantedTransportWideId) {
  HandServer h("");
  h.In(PubRequest(100, "live/x"));
  // Video at its SSRC, with the transport-wide number at id 3.
  Bytes p = Rtp(96, 1, 1000, 0x0B, true, Hex(kIdr));
  // Sets the X bit; the extension then goes in after the 12 fixed bytes. be de 00 01 announces one
  // 32-bit word, and 31 is id 3 with length code 1, meaning two bytes: number 5. The last 00 is
  // padding.
  p[0] |= 0x10;
  Bytes ext = Hex("be de 00 01 31 00 05 00");
  p.insert(p.begin() + 12, ext.begin(), ext.end());
  h.In(p);
  // RTX of a lost packet on the announced RTX SSRC 0x0c.
  h.In(Rtp(96, 3, 7000, 0x0B, true, Hex(kP)));
  Bytes osn = Hex("00 02");
  Bytes pay = Hex(kP);
  osn.insert(osn.end(), pay.begin(), pay.end());
  h.In(Rtp(101, 1, 4000, 0x0C, true, osn));
  ServerStats s = h.server->Stats();
  EXPECT_EQ(s.twcc_numbers, 1u);
  EXPECT_EQ(h.Stream(0x0B).frames, 3u);
  EXPECT_EQ(h.Stream(0x0B).rtx_packets, 1u);
  EXPECT_EQ(s.unknown_rtp, 0u);
  // Stream mode 1 without payload types in the tracks: 99 and 100.
  HandServer m("");
  m.In(PubRequest(100, "live/y", 1));
  m.In(Rtp(100, 1, 1000, 0x0B, true, Hex(kIdr)));
  EXPECT_EQ(m.Stream(0x0B).frames, 1u);
}

std::vector<std::string> Recorded(Server& s) {
  std::vector<std::string> v;
  for (const Event& e : s.Events())
    if (e.kind == "record") v.push_back(e.detail);
  return v;
}

Bytes Stop(uint16_t msg_id, const std::string& url) {
  SignalHeader sh;
  sh.type = kStop;
  sh.msg_id = msg_id;
  return BuildSignal(sh, TlvWriter().Text(3, url).U16(1, 0).bytes());
}

TEST(MediaPathTest, EachPublishRecordsItsOwnFileUntilItEnds) {
  avcore::testing::TempDir dir("lumen_rtts_pubs_");
  const std::string rec = dir.path() + "/rec";
  HandServer h("", true, rec);
  const Bytes aac = Hex("21 10 05 00 a0 19");
  // An AAC frame is 1024 samples, hence the time stamp step. The numbers run on across the
  // publishes.
  auto audio = [&](uint16_t seq) { h.In(Rtp(97, seq, seq * 1024u, 0x0A, true, aac)); };
  h.In(PubRequest(100, "live/x"));
  audio(1);
  audio(2);
  h.In(Stop(101, "live/x"));  // the client's unpublish
  EXPECT_EQ(Recorded(*h.server), (std::vector<std::string>{rec + "/rec-001.mkv"}));
  h.In(PubRequest(102, "live/x"));
  audio(3);
  h.In(PubRequest(103, "live/x"));  // a new PUB for the same URL ends the one before
  EXPECT_EQ(Recorded(*h.server).size(), 2u);
  audio(4);
  h.server->SendStop("live/x");  // the server's stop
  EXPECT_EQ(Recorded(*h.server).size(), 3u);
  h.In(PubRequest(104, "live/x"));
  audio(5);
  SignalHeader disc;
  disc.type = kDisc;
  disc.msg_id = 105;
  h.In(BuildSignal(disc, TlvWriter().U16(1, 0).bytes()));  // the client's disconnect
  h.In(PubRequest(106, "live/x"));
  audio(6);
  h.server->Stop();
  std::vector<std::string> files = Recorded(*h.server);
  ASSERT_EQ(files.size(), 5u);
  for (const std::string& f : files) {
    struct stat st;
    EXPECT_EQ(stat(f.c_str(), &st), 0) << f;
  }
  EXPECT_EQ(files.back(), rec + "/rec-005.mkv");
  int audio_frames = 0;
  // The publishes have all ended, so their streams are read from finished_streams. The files got
  // 2, 1, 1, 1 and 1 audio frames, six in all, so none is lost or counted twice between publishes.
  for (const StreamStats& s : h.server->Stats().finished_streams) audio_frames += s.video ? 0 : static_cast<int>(s.frames);
  EXPECT_EQ(audio_frames, 6);
}

TEST(MediaPathTest, DownlinkShapingDelaysAndDropsFeedback) {
  LinkSettings delayed;
  delayed.delay_ms = 80;
  HandServer h("96=h264", false, "", delayed);
  h.In(Rtp(96, 1, 1000, 7, true, Hex(kIdr)));
  h.Step(500000);  // the report is due now, and leaves 80 ms later
  EXPECT_EQ(h.Count(201, 1), 0);
  h.Step(79000);
  EXPECT_EQ(h.Count(201, 1), 0);
  h.Step(1000);
  EXPECT_EQ(h.Count(201, 1), 1);
  LinkSettings lossy;
  lossy.loss = 1.0;
  HandServer g("96=h264", false, "", lossy);
  g.In(Rtp(96, 1, 1000, 7, true, Hex(kIdr)));
  g.Step(2000000);
  // An empty out could also mean that nothing was due, so the loss counter has to show that
  // packets were made and dropped.
  EXPECT_TRUE(g.out.empty());
  EXPECT_GT(g.server->Stats().downlink.dropped_loss, 0u);
}

TEST(MediaPathTest, SenderReportGivesLsrAndDlsrAndRtcpIsCounted) {
  HandServer h("96=h264", false);
  h.In(Rtp(96, 1, 1000, 7, true, Hex(kIdr)));
  // SR of SSRC 7 with NTP 0x0001020304050607, then SDES and an APP-less BYE.
  h.In(Hex("80 c8 00 06 00 00 00 07 00 01 02 03 04 05 06 07 00 00 03 e8 00 00 00 01 00 00 00 04 "
           "81 ca 00 02 00 00 00 07 01 01 78 00"));
  h.In(Hex("81 cb 00 01 00 00 00 07"));
  h.Step(500000);
  ServerStats s = h.server->Stats();
  EXPECT_EQ(s.sender_reports, 1u);
  EXPECT_EQ(s.sdes, 1u);
  EXPECT_EQ(s.byes, 1u);
  Bytes rr;
  // Keeps the last report that has a block. Eight bytes of header and sender SSRC plus 16 bytes of
  // the block put LSR at 24 and DLSR at 28, so 32 bytes is the least that holds both.
  for (auto& [b, to] : h.out)
    if (b.size() >= 32 && b[1] == 201) rr = b;
  ASSERT_FALSE(rr.empty());
  EXPECT_EQ(Get32(&rr[24]), 0x02030405u);  // LSR: the middle of the NTP time
  EXPECT_EQ(Get32(&rr[28]), 32768u);       // DLSR: 0.5 s in 1/65536 s
}

}  // namespace
}  // namespace rtts
