/*
 * Tests feedback by building it, comparing exact bytes or parsing it back, and checking that the
 * parsed object agrees. Small helpers cut out the chunk bytes, parse a whole packet and build
 * feedback from a list of symbols. Fixed cases cover delta widths, ordering, chunk choice and
 * malformed input, while a seeded random test and a full-size one cover long sequences. The
 * tracing test installs global hooks and takes them out again.
 */
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/event_tracer.h"
#include "foundation/rtc_base/random.h"
#include "foundation/rtc_base/testing/log_capture.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

// A multiple of 64000, so SetBase drops no remainder and deltas start exactly here.
constexpr int64_t kBaseUs = 64000 * 10;

// Chunks start after the 20 fixed bytes and take 2 bytes each; the packet must be long enough for
// count of them.
std::vector<uint8_t> Chunks(const std::vector<uint8_t>& packet, size_t count) {
  return std::vector<uint8_t>(packet.begin() + 20, packet.begin() + 20 + 2 * count);
}

bool ParseBytes(const std::vector<uint8_t>& bytes, TransportFeedback* out) {
  CommonHeader header;
  return header.Parse(bytes.data(), bytes.size()) && header.type() == 205 && header.fmt() == 15 &&
         out->Parse(header);
}

// Feedback with one symbol per entry: 0 missing, 1 one-byte delta (1 tick),
// 2 two-byte delta (-1 tick).
TransportFeedback WithSymbols(const std::vector<int>& symbols) {
  TransportFeedback fb;
  fb.SetBase(0, kBaseUs);
  // The first received packet carries this lead of 40 ticks. Its symbol therefore has to be 1: it
  // gets 41 ticks, whereas a 2 would give 39 ticks, still a one-byte delta.
  int64_t t = kBaseUs + 10000;
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] == 0) continue;
    t += symbols[i] == 1 ? 250 : -250;
    EXPECT_TRUE(fb.AddReceivedPacket(static_cast<uint16_t>(i), t)) << i;
  }
  return fb;
}

TEST(TransportFeedbackTest, SmallFeedbackBytes) {
  TransportFeedback fb;
  fb.SetSenderSsrc(0x11223344);
  fb.SetMediaSsrc(0x55667788);
  fb.SetBase(100, kBaseUs);
  fb.SetFeedbackSequenceNumber(9);
  EXPECT_TRUE(fb.AddReceivedPacket(100, kBaseUs));
  EXPECT_TRUE(fb.AddReceivedPacket(101, kBaseUs + 1000));
  EXPECT_TRUE(fb.AddReceivedPacket(103, kBaseUs + 2000));
  // 20 fixed bytes, one 2-byte chunk and three 1-byte deltas make 25, padded to 28. The header's
  // length word is then 28 / 4 - 1 = 6.
  EXPECT_EQ(fb.BlockLength(), 28u);
  const std::vector<uint8_t> bytes = fb.Build();
  // Statuses 1,1,0,1 form the two-bit chunk 0xd440. The deltas are 0, 4 and 4 ticks.
  const std::vector<uint8_t> expected = {
      0x8f, 205, 0, 6, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
      0, 100, 0, 4, 0, 0, 10, 9,  // base, count, reference 10 x 64 ms, feedback count
      0xd4, 0x40, 0x00, 0x04, 0x04, 0, 0, 0};
  EXPECT_EQ(bytes, expected);

  TransportFeedback parsed;
  ASSERT_TRUE(ParseBytes(bytes, &parsed));
  EXPECT_EQ(parsed.GetBaseSequence(), 100);
  EXPECT_EQ(parsed.GetBaseTimeUs(), kBaseUs);
  EXPECT_EQ(parsed.GetFeedbackSequenceNumber(), 9);
  // Number 102 is counted as missing, so there are four statuses but three received packets.
  EXPECT_EQ(parsed.GetPacketStatusCount(), 4u);
  ASSERT_EQ(parsed.GetReceivedPackets().size(), 3u);
  EXPECT_EQ(parsed.GetReceivedPackets()[2].sequence_number, 103);
  // The missing packet has no delta, so this one is measured from 101.
  EXPECT_EQ(parsed.GetReceivedPackets()[2].delta_us(), 1000);
  EXPECT_EQ(parsed.sender_ssrc(), 0x11223344u);
  EXPECT_EQ(parsed.BlockLength(), 28u);
}

TEST(TransportFeedbackTest, DeltaSizesAndRefusals) {
  struct Row {
    const char* name;
    int64_t delta_us;
    bool accepted;
    size_t bytes;  // delta bytes
  };
  // Zero to 255 ticks fit one byte; a negative or larger delta needs two. -130 us rounds to -1
  // tick and so takes two bytes. The last two rows lie just outside the int16_t range of -32768 to
  // 32767.
  const Row rows[] = {
      {"0 ticks", 0, true, 1},       {"255 ticks", 255 * 250, true, 1},
      {"256 ticks", 256 * 250, true, 2}, {"-1 tick", -250, true, 2},
      {"rounded to -1", -130, true, 2},  {"32767 ticks", 32767 * 250, true, 2},
      {"32800 ticks", 32800 * 250, false, 0}, {"-32769 ticks", -32769 * 250, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransportFeedback fb;
    fb.SetBase(1, kBaseUs);
    rtc::LogCapture logs;
    EXPECT_EQ(fb.AddReceivedPacket(1, kBaseUs + row.delta_us), row.accepted);
    EXPECT_EQ(logs.Count("Delta value too large ( >= 2^16 ticks )"), row.accepted ? 0u : 1u);
    if (!row.accepted) {
      EXPECT_EQ(fb.GetPacketStatusCount(), 0u);
      // Create refuses a feedback without statuses, so nothing is built.
      EXPECT_TRUE(fb.Build().empty());
      continue;
    }
    // 20 fixed bytes, one chunk and the delta: 23 and 24 bytes both round up to 24.
    EXPECT_EQ(fb.BlockLength(), (20 + 2 + row.bytes + 3) / 4 * 4);
    TransportFeedback parsed;
    ASSERT_TRUE(ParseBytes(fb.Build(), &parsed));
    EXPECT_EQ(parsed.GetReceivedPackets()[0].delta_ticks, fb.GetReceivedPackets()[0].delta_ticks);
  }
}

TEST(TransportFeedbackTest, OutOfOrderAndDuplicatesAreRefused) {
  TransportFeedback fb;
  fb.SetBase(100, kBaseUs);
  EXPECT_TRUE(fb.AddReceivedPacket(100, kBaseUs));
  // 99 lies behind the last number and 100 repeats it. Neither refusal changes the state, so 101
  // still follows directly.
  EXPECT_FALSE(fb.AddReceivedPacket(99, kBaseUs + 1000));
  EXPECT_FALSE(fb.AddReceivedPacket(100, kBaseUs + 1000));
  EXPECT_TRUE(fb.AddReceivedPacket(101, kBaseUs + 1000));
  EXPECT_EQ(fb.GetPacketStatusCount(), 2u);
  // Across the 16-bit wrap.
  TransportFeedback wrap;
  wrap.SetBase(65534, kBaseUs);
  EXPECT_TRUE(wrap.AddReceivedPacket(65534, kBaseUs));
  // 65535 and 0 are filled in as missing between the two packets, which makes four statuses.
  EXPECT_TRUE(wrap.AddReceivedPacket(1, kBaseUs));
  EXPECT_EQ(wrap.GetPacketStatusCount(), 4u);
}

TEST(TransportFeedbackTest, ChunkEncodings) {
  struct Row {
    const char* name;
    std::vector<int> symbols;
    std::vector<uint8_t> chunks;
  };
  // 8191 is the longest run that 13 bits can hold, so one more symbol needs a second chunk.
  std::vector<int> run_8191(8191, 1);
  std::vector<int> run_8192(8192, 1);
  // In the first row the 2 does not fit a mixed chunk of seven, so 0xd155 goes out and the 2
  // becomes the run 0x4001. Seven equal symbols go out as a run instead. The two one-bit rows
  // reach the same 0xaffd by different ways: as the last pending chunk, and as a chunk pushed out
  // by the next symbol.
  const Row rows[] = {
      {"two-bit vector then 2", {1, 0, 1, 1, 1, 1, 1, 2}, {0xd1, 0x55, 0x40, 0x01}},
      {"run of seven then 2", {1, 1, 1, 1, 1, 1, 1, 2}, {0x20, 0x07, 0x40, 0x01}},
      {"one-bit vector", {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}, {0xaf, 0xfd}},
      {"one-bit vector, then more", {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2},
       {0xaf, 0xfd, 0x40, 0x01}},
      {"8191 one-byte deltas", run_8191, {0x3f, 0xff}},
      {"8192 one-byte deltas", run_8192, {0x3f, 0xff, 0x20, 0x01}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TransportFeedback fb = WithSymbols(row.symbols);
    const std::vector<uint8_t> bytes = fb.Build();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Chunks(bytes, row.chunks.size() / 2), row.chunks);
    TransportFeedback parsed;
    ASSERT_TRUE(ParseBytes(bytes, &parsed));
    // Holds because each row ends in a received packet; zeros at the end would never be reported.
    EXPECT_EQ(parsed.GetPacketStatusCount(), row.symbols.size());
    EXPECT_EQ(parsed.GetReceivedPackets().size(), fb.GetReceivedPackets().size());
    // The last chunk goes through Decode and EncodeLast here, so this checks that the two agree.
    EXPECT_EQ(parsed.Build(), bytes);
  }
}

TEST(TransportFeedbackTest, ParseRefusalsAndEdges) {
  // Header, SSRCs, base 5, count 10, reference -1 (0xffffff), feedback 0,
  // a run chunk of 100 small deltas (cut to 10), ten one-byte deltas.
  std::vector<uint8_t> bytes = {0x8f, 205, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2,
                                0, 5, 0, 10, 0xff, 0xff, 0xff, 0, 0x20, 100};
  for (int i = 0; i < 10; ++i) bytes.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(bytes.size(), 32u);
  // The length word counts 32-bit words less one: 32 / 4 - 1 = 7.
  bytes[3] = 7;  // 32 bytes
  TransportFeedback fb;
  ASSERT_TRUE(ParseBytes(bytes, &fb));
  EXPECT_EQ(fb.GetPacketStatusCount(), 10u);
  EXPECT_EQ(fb.GetReceivedPackets().size(), 10u);
  // The reference 0xffffff is -1 as a signed 24-bit number, one tick of 64 ms before zero.
  EXPECT_EQ(fb.GetBaseTimeUs(), -64000);
  EXPECT_EQ(fb.GetReceivedPackets()[9].sequence_number, 14);

  struct Row {
    const char* name;
    size_t offset;
    uint8_t value;
    const char* log;
  };
  // Offset 15 is the low byte of the status count and 20 the high byte of the chunk. With a count
  // of 200, the bytes 0,1 and 2,3 are read as further runs that fill up the count, and then 100
  // one-byte deltas meet just 6 remaining bytes. With 0x40 the ten deltas need 20 bytes where 10
  // exist.
  const Row rows[] = {
      {"empty", 15, 0, "Empty feedback messages not allowed."},
      {"chunks run out", 15, 200, "Buffer overflow while parsing packet."},
      {"deltas run out", 20, 0x40, "Buffer overflow while parsing packet."},  // 2-byte deltas
      {"symbol 3", 20, 0x60, "Invalid delta_size for seq_no 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bad = bytes;
    bad[row.offset] = row.value;
    rtc::LogCapture logs;
    TransportFeedback parsed;
    EXPECT_FALSE(ParseBytes(bad, &parsed));
    EXPECT_EQ(logs.Count(row.log), 1u);
    // Some deltas may have been stored before the failure, so this checks that Parse clears them.
    EXPECT_TRUE(parsed.GetReceivedPackets().empty());
  }
  rtc::LogCapture logs;
  // 20 bytes leave a payload of 16, two short of the minimum because there is no chunk.
  std::vector<uint8_t> short_packet(bytes.begin(), bytes.begin() + 20);
  short_packet[3] = 4;
  EXPECT_FALSE(ParseBytes(short_packet, &fb));
  EXPECT_EQ(logs.Count("Buffer too small (16 bytes) to fit a FeedbackPacket. Minimum size = 18"),
            1u);
}

TEST(TransportFeedbackTest, RandomArrivalsSurviveBuildAndParse) {
  webrtc::Random random(0x5eed);
  for (int round = 0; round < 10000; ++round) {
    TransportFeedback fb;
    const uint16_t base = static_cast<uint16_t>(random.Rand(0, 0xffff));
    // 2^30 ms equals the wrap period of 2^24 ticks of 64 ms, so the base can fall anywhere in it,
    // including the upper half that reads back as negative.
    int64_t t = static_cast<int64_t>(random.Rand(0, 1u << 30)) * 1000;
    fb.SetBase(base, t);
    uint16_t seq = base;
    const int packets = static_cast<int>(random.Rand(1, 60));
    for (int i = 0; i < packets; ++i) {
      const uint32_t kind = random.Rand(0, 9);
      if (kind == 0) seq = static_cast<uint16_t>(seq + random.Rand(1, 300));  // gap
      // 8000000 us is 32000 ticks, near the int16_t limit but with room for the base remainder.
      // The usual range ends at 256 ticks, so both delta widths occur.
      const int64_t delta = kind == 1   ? -static_cast<int64_t>(random.Rand(0, 8000000))
                            : kind == 2 ? static_cast<int64_t>(random.Rand(0, 8000000))
                                        : static_cast<int64_t>(random.Rand(0, 64000));
      // t follows accepted packets only, as the feedback's own last timestamp does. seq moves on
      // either way, so a refused packet becomes a gap.
      if (fb.AddReceivedPacket(seq, t + delta)) t += delta;
      ++seq;
    }
    if (fb.GetReceivedPackets().empty()) continue;
    const std::vector<uint8_t> bytes = fb.Build();
    TransportFeedback parsed;
    ASSERT_TRUE(ParseBytes(bytes, &parsed)) << round;
    ASSERT_EQ(parsed.GetBaseSequence(), fb.GetBaseSequence());
    // The 24-bit reference reads back signed: equal up to the wrap period.
    ASSERT_EQ((parsed.GetBaseTimeUs() - fb.GetBaseTimeUs()) % TransportFeedback::kTimeWrapPeriodUs,
              0);
    ASSERT_EQ(parsed.GetPacketStatusCount(), fb.GetPacketStatusCount());
    const auto& a = fb.GetReceivedPackets();
    const auto& b = parsed.GetReceivedPackets();
    ASSERT_EQ(a.size(), b.size()) << round;
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].sequence_number, b[i].sequence_number) << round;
      ASSERT_EQ(a[i].delta_ticks, b[i].delta_ticks) << round;
    }
    ASSERT_EQ(parsed.Build(), bytes) << round;
  }
}

TEST(TransportFeedbackTest, FullFeedbackStopsAt65535Numbers) {
  // Two-byte deltas throughout: the status count is the limit that binds.
  TransportFeedback fb;
  fb.SetBase(0, kBaseUs);
  int64_t t = kBaseUs;
  size_t added = 0;
  for (uint32_t i = 0; i < 70000; ++i) {
    // Alternates -1 and 300 ticks, both two bytes wide, so the symbols form runs of 2 and need few
    // chunks.
    t += (i % 2) ? 300 * 250 : -250;
    if (!fb.AddReceivedPacket(static_cast<uint16_t>(i), t)) break;
    ++added;
  }
  // 65535 deltas take 131070 bytes; with 20 fixed bytes and 9 run chunks that makes 131108, well
  // below kMaxSizeBytes.
  EXPECT_EQ(added, TransportFeedback::kMaxReportedPackets);
  EXPECT_LE(fb.BlockLength(), TransportFeedback::kMaxSizeBytes);
  TransportFeedback parsed;
  ASSERT_TRUE(ParseBytes(fb.Build(), &parsed));
  EXPECT_EQ(parsed.GetReceivedPackets().size(), added);
}

// The hook has no argument for a destination, so events go through this global; null discards
// them.
std::vector<std::string>* g_trace_events = nullptr;
// Nonzero switches tracing on. TraceScope keeps the address, so the flag must live as long as any
// scope.
const unsigned char kEnabled = 1;

const unsigned char* TraceCategory(const char*) { return &kEnabled; }
void TraceEvent(char phase, const unsigned char*, const char* name, unsigned long long, int,
                const char**, const unsigned char*, const unsigned long long*, unsigned char) {
  if (g_trace_events) g_trace_events->push_back(std::string(1, phase) + " " + name);
}

TEST(TransportFeedbackTest, ParseIsTracedOnlyWithATracer) {
  TransportFeedback fb;
  fb.SetBase(1, kBaseUs);
  ASSERT_TRUE(fb.AddReceivedPacket(1, kBaseUs));
  const std::vector<uint8_t> bytes = fb.Build();
  std::vector<std::string> events;
  g_trace_events = &events;
  TransportFeedback parsed;
  // Events would already be collected here, so an empty list shows that no hook was called.
  ASSERT_TRUE(ParseBytes(bytes, &parsed));  // no tracer installed
  EXPECT_TRUE(events.empty());
  webrtc::SetupEventTracer(&TraceCategory, &TraceEvent);
  ASSERT_TRUE(ParseBytes(bytes, &parsed));
  // The hooks are global, so they are removed before the local event list goes away and other
  // tests run.
  webrtc::SetupEventTracer(nullptr, nullptr);
  g_trace_events = nullptr;
  EXPECT_EQ(events, (std::vector<std::string>{"B TransportFeedback::Parse",
                                              "E TransportFeedback::Parse"}));
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
