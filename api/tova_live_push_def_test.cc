/*
 * Checks the starting values that are not simply zero along with some that are, and that a stream
 * record owns its userId.
 */
#include "api/tova_live_push_def.h"

#include <gtest/gtest.h>

#include "api/tova_live_push_stats_info.h"

namespace {

TEST(TovaLiveValueClasses, InitDefaults) {
  TovaLiveTranscodingConfig transcoding;
  EXPECT_EQ(transcoding.backgroundColor, 0);
  EXPECT_EQ(transcoding.cropMode, 1);
  EXPECT_TRUE(transcoding.mixStreams.empty());
  TovaLivePlayConfig play;
  EXPECT_FALSE(play.mirror);
  EXPECT_EQ(play.renderMode, 0u);
  EXPECT_EQ(play.rotationMode, 0);
  TovaLivePushStatsInfo stats;
  // 1 and 5 are the two non-zero starting values in this record.
  EXPECT_EQ(stats.publishType, 1);
  EXPECT_EQ(stats.videoGop, 5);
  EXPECT_EQ(stats.videoWidth, 0);
  EXPECT_TRUE(stats.reportSlsStr.empty());
}

TEST(TovaLiveValueClasses, MixStreamUserIdIsACopy) {
  std::string user = "alice";
  TovaLiveMixStream stream;
  stream.userId = user;
  // Appending after the assignment would show through if the text were shared.
  user += "-changed";
  EXPECT_EQ(stream.userId, "alice");
}

}  // namespace
