// Watermarks and snapshot requests against the recording engine fake: the
// values the engine receives, the limits, and images that cannot be read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_engine.h"
#include "api/testing/log_capture.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "platform/image/image.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::LogCapture;
using Lines = std::vector<std::string>;

// The event after which the pusher applies the configured watermarks. The value exceeds the range
// of a positive int, hence the cast.
constexpr int kPreviewStarted = static_cast<int>(0xF0030202u);

// SetUp prepares only the configuration and a 200x100 image. The pusher is made later by Make, so
// each test can still change the configuration first.
class PusherWatermarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<TovaLivePushConfig>();
    png_ = WritePng("wide.png", 200, 100);
  }

  // Clears both records after creation, so tests see only their own calls. The engine pointer is
  // not an owner and is valid only until the pusher is destroyed. A failing ASSERT here leaves
  // this helper, not the calling test.
  void Make() {
    pusher_ = TovaLivePusher::initWithConfig(config_);
    ASSERT_TRUE(pusher_);
    engine_ = env_.engine();
    env_.log.Clear();
    log_.Clear();
  }

  // A PNG of opaque pixels whose first one is (10, 20, 30).
  std::string WritePng(const std::string& name, int width, int height) {
    auto image = plat::Image::Create(width, height);
    for (int i = 0; i < width * height; ++i) {
      const uint8_t px[4] = {10, 20, 30, 255};
      memcpy(image->mutableData() + i * 4, px, 4);
    }
    const std::string path = env_.home() + "/" + name;
    EXPECT_TRUE(image->WritePng(path));
    return path;
  }

  Lines EngineCalls() const {
    Lines out;
    for (const auto& c : env_.log.Calls()) out.push_back(c.name);
    return out;
  }
  // Reads the count through the peer.
  int32_t Count() { return TovaLivePusherTestPeer(pusher_.get()).watermarkCount(); }
  int64_t DynamicCount() {
    return TovaLivePusherTestPeer(pusher_.get()).dynamicWaterMarkCount();
  }

  // Declared first and therefore destroyed last: the pusher's teardown still calls into the engine
  // and writes log lines.
  FakeEnvironment env_;
  LogCapture log_;
  std::shared_ptr<TovaLivePushConfig> config_;
  std::shared_ptr<TovaLivePusher> pusher_;
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
  std::string png_;
};

// Width 0.25 of 720 is 180 pixels. The 2:1 image makes that 90 pixels high, and 90 / 1280 =
// 0.0703125, so the fraction is not simply half of 0.25.
TEST_F(PusherWatermarkTest, FractionsKeepTheImageAspectInThePushSize) {
  config_ = TovaLivePushConfig::initWithResolution(5);
  Make();
  const plat::Size push = config_->getPushResolution();
  ASSERT_EQ(push.width, 720);
  ASSERT_EQ(push.height, 1280);
  EXPECT_EQ(pusher_->addWatermarkWithPath(png_, 0.1, 0.2, 0.25), 0);
  EXPECT_EQ(Count(), 1);
  const auto marks = engine_->watermarks();
  ASSERT_EQ(marks.size(), 1u);
  const auto& m = marks[0];
  EXPECT_EQ(m.op, "AddWaterMarkBuffer");
  EXPECT_EQ(m.width, 200);
  EXPECT_EQ(m.height, 100);
  EXPECT_EQ(m.stride, 200);
  EXPECT_FLOAT_EQ(m.w, 0.25f);
  EXPECT_FLOAT_EQ(m.h, 0.0703125f);
  // The engine receives centres: half the width is 0.125 and half the height 0.03515625.
  EXPECT_FLOAT_EQ(m.x, static_cast<float>(0.1 + 0.125));
  EXPECT_FLOAT_EQ(m.y, static_cast<float>(0.2 + 0.03515625));
  // The pixels are the image's, RGBA.
  ASSERT_EQ(m.pixels.size(), 200u * 100 * 4);
  // The bytes are 10, 20, 30 and 255 in hexadecimal, the first pixel as WritePng made it.
  EXPECT_EQ(m.pixels.substr(0, 4), std::string("\x0a\x14\x1e\xff", 4));

  // A given height is kept.
  pusher_->addWaterMarkImageDataWithPath(png_, 0.5, 0.5, 0.2, 0.1);
  // Half of each size is added again: 0.5 + 0.2 / 2 = 0.6 and 0.5 + 0.1 / 2 = 0.55.
  const auto given = engine_->watermarks().back();
  EXPECT_FLOAT_EQ(given.h, 0.1f);
  EXPECT_FLOAT_EQ(given.x, 0.6f);
  EXPECT_FLOAT_EQ(given.y, 0.55f);
}

// Uses a view of 375x667 with a mark at (10, 20) and width 100. The centre is 0.13333 + 0.02667 =
// 0.16 across and 0.03748 + 0.02999 = 0.06747 down.
TEST_F(PusherWatermarkTest, ViewCoordinatesBecomeFractionsOfTheViewBounds) {
  Make();
  TovaLivePusherTestPeer(pusher_.get()).displayView()->setFrame(plat::MakeRect(0, 0, 375, 667));
  EXPECT_DOUBLE_EQ(pusher_->getWatermarkHeightWithPath(png_, 100), 50.0);
  // A height of 0 or less keeps the image's aspect: 50 here as well.
  for (double h : {50.0, 0.0, -1.0}) {
    SCOPED_TRACE(h);
    pusher_->addWaterMarkWithPath(png_, 10, 20, 100, h);
    const auto m = engine_->watermarks().back();
    EXPECT_EQ(m.op, "AddWaterMark");
    EXPECT_EQ(m.path, png_);
    EXPECT_NEAR(m.w, 0.26667, 1e-4);
    EXPECT_NEAR(m.h, 0.07496, 1e-4);
    EXPECT_NEAR(m.x, 0.16000, 1e-4);
    EXPECT_NEAR(m.y, 0.06747, 1e-4);
    // The half is taken on the float fractions, the sums in doubles.
    const float fw = static_cast<float>(100.0 / 375.0f);
    const float fh = static_cast<float>(50.0 / 667.0f);
    // Exact comparison, so the arithmetic must mix float and double just as the pusher does; the
    // looser checks above only confirm the numbers.
    EXPECT_EQ(m.w, fw);
    EXPECT_EQ(m.h, fh);
    EXPECT_EQ(m.x, static_cast<float>(fw * 0.5 + 10.0 / 375.0f));
    EXPECT_EQ(m.y, static_cast<float>(fh * 0.5 + 20.0 / 667.0f));
  }
  EXPECT_EQ(Count(), 0);  // view-coordinate watermarks are not counted
}

// In audio-only mode the counting add still returns 0 and takes a place, though the engine
// receives nothing.
TEST_F(PusherWatermarkTest, AudioOnlyAddsNothingButStillCounts) {
  config_->setAudioOnly(true);
  Make();
  pusher_->addWaterMarkImageDataWithPath(png_, 0, 0, 0.2, 0);
  pusher_->addWaterMarkWithPath(png_, 0, 0, 20, 0);
  EXPECT_EQ(log_.Count("addWaterMarkImageDataWithPath audio only"), 1);
  EXPECT_EQ(log_.Count("addWaterMarkWithPath audio only"), 1);
  EXPECT_EQ(pusher_->addWatermarkWithPath(png_, 0, 0, 0.2), 0);
  EXPECT_EQ(Count(), 1);
  // One line came from the direct call and the second from the counting add, which goes through
  // the same method.
  EXPECT_EQ(log_.Count("addWaterMarkImageDataWithPath audio only"), 2);
  EXPECT_TRUE(EngineCalls().empty());
}

// Configured marks do not count at creation, only once the preview has started. Two of them leave
// one place for the application, so its second add is refused.
TEST_F(PusherWatermarkTest, ConfiguredWatermarksCountAtPreviewStartAndLimitTheAdds) {
  config_->addWatermarkWithPath(png_, 0.1, 0.1, 0.2);
  config_->addWatermarkWithPath(WritePng("second.png", 64, 32), 0.6, 0.1, 0.3);
  Make();
  EXPECT_EQ(Count(), 0);
  engine_->EmitEvent(kPreviewStarted);
  EXPECT_EQ(Count(), 2);
  auto marks = engine_->watermarks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].width, 200);
  EXPECT_FLOAT_EQ(marks[0].w, 0.2f);
  EXPECT_EQ(marks[1].width, 64);
  // The centre of a mark at 0.6 with width 0.3, so 0.75.
  EXPECT_FLOAT_EQ(marks[1].x, 0.6f + 0.15f);
  // The marks are added while the event is handled, hence on the engine's thread and not on the
  // test's.
  for (const auto& c : env_.log.Calls()) {
    if (c.name == "AddWaterMarkBuffer") {
      EXPECT_EQ(c.thread_name, "live_pusher_tid");
    }
  }
  EXPECT_EQ(pusher_->addWatermarkWithPath(png_, 0.5, 0.5, 0.1), 0);
  EXPECT_EQ(Count(), 3);
  env_.log.Clear();
  EXPECT_EQ(pusher_->addWatermarkWithPath(png_, 0.5, 0.5, 0.1), -1);
  EXPECT_EQ(Count(), 3);
  EXPECT_TRUE(EngineCalls().empty());
  // A new preview start replaces the count.
  engine_->EmitEvent(kPreviewStarted);
  // Three marks were counted before; the result is 2 and not 5 because the configured number
  // replaces the old one.
  EXPECT_EQ(Count(), 2);
}

// Without a counted watermark the request does not reach the engine; after one add, both values
// are passed on.
TEST_F(PusherWatermarkTest, VisibilityNeedsACountedWatermark) {
  Make();
  pusher_->setWatermarkVisible(false);
  EXPECT_TRUE(EngineCalls().empty());
  ASSERT_EQ(pusher_->addWatermarkWithPath(png_, 0, 0, 0.1), 0);
  env_.log.Clear();
  pusher_->setWatermarkVisible(false);
  pusher_->setWatermarkVisible(true);
  Lines calls;
  for (const auto& c : env_.log.Calls()) calls.push_back(c.name + " " + c.args);
  EXPECT_EQ(calls, (Lines{"SetWaterMarkVisible 0", "SetWaterMarkVisible 1"}));
}

TEST_F(PusherWatermarkTest, UnreadableImagesAddNothing) {
  Make();
  // A PNG cut in half, and a file that does not exist.
  const std::string truncated = env_.home() + "/cut.png";
  {
    FILE* in = fopen(png_.c_str(), "rb");
    ASSERT_TRUE(in);
    std::vector<char> bytes(1 << 16);
    const size_t n = fread(bytes.data(), 1, bytes.size(), in);
    fclose(in);
    FILE* out = fopen(truncated.c_str(), "wb");
    ASSERT_TRUE(out);
    // Half the bytes keep the start of the PNG, so the file exists and opens but its image data
    // ends early.
    fwrite(bytes.data(), 1, n / 2, out);
    fclose(out);
  }
  for (const std::string& path : {env_.home() + "/missing.png", truncated}) {
    SCOPED_TRACE(path);
    log_.Clear();
    EXPECT_EQ(pusher_->addWatermarkWithPath(path, 0, 0, 0.25), -1);
    EXPECT_EQ(Count(), 0);
    pusher_->addWaterMarkImageDataWithPath(path, 0, 0, 0.25, 0);
    pusher_->addWaterMarkWithPath(path, 0, 0, 20, 0);
    pusher_->addWaterMarkWithPath(path, 0, 0, 20, 10);
    EXPECT_EQ(pusher_->getWatermarkHeightWithPath(path, 20), 0.0);
    // One line for each of the five calls above. A given height, as in the call with 10, does not
    // skip loading the image.
    EXPECT_EQ(log_.Count("watermark image cannot be read: " + path), 5);
    EXPECT_TRUE(EngineCalls().empty());
  }
}

TEST_F(PusherWatermarkTest, DynamicWatermarksFollowTheIdsTheEngineGave) {
  Make();
  const std::string folder = env_.home() + "/adons";
  // A refused add changes nothing.
  engine_->script().animated_result = -1;
  EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(folder, 0.1f, 0.2f, 0.3f, 0.4f), -1);
  EXPECT_EQ(DynamicCount(), 0);
  engine_->script().animated_result.reset();
  Lines calls;
  for (const auto& c : env_.log.Calls()) calls.push_back(c.name + " " + c.args);
  // The record shows "now" in the place of the time argument; the position and size follow in the
  // order in which they were passed.
  EXPECT_EQ(calls, (Lines{"AddAnimatedImages " + folder + " now 0 0.1 0.2 0.3 0.4 0 0"}));

  // Three accepted (ids 0, 1, 2), a fourth refused without an engine call.
  for (int want = 0; want < 3; ++want) {
    EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(folder, 0, 0, 0.1f, 0.1f), want);
  }
  EXPECT_EQ(DynamicCount(), 3);
  env_.log.Clear();
  EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(folder, 0, 0, 0.1f, 0.1f), -1);
  EXPECT_TRUE(EngineCalls().empty());
  // An unknown id removes nothing; a counted one frees a place.
  pusher_->removeDynamicWaterMark(7);
  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_EQ(DynamicCount(), 3);
  pusher_->removeDynamicWaterMark(1);
  // The second removal of the same id must not reach the engine, so only one removal and the next
  // add are recorded.
  pusher_->removeDynamicWaterMark(1);
  EXPECT_EQ(DynamicCount(), 2);
  // The freed place is used again but the id is not: the engine goes on counting and gives 3.
  EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(folder, 0, 0, 0.1f, 0.1f), 3);
  calls.clear();
  for (const auto& c : env_.log.Calls()) calls.push_back(c.name + " " + c.args);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "RemoveAnimatedImages 1");
  EXPECT_EQ(DynamicCount(), 3);

  // The preview stop drops them all, as the engine does.
  pusher_->pusherTypeChangedWithStatus(TovaPusherStatusPreviewed);
  EXPECT_EQ(pusher_->stopPreview(), 0);
  EXPECT_EQ(DynamicCount(), 0);
  env_.log.Clear();
  pusher_->removeDynamicWaterMark(0);
  pusher_->removeDynamicWaterMark(-1);
  EXPECT_TRUE(EngineCalls().empty());
  // All places are free after the stop, while the engine's numbering continues with 4.
  EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(folder, 0, 0, 0.1f, 0.1f), 4);
}

// After destory the pusher has no engine, and each of these calls returns early. The test must not
// use its own engine pointer from here on.
TEST_F(PusherWatermarkTest, WithoutAnEngineNothingIsAdded) {
  Make();
  pusher_->destory();
  env_.log.Clear();
  EXPECT_EQ(pusher_->addDynamicWaterMarkImageDataWithPath(png_, 0, 0, 0.1f, 0.1f), -1);
  pusher_->addWaterMarkImageDataWithPath(png_, 0, 0, 0.1, 0);
  pusher_->addWaterMarkWithPath(png_, 0, 0, 10, 0);
  pusher_->snapshot(3, 500);
  EXPECT_EQ(DynamicCount(), 0);
  EXPECT_TRUE(EngineCalls().empty());
}

// The event thread applies the configured watermarks while the application
// adds and removes its own (clean under ThreadSanitizer).
TEST_F(PusherWatermarkTest, CountsStayConsistentAcrossThreads) {
  // With one configured mark, the other thread keeps setting the count back to 1.
  config_->addWatermarkWithPath(png_, 0.1, 0.1, 0.2);
  Make();
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) pusher_->getAllWatermarks();
  });
  const std::string folder = env_.home() + "/adons";
  for (int i = 0; i < 200; ++i) {
    const int result = pusher_->addWatermarkWithPath(png_, 0, 0, 0.1);
    // Both results are valid: whether a place is free depends on when the other thread last reset
    // the count. Only the limit of three must hold at any moment.
    EXPECT_TRUE(result == 0 || result == -1);
    EXPECT_LE(Count(), 3);
    const int id = pusher_->addDynamicWaterMarkImageDataWithPath(folder, 0, 0, 0.1f, 0.1f);
    EXPECT_LE(DynamicCount(), 3);
    // Ids from even rounds are removed at once and those from odd rounds stay. Rounds 1, 3 and 5
    // therefore fill the three places, and later adds are refused, which gives the final count of
    // 3.
    if (id >= 0 && i % 2 == 0) pusher_->removeDynamicWaterMark(id);
    pusher_->setWatermarkVisible(i % 2 == 0);
  }
  // Set before the join, since the thread's loop ends only when it sees the flag.
  stop = true;
  events.join();
  EXPECT_EQ(DynamicCount(), 3);
}

}  // namespace
