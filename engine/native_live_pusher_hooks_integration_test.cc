// Snapshots, a resolution change and the captured-audio observer with the
// real plugins: the stand-in camera and microphone, previewed off-screen.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/live_pusher_config.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "platform/view/gl_layer.h"
#include "platform/view/view.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 368;
constexpr int kHeight = 640;

// What reached the application's snapshot function, on the test's clock.
struct Pictures {
  struct Seen {
    double ms = 0;  // after `start`
    int width = 0;
    int height = 0;
    bool blank = true;
  };
  std::mutex lock;
  std::condition_variable arrived;
  Clock::time_point start;
  std::vector<Seen> seen;

  static void On(std::shared_ptr<avcore::SnapshotImage> picture, void* context) {
    auto* self = static_cast<Pictures*>(context);
    Seen s;
    s.width = picture->width;
    s.height = picture->height;
    // Blank: nearly every pixel like the first one.
    size_t differing = 0;
    const size_t pixels = picture->rgba.size() / 4;
    for (size_t i = 0; i < pixels; ++i) {
      differing += std::abs(static_cast<int>(picture->rgba[4 * i]) - picture->rgba[0]) > 24;
    }
    s.blank = pixels == 0 || differing < pixels / 50;
    std::lock_guard<std::mutex> hold(self->lock);
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - self->start).count();
    self->seen.push_back(s);
    self->arrived.notify_all();
  }
  // Starts a new series on the test's clock.
  void Begin() {
    std::lock_guard<std::mutex> hold(lock);
    seen.clear();
    start = Clock::now();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return arrived.wait_for(hold, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
  std::vector<Seen> Taken() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};

struct AudioBlocks {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<int, int>> blocks;  // samples, sample rate

  static void On(const void*, int samples, int, int, int rate, void* context) {
    auto* self = static_cast<AudioBlocks*>(context);
    std::lock_guard<std::mutex> hold(self->lock);
    self->blocks.emplace_back(samples, rate);
    self->arrived.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return arrived.wait_for(hold, std::chrono::seconds(10),
                            [&] { return blocks.size() >= count; });
  }
};

TEST(NativeLivePusherHooksSerialIntegrationTest, SnapshotsResolutionChangeAndAudioBlocks) {
  auto view = plat::View::Create(plat::MakeRect(0, 0, kWidth, kHeight));
  plat::Layer layer = view->layer();
  layer.glLayer = plat::GLLayer::Create(kWidth, kHeight);
  view->setLayer(layer);
  engine_testing::RecordingCallback events;
  Pictures pictures;
  AudioBlocks audio;
  {
    NativeLivePusher pusher;
    avcore::LivePusherConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = 25;
    config.qualityMode = 2;
    ASSERT_EQ(pusher.InitWithConfig(config, events.function(), events.context()), 0);
    ASSERT_EQ(pusher.SetSnapshotCallback(&Pictures::On, &pictures), 0);
    ASSERT_EQ(pusher.SetAudioDataObserver(&AudioBlocks::On, &audio), 0);
    const Clock::time_point preview_start = Clock::now();
    ASSERT_EQ(pusher.StartPreview(layer.glLayer.get(), kWidth, kHeight, true), 0);
    // The render's first output frames come while the pipeline starts up.
    std::this_thread::sleep_until(preview_start + std::chrono::seconds(1));

    pictures.Begin();
    pusher.Snapshot(3, 500);
    ASSERT_TRUE(pictures.WaitFor(3));
    const auto taken = pictures.Taken();
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // ThreadSanitizer renders several times slower than real time: the
      // pictures come late and bunched, so only what they show is judged.
#if !defined(__SANITIZE_THREAD__)
      EXPECT_NEAR(taken[i].ms, 500.0 * static_cast<double>(i), 150.0);
#endif
      EXPECT_EQ(taken[i].width, kWidth);
      EXPECT_EQ(taken[i].height, kHeight);
      EXPECT_FALSE(taken[i].blank);
    }

    pusher.ChangeResolution(544, 960);
    // The view follows, as a relayout of the application's view would.
    layer.glLayer->SetDrawableSize(544, 960);
    NativeLivePusherTestPeer peer(&pusher);
    auto render = peer.render().Get();
    ASSERT_TRUE(render);
    render->ScreenSizeDoChange(544, 960);
    pictures.Begin();
    pusher.Snapshot(1, 0);
    ASSERT_TRUE(pictures.WaitFor(1));
    EXPECT_EQ(pictures.Taken()[0].width, 544);
    EXPECT_EQ(pictures.Taken()[0].height, 960);

    ASSERT_TRUE(audio.WaitFor(5));
    {
      std::lock_guard<std::mutex> hold(audio.lock);
      for (const auto& [samples, rate] : audio.blocks) {
        EXPECT_GT(rate, 0);
        EXPECT_EQ(samples, rate / 100);
      }
    }
    EXPECT_EQ(pusher.StopPreview(), 0);
    EXPECT_EQ(pusher.UnInit(), 0);
  }
}

}  // namespace
}  // namespace engine
