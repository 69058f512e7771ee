#include "realtime/rtp_rtcp/tmmbr_help.h"

#include <gtest/gtest.h>

#include <limits>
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsTuples(TmmbrBoundingSet::Compute(Items(c.in))), c.expected);
  }
}

TEST(TmmbrBoundingSetTest, QueriesOnLists) {
  const auto items = Items({{kA, 300000, 10}, {kB, 0, 20}, {kC, 100000, 30}});
  EXPECT_EQ(TmmbrBoundingSet::MinBitrate({}), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(TmmbrBoundingSet::MinBitrate(items), 0u);
  EXPECT_EQ(CalcMinBitrateBps(Items({{kA, 300000, 10}, {kC, 100000, 30}})), 100000u);
  EXPECT_FALSE(TmmbrBoundingSet::ContainsSsrc({}, kA));
  EXPECT_TRUE(TmmbrBoundingSet::ContainsSsrc(items, kC));
  EXPECT_FALSE(IsBoundingSetOwner(items, 0xD));
}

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
