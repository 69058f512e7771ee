// The RTMP client against a scripted server whose own reader parses what it
// receives.
#include "publish/rtmp_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "publish/rtmp_pusher.h"
#include "publish/testing/fake_rtmp_server.h"
#include "publish/testing/log_capture.h"

namespace avcore {
namespace {

using testing::AmfNull;
using testing::AmfNumber;
using testing::AmfString;
using testing::Cat;
using testing::DecodeAmfValues;
using testing::FakeMessage;
using testing::FakeRtmpServer;
using testing::FakeScript;
using testing::FakeSession;
using testing::LogCapture;

// Reads the steady clock, so a change of the system time during a test can neither expire a
// deadline early nor extend it.
int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A bare client instance with a time limit on every wait.
struct RawClient {
  // Public so that tests can read negotiated state, such as `m_stream_id` and the two chunk sizes,
  // and can call the client functions on it directly.
  rtmp::RTMP r;
  rtmp::RTMPInterrupt interrupt;
  // Absolute time on the `MonoMs` clock. Setup fixes it once, so with the default limit the 5000
  // ms cover connecting, publishing and whatever the test sends afterwards, not each wait
  // separately.
  int64_t deadline = 0;
  // Static because the interrupt holds a plain function pointer; the instance comes back through
  // `context`. A result of 1 means the deadline has passed, 0 means keep waiting.
  static int Check(void* context) {
    return MonoMs() > static_cast<RawClient*>(context)->deadline ? 1 : 0;
  }
  RawClient() {
    RtmpPusher::InstallLogBridge();
    interrupt.check = &RawClient::Check;
    // The interrupt keeps the address of this object, so a RawClient must stay where it was built:
    // in a copy, `context` would still point at the original and its deadline.
    interrupt.context = this;
  }
  ~RawClient() { rtmp::RTMP_Close(&r); }
  bool Setup(const std::string& url, int limit_ms = 5000) {
    rtmp::RTMP_Init(&r);
    // The deadline is set before the interrupt is registered. With the initial 0, Check would
    // report an expired limit at its first call.
    deadline = MonoMs() + limit_ms;
    rtmp::RTMP_SetInterrupt(&r, &interrupt);
    if (!rtmp::RTMP_SetupURL(&r, url)) return false;
    rtmp::RTMP_EnableWrite(&r);
    // Assigned after the URL has been parsed, so these values replace both the 30-second default
    // and anything set from the URL. The flashVer text is the one the connect command is compared
    // with in ConnectFieldsAndCommandSequence.
    r.Link.timeout = 2;
    r.Link.flashVer = "FMLE/3.0";
    return true;
  }
  // Stops at the first step that fails. Once this returns true the stream is published and
  // `m_stream_id` holds the id the server gave, which Send puts into its packets.
  bool Open(const std::string& url, int limit_ms = 5000) {
    return Setup(url, limit_ms) && rtmp::RTMP_Connect(&r) && rtmp::RTMP_WaitPublished(&r, 0);
  }
  // Builds one message and returns the result of RTMP_SendPacket. `header` is the format asked
  // for, which the client may compress further. The body is all 'x', so tests can tell payload
  // from chunk headers, and the queue argument 0 means no transaction is recorded.
  int Send(int csid, uint8_t header, uint8_t type, uint32_t ts, size_t len) {
    rtmp::RTMPPacket p;
    p.m_nChannel = csid;
    p.m_headerType = header;
    p.m_packetType = type;
    p.m_nTimeStamp = ts;
    p.m_nInfoField2 = r.m_stream_id;
    p.m_body.assign(len, 'x');
    p.m_nBodySize = static_cast<uint32_t>(len);
    return rtmp::RTMP_SendPacket(&r, &p, 0);
  }
};

// The id is captured by value because the script runs after this function has returned. It is a
// double because AMF0 numbers are doubles. Draining after the publish keeps the server reading
// what the test sends next.
FakeScript PublishThenDrain(double stream_id = 1.0) {
  return [stream_id](FakeSession& s) {
    if (s.Handshake() && s.StandardPublish(stream_id)) s.Drain(10000);
  };
}

// Copies the matching messages in the order they have in `all`, so the indexes tests use follow
// that order.
std::vector<FakeMessage> OfType(const std::vector<FakeMessage>& all, uint8_t type) {
  std::vector<FakeMessage> out;
  for (auto& m : all)
    if (m.type == type) out.push_back(m);
  return out;
}

std::vector<FakeMessage> Commands(const std::vector<FakeMessage>& all) { return OfType(all, 20); }

// A chunk's basic header has 6 bits for the chunk stream id. Ids up to 63 fit there; 64 to 319
// take one more byte holding id - 64 (319 - 64 = 255); ids up to 65599 take two more (65599 - 64 =
// 65535). The ids tested sit on both sides of each boundary.
TEST(RtmpClientProtocolTest, BasicHeaderSizesByChunkStreamId) {
  FakeRtmpServer server(PublishThenDrain());
  RawClient c;
  ASSERT_TRUE(c.Open(server.url()));
  const int ids[] = {63, 64, 319, 320, 65599};
  for (int id : ids) ASSERT_TRUE(c.Send(id, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 0, 10));
  // Five commands (connect, releaseStream, FCPublish, createStream, publish) come before the five
  // video messages, so the wait is for ten in total.
  ASSERT_TRUE(server.WaitMessages(5 + 5, 3000));
  auto video = OfType(server.messages(), 9);
  ASSERT_EQ(video.size(), 5u);
  const int expect[] = {1, 2, 2, 3, 3};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(video[i].csid, ids[i]);
    EXPECT_EQ(video[i].basic_header_len, expect[i]) << ids[i];
  }
}

// Each send on chunk stream 10 is compressed against the message before it on that stream, so the
// order of the sends and their timestamps decide the expected formats. Chunk streams 11 and 12
// start fresh with full headers.
void HeaderCompressionAndChunking() {
  FakeRtmpServer server(PublishThenDrain());
  RawClient c;
  ASSERT_TRUE(c.Open(server.url()));
  LogCapture log;
  ASSERT_TRUE(c.Send(10, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 100, 10));
  ASSERT_TRUE(c.Send(10, rtmp::RTMP_PACKET_SIZE_MEDIUM, 9, 150, 10));   // same len/type -> 2
  ASSERT_TRUE(c.Send(10, rtmp::RTMP_PACKET_SIZE_SMALL, 9, 150, 10));    // same ts -> 3
  ASSERT_TRUE(c.Send(10, rtmp::RTMP_PACKET_SIZE_MEDIUM, 9, 170, 20));   // other len: stays 1
  ASSERT_TRUE(c.Send(11, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 0, 300));     // 128 + 128 + 44
  // The timestamp is one past what 24 bits hold, so the field carries the marker 0xFFFFFF and the
  // real value follows as an extended timestamp. The 300-byte body also forces continuation
  // chunks: if client and reader disagreed on the extended bytes there, these would end up in the
  // body and the last check would fail.
  ASSERT_TRUE(c.Send(12, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 0x1000000, 300));
  // The format has two bits, so 4 is out of range. The send returns 0 and adds no message, which
  // is why six video messages are expected after seven calls.
  EXPECT_EQ(c.Send(10, 4, 9, 0, 10), 0);
  EXPECT_TRUE(log.Contains("sanity failed!!"));
  ASSERT_TRUE(server.WaitMessages(5 + 6, 3000));
  auto v = OfType(server.messages(), 9);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].first_fmt, 0);
  EXPECT_EQ(v[0].ts, 100u);
  EXPECT_EQ(v[1].first_fmt, 2);
  // Formats 1 and 2 carry the difference from the previous timestamp on the chunk stream: 150 -
  // 100 = 50 here, and 170 - 150 = 20 for the fourth message. `ts` is the absolute time the reader
  // rebuilt.
  EXPECT_EQ(v[1].ts_field, 50u);
  EXPECT_EQ(v[1].ts, 150u);
  EXPECT_EQ(v[2].first_fmt, 3);
  EXPECT_EQ(v[3].first_fmt, 1);
  EXPECT_EQ(v[3].ts_field, 20u);
  EXPECT_EQ(v[3].body.size(), 20u);
  EXPECT_EQ(v[4].body.size(), 300u);
  EXPECT_EQ(v[5].ts, 0x1000000u);
  EXPECT_EQ(v[5].ts_field, 0xFFFFFFu);
  EXPECT_EQ(v[5].body, std::vector<uint8_t>(300, 'x'));
}

void ServerChunkSizeLeavesOutgoingChunksAt128() {
  FakeRtmpServer server([](FakeSession& s) {
    if (!s.Handshake()) return;
    s.Send(2, 1, 0, {0, 0, 0x10, 0x00});  // 4096
    // Switched after the announcement has gone out, because the new size applies to the chunks
    // that follow it.
    s.out_chunk = 4096;
    if (s.StandardPublish()) s.Drain(5000);
  });
  RawClient c;
  ASSERT_TRUE(c.Open(server.url()));  // the answers came in 4096-byte chunks
  EXPECT_EQ(c.r.m_inChunkSize, 4096);
  EXPECT_EQ(c.r.m_outChunkSize, 128);
  ASSERT_TRUE(c.Send(6, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 0, 300));
  // Closing ends the client's output and the wait lets the script finish, so the raw bytes are
  // read after the whole message has arrived.
  rtmp::RTMP_Close(&c.r);
  server.WaitDone(3000);
  auto raw = server.raw();
  // The 300-byte message: 12-byte header, 128 bytes, C6, 128 bytes, C6, 44 bytes.
  std::vector<uint8_t> head = {0x06, 0, 0, 0, 0, 0x01, 0x2C, 9, 1, 0, 0, 0};
  // The pattern is a format 0 header on chunk stream 6: timestamp 0, length 0x00012C = 300, type
  // 9, and stream id 1 in little-endian order, unlike the big-endian length.
  auto at = std::search(raw.begin(), raw.end(), head.begin(), head.end());
  ASSERT_NE(at, raw.end());
  size_t i = at - raw.begin() + 12;
  ASSERT_GE(raw.size(), i + 300 + 2);
  // 0xC6 is format 3 in the top two bits (0xC0) plus chunk stream 6: a one-byte header that
  // continues the same message.
  EXPECT_EQ(raw[i + 128], 0xC6);
  EXPECT_EQ(raw[i + 128 + 1 + 128], 0xC6);
  // The range of 302 bytes is the 300-byte body plus two continuation headers. Neither header
  // equals 'x', so a count of 300 shows that no other byte was inserted.
  EXPECT_EQ(std::count(raw.begin() + i, raw.begin() + i + 302, 'x'), 300);
}

void HandshakeBytes() {
  std::vector<uint8_t> c0c1, c2, s1;
  // The script fills these vectors by reference from the server's side. They are declared before
  // the server and so outlive it, and they are read after Shutdown.
  FakeRtmpServer server([&](FakeSession& s) {
    if (s.Handshake(6, &c0c1, &c2, &s1)) s.StandardPublish();
    s.Drain(3000);
  });
  RawClient c;
  ASSERT_TRUE(c.Open(server.url()));  // S0 of 6 only logs
  rtmp::RTMP_Close(&c.r);
  server.Shutdown();
  // One byte of C0 plus the 1536 bytes of C1. Offsets 5 to 8 are therefore the second four-byte
  // field of C1, which must be zero; C2 must echo S1 byte for byte.
  ASSERT_EQ(c0c1.size(), 1537u);
  EXPECT_EQ(c0c1[0], 0x03);
  EXPECT_EQ(std::vector<uint8_t>(c0c1.begin() + 5, c0c1.begin() + 9), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(c2, s1);
}

// Uses stream id 7 instead of the default 1, so that a hard-coded id in publish or deleteStream
// would show. The query string belongs to the play path, not to the app or tcUrl.
void ConnectFieldsAndCommandSequence() {
  FakeRtmpServer server(PublishThenDrain(7));
  RawClient c;
  ASSERT_TRUE(c.Open(server.url("live/s?auth_key=abc")));
  EXPECT_EQ(c.r.m_stream_id, 7);
  rtmp::RTMP_Close(&c.r);
  server.Shutdown();
  auto cmds = Commands(server.messages());
  ASSERT_GE(cmds.size(), 7u);
  const char* names[] = {"connect", "releaseStream", "FCPublish", "createStream", "publish",
                         "FCUnpublish", "deleteStream"};
  // The first five commands come from opening the stream and carry transaction ids 1 to 5. The
  // last two are sent by RTMP_Close; their order is checked but not their ids.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(cmds[i].command, names[i]);
    if (i < 5) {
      EXPECT_EQ(cmds[i].txn, i + 1);
    }
  }
  auto connect = DecodeAmfValues(cmds[0].body);
  ASSERT_EQ(connect.size(), 3u);
  EXPECT_EQ(connect[2], "{app:live,type:nonprivate,flashVer:FMLE/3.0,tcUrl:rtmp://127.0.0.1:" +
                            std::to_string(server.port()) + "/live}");
  EXPECT_EQ(cmds[0].csid, 3);
  EXPECT_EQ(cmds[0].first_fmt, 0);
  auto publish = DecodeAmfValues(cmds[4].body);
  EXPECT_EQ(cmds[4].csid, 4);
  EXPECT_EQ(cmds[4].stream_id, 7u);
  ASSERT_EQ(publish.size(), 5u);
  EXPECT_EQ(publish[3], "s?auth_key=abc");
  EXPECT_EQ(publish[4], "live");
  // Index 3 is the first argument after the command name, the transaction id and the null command
  // object. The same layout holds for the deleteStream check below, where the argument is the
  // stream id.
  EXPECT_EQ(DecodeAmfValues(cmds[1].body)[3], "s?auth_key=abc");
  EXPECT_EQ(DecodeAmfValues(cmds[6].body)[3], "7");
}

TEST(RtmpClientProtocolTest, AnswersPingBandwidthCheckAndAcknowledges) {
  FakeRtmpServer server([](FakeSession& s) {
    if (!s.Handshake()) return;
    FakeMessage m;
    if (!s.ExpectCommand("connect", &m)) return;
    // The first four bytes are the big-endian window, 0x2710 = 10000, and the fifth is the limit
    // type.
    s.Send(2, 6, 0, {0, 0, 0x27, 0x10, 2});          // peer bandwidth 10000
    s.Send(2, 4, 0, {0, 6, 0x12, 0x34, 0x56, 0x78});  // ping request
    // Sent twice on purpose: the client must answer with a single `_checkbw`, which the count
    // below checks.
    s.SendCommand("onBWDone", 0, AmfNull());
    s.SendCommand("onBWDone", 0, AmfNull());
    // Larger than the 1000-byte reporting step, so reading this one message is enough to make an
    // acknowledgement due.
    s.Send(3, 18, 0, std::vector<uint8_t>(1500, 1));  // ignored, counts as read
    s.SendResult(m.txn, Cat({testing::AmfObject({}), testing::AmfObject({})}));
    if (!s.ExpectCommand("createStream", &m)) return;
    s.SendResult(m.txn, Cat({AmfNull(), AmfNumber(1)}));
    if (!s.ExpectCommand("publish", &m)) return;
    s.SendOnStatus("NetStream.Publish.Start");
    s.Drain(3000);
  });
  RawClient c;
  ASSERT_TRUE(c.Open(server.url()));
  EXPECT_EQ(c.r.m_nClientBW, 10000);
  rtmp::RTMP_Close(&c.r);
  server.Shutdown();
  auto all = server.messages();
  auto control = OfType(all, 4);
  // The ping reply is the one control message expected from a publisher here. Its event type is 7
  // instead of 6, and the four bytes of the request come back unchanged.
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].body, (std::vector<uint8_t>{0, 7, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(control[0].csid, 2);
  int checkbw = 0;
  for (auto& m : Commands(all)) checkbw += m.command == "_checkbw";
  EXPECT_EQ(checkbw, 1);
  auto acks = OfType(all, 3);
  // None before the window shrank to 10000; then one per 1000 bytes read.
  ASSERT_GE(acks.size(), 2u);
  auto count = [](const FakeMessage& m) {
    return static_cast<uint32_t>(m.body[0] << 24 | m.body[1] << 16 | m.body[2] << 8 | m.body[3]);
  };
  // 3073 is S0 plus S1 and S2: 1 + 1536 + 1536. The reported count is a running total from the
  // first byte of the connection, so successive reports are compared by their difference.
  EXPECT_GT(count(acks[0]), 3073u);  // the handshake's bytes and more
  for (size_t i = 1; i < acks.size(); ++i) EXPECT_GT(count(acks[i]) - count(acks[i - 1]), 1000u);
}

TEST(RtmpClientProtocolTest, OptionsAndDefaultTcUrl) {
  RtmpPusher::InstallLogBridge();
  LogCapture log;
  rtmp::RTMP r;
  rtmp::RTMP_Init(&r);
  EXPECT_FALSE(rtmp::RTMP_SetupURL(&r, "rtmp://h/live/s bogus=1"));
  EXPECT_TRUE(log.Contains("Unknown option bogus"));
  EXPECT_TRUE(log.Contains("Valid RTMP options are:"));
  EXPECT_TRUE(log.Contains("pubPasswd"));

  // The expected values cover the defaults and the overrides: port 1935 when the URL has none,
  // SOCKS port 1080, and a tcUrl built from host, explicit port and app unless one is given. `\41`
  // is a hex escape for 'A', so `x\41y` becomes `xAy`, and option names match in upper case too.
  struct Case {
    const char* url;
    const char* app;
    const char* tc_url;
    const char* socks;
    int socks_port;
    int port;
  } cases[] = {
      {"rtmp://h/live/s", "live", "rtmp://h/live", "", 0, 1935},
      {"rtmp://h:99/a/b/s app=x\\41y", "xAy", "rtmp://h:99/xAy", "", 0, 99},
      {"rtmp://h/live/s socks=proxy", "live", "rtmp://h/live", "proxy", 1080, 1935},
      {"rtmp://h/live/s SOCKS=proxy:1081 tcUrl=rtmp://t/x", "live", "rtmp://t/x", "proxy", 1081, 1935},
  };
  for (const Case& c : cases) {
    // One RTMP object serves all rows, so it is initialised again before each URL is parsed.
    rtmp::RTMP_Init(&r);
    ASSERT_TRUE(rtmp::RTMP_SetupURL(&r, c.url)) << c.url;
    EXPECT_EQ(r.Link.app, c.app) << c.url;
    EXPECT_EQ(r.Link.tcUrl, c.tc_url) << c.url;
    EXPECT_EQ(r.Link.sockshost, c.socks) << c.url;
    EXPECT_EQ(r.Link.socksport, c.socks_port) << c.url;
    EXPECT_EQ(r.Link.port, c.port) << c.url;
  }
}

TEST(RtmpClientProtocolTest, XxteaMatchesPublishedVector) {
  // Zero key and zero block: ciphertext bytes ab 04 37 05 80 8c 5d 57.
  uint32_t key[4] = {0, 0, 0, 0};
  uint32_t v[2] = {0, 0};
  rtmp::XxteaEncrypt(v, 2, key);
  // The words are little-endian: bytes ab 04 37 05 read as 0x053704ab.
  EXPECT_EQ(v[0], 0x053704abu);
  EXPECT_EQ(v[1], 0x575d8c80u);
  rtmp::XxteaDecrypt(v, 2, key);
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(v[1], 0u);
  // The secure token answer: hex, little-endian words, key from the option.
  uint32_t k2[4] = {0x74736574, 0x79656b2d, 0, 0};  // "test-key"
  uint32_t plain[2] = {0x6c6c6568, 0x0000216f};      // "hello!"
  rtmp::XxteaEncrypt(plain, 2, k2);
  char hex[17];
  const uint8_t* b = reinterpret_cast<const uint8_t*>(plain);
  // Each call writes two digits and a terminator that the next call overwrites; the last lands in
  // hex[16], hence 17 characters. Reading the words as bytes gives the token's little-endian order
  // on a little-endian host. The six-letter text leaves two zero bytes of padding, which must not
  // appear in the decoded string.
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", b[i]);
  EXPECT_EQ(rtmp::DecodeSecureToken(hex, "test-key"), "hello!");
}


TEST(RtmpClientLimitsTest, AmfCommandsAreWalkedBeforeDecoding) {
  using testing::NestedAmfResult;
  auto scan = [](const std::vector<uint8_t>& b, size_t* scanned = nullptr) {
    size_t n = 0;
    auto r = rtmp::ScanAmfCommand(reinterpret_cast<const char*>(b.data()), b.size(),
                                  rtmp::kMaxAmfDepth, &n);
    if (scanned) *scanned = n;
    return r;
  };
  // Marker 8, a count of 1, the key "k" with its two-byte length, a number (marker 0 and eight
  // bytes), then the end marker 0 0 9. The strict array below has marker 10, a count of 2, a null
  // (5) and a true boolean (1 1).
  const std::vector<uint8_t> ecma = {8, 0, 0, 0, 1, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const std::vector<uint8_t> strict = {10, 0, 0, 0, 2, 5, 1, 1};
  struct Row {
    const char* name;
    std::vector<uint8_t> body;
    rtmp::AmfScan expect;
  } rows[] = {
      {"32 levels", NestedAmfResult(1, 32), rtmp::AmfScan::kOk},
      {"33 levels", NestedAmfResult(1, 33), rtmp::AmfScan::kTooDeep},
      {"20000 levels", NestedAmfResult(1, 20000), rtmp::AmfScan::kTooDeep},
      {"ECMA and strict arrays", Cat({AmfString("_result"), ecma, strict}), rtmp::AmfScan::kOk},
      {"string past the end", Cat({AmfString("_result"), {2, 0xFF, 0xFF, 'x'}}),
       rtmp::AmfScan::kMalformed},
      {"object never closed", Cat({AmfString("_result"), {3, 0, 1, 'a', 5}}),
       rtmp::AmfScan::kMalformed},
      {"AMF3 value", Cat({AmfString("_result"), {0x11, 0x0A}}), rtmp::AmfScan::kMalformed},
      {"reference", Cat({AmfString("_result"), {7, 0, 1}}), rtmp::AmfScan::kMalformed},
  };
  for (const Row& row : rows) EXPECT_EQ(scan(row.body), row.expect) << row.name;
  // Bytes after a top-level end marker are not handed to the decoder.
  size_t scanned = 0;
  const auto tail = Cat({AmfString("_result"), {0, 0, 9}, NestedAmfResult(1, 5000)});
  // The 5000 levels behind the end marker would give kTooDeep if they were walked, so kOk shows
  // the scan stopped there. The extra 3 in the size is the end marker itself, which counts as
  // scanned.
  EXPECT_EQ(scan(tail, &scanned), rtmp::AmfScan::kOk);
  EXPECT_EQ(scanned, AmfString("_result").size() + 3);

  // A command nested too deep closes the connection; 32 levels are handled.
  RtmpPusher::InstallLogBridge();
  LogCapture log;
  rtmp::RTMP r;
  rtmp::RTMP_Init(&r);
  const auto deep = NestedAmfResult(1, 33);
  // Called without a connection: the depth check must refuse the command by itself, with a return
  // of 0.
  EXPECT_EQ(rtmp::HandleInvoke(&r, reinterpret_cast<const char*>(deep.data()),
                               static_cast<unsigned>(deep.size())),
            0);
  EXPECT_TRUE(log.Contains("nests AMF deeper than 32 levels, closing"));
}

// 16 MiB to a slow reader: on a busy machine, or under ThreadSanitizer,
// they take many times longer than the 2 s they take on idle processors.
// The pusher's send is allowed this long; the server reads and the test
// waits as long as bytes keep arriving, and only a stall this long fails.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowReaderMs = 150000;
#else
constexpr int kSlowReaderMs = 60000;
#endif

// Answers the publish, then reads as long as the client keeps sending.
FakeScript PublishThenReadWhileArriving() {
  return [](FakeSession& s) {
    if (s.Handshake() && s.StandardPublish(1.0)) s.DrainWhileArriving(kSlowReaderMs);
  };
}

TEST(RtmpClientLimitsTest, MessageLongerThanTheLengthFieldIsDroppedAndCounted) {
  FakeRtmpServer server(PublishThenReadWhileArriving());
  RtmpPusher pusher;
  // Set before Connect so that the long limit is in place for the large send too.
  pusher.SetTimeout(kSlowReaderMs);
  ASSERT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  const uint8_t asc[] = {0x12, 0x10};
  ASSERT_EQ(pusher.SendAAC(asc, sizeof asc, 10, 0), 1);
  // 2 bytes of FLV audio header + 0xFFFFFE = 0x1000000 bytes.
  std::vector<uint8_t> huge(0xFFFFFE, 0x21);
  // One byte over the 24-bit limit. The frame is dropped with its own result code and counted, and
  // the connection stays usable for the sends that follow.
  EXPECT_EQ(pusher.SendAAC(huge.data(), static_cast<int>(huge.size()), 1, 23), IRtmp::kSendTooLong);
  EXPECT_EQ(pusher.too_long_dropped(), 1);
  EXPECT_TRUE(pusher.IsConnected());
  huge.pop_back();  // exactly 0xFFFFFF bytes: the longest message there is
  EXPECT_EQ(pusher.SendAAC(huge.data(), static_cast<int>(huge.size()), 1, 46), 1);
  const uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(pusher.SendAAC(frame, sizeof frame, 1, 69), 1);
  // The fake server reads the 16 MiB no faster than the machine lets it.
  ASSERT_TRUE(server.WaitMessagesWhileArriving(5 + 3, kSlowReaderMs));
  auto audio = OfType(server.messages(), 8);
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[1].body.size(), 0xFFFFFFu);
  EXPECT_EQ(audio[2].body.size(), 10u);

  pusher.Disconnect();

  // The client itself refuses a longer message and keeps the connection.
  FakeRtmpServer raw_server(PublishThenDrain());
  RawClient c;
  ASSERT_TRUE(c.Open(raw_server.url()));
  EXPECT_EQ(c.Send(6, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 0, 0x1000000), 0);
  EXPECT_TRUE(rtmp::RTMP_IsConnected(&c.r));
  // Uses the same chunk stream as the refused message, which shows that the refusal left it able
  // to send.
  EXPECT_EQ(c.Send(6, rtmp::RTMP_PACKET_SIZE_LARGE, 9, 0, 10), 1);
}

// The edge cases, one row each.
TEST(RtmpClientProtocolTest, EdgeCases) {
  struct Row {
    const char* name;
    void (*run)();
  } rows[] = {
      {"HandshakeBytes", &HandshakeBytes},
      {"HeaderCompressionAndChunking", &HeaderCompressionAndChunking},
      {"ServerChunkSizeLeavesOutgoingChunksAt128", &ServerChunkSizeLeavesOutgoingChunksAt128},
      {"ConnectFieldsAndCommandSequence", &ConnectFieldsAndCommandSequence},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A failed ASSERT inside a case returns from that function alone, so the remaining rows still
    // run; the trace adds the row's name to its failures.
    row.run();
  }
}

}  // namespace
}  // namespace avcore
