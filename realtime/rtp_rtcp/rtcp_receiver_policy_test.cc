/*
 * Checks the recovery decisions as pure functions, with rows placed on both sides of each limit,
 * so no receiver or clock is needed.
 */
#include "realtime/rtp_rtcp/rtcp_receiver_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace webrtc_qos {
namespace {

TEST(RtcpReceiverPolicyTest, RecoveryWord) {
  const uint64_t unknown = LtrRecoveryWord(kUnknownIdrNumber);
  EXPECT_NE(unknown & kRpsiRequestFlag, 0u);
  EXPECT_EQ((unknown >> 16) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(unknown & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(unknown >> 48, 0u);
  // The mask covers bits 32 to 46 and leaves out bit 47, the request flag checked above.
  EXPECT_EQ((unknown >> 32) & 0x7FFF, 0u);
  EXPECT_EQ(LtrRecoveryWord(7), kRpsiRequestFlag | (uint64_t{7} << 16) | 1);
}

TEST(RtcpReceiverPolicyTest, PeriodicRecoveryThresholds) {
  struct Case {
    int32_t average_loss, transport_loss, rtt;
    bool due;
  };
  // 44 does not fire and 45 does; 12 needs an RTT of 401, as 400 is not enough. An average loss of
  // -1 still fires with a transport loss of 12, while a transport loss of -1 blocks even 45.
  const std::vector<Case> cases = {
      {45, 0, 10, true},   {0, 45, 10, true},   {44, 0, 400, false}, {12, 0, 401, true},
      {12, 0, 400, false}, {11, 0, 2000, false}, {45, 0, -1, false},  {45, -1, 10, false},
      {-1, 12, 401, true}, {-1, -1, 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.average_loss << "/" << c.transport_loss << " rtt " << c.rtt);
    EXPECT_EQ(PeriodicLtrRecoveryDue(c.average_loss, c.transport_loss, c.rtt), c.due);
  }
}

TEST(RtcpReceiverPolicyTest, VbcmMapping) {
  struct Case {
    uint8_t payload_type;
    uint16_t length;
    uint8_t octet;
    bool stop;
    uint8_t value;
  };
  const std::vector<Case> cases = {
      {5, 1, 0, false, 1}, {5, 1, 1, false, 2}, {6, 1, 0, true, 0}, {6, 1, 1, false, 0},
      {5, 2, 1, false, 0}, {5, 1, 2, false, 0}, {4, 1, 0, false, 0}, {6, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    // Without int() the uint8_t fields would print as characters.
    SCOPED_TRACE(testing::Message() << int(c.payload_type) << "," << c.length << "," << int(c.octet));
    const VbcmRequest request = MapVbcm(c.payload_type, c.length, c.octet);
    EXPECT_EQ(request.stop_three_streams, c.stop);
    EXPECT_EQ(request.value, c.value);
  }
}

}  // namespace
}  // namespace webrtc_qos
