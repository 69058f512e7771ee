/*
 * Checks that a copied send stream configuration still points at the same engine records and
 * transport, and that RTP and RTCP calls made through the copy reach that transport. The recording
 * transport keeps the packet bytes and the last options, which the checks at the end read.
 */
#include "realtime/call/engine_interfaces.h"

#include <gtest/gtest.h>

#include <vector>

#include "realtime/call/qos_engine_config.h"

namespace webrtc_qos {
namespace {

// A recording stand-in for the engine's transport, as later tests use it.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override {
    rtp.emplace_back(packet, packet + length);
    last_options = options;
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    rtcp.emplace_back(packet, packet + length);
    // Differs from SendRtp's true, so the test can tell that each result comes back unchanged
    // through the base pointer.
    return false;
  }
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  PacketOptions last_options;
};

TEST(EngineInterfacesTest, StreamConfigCopiesShareTheEngineRecords) {
  QosEngineConfig engine;
  RecordingTransport transport;
  SendStreamConfig config;
  EXPECT_EQ(config.qos_mode, 4u);
  config.ssrc = 1234;
  config.engine_config = &engine;
  config.transport = &transport;
  config.subscription_list = engine.stream_info;
  config.rtp_extensions.push_back({"urn:ietf:params:rtp-hdrext:toffset", 1, 0});
  // Copies the pointers, not what they point at, so engine and transport must outlive both
  // configurations. They are declared first and so destroyed last.
  const SendStreamConfig copy = config;
  EXPECT_EQ(copy.engine_config, &engine);
  EXPECT_EQ(copy.subscription_list, engine.stream_info);
  ASSERT_EQ(copy.rtp_extensions.size(), 1u);
  EXPECT_EQ(copy.rtp_extensions[0].id, 1);

  const uint8_t bytes[] = {0x80, 96, 0, 1};
  PacketOptions options;
  EXPECT_EQ(options.packet_id, -1);
  options.packet_id = 7;
  Transport* t = copy.transport;
  EXPECT_TRUE(t->SendRtp(bytes, sizeof bytes, options));
  EXPECT_FALSE(t->SendRtcp(bytes, 2));
  EXPECT_EQ(transport.rtp.size(), 1u);
  EXPECT_EQ(transport.last_options.packet_id, 7);
  EXPECT_EQ(transport.rtcp[0].size(), 2u);
}

}  // namespace
}  // namespace webrtc_qos
