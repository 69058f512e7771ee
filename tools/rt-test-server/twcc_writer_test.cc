// Transport-wide feedback: what the writer reports decodes back to every
// number received, with its arrival time to the 250 us tick.
#include <gtest/gtest.h>

#include <map>

#include "tools/rt-test-server/bytes.h"
#include "tools/rt-test-server/twcc_writer.h"

namespace rtts {
namespace {

// The test's own reading of a feedback packet: received number -> arrival
// in microseconds (from the reference time), and the reported count.
struct Decoded {
  bool ok = false;
  uint16_t base = 0;
  uint16_t count = 0;
  uint8_t fb_count = 0;
  std::map<uint16_t, int64_t> arrivals;
  std::vector<uint16_t> chunks;
};

Decoded Decode(const std::vector<uint8_t>& b) {
  Decoded d;
  if (b.size() < 20 || b[0] != 0x8F || b[1] != 205) return d;
  if ((static_cast<size_t>(Get16(&b[2])) + 1) * 4 != b.size()) return d;
  d.base = Get16(&b[12]);
  d.count = Get16(&b[14]);
  int32_t ref = static_cast<int32_t>(static_cast<uint32_t>(b[16]) << 24 | b[17] << 16 | b[18] << 8) >> 8;
  d.fb_count = b[19];
  std::vector<int> symbols;
  size_t at = 20;
  while (symbols.size() < d.count) {
    if (at + 2 > b.size()) return d;
    uint16_t c = Get16(&b[at]);
    at += 2;
    d.chunks.push_back(c);
    if (!(c & 0x8000)) {
      int s = (c >> 13) & 3;
      for (int i = 0; i < (c & 0x1FFF) && symbols.size() < d.count; ++i) symbols.push_back(s);
    } else if (!(c & 0x4000)) {
      for (int i = 0; i < 14 && symbols.size() < d.count; ++i) symbols.push_back((c >> (13 - i)) & 1);
    } else {
      for (int i = 0; i < 7 && symbols.size() < d.count; ++i) symbols.push_back((c >> (12 - 2 * i)) & 3);
    }
  }
  int64_t t = static_cast<int64_t>(ref) * 64000;
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] == 0) continue;
    int64_t delta;
    if (symbols[i] == 1) {
      if (at + 1 > b.size()) return d;
      delta = b[at++];
    } else if (symbols[i] == 2) {
      if (at + 2 > b.size()) return d;
      delta = static_cast<int16_t>(Get16(&b[at]));
      at += 2;
    } else {
      return d;
    }
    t += delta * 250;
    d.arrivals[static_cast<uint16_t>(d.base + i)] = t;
  }
  while (at < b.size())
    if (b[at++] != 0) return d;
  d.ok = true;
  return d;
}

struct Sent {
  uint16_t seq;
  int64_t arrival_us;
};

// Runs a writer and checks that the packets report exactly the arrivals.
void Check(const std::vector<Sent>& in, size_t expect_packets = 0) {
  TwccFeedbackWriter w(1, 2);
  for (const Sent& s : in) w.OnPacket(s.seq, s.arrival_us);
  auto packets = w.Flush();
  ASSERT_FALSE(packets.empty());
  if (expect_packets) {
    EXPECT_EQ(packets.size(), expect_packets);
  }
  std::map<uint16_t, int64_t> got;
  for (const auto& p : packets) {
    Decoded d = Decode(p);
    ASSERT_TRUE(d.ok);
    for (auto& [seq, t] : d.arrivals) {
      EXPECT_FALSE(got.count(seq)) << "reported twice: " << seq;
      got[seq] = t;
    }
  }
  std::map<uint16_t, int64_t> want;
  for (const Sent& s : in)
    if (!want.count(s.seq)) want[s.seq] = s.arrival_us;
  ASSERT_EQ(got.size(), want.size());
  for (auto& [seq, t] : want) {
    ASSERT_TRUE(got.count(seq)) << seq;
    // Deltas are rounded per packet against the rebuilt time: no drift.
    EXPECT_LE(std::llabs(got[seq] - t), 125) << seq;
  }
  EXPECT_FALSE(w.pending());
}

TEST(TwccWriterTest, ReportsEveryNumberReceived) {
  const int64_t t0 = 5000000;
  struct Case {
    const char* name;
    std::vector<Sent> in;
  };
  std::vector<Sent> long_run, mixed, wrap, gaps;
  for (int i = 0; i < 9000; ++i) long_run.push_back({static_cast<uint16_t>(i), t0 + i * 300});
  for (int i = 0; i < 300; ++i)
    if (i % 7 != 3) mixed.push_back({static_cast<uint16_t>(1000 + i), t0 + i * 1000 + (i % 5 == 0 ? 70000 : 0)});
  for (int i = 0; i < 40; ++i) wrap.push_back({static_cast<uint16_t>(65520 + i), t0 + i * 2000});
  for (int i = 0; i < 5; ++i) gaps.push_back({static_cast<uint16_t>(i * 2500), t0 + i * 10000});
  Case cases[] = {
      {"three with a hole", {{100, t0}, {101, t0 + 1000}, {103, t0 + 2000}}},
      {"reordered and negative deltas", {{10, t0 + 5000}, {12, t0 + 1000}, {11, t0 + 3000}, {13, t0 + 2000}}},
      {"repeat keeps the first", {{7, t0}, {7, t0 + 9000}, {8, t0 + 1000}}},
      {"large deltas", {{1, t0}, {2, t0 + 100000}, {3, t0 + 100250}}},
      {"long run", long_run},
      {"mixed symbols", mixed},
      {"wrap of the 16-bit numbers", wrap},
      {"long gaps", gaps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c.in);
  }
}

TEST(TwccWriterTest, SplitsWhereOnePacketCannotHoldIt) {
  const int64_t t0 = 5000000;
  // 8.2 s between two packets does not fit a 16-bit delta.
  Check({{1, t0}, {2, t0 + 8200000}}, 2);
  // A gap beyond max_gap starts a new packet.
  Check({{1, t0}, {5000, t0 + 1000}}, 2);
  // Many numbers stay under the packet size bound.
  std::vector<Sent> many;
  for (int i = 0; i < 3000; ++i) many.push_back({static_cast<uint16_t>(i), t0 + i * 70000});
  TwccFeedbackWriter w(1, 2);
  for (const Sent& s : many) w.OnPacket(s.seq, s.arrival_us);
  for (const auto& p : w.Flush()) EXPECT_LE(p.size(), w.max_packet_bytes);
}

TEST(TwccWriterTest, ChunkKinds) {
  const int64_t t0 = 64000 * 10;
  // 8191 received with small deltas: one run-length chunk 0x3FFF.
  std::vector<TwccArrival> run;
  for (int i = 0; i < 8191; ++i) run.push_back({i, t0 + i * 250});
  Decoded d = Decode(WriteTransportFeedback(1, 2, 0, run));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.chunks, (std::vector<uint16_t>{0x3FFF}));
  // A large delta among small ones makes two-bit vectors.
  d = Decode(WriteTransportFeedback(1, 2, 0, {{0, t0}, {1, t0 + 100000}, {2, t0 + 100250}}));
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.chunks.size(), 1u);
  EXPECT_EQ(d.chunks[0] & 0xC000, 0xC000);
  // Feedback counts go up per packet.
  TwccFeedbackWriter w(1, 2);
  w.OnPacket(1, t0);
  auto a = w.Flush();
  w.OnPacket(2, t0 + 1000);
  auto b = w.Flush();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Decode(b[0]).fb_count, static_cast<uint8_t>(Decode(a[0]).fb_count + 1));
}

TEST(TwccWriterTest, RefusesWhatOnePacketCannotSay) {
  EXPECT_TRUE(WriteTransportFeedback(1, 2, 0, {}).empty());
  EXPECT_TRUE(WriteTransportFeedback(1, 2, 0, {{5, 0}, {5, 1000}}).empty());
  EXPECT_TRUE(WriteTransportFeedback(1, 2, 0, {{0, 0}, {70000, 1000}}).empty());
  EXPECT_TRUE(WriteTransportFeedback(1, 2, 0, {{0, 0}, {1, 9000000}}).empty());
}

}  // namespace
}  // namespace rtts
