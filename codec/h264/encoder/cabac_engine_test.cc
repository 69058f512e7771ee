/*
 * Checks the arithmetic coder from both ends. Some tests code bins and read them back with
 * CabacReader, which must be given the same table, model and QP as the encoder. Others load the
 * low register, bit count and pending shift by hand and compare the output bytes after a single
 * spill. The Engine fixture ties a coder to a buffer with guard bytes, and the flush has to run
 * before the output is read, because the low register still holds bits until then.
 */
#include "codec/h264/encoder/cabac_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/h264/cabac_test_util.h"

namespace VaroEnc {
namespace {

using testing_syntax::CabacReader;

// Built on the first call and shared by the tests after that. It takes 4 * 52 * 481 = 100048
// bytes, so it lives on the heap; the Holder struct lets make_unique allocate the array type as
// one object.
const SCabacContextTable& Table() {
  struct Holder {
    SCabacContextTable t;
  };
  static const std::unique_ptr<Holder> kTable = [] {
    auto h = std::make_unique<Holder>();
    VaroCabacInitTable(&h->t);
    return h;
  }();
  return kTable->t;
}

// The coder is told that its buffer ends at size, while 64 more bytes of 0xA5 follow; a write past
// the end shows up as a changed guard byte. ctx points into buf, so a copied Engine would still
// write to the buffer of the first.
struct Engine {
  explicit Engine(size_t size = 1 << 16, int32_t iModel = 0, int32_t iQp = 26) : buf(size + 64, 0xA5) {
    std::memset(&ctx, 0, sizeof(ctx));
    VaroCabacContextInitFrom(&Table(), &ctx, iModel == 0, iModel - 1, iQp);
    VaroCabacEncodeInit(&ctx, buf.data(), buf.data() + size);
  }
  std::vector<uint8_t> Finish() {
    // The flush must come before the end pointer is read, since it writes out what the low
    // register still holds and moves the cursor.
    VaroCabacEncodeFlush(&ctx);
    return std::vector<uint8_t>(buf.data(), VaroCabacEncodeGetPtr(&ctx));
  }
  std::vector<uint8_t> buf;
  SCabacCtx ctx;
};

enum Op : uint8_t { kDecision, kBypass, kUe, kTerminate };
// One coded symbol. ctx matters only for kDecision and k only for kUe; value is the bin, or the
// whole number for kUe, so the reader's result can be compared with it directly.
struct Step {
  Op op;
  uint16_t ctx;
  uint8_t k;
  uint32_t value;
};

// Random bins of every kind, with long runs of MPS bins on one context (a
// pending shift of several six-byte groups) and LPS bins (carries).
std::vector<Step> RandomSteps(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  steps.reserve(n);
  // Each context gets its own probability of a one, so some states drift far towards one symbol
  // while others hover near the middle.
  std::vector<double> pOne(VARO_CONTEXT_COUNT);
  for (double& p : pOne) p = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // A run is appended whole, so the result can exceed n: the longest run is 4499 steps, which
  // started at n - 1 ends at n + 4498.
  while (steps.size() < n) {
    const uint32_t kind = rng() % 100;
    if (kind < 1) {
      // A run of one symbol on one context: it becomes the MPS at state 62.
      const uint16_t c = static_cast<uint16_t>(rng() % 460);
      const uint32_t bin = static_cast<uint32_t>(rng() & 1);
      const size_t run = 500 + rng() % 4000;
      for (size_t i = 0; i < run; ++i) steps.push_back({kDecision, c, 0, bin});
    } else if (kind < 70) {
      const uint16_t c = static_cast<uint16_t>(rng() % 460);
      const uint32_t bin = std::uniform_real_distribution<double>(0.0, 1.0)(rng) < pOne[c] ? 1 : 0;
      steps.push_back({kDecision, c, 0, bin});
    } else if (kind < 90) {
      steps.push_back({kBypass, 0, 0, static_cast<uint32_t>(rng() & 1)});
    } else if (kind < 98) {
      const uint8_t k = static_cast<uint8_t>(rng() % 4);
      // A third of the values range up to 69999 to give long prefixes; the others stay below 20,
      // as short codes do.
      const uint32_t v = (rng() % 3 == 0) ? rng() % 70000 : rng() % 20;
      steps.push_back({kUe, 0, k, v});
    } else {
      // Only zeros: a terminating one would end the arithmetic code in the middle of the sequence.
      steps.push_back({kTerminate, 0, 0, 0});
    }
  }
  return steps;
}

TEST(CabacEngineTest, MillionRandomBinsRoundTrip) {
  const std::vector<Step> steps = RandomSteps(1000000, 7);
  // Model 1 at QP 30 has to match the arguments of the reader below, or the two adapt from
  // different states and drift apart.
  Engine e(4 << 20, 1, 30);
  for (const Step& s : steps) {
    switch (s.op) {
      case kDecision: VaroCabacEncodeDecision(&e.ctx, s.ctx, s.value); break;
      case kBypass: VaroCabacEncodeBypass(&e.ctx, s.value); break;
      case kUe: VaroCabacEncodeUeBypass(&e.ctx, s.k, s.value); break;
      case kTerminate: VaroCabacEncodeTerminate(&e.ctx, 0); break;
    }
    // Between bins the range stays normalised to nine bits, and the low register never counts more
    // than 63 bits; a larger pending shift waits in iRenormCnt.
    ASSERT_GE(e.ctx.uiRange, 256u);
    ASSERT_LE(e.ctx.uiRange, 510u);
    ASSERT_LE(e.ctx.iLowBitCnt, 63);
  }
  const std::vector<uint8_t> out = e.Finish();
  EXPECT_FALSE(e.ctx.bOverflow);
  CabacReader r(out, &Table(), 1, 30);
  size_t mismatches = 0;
  for (const Step& s : steps) {
    uint32_t got = 0;
    switch (s.op) {
      case kDecision: got = r.Decision(s.ctx); break;
      case kBypass: got = r.Bypass(); break;
      case kUe: got = r.UeBypass(s.k); break;
      case kTerminate: got = r.Terminate(); break;
    }
    // The count rises on each mismatch, but only the first four are reported, because one wrong
    // bin usually upsets all that follow.
    if (got != s.value && ++mismatches < 5) ADD_FAILURE() << "step " << (&s - steps.data());
  }
  EXPECT_EQ(mismatches, 0u);
  // The flush ends the code with a terminating one, so the reader must find it directly after the
  // last step.
  EXPECT_EQ(r.Terminate(), 1u);
  EXPECT_FALSE(r.Overrun());
}

TEST(CabacEngineTest, CarryRunsThroughFfBytesAndStopsAtTheStart) {
  struct Case {
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
  } cases[] = {
      {{0x12, 0xFF, 0xFF}, {0x13, 0x00, 0x00}},
      {{0x12, 0x34}, {0x12, 0x35}},
      {{0xFF, 0xFF}, {0x00, 0x00}},  // nothing below the start changes
      {{}, {}},                      // carry with nothing written
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(64, 0);
    uint8_t guard = 0x77;
    std::vector<uint8_t> mem(1 + buf.size());
    // One guard byte sits in front of the coder's buffer; a carry that ran past the start would
    // turn 0x77 into 0x78.
    mem[0] = guard;
    SCabacCtx ctx{};
    VaroCabacEncodeInit(&ctx, mem.data() + 1, mem.data() + mem.size());
    // Places bytes as if earlier spills had written them, so that the carry has something to run
    // through: 12 FF FF must become 13 00 00.
    std::copy(c.before.begin(), c.before.end(), ctx.pBufCur);
    ctx.pBufCur += c.before.size();
    // Carry bit set, 62 valid bits below it, and a shift that forces a spill.
    ctx.uiLow = (1ull << 62) | 0x1234;
    ctx.iLowBitCnt = 62;
    // 62 + 4 = 66 bits do not fit in the 63 the register may count, so the update has to write one
    // group of six bytes.
    ctx.iRenormCnt = 4;
    VaroCabacEncodeUpdateLow(&ctx);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 1, mem.begin() + 1 + c.after.size()), c.after);
    EXPECT_EQ(mem[0], guard);
    EXPECT_EQ(ctx.pBufCur - (mem.data() + 1), static_cast<long>(c.before.size() + 6));
  }
}

// The same register contents as in the carry test, but with bTrialCoding set the byte before the
// cursor must stay 0xFF. The saved fields of SCabacCtx hold registers, states and pointers but no
// output bytes, so a restore could not take back a carry into earlier output.
TEST(CabacEngineTest, TrialCodingAddsNoCarry) {
  std::vector<uint8_t> mem(64, 0);
  SCabacCtx ctx{};
  VaroCabacEncodeInit(&ctx, mem.data(), mem.data() + mem.size());
  mem[0] = 0xFF;
  ctx.pBufCur = mem.data() + 1;
  ctx.uiLow = 1ull << 62;
  ctx.iLowBitCnt = 62;
  ctx.iRenormCnt = 4;
  ctx.bTrialCoding = 1;
  VaroCabacEncodeUpdateLow(&ctx);
  EXPECT_EQ(mem[0], 0xFF);
}

TEST(CabacEngineTest, PendingShiftAboveFortyEightWritesSeveralGroups) {
  // The filler is not zero, so the zeros expected in the second group prove that it was really
  // written.
  std::vector<uint8_t> mem(64, 0xEE);
  SCabacCtx ctx{};
  VaroCabacEncodeInit(&ctx, mem.data(), mem.data() + mem.size());
  ctx.uiLow = 0x5AB;  // 11 valid bits
  ctx.iLowBitCnt = 11;
  ctx.iRenormCnt = 130;
  VaroCabacEncodeUpdateLow(&ctx);
  // 11 + 130 bits = 141: two groups of 48 and 45 bits left.
  EXPECT_EQ(ctx.pBufCur - mem.data(), 12);
  EXPECT_EQ(ctx.iLowBitCnt, 141 - 96);
  // The first group starts with the kept bits, the second holds zeros only.
  uint64_t first = 0;
  // Joins the six bytes with the first as the most significant, the order in which the bits are
  // sent.
  for (int i = 0; i < 6; ++i) first = (first << 8) | mem[i];
  EXPECT_EQ(first >> (48 - 11), 0x5ABu);
  EXPECT_EQ(first & ((1ull << 37) - 1), 0u);
  for (int i = 6; i < 12; ++i) EXPECT_EQ(mem[i], 0) << i;
  EXPECT_EQ(ctx.uiLow, 0u);
}

TEST(CabacEngineTest, InitialStatesClipAndExtraContextsStartEquiprobable) {
  const SCabacContextTable& t = Table();
  // (102, -94) under cabac_init_idc 1: QP 0 clips to 1, QP 51 to 126.
  ASSERT_EQ(g_kiCabacContextInitMN[178][2][0], 102);
  // The state byte is the state index times two plus the MPS. At QP 0 the value is -94, clipped to
  // 1, giving 63 - 1 = 62 with MPS 0; at QP 51 it is (102 * 51 >> 4) - 94 = 231, clipped to 126,
  // giving 126 - 64 = 62 with MPS 1.
  EXPECT_EQ(t[2][0][178], 62 << 1);
  EXPECT_EQ(t[2][51][178], (62 << 1) | 1);
  for (int m = 0; m < 4; ++m) {
    for (int q = 0; q < 52; ++q) {
      // A pair of (0, 0) yields 0 at every QP, which clips to 1 and so to state 62 with MPS 0.
      for (int c = 460; c < VARO_CONTEXT_COUNT; ++c) ASSERT_EQ(t[m][q][c], 62 << 1) << m << " " << q << " " << c;
      ASSERT_EQ(t[m][q][276], 62 << 1);
    }
  }
  // I slices leave the P-only contexts at (0, 0).
  for (int c = 11; c < 60; ++c) EXPECT_EQ(t[0][30][c], 62 << 1) << c;
  // A plain entry: ctxIdx 0, (20, -15) at QP 26: 32 - 15 = 17 -> state 46, MPS 0.
  EXPECT_EQ(t[1][26][0], 46 << 1);
}

// Every (m, n) of the table against the standard's values in the data file,
// field contexts included; the encoder's own contexts are (0, 0).
TEST(CabacEngineTest, InitTableHoldsTheStandardValuesOfEveryContext) {
  std::ifstream in(H264_CABAC_INIT_CSV);
  ASSERT_TRUE(in.is_open()) << H264_CABAC_INIT_CSV;
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The column order is fixed by this header: model m has its pair in columns 1 + 2m and 2 + 2m.
  ASSERT_EQ(line, "ctx,i_m,i_n,idc0_m,idc0_n,idc1_m,idc1_n,idc2_m,idc2_n");
  const char* const kColumn[4] = {"I", "cabac_init_idc 0", "cabac_init_idc 1", "cabac_init_idc 2"};
  int iRows = 0;
  int iWrong = 0;
  while (std::getline(in, line) && iRows < 460) {
    std::istringstream fields(line);
    std::string cell;
    std::vector<int> v;
    while (std::getline(fields, cell, ',')) v.push_back(std::stoi(cell));
    ASSERT_EQ(v.size(), 9u) << line;
    ASSERT_EQ(v[0], iRows) << line;
    for (int m = 0; m < 4; ++m) {
      const int8_t* kpMn = g_kiCabacContextInitMN[iRows][m];
      if (kpMn[0] != v[1 + 2 * m] || kpMn[1] != v[2 + 2 * m]) {
        // Counts every wrong pair but prints at most twenty.
        if (++iWrong <= 20) {
          ADD_FAILURE() << "ctxIdx " << iRows << ", " << kColumn[m] << ": (" << int{kpMn[0]} << ", " << int{kpMn[1]}
                        << "), the standard (" << v[1 + 2 * m] << ", " << v[2 + 2 * m] << ")";
        }
      }
    }
    ++iRows;
  }
  // Catches a data file that ends early, which the loop alone would accept.
  EXPECT_EQ(iRows, 460);
  EXPECT_EQ(iWrong, 0) << "pairs that differ";
  for (int c = 460; c < VARO_CONTEXT_COUNT; ++c) {
    for (int m = 0; m < 4; ++m) {
      EXPECT_EQ(g_kiCabacContextInitMN[c][m][0], 0) << c;
      EXPECT_EQ(g_kiCabacContextInitMN[c][m][1], 0) << c;
    }
  }
}

TEST(CabacEngineTest, StateTransitionsAtTheEnds) {
  Engine e;
  e.ctx.sStateCtx[5] = 0 << 1;  // state 0, MPS 0
  // An LPS in state 0 keeps the state and flips the MPS instead.
  VaroCabacEncodeDecision(&e.ctx, 5, 1);
  EXPECT_EQ(e.ctx.sStateCtx[5], (0 << 1) | 1);
  e.ctx.sStateCtx[6] = (62 << 1) | 1;
  // State 62 is the top of the adaptive range, so another MPS leaves it unchanged.
  VaroCabacEncodeDecision(&e.ctx, 6, 1);
  EXPECT_EQ(e.ctx.sStateCtx[6], (62 << 1) | 1);
}

TEST(CabacEngineTest, TerminatingZeroAtRange256) {
  Engine e;
  e.ctx.uiRange = 256;
  const int32_t kiRenorm = e.ctx.iRenormCnt;
  VaroCabacEncodeTerminate(&e.ctx, 0);
  // A terminating zero takes 2 off the range: 256 - 2 = 254 is below 256, so it is doubled to 508
  // and one shift becomes pending.
  EXPECT_EQ(e.ctx.uiRange, 508u);
  EXPECT_EQ(e.ctx.iRenormCnt, kiRenorm + 1);
}

// The prefix sends a one for each step that subtracts 2^k and raises k, then a zero, then k suffix
// bits. For k 0 and value 6: 6 - 1 = 5, 5 - 2 = 3, which is below 4, hence 1 1 0 and the two bits
// 1 1.
TEST(CabacEngineTest, ExpGolombBypassBins) {
  struct Case {
    int32_t k;
    uint32_t v;
    std::vector<uint32_t> bins;
  } cases[] = {
      {0, 0, {0}},
      {0, 1, {1, 0, 0}},
      {3, 8, {1, 0, 0, 0, 0, 0}},
      {0, 6, {1, 1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Engine e;
    VaroCabacEncodeUeBypass(&e.ctx, c.k, c.v);
    const std::vector<uint8_t> out = e.Finish();
    CabacReader r(out, &Table());
    std::vector<uint32_t> bins;
    for (size_t i = 0; i < c.bins.size(); ++i) bins.push_back(r.Bypass());
    EXPECT_EQ(bins, c.bins) << c.k << " " << c.v;
    EXPECT_EQ(r.Terminate(), 1u);
  }
}

TEST(CabacEngineTest, FlushEndsWithTheStopBitAndZeros) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    // Different lengths leave different numbers of bits in the register when the flush comes.
    const std::vector<Step> steps = RandomSteps(200 + seed * 37, seed);
    Engine e;
    for (const Step& s : steps) {
      if (s.op == kDecision) VaroCabacEncodeDecision(&e.ctx, s.ctx, s.value);
      if (s.op == kBypass) VaroCabacEncodeBypass(&e.ctx, s.value);
    }
    const std::vector<uint8_t> out = e.Finish();
    ASSERT_FALSE(out.empty());
    CabacReader r(out, &Table());
    for (const Step& s : steps) {
      if (s.op == kDecision) {
        ASSERT_EQ(r.Decision(s.ctx), s.value);
      }
      if (s.op == kBypass) {
        ASSERT_EQ(r.Bypass(), s.value);
      }
    }
    ASSERT_EQ(r.Terminate(), 1u);
    // The last bit the decoder read is the stop bit; zeros follow to the end.
    const size_t kStop = r.BitPos() - 1;
    ASSERT_LT(kStop, out.size() * 8);
    EXPECT_EQ((out[kStop >> 3] >> (7 - (kStop & 7))) & 1, 1);
    // Equality holds only if the stop bit is the lowest set bit of the last byte, so no whole zero
    // byte may follow it.
    EXPECT_EQ(out.size() * 8 - kStop - 1, static_cast<size_t>(__builtin_ctz(out.back())));
  }
}

TEST(CabacEngineTest, SnapshotRestoreAbandonsBins) {
  Engine a, b;
  for (int i = 0; i < 300; ++i) {
    VaroCabacEncodeDecision(&a.ctx, i % 40, (i * 7) % 3 == 0);
    VaroCabacEncodeDecision(&b.ctx, i % 40, (i * 7) % 3 == 0);
  }
  VaroCabacSnapshotSave(&a.ctx);
  // 500 bits are well over a group of 48, so the abandoned bins have already spilled bytes and
  // moved the cursor when the restore takes them back.
  for (int i = 0; i < 500; ++i) VaroCabacEncodeBypass(&a.ctx, i & 1);
  VaroCabacSnapshotRestore(&a.ctx);
  VaroCabacEncodeDecision(&a.ctx, 3, 1);
  VaroCabacEncodeDecision(&b.ctx, 3, 1);
  EXPECT_EQ(a.Finish(), b.Finish());
}

TEST(CabacEngineTest, SpillWithoutRoomSetsOverflowAndWritesNothingPastTheEnd) {
  Engine e(40);
  // 2000 bypass bins make 250 bytes for a buffer of 40.
  for (int i = 0; i < 2000; ++i) VaroCabacEncodeBypass(&e.ctx, i & 1);
  EXPECT_TRUE(e.ctx.bOverflow);
  EXPECT_LE(e.ctx.pBufCur, e.buf.data() + 40);
  for (size_t i = 40; i < e.buf.size(); ++i) ASSERT_EQ(e.buf[i], 0xA5) << i;
  // The flush must respect the same limit once the overflow flag is set.
  VaroCabacEncodeFlush(&e.ctx);
  for (size_t i = 40; i < e.buf.size(); ++i) ASSERT_EQ(e.buf[i], 0xA5) << i;
}

}  // namespace
}  // namespace VaroEnc
