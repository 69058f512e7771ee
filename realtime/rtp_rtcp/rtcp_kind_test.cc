/*
 * Checks the set of pending kinds on its own: what a take removes, how XR kinds share one entry,
 * and the order in which the kinds are walked.
 */
#include "realtime/rtp_rtcp/rtcp_kind.h"

#include <gtest/gtest.h>

#include <vector>

namespace webrtc_qos {
namespace {

TEST(PendingRtcpFlagsTest, VolatileAndKeptKinds) {
  PendingRtcpFlags flags;
  // An empty set has no volatile kind left, so the answer is true.
  EXPECT_TRUE(flags.AllVolatileTaken());
  EXPECT_FALSE(flags.Take(kRtcpRemb, false));

  flags.Add(kRtcpRemb, false);
  flags.Add(kRtcpRemb, true);  // already pending: stays non-volatile
  EXPECT_TRUE(flags.AllVolatileTaken());
  EXPECT_TRUE(flags.Take(kRtcpRemb, false));
  EXPECT_TRUE(flags.Has(kRtcpRemb)) << "non-volatile survives an unforced take";
  EXPECT_TRUE(flags.Take(kRtcpRemb, true));
  EXPECT_FALSE(flags.Has(kRtcpRemb));

  flags.Add(kRtcpPli, true);
  EXPECT_FALSE(flags.AllVolatileTaken());
  EXPECT_TRUE(flags.Take(kRtcpPli, false));
  EXPECT_FALSE(flags.Has(kRtcpPli));
  EXPECT_TRUE(flags.AllVolatileTaken());
}

// The four adds meet in one entry, so a take through any one XR kind clears it for all of them.
TEST(PendingRtcpFlagsTest, ExtendedReportsKeptAsOneKind) {
  PendingRtcpFlags flags;
  for (uint32_t xr : {kRtcpXrReceiverReferenceTime, kRtcpXrDlrrReportBlock, kRtcpXrVoipMetric,
                      kRtcpXrTargetBitrate})
    flags.Add(xr, true);
  ASSERT_EQ(flags.flags().size(), 1u);
  EXPECT_EQ(flags.flags().begin()->first, kRtcpAnyExtendedReports);
  EXPECT_TRUE(flags.Has(kRtcpXrVoipMetric));
  EXPECT_TRUE(flags.Take(kRtcpXrTargetBitrate, false));
  EXPECT_FALSE(flags.Has(kRtcpAnyExtendedReports));
}

// The kinds are added out of order and come back sorted by bit value, from SR at 0x2 to REMB at
// 0x10000. The VoIP metric is listed under the shared XR value 0x2C0800, which sorts last.
TEST(PendingRtcpFlagsTest, CompoundOrderWithByeLastKind) {
  PendingRtcpFlags flags;
  for (uint32_t kind : {kRtcpBye, kRtcpRemb, kRtcpNack, kRtcpSdes, kRtcpSr, kRtcpXrVoipMetric,
                        kRtcpRpsi, kRtcpPli})
    flags.Add(kind, true);
  std::vector<uint32_t> order;
  for (const auto& [kind, is_volatile] : flags.flags()) order.push_back(kind);
  // BYE sorts before PLI here; the sender puts it aside and appends it last.
  EXPECT_EQ(order, (std::vector<uint32_t>{kRtcpSr, kRtcpSdes, kRtcpBye, kRtcpPli, kRtcpNack,
                                          kRtcpRpsi, kRtcpRemb, kRtcpAnyExtendedReports}));
}

}  // namespace
}  // namespace webrtc_qos
