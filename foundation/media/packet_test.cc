/*
 * Checks packet defaults, the lifetime of the payload and the rounding of composition offsets.
 */
#include "foundation/media/packet.h"

#include <cstring>

#include <gtest/gtest.h>

namespace avcore {
namespace {

TEST(PacketTest, DefaultsAndPayload) {
  Packet p(16, kPluginDataEncodedAudio);
  EXPECT_EQ(p.type, 1u);
  EXPECT_EQ(p.frame_type, 2u);
  EXPECT_FALSE(p.sps_changed);
  EXPECT_EQ(p.pts, 0);
  EXPECT_EQ(p.dts, 0);
  EXPECT_EQ(p.cts, 0);
  EXPECT_EQ(p.size, 16);
  ASSERT_NE(p.data, nullptr);
  EXPECT_EQ(p.buffer.get(), p.data);

  VideoPacket v(4);
  EXPECT_EQ(v.type, 10u);
  EXPECT_EQ(v.codec, 1u);
  EXPECT_EQ(v.reserved, 5u);
  EXPECT_EQ(v.unused, 0u);
  EXPECT_EQ(v.width, 0u);
  EXPECT_EQ(v.encode_cost_ms, 0);
}

// The payload is followed through two handovers: first the packet is held only through its base
// class, then the block only through a copy of the packet's buffer.
TEST(PacketTest, PayloadOutlivesProducer) {
  std::shared_ptr<PluginData> kept;
  {
    auto v = std::make_shared<VideoPacket>(3);
    std::memcpy(v->data, "abc", 3);
    kept = v;
  }
  auto* v = dynamic_cast<VideoPacket*>(kept.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::memcmp(v->data, "abc", 3), 0);
  std::shared_ptr<uint8_t> block = v->buffer;
  // Destroys the packet; its raw data pointer goes with it, but block still owns the bytes.
  kept.reset();
  EXPECT_EQ(std::memcmp(block.get(), "abc", 3), 0);
}

TEST(PacketTest, ZeroSizeGivesEmptyPayload) {
  VideoPacket v(0);
  EXPECT_EQ(v.size, 0);
  EXPECT_NE(v.data, nullptr);
}

TEST(PacketTest, CompositionOffsetTruncatesTowardZero) {
  EXPECT_EQ(CompositionOffsetMs(1999, 0), 1);
  EXPECT_EQ(CompositionOffsetMs(999, 0), 0);
  // Integer division drops the fraction: -1999 / 1000 is -1, where rounding down would give -2.
  EXPECT_EQ(CompositionOffsetMs(0, 1999), -1);
  EXPECT_EQ(CompositionOffsetMs(5000, 3001), 1);
}

}  // namespace
}  // namespace avcore
