/*
 * Pins down the values a new engine configuration starts with, the fields that follow the lynx
 * mode, and the result of an atomic exchange.
 */
#include "realtime/call/qos_engine_config.h"

#include <gtest/gtest.h>

namespace webrtc_qos {
namespace {

TEST(QosEngineConfigTest, InitialValues) {
  QosEngineConfig c;
  EXPECT_EQ(c.qos_mode, 4);
  // A new configuration assumes a working network until told otherwise. Loss starts at -1 for
  // unknown, whereas the round-trip time starts at 0.
  EXPECT_TRUE(c.network_ok && c.downlink_ok && c.small_ok && c.large_ok && c.super_ok &&
              c.screen_ok);
  EXPECT_EQ(c.twcc_loss_rate_, -1);
  EXPECT_EQ(c.round_trip_time_ms, 0);
  EXPECT_EQ(c.target_bitrate_bps, 0u);
  EXPECT_EQ(c.fix_audio_red, 3);
  EXPECT_EQ(c.engine_word, 3);
  EXPECT_EQ(c.hwl_nack_sn, 0);
  EXPECT_EQ(c.down_up_avg_loss, 0);
  EXPECT_EQ(c.recovery_inhibit, 0);
  EXPECT_FALSE(c.real_sn_hook);
  EXPECT_EQ(c.engine_handle, nullptr);
  EXPECT_NE(c.stream_info, nullptr);
  EXPECT_EQ(c.nack_age_limit_ms, 1500u);
  EXPECT_EQ(c.audio_track_label, "varne_audio");
  EXPECT_EQ(c.video_track_label, "varne_video_camera_large");
  EXPECT_EQ(c.feedback_loss_fraction, 0.0f);
}

TEST(QosEngineConfigTest, LynxModeSwitchesLabelsAndAge) {
  QosEngineConfig c;
  // Uses 2 rather than 1 to show that any nonzero mode switches the labels and age.
  c.SetLynxMode(2);
  EXPECT_EQ(c.lynx_mode, 2u);
  EXPECT_EQ(c.audio_track_label, "lynx audio");
  EXPECT_EQ(c.video_track_label, "lynx video");
  EXPECT_EQ(c.nack_age_limit_ms, 10000u);
  // Going back to 0 must restore all three defaults, not just the mode.
  c.SetLynxMode(0);
  EXPECT_EQ(c.audio_track_label, "varne_audio");
  EXPECT_EQ(c.video_track_label, "varne_video_camera_large");
  EXPECT_EQ(c.nack_age_limit_ms, 1500u);
}

TEST(QosEngineConfigTest, ExchangeReturnsThePreviousWord) {
  QosEngineConfig c;
  // Returns the old value, here the initial one, while the new value is stored.
  EXPECT_EQ(c.round_trip_time_ms.exchange(80), 0);
  EXPECT_EQ(c.twcc_loss_rate_.exchange(5), -1);
  EXPECT_EQ(c.round_trip_time_ms, 80);
}

}  // namespace
}  // namespace webrtc_qos
