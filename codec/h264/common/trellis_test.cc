/*
 * Checks the trellis quantisation kernels against a slow, plain search and against each other.
 * Generators or hand-built cases fill a Block, RunForm passes it to one set of kernels with a copy
 * of its levels, and Reference works out the outcome of the same Block through eight nodes of
 * coding state. Checked joins the two for the portable kernels. Vector kernels are compared with
 * the portable ones only, so their correctness rests on the reference tests too. Later tests cover
 * the DC, chroma 4:2:2 DC and psychovisual variants, reads at page ends and the dispatch tables.
 */
#include "codec/h264/common/trellis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/testing/dispatch_dump.h"
#include "codec/h264/testing/kernel_harness.h"
#include "codec/h264/testing/page_end.h"

namespace {

const uint8_t kScan4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kScan8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                              33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                              28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                              23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Block kinds: luma (4x4 or 8x8 by size), DC of `size` coefficients, chroma
// 4:2:2 DC (size 8).
enum TrellisBlockKind { kTrellisLuma, kTrellisDc, kTrellis422 };

// One kernel call's arguments.
struct Block {
  TrellisBlockKind kind = kTrellisLuma;
  bool psy = false;
  std::array<int16_t, 64> src{};  // psychovisual: source coefficients (raster)
  uint32_t strength = 0;
  int size = 16;
  // Multipliers by raster position: level L reconstructs to (L * mf + 128) >> 8, so 2560 means a
  // step of 10. The DC kinds use twice entry 0 for every coefficient.
  std::array<uint32_t, 64> mf{};
  const uint8_t* scan = kScan4x4;
  int32_t lambda2 = 0;
  // Scan index where the search starts; it then runs down to First().
  int32_t last = 0;
  std::array<int16_t, 64> orig{};
  std::array<int16_t, 64> quant{};  // scan order
  // Input and output: the search takes each sign from here and writes the chosen level back.
  std::array<int16_t, 64> level{};  // raster
  std::array<uint8_t, 16> sig{};
  std::array<uint8_t, 16> lastState{};
  // States of the ten level contexts. Contexts 0 to 4 code the first bin of a level, contexts 5 to
  // 9 the rest of its prefix.
  std::array<uint8_t, 10> levelState{};
  // The meaning depends on the block: the first scan index for 4x4 luma, the row of
  // SignificantCoeffCtxInc8x8 for 8x8 luma, and the highest scan index for DC. The chroma 4:2:2
  // kernel takes no such argument.
  int32_t arg12 = 0;

  // Only 4x4 luma can leave index 0 out of the search, so the other uses of arg12 must not leak in
  // here.
  int First() const { return kind == kTrellisLuma && size == 16 ? arg12 : 0; }
  uint64_t State0() const {
    uint64_t v = 0;
    // Context 0 goes into the lowest byte and context 7 into the highest; contexts 8 and 9 travel
    // in State1.
    for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(levelState[k]) << (8 * k);
    return v;
  }
  uint16_t State1() const { return static_cast<uint16_t>(levelState[8] | (levelState[9] << 8)); }
  // Sets the level at scan index i and the matching raster entry.
  void Set(int i, int16_t q, int16_t o) {
    // The scan must be chosen before the first call, because it decides which raster entry belongs
    // to index i.
    quant[i] = q;
    level[scan[i]] = q;
    orig[scan[i]] = o;
  }
  void FillStates(uint8_t s) {
    sig.fill(s);
    lastState.fill(s);
    levelState.fill(s);
  }
};

struct Outcome {
  int32_t result;
  std::array<int16_t, 64> level;
  // Levels are compared even when the result is 0, so what a kernel leaves in the array after
  // choosing nothing counts as well.
  bool operator==(const Outcome& o) const { return result == o.result && level == o.level; }
};

Outcome RunKernel(PTrellisCabacFunc kernel, const Block& b) {
  // Kernels write into this copy, so the same const Block can be run through several forms and the
  // reference.
  Outcome out{0, b.level};
  out.result = kernel(b.mf.data(), b.scan, b.lambda2, b.last, b.orig.data(), b.quant.data(), out.level.data(),
                      b.sig.data(), b.lastState.data(), b.State0(), b.State1(), b.arg12);
  return out;
}

// The six kernels of one form.
struct TrellisForms {
  // The psychovisual kernels take the source coefficients and a strength on top of the common
  // arguments, and the 4:2:2 kernel takes one argument fewer, hence three function types.
  PTrellisCabacFunc k4x4, k8x8, dc;
  PTrellisCabacPsyFunc psy4x4, psy8x8;
  PTrellisCabacChroma422DcFunc c422;
};
const TrellisForms kTrellisPortable = {TrellisCabac4x4_c,    TrellisCabac8x8_c,    TrellisCabacDc_c,
                                       TrellisCabac4x4Psy_c, TrellisCabac8x8Psy_c, TrellisCabacChroma422Dc_c};

// Runs the kernel of the block's kind from `f`, on the arrays given (the
// block's own by default).
Outcome RunForm(const TrellisForms& f, const Block& b) {
  Outcome out{0, b.level};
  int16_t* lv = out.level.data();
  if (b.kind == kTrellisDc) {
    out.result = f.dc(b.mf.data(), b.scan, b.lambda2, b.last, b.orig.data(), b.quant.data(), lv, b.sig.data(),
                      b.lastState.data(), b.State0(), b.State1(), b.arg12);
  } else if (b.kind == kTrellis422) {
    out.result = f.c422(b.mf.data(), b.scan, b.lambda2, b.last, b.orig.data(), b.quant.data(), lv, b.sig.data(),
                        b.lastState.data(), b.State0(), b.State1());
  } else if (b.psy) {
    out.result = (b.size == 16 ? f.psy4x4 : f.psy8x8)(b.mf.data(), b.scan, b.lambda2, b.last, b.orig.data(),
                                                      b.quant.data(), lv, b.sig.data(), b.lastState.data(),
                                                      b.State0(), b.State1(), b.arg12, b.src.data(), b.strength);
  } else {
    out = RunKernel(b.size == 16 ? f.k4x4 : f.k8x8, b);
  }
  return out;
}

Outcome RunPortable(const Block& b) { return RunForm(kTrellisPortable, b); }

// ---- the reference search: eight nodes, each with its own vector of levels;
// every try evaluated in order; no shared-cost shortcuts. ----

struct RefNode {
  bool valid = false;
  // Distortion plus rate cost, on top of a fixed starting offset.
  uint64_t score = 0;
  std::vector<uint32_t> levels;  // from the last index down
  // Adapted states of the contexts that one path can use repeatedly. The other level contexts are
  // used at most once in a block, so their initial states are read straight from the Block.
  uint8_t c0 = 0, c4 = 0, c8 = 0, c9 = 0;
};

// Bits are in 1/256 units: 1024 units at λ2 = 80 cost 1024 * 80 >> 4 = 5120.
uint64_t RefLambda(uint64_t bits, int32_t lambda2) { return (bits * static_cast<uint32_t>(lambda2)) >> 4; }

uint32_t RefEscape(uint32_t L) {
  // Up to level 14 the prefix says everything. From 15 on an Exp-Golomb suffix of 2 * lg + 1 whole
  // bits follows, where lg is the floor of log2(L - 14): L = 18 gives lg = 2 and 5 * 256 = 1280.
  if (L < 15) return 0;
  uint32_t lg = 0;
  while ((2u << lg) <= L - 14) ++lg;
  return 256 * (2 * lg + 1);
}

uint64_t RefDist(uint32_t L, uint32_t m, int32_t o, uint32_t w, bool rounded) {
  // The product wraps at 32 bits before the shift. Wide multipliers reach that case, so the wrap
  // is part of the result being compared.
  uint32_t R = static_cast<uint32_t>((static_cast<uint64_t>(L) * m + 128) & 0xFFFFFFFFu) >> 8;
  if (rounded) {
    const uint32_t s = o < 0 ? 1 : 0;
    // Rounds to a multiple of 16, with halves going up for a positive coefficient and down for a
    // negative one: R = 24 becomes 32 or 16.
    R = static_cast<uint32_t>(R + 8 - s) & 0xFFFFFFF0u;
  }
  const int32_t d = static_cast<int32_t>(R - static_cast<uint32_t>(std::abs(o)));
  // The square also wraps at 32 bits; only the product with the weight is 64 bits wide.
  const uint32_t sq = static_cast<uint32_t>(static_cast<int64_t>(d) * d);
  return static_cast<uint64_t>(w) * sq;
}

Outcome Reference(const Block& b) {
  const bool is8 = b.size == 64;
  const uint8_t* x = b.levelState.data();
  const uint16_t* C = CabacEntropyCost;
  // Node 0 has no non-zero level yet. Nodes 1, 2 and 3 have seen one, two, and three or more
  // levels of 1 and nothing larger. Nodes 4 to 7 have seen one, two, three, and four or more
  // levels above 1. That history decides which contexts price the next level.
  std::array<RefNode, 8> nodes;
  nodes[0].valid = true;
  // The psychovisual term is subtracted from an unsigned score, so paths start high enough not to
  // pass below zero. The offset is common to all paths and changes no comparison.
  nodes[0].score = 1ull << 60;
  const bool dcKind = b.kind != kTrellisLuma;
  for (int i = b.last; i >= b.First(); --i) {
    const int p = b.scan[i];
    const int32_t o = b.orig[p];
    // DC coefficients share one doubled multiplier and a flat weight, whatever their position.
    const uint32_t m = dcKind ? 2u * b.mf[0] : b.mf[p];
    const uint32_t w = dcKind ? 256u : is8 ? TrellisWeight8x8[p] : TrellisWeight4x4[p];
    // Chroma 4:2:2 DC shares its flag contexts: indices 0 and 1 use context 0, indices 2 and 3 use
    // 1, and the rest use 2.
    const int flagCtx = b.kind == kTrellis422 ? std::min(i / 2, 2) : i;
    // At the last index of the block both flags are implied, so they cost nothing and their
    // contexts are not looked up.
    const bool final = i == b.size - 1;
    const uint8_t s = final ? 0 : b.sig[is8 ? SignificantCoeffCtxInc8x8[b.arg12][i] : flagCtx];
    const uint8_t t = final ? 0 : b.lastState[is8 ? LastCoeffCtxInc8x8[i] : flagCtx];
    // The psychovisual term of level L at this index.
    auto psyTerm = [&](uint32_t L) -> uint64_t {
      // Index 0 gets no term, whatever the strength.
      if (!b.psy || i == 0) return 0;
      const uint32_t R = static_cast<uint32_t>((static_cast<uint64_t>(L) * m + 128) & 0xFFFFFFFFu) >> 8;
      // Source minus original is the prediction, so adding the reconstruction with the sign of the
      // original gives the coefficient of the reconstructed picture. Its magnitude earns a reward
      // that lowers the score.
      const int64_t wide = static_cast<int64_t>(b.src[p]) - o + (o < 0 ? -static_cast<int64_t>(R) : R);
      const int32_t X = static_cast<int32_t>(static_cast<uint32_t>(wide));
      const uint64_t absX = X < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(X)) : static_cast<uint64_t>(X);
      const uint32_t wp = (is8 ? TrellisPsyWeight8x8[p] : TrellisPsyWeight4x4[p]) * b.strength;
      return absX * wp;
    };
    const uint32_t sig0 = final ? 0 : C[s];
    // Both sums start with a significant flag of 1. The first adds a last flag of 0, for levels
    // below one already chosen; the second adds a last flag of 1, for the first non-zero level of
    // a path.
    const uint32_t s1l0 = final ? 0 : C[s ^ 1] + C[t];
    const uint32_t s1l1 = final ? 0 : C[s ^ 1] + C[t ^ 1];
    const int32_t q = b.quant[i];
    if (q == 0) {
      // A quantised zero can only stay zero, so no node moves. Node 0 pays no flag, because
      // nothing is coded above the last significant coefficient. The psychovisual term would be
      // the same for each node and is left out.
      for (int n = 0; n < 8; ++n) {
        if (!nodes[n].valid) continue;
        nodes[n].score += RefDist(0, m, o, w, false) + (n == 0 ? 0 : RefLambda(sig0, b.lambda2));
        nodes[n].levels.push_back(0);
      }
      continue;
    }
    const uint32_t a = static_cast<uint32_t>(std::abs(q));
    // Each level may stay or drop by one. The lower candidate comes first, which matters for ties.
    const std::array<uint32_t, 2> cands = a == 1 ? std::array<uint32_t, 2>{0, 1} : std::array<uint32_t, 2>{a - 1, a};
    // Arrivals are gathered apart from the sources, so a path takes exactly one step per index.
    std::array<RefNode, 8> after;
    for (uint32_t L : cands) {
      for (int n = 0; n < 8; ++n) {
        const RefNode& src = nodes[n];
        if (!src.valid) continue;
        RefNode next = src;
        int dest;
        uint64_t bits;
        if (L == 0) {
          dest = n;
          bits = n == 0 ? 0 : sig0;
        } else if (L == 1) {
          if (n == 0) {
            dest = 1;
            // One 0 bin in context 1 says the level is 1, and the 256 is its sign. Leaving node 0
            // makes this the last significant coefficient, hence s1l1.
            bits = C[x[1]] + s1l1 + 256;
          } else if (n == 1 || n == 2) {
            dest = n + 1;
            bits = C[x[n + 1]] + s1l0 + 256;
            if (n == 2) {
              // Node 3 is the first to use context 4 repeatedly, so its adapted copy starts from
              // the block's state on entry.
              next.c0 = x[0], next.c4 = x[4], next.c8 = x[8], next.c9 = x[9];
            }
          } else if (n == 3) {
            dest = 3;
            // From the fourth level of 1 on, context 4 is used again and again, so the path's own
            // state prices the bin and then moves on a 0.
            bits = C[src.c4] + s1l0 + 256;
            next.c4 = CabacStateTransition[src.c4][0];
          } else {
            dest = n;
            // After a level above 1 the first bin uses context 0, and a further level of 1 leaves
            // the count of large levels, and so the node, unchanged.
            bits = C[src.c0] + s1l0 + 256;
            next.c0 = CabacStateTransition[src.c0][0];
          }
        } else {
          // The first prefix bin is priced separately below, so r counts from the second. Levels
          // of 15 and more share the capped row 14 and differ only in the escape cost.
          const uint32_t r = std::min<uint32_t>(L - 1, 14);
          const uint32_t E = RefEscape(L);
          if (n <= 3) {
            dest = 4;
            const uint8_t first = n == 3 ? src.c4 : x[n + 1];
            // The first bin is a 1, hence the ^ 1. The unary table already contains the sign, so
            // no 256 is added here.
            bits = C[first ^ 1] + (n == 0 ? s1l1 : s1l0) + E + CabacUnarySizeCost[r][x[5]];
            // Context 0 comes into use on entering node 4, whichever node the path came from, so
            // all adapted states restart from the block's values.
            next.c0 = x[0], next.c4 = x[4], next.c8 = x[8], next.c9 = x[9];
          } else {
            // Each further level above 1 moves one node up until node 7, which keeps its paths.
            static const int kDest[8] = {0, 0, 0, 0, 5, 6, 7, 7};
            dest = kDest[n];
            const bool top8 = b.kind == kTrellis422;
            // The remaining bins use contexts 6, 7 and 8 for the second to fourth large level.
            // After that, chroma 4:2:2 DC stays in context 8 with its adapted state, while the
            // other kinds go on in context 9.
            const uint8_t other = n == 4 ? x[6] : n == 5 ? x[7] : n == 6 ? x[8] : top8 ? src.c8 : src.c9;
            bits = C[src.c0 ^ 1] + s1l0 + E + CabacUnarySizeCost[r][other];
            next.c0 = CabacStateTransition[src.c0][1];
            // The fourth large level is the first use of context 8, so its adaptation starts from
            // x[8]; only the 4:2:2 kind reads the result again.
            if (n == 6) next.c8 = CabacUnaryStateTransition[r][x[8]];
            if (n == 7 && top8) next.c8 = CabacUnaryStateTransition[r][src.c8];
            if (n == 7 && !top8) next.c9 = CabacUnaryStateTransition[r][src.c9];
          }
        }
        // Only a level 1 or higher at luma index 0 on a path with nothing above it can be measured
        // with the rounded reconstruction, because zero rounds to zero.
        next.score = src.score + RefDist(L, m, o, w, !dcKind && i == 0 && n == 0) - psyTerm(L) +
                     RefLambda(bits, b.lambda2);
        next.levels.push_back(L);
        // Only a strictly lower score replaces an arrival. With this loop order the lower level
        // wins a tie, and after that the lower source node, so the loops cannot be swapped.
        if (!after[dest].valid || next.score < after[dest].score) after[dest] = next;
      }
    }
    nodes = after;
  }
  int best = -1;
  for (int n = 0; n < 8; ++n) {
    // Equal final scores go to the lower node, so a block whose best levels only tie with coding
    // nothing is dropped.
    if (nodes[n].valid && (best < 0 || nodes[n].score < nodes[best].score)) best = n;
  }
  Outcome out{0, b.level};
  if (best == 0) {
    // When nothing is kept, 4x4 luma has all 16 entries cleared, even an uncovered entry 0. The
    // other kinds keep their input levels and report only the 0.
    if (!is8 && !dcKind) std::fill(out.level.begin(), out.level.begin() + 16, int16_t{0});
    return out;
  }
  const std::vector<uint32_t>& lv = nodes[best].levels;
  for (int i = b.First(); i <= b.last; ++i) {
    // Levels were pushed from the last index down, so index i sits at last - i: with last = 5,
    // index 5 is entry 0.
    const uint32_t L = lv[b.last - i];
    const int p = b.scan[i];
    // The search works on magnitudes; the sign comes from the entry already in the array.
    out.level[p] = static_cast<int16_t>(out.level[p] < 0 ? -static_cast<int32_t>(L) : static_cast<int32_t>(L));
  }
  out.result = 1;
  return out;
}

// ---- random blocks that meet the kernels' guarantees ----

struct Generator {
  explicit Generator(uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  // Both ends are included. The engine's sequence is fixed by the standard but the distributions
  // are not, so a seed can give different blocks with another standard library.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // Levels from a dead-zone quantiser over realistic coefficients.
  Block Realistic(int size) {
    Block b;
    b.size = size;
    b.scan = size == 16 ? kScan4x4 : kScan8x8;
    b.arg12 = size == 16 ? Uniform(0, 1) : 0;
    const int qp = Uniform(0, 51);
    // The step doubles every 6 qp, starting at 0.625, and 8x8 blocks use twice the step.
    const double step = 0.625 * std::exp2(qp / 6.0) * (size == 16 ? 1.0 : 2.0);
    const double deadzone = Uniform(0, 1) ? 1.0 / 3 : 1.0 / 6;
    const double spread = step * (Uniform(0, 3) == 0 ? 40.0 : 3.0);
    for (int p = 0; p < size; ++p) {
      // Position-dependent factors make the multipliers unequal, so using the wrong position
      // changes the result.
      const double f = 1.0 + 0.25 * ((p % 3) == 1) + 0.6 * ((p % 5) == 3);
      b.mf[p] = static_cast<uint32_t>(std::lround(step * f * 256));
    }
    // Above this index most coefficients stay zero, which gives blocks of varying length.
    const int lastCut = Uniform(b.First(), size - 1);
    for (int i = 0; i < size; ++i) {
      const int p = b.scan[i];
      int32_t o = 0;
      if (i <= lastCut && Uniform(0, 2) != 0) {
        // The spread shrinks with the scan index, like the falling energy of higher frequencies.
        const double mag = std::abs(std::normal_distribution<double>(0, spread / (1 + 0.3 * i))(rng));
        o = static_cast<int32_t>(std::min(mag, 32767.0)) * (Uniform(0, 1) ? 1 : -1);
      }
      if (Uniform(0, 15) == 0) o = Uniform(-200, 200);
      const double stepP = b.mf[p] / 256.0;
      // A step of 10 with |o| = 17 gives level 2 with the 1/3 offset (2.03) and level 1 with the
      // 1/6 offset (1.87).
      int32_t q = static_cast<int32_t>(std::abs(o) / stepP + deadzone);
      if (q > 32767) q = 32767;
      b.orig[p] = static_cast<int16_t>(o);
      b.Set(i, static_cast<int16_t>(o < 0 ? -q : q), static_cast<int16_t>(o));
    }
    FinishLast(b);
    RandomStates(b);
    const int lk = Uniform(0, 4);
    // One block in five gets λ2 = 0, where distortion alone decides and ties are more likely.
    b.lambda2 = lk == 0 ? 0 : lk == 1 ? Uniform(1, 100) : Uniform(0, 5600000);
    return b;
  }

  // Wide random inputs for comparing forms: any magnitude up to 32768, any
  // multiplier and λ.
  Block Wide(int size) {
    Block b;
    b.size = size;
    b.scan = size == 16 ? kScan4x4 : kScan8x8;
    // For 4x4 this chooses whether index 0 is covered; for 8x8 it picks the significance context
    // row.
    b.arg12 = Uniform(0, 1);
    for (int p = 0; p < size; ++p) {
      const int mk = Uniform(0, 3);
      b.mf[p] = mk == 0 ? static_cast<uint32_t>(rng()) : mk == 1 ? Uniform(1, 1 << 16) : Uniform(100, 20000);
    }
    for (int i = 0; i < size; ++i) {
      int32_t q;
      const int k = Uniform(0, 9);
      if (k < 4) {
        q = 0;
      } else if (k < 7) {
        q = Uniform(1, 3);
      } else if (k < 9) {
        q = Uniform(4, 40);
      } else {
        q = Uniform(1, 32768);
      }
      int32_t o = Uniform(0, 3) == 0 ? Uniform(1, 32768) : Uniform(1, 400);
      const bool neg = Uniform(0, 1) != 0;
      // Magnitude 32768 exists only as a negative int16_t, so positive values are cut to 32767.
      if (!neg && o > 32767) o = 32767;
      if (!neg && q > 32767) q = 32767;
      if (q == 0 && Uniform(0, 3) == 0) o = 0;
      // Level and original share their sign, and a non-zero level always comes with a non-zero
      // original.
      b.Set(i, static_cast<int16_t>(neg ? -q : q), static_cast<int16_t>(neg ? -o : o));
    }
    // Entries outside the covered indices may hold anything.
    if (size == 16 && b.arg12 == 1) b.level[0] = static_cast<int16_t>(Uniform(-100, 100));
    FinishLast(b);
    RandomStates(b);
    const int lk = Uniform(0, 3);
    b.lambda2 = lk == 0 ? 0 : lk == 1 ? Uniform(0, 6000000) : static_cast<int32_t>(rng() & 0x7FFFFFFF);
    return b;
  }

  void FinishLast(Block& b) {
    int last = -1;
    // The search must start at the highest non-zero level, counting only covered indices.
    for (int i = b.size - 1; i >= b.First(); --i) {
      if (b.quant[i] != 0) {
        last = i;
        break;
      }
    }
    if (last < 0) {
      // An empty block gets one planted level of ±1 with the sign of its original, so generated
      // blocks have a non-zero level at the last index.
      last = Uniform(b.First(), b.size - 1);
      const int p = b.scan[last];
      int16_t o = b.orig[p];
      if (o == 0) o = static_cast<int16_t>(Uniform(1, 50));
      b.Set(last, static_cast<int16_t>(o < 0 ? -1 : 1), o);
    }
    b.last = last;
  }

  void RandomStates(Block& b) {
    const bool skewed = Uniform(0, 2) == 0;
    // Two blocks in three use states 96 to 127, that is pStateIdx 0 to 15, where bins are nearly
    // even. The rest use the whole range, in which one bin can cost 7 or 1469 units.
    auto state = [&] { return static_cast<uint8_t>(skewed ? Uniform(0, 127) : Uniform(96, 127)); };
    for (auto& s : b.sig) s = state();
    for (auto& s : b.lastState) s = state();
    for (auto& s : b.levelState) s = state();
  }
};

// ---- tables ----

TEST(TrellisTablesTest, ValuesFixedByTheirRules) {
  VaroRdoInit();
  EXPECT_EQ(CabacEntropyCost[126], 256);
  EXPECT_EQ(CabacEntropyCost[127], 256);
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(CabacUnarySizeCost[0][k], 256) << k;
    EXPECT_EQ(CabacUnaryStateTransition[0][k], k) << k;
    EXPECT_EQ(CabacUnarySizeCost[1][k], CabacEntropyCost[k] + 256) << k;
    EXPECT_EQ(CabacUnaryStateTransition[1][k], CabacStateTransition[k][0]) << k;
  }
  // One 1 bin at 1469, the closing 0 at 7 and the sign at 256. State 0 never moves, so both bins
  // are priced in it.
  EXPECT_EQ(CabacUnarySizeCost[2][0], 1732);
  EXPECT_EQ(CabacUnarySizeCost[2][126], 768);
  EXPECT_EQ(CabacUnarySizeCost[14][0], 19353);
  for (int r = 0; r < 15; ++r) {
    for (int k = 0; k < 128; ++k) EXPECT_LE(CabacUnarySizeCost[r][k], 19353) << r << " " << k;
  }
  // Entropy costs follow the probability model, entry 123 excepted.
  const double alpha = std::pow(0.01875 / 0.5, 1.0 / 63);
  for (int k = 0; k < 128; ++k) {
    if (k == 123) continue;
    const double lps = 0.5 * std::pow(alpha, 63 - (k >> 1));
    // An odd k has an MPS of 1, so a 0 bin is then the improbable one.
    const double p0 = (k & 1) ? lps : 1 - lps;
    EXPECT_EQ(CabacEntropyCost[k], std::lround(-256 * std::log2(p0))) << k;
  }
  EXPECT_EQ(CabacEntropyCost[123], 295);
  // Transitions: terminating states stay, an LPS at pStateIdx 0 flips the MPS.
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(CabacStateTransition[0][b], 0);
    EXPECT_EQ(CabacStateTransition[1][b], 1);
  }
  // State 126 is pStateIdx 0 with MPS 0: a 0 bin moves to pStateIdx 1 (124), and a 1 bin flips the
  // MPS (127).
  EXPECT_EQ(CabacStateTransition[126][0], 124);
  EXPECT_EQ(CabacStateTransition[126][1], 127);
  const uint32_t w8[8] = {256, 227, 410, 227, 256, 227, 410, 227};
  for (int p = 0; p < 64; ++p) EXPECT_EQ(TrellisWeight8x8[p], (w8[p >> 3] * w8[p & 7]) >> 8) << p;
  for (int p = 0; p < 16; ++p) {
    const int r = p >> 2, c = p & 3;
    EXPECT_EQ(TrellisWeight4x4[p], (r & 1) && (c & 1) ? 128u : ((r & 1) || (c & 1) ? 320u : 800u)) << p;
  }
}

// ---- the search step ----

// Both the kernel and the reference, which must agree.
Outcome Checked(const Block& b) {
  const Outcome k = RunPortable(b);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(k, Reference(b));
  return k;
}

TEST(TrellisSearchTest, SuffixCostsOfLargeLevels) {
  // A lone level L at the final index of a 4x4 block pays only its level bins:
  // with λ2 = 16 the score difference between L and L - 1 shows E(L).
  EXPECT_EQ(RefEscape(14), 0u);
  EXPECT_EQ(RefEscape(15), 256u);
  EXPECT_EQ(RefEscape(16), 768u);
  EXPECT_EQ(RefEscape(17), 768u);
  for (uint32_t L = 18; L <= 21; ++L) EXPECT_EQ(RefEscape(L), 1280u) << L;
  EXPECT_EQ(RefEscape(22), 1792u);
  // The kernel agrees with the reference on blocks whose levels cross 15.
  for (int a = 13; a <= 24; ++a) {
    // A single 256-unit bin costs 256 at λ2 = 16 but 64000 at λ2 = 4000, so the sweep moves from
    // distortion deciding to rate deciding.
    for (int32_t lambda2 : {16, 4000, 200000}) {
      Block b;
      b.FillStates(126);
      for (int p = 0; p < 16; ++p) b.mf[p] = 256 * 10;
      b.lambda2 = lambda2;
      b.last = 15;
      // R(a) is 4 away from the original and R(a - 1) is 6 away, so the two candidates are close
      // in distortion.
      b.Set(15, static_cast<int16_t>(a), static_cast<int16_t>(10 * a - 4));
      b.Set(3, static_cast<int16_t>(-a), static_cast<int16_t>(-10 * a + 3));
      Checked(b);
    }
  }
}

TEST(TrellisSearchTest, LevelOneTyingLevelZeroOfTheSameNodeLoses) {
  // Index 1 takes level 2 exactly (node 4); at index 0 level 1 and level 0
  // out of node 4 cost the same distortion and, with λ2 = 0, nothing else.
  Block b;
  b.FillStates(126);
  for (int p = 0; p < 16; ++p) b.mf[p] = 256 * 10;
  b.last = 1;
  b.Set(1, 2, 20);  // R(2) = 20: no error
  b.Set(0, 1, 5);   // R(1) = 10: |10 - 5| = |0 - 5|
  b.lambda2 = 0;
  const Outcome out = Checked(b);
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.level[kScan4x4[1]], 2);
  EXPECT_EQ(out.level[0], 0);
}

TEST(TrellisSearchTest, TiesKeepTheLowerSourceAndTheLowerLevel) {
  // With λ2 = 0 every path costs its distortion only; equal distortions make
  // ties at nodes 3, 4 and 7, and the reference fixes the winners.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    Block b;
    b.FillStates(126);
    for (int p = 0; p < 16; ++p) b.mf[p] = 256 * 10;
    b.last = 15;
    for (int i = 15; i >= 0; --i) {
      const int a = static_cast<int>(rng() % 4);
      // Half-way between levels: both candidates cost the same.
      const int16_t o = static_cast<int16_t>(a == 0 ? rng() % 3 : 10 * a - 5 + (rng() % 3 == 0 ? 1 : 0));
      // Index 15 must not be zero, since last is fixed at 15. A drawn 0 becomes level 1 with
      // original 5, half-way between R(0) = 0 and R(1) = 10.
      b.Set(i, static_cast<int16_t>(i == 15 && a == 0 ? 1 : a), i == 15 && a == 0 ? 5 : o);
    }
    b.lambda2 = static_cast<int32_t>(rng() % 2 == 0 ? 0 : rng() % 64);
    Checked(b);
  }
}

TEST(TrellisSearchTest, TryOfLevelAThatOnlyTiesLevelAMinusOneLoses) {
  // a = 3 at the only index: levels 2 and 3 both land in node 4. With λ2 = 0
  // and |o| half-way, they tie, and level 2 stays.
  Block b;
  b.FillStates(126);
  for (int p = 0; p < 16; ++p) b.mf[p] = 256 * 10;
  b.arg12 = 1;  // no rounding at index 0
  b.last = 1;
  b.Set(1, 3, 25);
  b.lambda2 = 0;
  const Outcome out = Checked(b);
  EXPECT_EQ(out.level[kScan4x4[1]], 2);
}

TEST(TrellisSearchTest, IndexZeroOutOfNodeZeroMeasuresTheRoundedReconstruction) {
  struct Case {
    uint32_t mf;  // R(1) = 24 or 23
    int16_t o;
    int16_t want;
  };
  // Against 32 (positive, R = 24): 14 is nearer 0 than 32; against 16 it keeps.
  const Case cases[] = {{6144, 14, 0}, {6144, -14, -1}, {5888, 14, 1}, {5888, -14, -1}};
  for (const Case& c : cases) {
    Block b;
    b.FillStates(126);
    b.mf.fill(c.mf);
    b.last = 0;
    b.Set(0, static_cast<int16_t>(c.o < 0 ? -1 : 1), c.o);
    b.lambda2 = 0;
    const Outcome out = Checked(b);
    EXPECT_EQ(out.level[0], c.o < 0 && c.want == 0 ? 0 : c.want) << c.mf << " " << c.o;
  }
  // Out of node 1 the same index uses R itself: 14 against 24 keeps level 1.
  Block b;
  b.FillStates(126);
  b.mf.fill(6144);
  b.last = 1;
  b.Set(1, 1, 24);
  b.Set(0, 1, 14);
  b.lambda2 = 0;
  const Outcome out = Checked(b);
  EXPECT_EQ(out.level[kScan4x4[1]], 1);
  EXPECT_EQ(out.level[0], 1);
}

TEST(TrellisSearchTest, FinalIndexPaysNoSignificanceOrLastFlag) {
  for (int size : {16, 64}) {
    Block cheap;
    cheap.size = size;
    cheap.scan = size == 16 ? kScan4x4 : kScan8x8;
    cheap.FillStates(126);
    cheap.mf.fill(256 * 10);
    cheap.last = size - 1;
    cheap.Set(size - 1, 1, 6);
    cheap.lambda2 = 3000;
    Block dear = cheap;
    dear.sig.fill(0);  // a significant flag would cost 1469 units here
    dear.lastState.fill(0);
    const Outcome a = Checked(cheap);
    const Outcome b2 = Checked(dear);
    EXPECT_EQ(a, b2) << size;
  }
}

TEST(TrellisSearchTest, ZeroBelowALargeLevelKeepsTheNodeOrder) {
  // The zero at index 0 adds the same cost to every node, so the winner is
  // the one that led before it.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 500; ++trial) {
    Block b;
    b.FillStates(static_cast<uint8_t>(rng() % 128));
    for (int p = 0; p < 16; ++p) b.mf[p] = 256 * (5 + rng() % 20);
    b.last = 3;
    for (int i = 3; i >= 1; --i) {
      const int a = 1 + static_cast<int>(rng() % 4);
      // Originals fall 0 to 4 short of the level's reconstruction. The step is at least 5, so they
      // remain positive.
      b.Set(i, static_cast<int16_t>(a), static_cast<int16_t>(a * b.mf[kScan4x4[i]] / 256 - rng() % 5));
    }
    b.Set(3, static_cast<int16_t>(2 + rng() % 3), b.orig[kScan4x4[3]]);
    b.quant[3] = b.level[kScan4x4[3]];
    // The original is set to the exact reconstruction of the redrawn level of 2 to 4, so keeping
    // that level costs no distortion.
    b.orig[kScan4x4[3]] = static_cast<int16_t>(b.quant[3] * b.mf[kScan4x4[3]] / 256);
    b.Set(0, 0, static_cast<int16_t>(rng() % 7));
    b.lambda2 = static_cast<int32_t>(rng() % 100000);
    Block without = b;  // the same block without index 0 in the search
    without.arg12 = 1;
    const Outcome full = Checked(b);
    const Outcome part = Checked(without);
    for (int p = 1; p < 16; ++p) EXPECT_EQ(full.level[p], part.level[p]) << trial << " " << p;
  }
}

// ---- the kernel interface ----

TEST(TrellisKernelTest, LoneLevelOneAtTheFirstIndexKeptOnlyWhenStrictlyCheaper) {
  // Index 1 of a 4x4 block with iFirst 1: R(1) = 2, |o| = 5, w = 320:
  // D(0) - D(1) = 320 * 16 = 5120. Rate of level 1 in equiprobable states:
  // 4 bins of 256 units = 1024; at λ2 = 80 it costs exactly 5120.
  Block b;
  b.FillStates(126);
  b.mf.fill(512);
  b.arg12 = 1;
  b.last = 1;
  b.Set(1, 1, 5);
  b.level[0] = 77;
  b.lambda2 = 80;
  EXPECT_EQ(Checked(b).result, 0);
  // At 79 the rate is 1024 * 79 >> 4 = 5056, below the 5120 of distortion saved. At 80 the scores
  // tie and node 0 wins.
  b.lambda2 = 79;
  const Outcome kept = Checked(b);
  EXPECT_EQ(kept.result, 1);
  EXPECT_EQ(kept.level[1], 1);
  EXPECT_EQ(kept.level[0], 77);  // outside the covered indices
}

TEST(TrellisKernelTest, ZeroLambdaMinimisesDistortionAlone) {
  Generator g(3);
  for (int trial = 0; trial < 2000; ++trial) {
    Block b = g.Realistic(16);
    b.arg12 = 1;  // keeps index 0's rounding out of the sum
    // With index 0 excluded, a block whose last index is 0 has nothing left to search.
    if (b.last < 1) continue;
    b.lambda2 = 0;
    const Outcome out = Checked(b);
    uint64_t best = 0, got = 0;
    for (int i = b.First(); i <= b.last; ++i) {
      const int p = b.scan[i];
      const uint32_t a = static_cast<uint32_t>(std::abs(b.quant[i]));
      const uint32_t w = TrellisWeight4x4[p];
      const uint64_t lo = RefDist(a == 0 ? 0 : a - 1, b.mf[p], b.orig[p], w, false);
      const uint64_t hi = RefDist(a, b.mf[p], b.orig[p], w, false);
      // Without rate the indices are independent, so the best path must reach the sum of the
      // smaller distortions. Sums are compared rather than levels, because tied candidates are
      // equally good.
      best += std::min(lo, hi);
      got += RefDist(static_cast<uint32_t>(std::abs(out.level[p])), b.mf[p], b.orig[p], w, false);
    }
    EXPECT_EQ(got, best) << trial;
  }
}

TEST(TrellisKernelTest, SignsFollowTheEntriesAndUncoveredEntriesStay) {
  Block b;
  b.FillStates(120);
  b.mf.fill(2560);
  b.arg12 = 1;
  b.last = 5;
  // The originals are exact multiples of the step of 10 and λ2 is small, so each level is kept and
  // only signs and untouched entries are under test.
  b.Set(5, -3, -30);
  b.Set(3, 2, 20);
  b.Set(1, -1, -10);
  b.level[0] = -9;
  b.lambda2 = 10;
  const Outcome out = Checked(b);
  ASSERT_EQ(out.result, 1);
  EXPECT_EQ(out.level[kScan4x4[5]], -3);
  EXPECT_EQ(out.level[kScan4x4[3]], 2);
  EXPECT_EQ(out.level[kScan4x4[1]], -1);
  EXPECT_EQ(out.level[0], -9);
  for (int i = 6; i < 16; ++i) EXPECT_EQ(out.level[kScan4x4[i]], 0);
}

// ---- the kernel against the reference, and the forms against each other ----

TEST(TrellisOracleTest, PortableKernelsEqualTheReferenceSearch) {
  Generator g(2026);
  for (int n = 0; n < 100000; ++n) {
    const Block b = g.Realistic(16);
    // ASSERT stops at the first mismatch, and with the fixed seed the printed number leads back to
    // that block.
    ASSERT_EQ(RunPortable(b), Reference(b)) << "4x4 block " << n;
  }
  for (int n = 0; n < 10000; ++n) {
    const Block b = g.Realistic(64);
    ASSERT_EQ(RunPortable(b), Reference(b)) << "8x8 block " << n;
  }
}

// The vector forms equal the portable one on n inputs that meet the
// guarantees: dead-zone levels and wide ones (levels up to 32768, any
// multiplier and λ).
void CompareForms(PTrellisCabacFunc k4, PTrellisCabacFunc k8, int n, uint32_t seed) {
  Generator g(seed);
  for (int k = 0; k < n; ++k) {
    // One input in five is 8x8 and one in three is realistic. As 5 and 3 share no factor, each
    // size meets both generators.
    const int size = k % 5 == 4 ? 64 : 16;
    const Block b = k % 3 == 0 ? g.Realistic(size) : g.Wide(size);
    ASSERT_EQ(RunKernel(size == 16 ? k4 : k8, b), RunPortable(b)) << "input " << k;
  }
}

class TrellisFormsTest : public h264test::KernelLevelTest {};

// At every level: the form its table holds.
TEST_P(TrellisFormsTest, InstalledFormEqualsThePortableOne) {
  // Zeroed first, so entries that the initialiser does not set are null.
  SVaroFuncPtrList table{};
  VaroInitEncodingFuncs(&table, Flags());
  CompareForms(table.pfTrellisCabac4x4, table.pfTrellisCabac8x8, 20000, 99);
}

H264_INSTANTIATE_KERNEL_LEVELS(TrellisFormsTest);

// Each vector form this processor runs, on a million inputs.
TEST(TrellisFormsMillionTest, VectorFormsEqualThePortableOne) {
#if defined(LUMEN_H264_PORTABLE_ONLY)
  GTEST_SKIP() << "portable build";
#else
  const VaroCpuFlags host = h264test::HostFlags();
  // The processor is asked before each set is called, because running unsupported instructions
  // would crash the test program.
  if (!(host & CPU_FLAG_SSE2)) GTEST_SKIP() << "no SSE2";
  CompareForms(TrellisCabac4x4_sse2, TrellisCabac8x8_sse2, 1000000, 1234);
  if (!(host & CPU_FLAG_SSSE3)) GTEST_SKIP() << "no SSSE3";
  CompareForms(TrellisCabac4x4_ssse3, TrellisCabac8x8_ssse3, 1000000, 4321);
#endif
}

// ---- the variants: DC, chroma 4:2:2 DC and psychovisual ----

const uint8_t kTrellisIdentityScan[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The DC kernels' guarantee: every candidate of a non-zero level
// reconstructs below |o| + 65536.
bool TrellisDcGuaranteeHolds(const Block& b) {
  const uint32_t m = 2u * b.mf[0];
  for (int i = 0; i <= b.last; ++i) {
    const int32_t q = b.quant[i];
    if (q == 0) continue;
    const uint32_t a = static_cast<uint32_t>(std::abs(q));
    // The two candidates are the same ones that the search tries.
    for (uint32_t L : {a == 1 ? 0u : a - 1, a}) {
      const uint32_t R = static_cast<uint32_t>(L * m + 128u) >> 8;
      // The difference from |o| then stays below 65536, so its square fits in an unsigned 32-bit
      // value: 65535 squared is 4294836225.
      if (R >= static_cast<uint32_t>(std::abs(b.orig[b.scan[i]])) + 65536u) return false;
    }
  }
  return true;
}

struct TrellisVariantGenerator : Generator {
  using Generator::Generator;

  // A DC block of `count` coefficients (or a chroma 4:2:2 DC block of 8):
  // dead-zone levels, or wide ones within the guarantee.
  Block Dc(TrellisBlockKind kind, int count, bool wide) {
    // Blocks that break the guarantee are thrown away and drawn again from the start, which mostly
    // affects wide multipliers.
    for (;;) {
      Block b;
      b.kind = kind;
      b.size = count;
      // The DC kernels are told the highest index rather than the count; at that index no flags
      // are charged.
      b.arg12 = count - 1;
      b.scan = count == 16 && Uniform(0, 1) ? kScan4x4 : kTrellisIdentityScan;
      // Only entry 0 counts; the rest hold anything.
      for (auto& m : b.mf) m = static_cast<uint32_t>(rng());
      const int qp = Uniform(0, 51);
      const double step = 0.625 * std::exp2(qp / 6.0);
      const int mk = Uniform(0, 7);
      // The kernels double this entry, so step * 128 here gives the intended step after the
      // division by 256.
      b.mf[0] = !wide ? static_cast<uint32_t>(std::lround(step * 128))
                : mk == 0 ? static_cast<uint32_t>(rng()) : mk < 4 ? Uniform(1, 1 << 16) : Uniform(10, 3000);
      const double stepDc = 2.0 * b.mf[0] / 256.0;
      const double spread = stepDc * (Uniform(0, 3) == 0 ? 40.0 : 3.0);
      for (int i = 0; i < count; ++i) {
        int32_t o = 0, q = 0;
        if (Uniform(0, 2) != 0) {
          o = static_cast<int32_t>(std::min(std::abs(std::normal_distribution<double>(0, spread)(rng)), 32767.0));
          q = static_cast<int32_t>(o / stepDc + (Uniform(0, 1) ? 1.0 / 3 : 1.0 / 6));
        }
        if (wide && Uniform(0, 4) == 0) {
          q = Uniform(0, 3) == 0 ? Uniform(1, 32767) : Uniform(1, 40);
          o = Uniform(1, 32767);
        }
        q = std::min(q, 32767);
        if (q == 0 && o == 0 && Uniform(0, 3) == 0) o = Uniform(1, 20);
        const bool neg = Uniform(0, 1) != 0;
        // A non-zero level needs a non-zero original, which also gives it a sign.
        if (q != 0 && o == 0) o = 1;
        b.Set(i, static_cast<int16_t>(neg ? -q : q), static_cast<int16_t>(neg ? -o : o));
      }
      FinishLast(b);
      RandomStates(b);
      const int lk = Uniform(0, 3);
      b.lambda2 = lk == 0 ? 0 : lk == 1 ? Uniform(1, 6000000) : static_cast<int32_t>(rng() & 0x7FFFFFFF);
      if (TrellisDcGuaranteeHolds(b)) return b;
    }
  }

  // A luma block with source coefficients and a strength.
  Block Psy(int size, bool wide) {
    Block b = wide ? Wide(size) : Realistic(size);
    b.psy = true;
    for (int p = 0; p < size; ++p) {
      const int pred = Uniform(0, 3) == 0 ? Uniform(-32768, 32767) : Uniform(-300, 300);
      // The source is original plus prediction, limited to the int16_t range; the search recovers
      // the prediction by subtracting again.
      b.src[p] = static_cast<int16_t>(std::clamp(b.orig[p] + pred, -32768, 32767));
    }
    const int sk = Uniform(0, 3);
    b.strength = sk == 0 ? 0u : sk == 1 ? static_cast<uint32_t>(Uniform(1, 64)) : static_cast<uint32_t>(Uniform(1, 65535));
    return b;
  }

  Block Any(int k, bool wide) {
    switch (k % 5) {
      case 0:
        return Dc(kTrellisDc, Uniform(1, 16), wide);
      case 1:
        return Dc(kTrellis422, 8, wide);
      case 2:
        return Dc(kTrellisDc, 4, wide);
      case 3:
        return Psy(16, wide);
      default:
        // 8x8 blocks come up once in 15 inputs, since they take longest to search.
        return Psy(k % 15 == 4 ? 64 : 16, wide);
    }
  }
};

TEST(TrellisVariantTablesTest, PsyWeightsAndChroma422Contexts) {
  for (int p = 0; p < 16; ++p)
    EXPECT_EQ(TrellisPsyWeight4x4[p], std::lround(16 * std::sqrt(TrellisWeight4x4[p]))) << p;
  for (int p = 0; p < 64; ++p)
    EXPECT_EQ(TrellisPsyWeight8x8[p], std::lround(16 * std::sqrt(TrellisWeight8x8[p]))) << p;
  EXPECT_EQ(TrellisPsyWeight4x4[0], 453u);
  EXPECT_EQ(TrellisPsyWeight4x4[5], 181u);
  EXPECT_EQ(TrellisPsyWeight4x4[1], 286u);
  EXPECT_EQ(TrellisPsyWeight8x8[2 * 8 + 6], 410u);
  EXPECT_EQ(TrellisPsyWeight8x8[1 * 8 + 2], 305u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(CoeffFlagCtxIncChroma422Dc[i], std::min(i / 2, 2)) << i;
}

TEST(TrellisVariantOracleTest, PortableVariantsEqualTheReferenceSearch) {
  TrellisVariantGenerator g(77);
  for (int n = 0; n < 60000; ++n) {
    // Odd inputs are wide. The kinds repeat every 5 or 15 inputs, so each kind meets both
    // realistic and wide values.
    const Block b = g.Any(n, n % 2 == 1);
    ASSERT_EQ(RunPortable(b), Reference(b)) << "input " << n << " kind " << b.kind << " psy " << b.psy;
  }
}

// A lone level 1 that reconstructs exactly, 2,560,000 below level 0 in
// distortion: at λ2 14000 it is kept when its flags are equiprobable (or
// uncharged) and dropped when a flag context is in state 0.
Block TrellisLoneLevel(TrellisBlockKind kind, int count, int at) {
  Block b;
  b.kind = kind;
  b.size = count;
  b.arg12 = count - 1;
  b.scan = kTrellisIdentityScan;
  b.FillStates(126);
  b.mf[0] = 128 * 100;  // R(1) = 100
  b.last = at;
  b.Set(at, 1, 100);
  // A rate unit costs 14000 / 16 = 875. Even flags make 1024 units, or 896,000, and the level is
  // kept. Significance and last flags both in state 0 make 3450 units, or 3,018,750, which exceeds
  // the 2,560,000 saved.
  b.lambda2 = 14000;
  return b;
}

TEST(TrellisDcTest, FlagsAreChargedByTheirContexts) {
  // A single coefficient (maximum index 0) is charged no flags.
  {
    Block b = TrellisLoneLevel(kTrellisDc, 1, 0);
    b.sig.fill(0);
    b.lastState.fill(0);
    EXPECT_EQ(Checked(b).result, 1);
    Block two = TrellisLoneLevel(kTrellisDc, 2, 0);  // index 0 below the final one pays
    two.sig.fill(0);
    two.lastState.fill(0);
    EXPECT_EQ(Checked(two).result, 0);
  }
  // Index i uses context i (DC) or min(i / 2, 2) (chroma 4:2:2); index 7 of
  // the chroma block pays nothing.
  for (TrellisBlockKind kind : {kTrellisDc, kTrellis422}) {
    for (int at = 0; at < 8; ++at) {
      for (int ctx = 0; ctx < 8; ++ctx) {
        Block b = TrellisLoneLevel(kind, 8, at);
        b.sig[ctx] = 0;
        b.lastState[ctx] = 0;
        // Changing any context other than the one charged at this index must leave the level in
        // place, so each of the eight is made expensive in turn.
        const int used = at == 7 ? -1 : kind == kTrellisDc ? at : std::min(at / 2, 2);
        EXPECT_EQ(Checked(b).result, ctx == used ? 0 : 1) << kind << " at " << at << " ctx " << ctx;
      }
    }
  }
}

TEST(TrellisDcTest, ZeroResultsAndIgnoredMultipliers) {
  // All levels zero.
  Block zero = TrellisLoneLevel(kTrellisDc, 4, 0);
  // The last index itself holds a zero here, so no path ever leaves node 0.
  zero.Set(0, 0, 3);
  EXPECT_EQ(Checked(zero).result, 0);
  // Node 0 chosen although a level is non-zero: 3 is nearer 0 than 100.
  Block drop = TrellisLoneLevel(kTrellisDc, 4, 2);
  drop.Set(2, 1, 3);
  drop.lambda2 = 0;
  EXPECT_EQ(Checked(drop).result, 0);
  // Multipliers after the first change nothing.
  TrellisVariantGenerator g(5);
  for (int n = 0; n < 2000; ++n) {
    Block b = g.Dc(n % 2 ? kTrellis422 : kTrellisDc, n % 2 ? 8 : g.Uniform(1, 16), n % 3 == 0);
    const Outcome before = Checked(b);
    // Luma blocks use one multiplier per position, so this would show a DC kernel reading beyond
    // entry 0.
    for (int p = 1; p < 64; ++p) b.mf[p] = static_cast<uint32_t>(g.rng());
    ASSERT_EQ(RunPortable(b), before) << n;
  }
}

TEST(TrellisDcTest, FourCoefficientsNeverReachNodeSevenAndFiveLargeLevelsUseTheirContext) {
  TrellisVariantGenerator g(9);
  // Four coefficients: the state of context 9 never matters.
  for (int n = 0; n < 3000; ++n) {
    Block b = g.Dc(kTrellisDc, 4, n % 2 == 0);
    for (int i = 0; i < 4; ++i)
      if (g.Uniform(0, 1)) b.Set(i, static_cast<int16_t>(g.Uniform(2, 20)), static_cast<int16_t>(g.Uniform(1, 3000)));
    // Set may have made a higher index non-zero, so last has to be found again, and the guarantee
    // checked again, before the block is used.
    g.FinishLast(b);
    if (!TrellisDcGuaranteeHolds(b)) continue;
    const Outcome first = Checked(b);
    // Context 9 is read only on leaving node 7 with a level above 1. Entering node 7 takes four
    // such levels, so a fifth coefficient would be needed. The XOR always changes the state and
    // keeps it within 0 to 127.
    b.levelState[9] = static_cast<uint8_t>(b.levelState[9] ^ 0x55);
    ASSERT_EQ(RunPortable(b), first) << n;
  }
  // Eight levels above 1: the chroma 4:2:2 kernel codes the fifth and later in
  // context 8, the DC kernel in context 9, and they can choose differently.
  int differ = 0;
  for (int n = 0; n < 3000; ++n) {
    Block dc = g.Dc(kTrellisDc, 8, false);
    for (int i = 0; i < 8; ++i) {
      const int a = g.Uniform(2, 30);
      const int32_t R = static_cast<int32_t>((static_cast<uint32_t>(a) * 2u * dc.mf[0] + 128u) >> 8);
      // Originals lie between about half of R(a) and R(a), so the levels are often worth keeping
      // and paths reach node 7.
      dc.Set(i, static_cast<int16_t>(a), static_cast<int16_t>(std::clamp(R - g.Uniform(0, R / 2 + 1), 1, 32767)));
    }
    dc.last = 7;
    dc.lambda2 = g.Uniform(1000, 4000000);
    dc.levelState[8] = static_cast<uint8_t>(g.Uniform(0, 127));
    dc.levelState[9] = static_cast<uint8_t>(g.Uniform(0, 127));
    if (!TrellisDcGuaranteeHolds(dc)) continue;
    Block c422 = dc;
    c422.kind = kTrellis422;
    differ += !(Checked(dc) == Checked(c422));
  }
  EXPECT_GT(differ, 0);
}

TEST(TrellisPsyTest, StrengthZeroIsTheBaseKernelAndIndexZeroGetsNoTerm) {
  TrellisVariantGenerator g(31);
  for (int n = 0; n < 4000; ++n) {
    Block b = g.Psy(n % 4 == 0 ? 64 : 16, n % 2 == 0);
    b.strength = 0;
    Block base = b;
    // A strength of 0 makes the term zero for each level, so the plain kernel must choose the
    // same.
    base.psy = false;
    ASSERT_EQ(Checked(b), RunPortable(base)) << n;
  }
  // With iFirst 0 the source coefficient at scan index 0 changes nothing;
  // at covered indices above 0 it can.
  int changed = 0;
  for (int n = 0; n < 4000; ++n) {
    Block b = g.Psy(16, false);
    b.arg12 = 0;
    b.strength = static_cast<uint32_t>(g.Uniform(1, 64));
    const Outcome first = Checked(b);
    Block moved0 = b;
    moved0.src[0] = static_cast<int16_t>(g.Uniform(-32768, 32767));
    ASSERT_EQ(RunPortable(moved0), first) << n;
    Block moved1 = b;
    moved1.src[kScan4x4[1]] = static_cast<int16_t>(g.Uniform(-32768, 32767));
    // A moved source need not change the choice, so the test asks only that some blocks differ.
    changed += !(Checked(moved1) == first);
  }
  EXPECT_GT(changed, 0);
}

// The vector forms equal the portable ones on inputs that meet the guarantees.
void CompareVariantForms(const TrellisForms& f, int n, uint32_t seed) {
  TrellisVariantGenerator g(seed);
  for (int k = 0; k < n; ++k) {
    const Block b = g.Any(k, k % 2 == 0);
    // ASSERT ends this helper at the first mismatch, before later inputs run.
    ASSERT_EQ(RunForm(f, b), RunPortable(b)) << "input " << k << " kind " << b.kind << " psy " << b.psy;
  }
}

class TrellisVariantFormsTest : public h264test::KernelLevelTest {};

// At every level: the forms its table holds (none below SSE2).
TEST_P(TrellisVariantFormsTest, InstalledFormsEqualThePortableOnes) {
  SVaroFuncPtrList table{};
  VaroInitEncodingFuncs(&table, Flags());
  // The variants have no portable fallback in the table, so one null entry means the others must
  // be null too.
  if (table.pfTrellisCabacDc == nullptr) {
    EXPECT_EQ(table.pfTrellisCabac4x4Psy, nullptr);
    EXPECT_EQ(table.pfTrellisCabac8x8Psy, nullptr);
    EXPECT_EQ(table.pfTrellisCabacChroma422Dc, nullptr);
    return;
  }
  const TrellisForms f = {table.pfTrellisCabac4x4,    table.pfTrellisCabac8x8,    table.pfTrellisCabacDc,
                          table.pfTrellisCabac4x4Psy, table.pfTrellisCabac8x8Psy, table.pfTrellisCabacChroma422Dc};
  CompareVariantForms(f, 10000, 17);
}

H264_INSTANTIATE_KERNEL_LEVELS(TrellisVariantFormsTest);

#if !defined(LUMEN_H264_PORTABLE_ONLY)
const TrellisForms kTrellisSse2 = {TrellisCabac4x4_sse2,    TrellisCabac8x8_sse2,    TrellisCabacDc_sse2,
                                   TrellisCabac4x4Psy_sse2, TrellisCabac8x8Psy_sse2, TrellisCabacChroma422Dc_sse2};
const TrellisForms kTrellisSsse3 = {TrellisCabac4x4_ssse3,    TrellisCabac8x8_ssse3,    TrellisCabacDc_ssse3,
                                    TrellisCabac4x4Psy_ssse3, TrellisCabac8x8Psy_ssse3, TrellisCabacChroma422Dc_ssse3};
#endif

TEST(TrellisVariantFormsManyTest, VectorFormsEqualThePortableOnes) {
#if defined(LUMEN_H264_PORTABLE_ONLY)
  GTEST_SKIP() << "portable build";
#else
  const VaroCpuFlags host = h264test::HostFlags();
  if (!(host & CPU_FLAG_SSE2)) GTEST_SKIP() << "no SSE2";
  CompareVariantForms(kTrellisSse2, 200000, 555);
  if (!(host & CPU_FLAG_SSSE3)) GTEST_SKIP() << "no SSSE3";
  CompareVariantForms(kTrellisSsse3, 200000, 556);
#endif
}

// Every array ends at a no-access page: the DC kernels read one multiplier,
// `count` scan entries, coefficients and levels and the flag states below the
// final index; the psychovisual ones 16 or 64 source coefficients.
TEST(TrellisVariantFormsManyTest, ReadsStayInsideTheirArrays) {
  // The portable kernels go through the same bounds check as the vector ones.
  std::vector<const TrellisForms*> forms = {&kTrellisPortable};
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  const VaroCpuFlags host = h264test::HostFlags();
  if (host & CPU_FLAG_SSE2) forms.push_back(&kTrellisSse2);
  if (host & CPU_FLAG_SSSE3) forms.push_back(&kTrellisSsse3);
#endif
  TrellisVariantGenerator g(8);
  h264test::PageEnd mfBuf(64), scanBuf(64), origBuf(64), quantBuf(64), levelBuf(64), sigBuf(64), lastBuf(64),
      srcBuf(256);
  for (const TrellisForms* f : forms) {
    for (int n = 0; n < 600; ++n) {
      const int kind = n % 4;
      const int count = kind == 0 ? 4 : kind == 1 ? 8 : 16;
      Block b = kind == 0 ? g.Dc(kTrellisDc, 4, n % 8 < 4)
                : kind == 1 ? g.Dc(kTrellis422, 8, n % 8 < 4)
                            : g.Psy(kind == 2 ? 16 : 64, n % 8 < 4);
      // The expected outcome comes from the Block's own arrays, which are longer than what the
      // kernels may read.
      const Outcome want = RunPortable(b);
      // Four DC coefficients use flag contexts 0 to 2, and so do the eight of chroma 4:2:2, whose
      // index / 2 is capped at 2.
      const int flags = 3;  // contexts below the final index
      auto* mf = reinterpret_cast<uint32_t*>(mfBuf.End(4));
      auto* scan = scanBuf.End(static_cast<size_t>(kind >= 2 ? b.size : count));
      auto* orig = reinterpret_cast<int16_t*>(origBuf.End(2 * static_cast<size_t>(kind >= 2 ? b.size : count)));
      auto* quant = reinterpret_cast<int16_t*>(quantBuf.End(2 * static_cast<size_t>(kind >= 2 ? b.size : count)));
      auto* level = reinterpret_cast<int16_t*>(levelBuf.End(2 * static_cast<size_t>(kind >= 2 ? b.size : count)));
      auto* sig = sigBuf.End(kind >= 2 ? 16 : static_cast<size_t>(flags));
      auto* last = lastBuf.End(kind >= 2 ? 16 : static_cast<size_t>(flags));
      auto* src = reinterpret_cast<int16_t*>(srcBuf.End(2 * static_cast<size_t>(b.size)));
      const int words = kind >= 2 ? b.size : count;
      if (kind < 2) {
        mf[0] = b.mf[0];
      } else {
        // Psychovisual kernels need one multiplier per position, so the single-entry array is
        // replaced by a full one.
        mf = reinterpret_cast<uint32_t*>(mfBuf.End(4 * static_cast<size_t>(b.size)));
        std::copy_n(b.mf.begin(), b.size, mf);
      }
      std::copy_n(b.scan, words, scan);
      std::copy_n(b.orig.begin(), words, orig);
      std::copy_n(b.quant.begin(), words, quant);
      std::copy_n(b.level.begin(), words, level);
      std::copy_n(b.sig.begin(), kind >= 2 ? 16 : flags, sig);
      std::copy_n(b.lastState.begin(), kind >= 2 ? 16 : flags, last);
      std::copy_n(b.src.begin(), b.size, src);
      int32_t got;
      if (kind == 0) {
        // The final 3 is the highest index of a four-coefficient block.
        got = f->dc(mf, scan, b.lambda2, b.last, orig, quant, level, sig, last, b.State0(), b.State1(), 3);
      } else if (kind == 1) {
        got = f->c422(mf, scan, b.lambda2, b.last, orig, quant, level, sig, last, b.State0(), b.State1());
      } else {
        got = (kind == 2 ? f->psy4x4 : f->psy8x8)(mf, scan, b.lambda2, b.last, orig, quant, level, sig, last,
                                                  b.State0(), b.State1(), b.arg12, src, b.strength);
      }
      ASSERT_EQ(got, want.result) << n;
      // Levels are checked only when some were kept, since a result of 0 already says that the
      // block is empty.
      if (got == 1) {
        for (int p = 0; p < words; ++p) ASSERT_EQ(level[p], want.level[p]) << n << " at " << p;
      }
    }
  }
}



// The six trellis entries per feature word: empty variants below SSE2, the
// SSE2 forms, and the SSSE3 forms over them whether or not SSE2 is set.
TEST(TrellisDispatchTest, EntriesMatchGoldenFilesPerWord) {
  // Hexadecimal feature words, each paired with the golden file it must match; several words share
  // one file because they install the same trellis entries.
  const struct {
    const char* word;
    const char* golden;
  } kCases[] = {{"7", "7"}, {"f", "f"}, {"21f", "21f"}, {"200", "21f"}, {"63f", "21f"}, {"40e3f", "21f"},
                {"1c0e3f", "21f"}, {"ffffffff", "21f"}};
  for (const auto& c : kCases) {
    const std::string got = h264test::DumpLinesStartingWith(
        h264test::DispatchDump(static_cast<VaroCpuFlags>(std::stoul(c.word, nullptr, 16))), {"pfTrellis"});
#if defined(LUMEN_H264_PORTABLE_ONLY)
    // A portable build has no vector forms for any word, so the golden files do not apply and only
    // the empty DC entry is checked.
    EXPECT_NE(got.find("pfTrellisCabacDc nullptr\n"), std::string::npos) << c.word;
#else
    EXPECT_EQ(got, h264test::DispatchGolden(std::string("dispatch_") + c.golden + "_trellis.txt")) << c.word;
#endif
  }
}

}  // namespace
