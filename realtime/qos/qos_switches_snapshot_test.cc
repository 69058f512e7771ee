/*
 * Checks that a snapshot brings a record back after its switches are changed, and that it can
 * carry values from one record to another. Both tests work on local records, so the process-wide
 * switches stay as they are.
 */
#include "realtime/qos/qos_switches_snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using DoveZodeveZuzozi::QosSwitchRecord;

// Sets every printed switch away from its default (flags flipped, numbers moved).
void ChangeSwitchesForSnapshotTest(QosSwitchRecord& r) {
  r.enable_audio_bw_adpt = 0;
  r.enable_bbr = 7;
  r.enable_dtx_and_vad = false;
  r.enable_down_nack_optimize_ = true;
  r.audio_jitter_peak_more_effective_period = 9;
  r.bbr_ex = 123;
  r.enable_avsync_opt = false;
  r.video_quality_mode = 3;
}

TEST(QosSwitchesSnapshotTest, RestoresEverySwitchItSaved) {
  QosSwitchRecord record;
  const std::string before = zidu_gray_config_to_string(record);
  const webrtc_qos::QosSwitchesSnapshot saved(record);
  ChangeSwitchesForSnapshotTest(record);
  // Proves that the changes reached the printed form; otherwise the equality check after the
  // restore could pass without restoring anything.
  ASSERT_NE(zidu_gray_config_to_string(record), before);
  saved.RestoreTo(record);
  EXPECT_EQ(zidu_gray_config_to_string(record), before);
  EXPECT_EQ(record.enable_audio_bw_adpt, 1);
  EXPECT_TRUE(record.enable_dtx_and_vad);
  EXPECT_FALSE(record.enable_down_nack_optimize_);  // not in the printed form
}

TEST(QosSwitchesSnapshotTest, CopiesOneRecordOntoAnother) {
  QosSwitchRecord changed;
  ChangeSwitchesForSnapshotTest(changed);
  QosSwitchRecord plain;
  // The temporary snapshot lives until the end of this statement, so RestoreTo still reads live
  // values.
  webrtc_qos::QosSwitchesSnapshot(changed).RestoreTo(plain);
  EXPECT_EQ(zidu_gray_config_to_string(plain), zidu_gray_config_to_string(changed));
  EXPECT_EQ(plain.enable_bbr, 7);
  EXPECT_TRUE(plain.enable_down_nack_optimize_);
}

}  // namespace
