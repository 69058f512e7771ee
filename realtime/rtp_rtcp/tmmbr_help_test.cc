/*
 * Checks the bounding set computation in two ways: against a table of small cases with exact
 * results, and against a slow reference that samples the lower envelope of the limits on random
 * input. The table also fixes the output order, while the random test compares only which SSRCs
 * are chosen. The remaining tests cover the list queries, their wrapper functions and the interval
 * conversion.
 */
#include "realtime/rtp_rtcp/tmmbr_help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace webrtc_qos {
namespace {

using rtcp::TmmbItem;
using Tuples = std::vector<std::tuple<uint32_t, uint64_t, uint16_t>>;

constexpr uint32_t kA = 0xA, kB = 0xB, kC = 0xC;

std::vector<TmmbItem> Items(const Tuples& tuples) {
  std::vector<TmmbItem> items;
  for (const auto& [ssrc, bitrate, overhead] : tuples) items.emplace_back(ssrc, bitrate, overhead);
  return items;
}

// Plain tuples let EXPECT_EQ compare whole lists, order included.
Tuples AsTuples(const std::vector<TmmbItem>& items) {
  Tuples out;
  for (const auto& item : items)
    out.emplace_back(item.ssrc(), item.bitrate_bps(), item.packet_overhead());
  return out;
}

struct BoundingCase {
  std::string name;
  Tuples in;
  Tuples expected;
};

TEST(TmmbrBoundingSetTest, ComputesTightestTuples) {
  const std::vector<BoundingCase> cases = {
      {"empty", {}, {}},
      {"single", {{kA, 300000, 20}}, {{kA, 300000, 20}}},
      {"zero bitrate dropped", {{kA, 0, 10}, {kB, 300000, 20}}, {{kB, 300000, 20}}},
      {"all zero", {{kA, 0, 10}, {kB, 0, 20}}, {}},
      {"same overhead keeps lower", {{kA, 200000, 30}, {kB, 100000, 30}}, {{kB, 100000, 30}}},
      {"same overhead equal bitrate keeps first", {{kA, 100000, 30}, {kB, 100000, 30}},
       {{kA, 100000, 30}}},
      {"equal lowest bitrate takes higher overhead", {{kA, 100000, 40}, {kB, 100000, 60}},
       {{kB, 100000, 60}}},
      {"both bound", {{kA, 100000, 10}, {kB, 300000, 50}}, {{kA, 100000, 10}, {kB, 300000, 50}}},
      {"second never tighter", {{kA, 100000, 10}, {kB, 600000, 30}}, {{kA, 100000, 10}}},
      {"input order irrelevant", {{kB, 300000, 50}, {kA, 100000, 10}},
       {{kA, 100000, 10}, {kB, 300000, 50}}},
      // C is cheaper than B at every packet rate, so it displaces B.
      {"cheaper later tuple displaces", {{kA, 100000, 10}, {kB, 300000, 40}, {kC, 200000, 50}},
       {{kA, 100000, 10}, {kC, 200000, 50}}},
      // C meets B no later than B meets A, so B leaves when C joins.
      {"middle tuple removed", {{kA, 100000, 10}, {kB, 200000, 40}, {kC, 230000, 50}},
       {{kA, 100000, 10}, {kC, 230000, 50}}},
      {"three bound", {{kA, 100000, 10}, {kB, 200000, 40}, {kC, 240000, 50}},
       {{kA, 100000, 10}, {kB, 200000, 40}, {kC, 240000, 50}}},
      {"zero overhead first", {{kA, 100000, 0}, {kB, 200000, 10}},
       {{kA, 100000, 0}, {kB, 200000, 10}}},
  };
  // Results come out by rising overhead, so the expected lists are in that order whatever the
  // input order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsTuples(TmmbrBoundingSet::Compute(Items(c.in))), c.expected);
  }
}

// Tuple i limits the media rate at packet rate r to bitrate_i - overhead_i * r;
// it bounds when it alone is the positive minimum at some r >= 0.
std::set<uint32_t> ReferenceBoundingSsrcs(const Tuples& tuples, bool* degenerate) {
  // Collects the packet rates at which the answer can change: where a limit reaches zero and where
  // two limits cross. Between two neighbours the lowest line stays the same, so one sample per
  // interval is enough.
  std::vector<double> critical = {0.0};
  for (size_t i = 0; i < tuples.size(); ++i) {
    const auto& [si, bi, oi] = tuples[i];
    if (oi > 0) critical.push_back(double(bi) / oi);
    for (size_t j = i + 1; j < tuples.size(); ++j) {
      const auto& [sj, bj, oj] = tuples[j];
      if (oi != oj) critical.push_back((double(bj) - double(bi)) / (double(oj) - double(oi)));
    }
  }
  std::sort(critical.begin(), critical.end());
  *degenerate = false;
  // Rates that nearly coincide leave an interval so narrow that float and double arithmetic may
  // disagree; such input is reported as degenerate. The tolerance is about 1% of the rate.
  for (size_t k = 1; k < critical.size(); ++k)
    if (critical[k] >= 0 && critical[k] - critical[k - 1] < 1e-2 * (1 + critical[k])) *degenerate = true;
  std::set<uint32_t> out;
  // Adds an end point so that the stretch after the last critical rate is sampled too.
  critical.push_back(critical.back() + 1);
  for (size_t k = 0; k + 1 < critical.size(); ++k) {
    // Crossings can lie at negative rates, which are sampled at 0 instead. For 100000/10 and
    // 300000/50 the critical rates are 0, 5000, 6000 and 10000: the sample at 2500 picks the first
    // tuple (75000 against 175000), the one at 5500 the second (25000 against 45000).
    const double r = std::max(0.0, (critical[k] + critical[k + 1]) / 2);
    size_t best = 0;
    double best_value = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < tuples.size(); ++i) {
      const double v = double(std::get<1>(tuples[i])) - double(std::get<2>(tuples[i])) * r;
      if (v < best_value) best_value = v, best = i;
    }
    // At 8000 in that example the second tuple is lowest but negative, so nothing is added.
    if (best_value > 0) out.insert(std::get<0>(tuples[best]));
  }
  return out;
}

TEST(TmmbrBoundingSetTest, MatchesLowerEnvelope) {
  // The fixed seed and the plain modulo draws give the same tuples on every run.
  std::mt19937 rng(91);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t n = 2 + rng() % 7;
    Tuples tuples;
    std::set<uint16_t> overheads;
    while (tuples.size() < n) {
      const uint16_t overhead = 1 + rng() % 400;
      // Draws again on a repeated overhead, so each round has 2 to 8 tuples with distinct
      // overheads from 1 to 400. Equal overheads are left to the table above.
      if (!overheads.insert(overhead).second) continue;
      tuples.emplace_back(uint32_t(tuples.size() + 1), 10000 + rng() % 2000000, overhead);
    }
    bool degenerate = false;
    const auto expected = ReferenceBoundingSsrcs(tuples, &degenerate);
    if (degenerate) continue;
    std::set<uint32_t> got;
    for (const auto& item : TmmbrBoundingSet::Compute(Items(tuples))) got.insert(item.ssrc());
    EXPECT_EQ(got, expected) << "round " << round;
    ++checked;
  }
  // Degenerate rounds are skipped, so this makes sure that enough of the 3000 were really
  // compared.
  EXPECT_GT(checked, 1000);
}

TEST(TmmbrBoundingSetTest, QueriesOnLists) {
  const auto items = Items({{kA, 300000, 10}, {kB, 0, 20}, {kC, 100000, 30}});
  EXPECT_EQ(TmmbrBoundingSet::MinBitrate({}), std::numeric_limits<uint64_t>::max());
  // The entry with bitrate 0 counts here, unlike in Compute, which drops it.
  EXPECT_EQ(TmmbrBoundingSet::MinBitrate(items), 0u);
  EXPECT_EQ(CalcMinBitrateBps(Items({{kA, 300000, 10}, {kC, 100000, 30}})), 100000u);
  EXPECT_FALSE(TmmbrBoundingSet::ContainsSsrc({}, kA));
  EXPECT_TRUE(TmmbrBoundingSet::ContainsSsrc(items, kC));
  EXPECT_FALSE(IsBoundingSetOwner(items, 0xD));
}

// 65536 units are one second, and 6554 come to just over 100 ms. 0x80000000 is the largest
// interval still converted, to 32768 seconds; one more counts as negative and gives 1.
TEST(TmmbrBoundingSetTest, CompactNtpIntervals) {
  const std::vector<std::pair<uint32_t, int64_t>> cases = {
      {0, 1}, {33, 1}, {65536, 1000}, {0x80000001u, 1}, {0xFFFFFFFFu, 1},
      {6554, 100}, {0x80000000u, 32768000},
  };
  for (const auto& [interval, ms] : cases) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(CompactNtpIntervalToMs(interval), ms);
    EXPECT_EQ(CompactNtpRttToMs(interval), ms);
  }
}

}  // namespace
}  // namespace webrtc_qos
