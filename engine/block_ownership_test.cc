// The pixel blocks handed to the engine are freed exactly once on every
// path. Linked with free() wrapped, so the test counts the frees of the
// blocks it watches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/testing/engine_fixture.h"

extern "C" void __real_free(void* p);

namespace {
std::atomic<void*> g_watched{nullptr};
std::atomic<int> g_frees{0};
}  // namespace

extern "C" void __wrap_free(void* p) {
  if (p && p == g_watched.load()) g_frees.fetch_add(1);
  __real_free(p);
}

namespace engine {
namespace {

using engine_testing::EngineFixture;

class BlockOwnershipTest : public EngineFixture {
 protected:
  // A fresh watched block.
  uint8_t* Watched(size_t size = 64) {
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    g_frees.store(0);
    g_watched.store(block);
    return block;
  }
  void TearDown() override {
    g_watched.store(nullptr);
    EngineFixture::TearDown();
  }
};

TEST_F(BlockOwnershipTest, EveryRefusedWatermarkBufferIsFreedOnce) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"not initialised", [this] { MakeEngine(); }},
      {"not previewing", [this] {
         MakeEngine();
         ASSERT_EQ(Init(), 0);
       }},
      {"no render plugin", [this] {
         Ready();
         peer_->render().Set(nullptr);
       }},
      {"audio only", [this] {
         config_.audioOnly = true;
         Ready();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    config_.audioOnly = false;
    c.setup();
    uint8_t* block = Watched();
    engine_->AddWaterMarkBuffer(block, 4, 4, 4, 0, 0, 1, 1);
    EXPECT_EQ(g_frees.load(), 1);
    g_watched.store(nullptr);
  }
}

TEST_F(BlockOwnershipTest, AnAcceptedWatermarkBufferGoesToTheRenderWhichFreesIt) {
  Ready();
  uint8_t* block = Watched();
  engine_->AddWaterMarkBuffer(block, 4, 4, 4, 0, 0, 1, 1);
  EXPECT_EQ(g_frees.load(), 0);
  engine_.reset();  // the render fake and its last request go
  peer_.reset();
  EXPECT_EQ(g_frees.load(), 1);
}

TEST_F(BlockOwnershipTest, PushImagesRefusedInTheTaskAreFreedOnce) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);  // not previewing: the task refuses
  uint8_t* block = Watched();
  engine_->AddPushImage(block, 4, 4, 4, nullptr, 0, 0, 0);
  Drain();
  EXPECT_EQ(g_frees.load(), 1);
}

// Waits for a free made on a plugin's thread (bounded).
bool FreedOnce() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_frees.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return g_frees.load() == 1;
}

// The external-stream inputs free every block exactly once, whatever the
// path.
class StreamBlockTest : public BlockOwnershipTest {
 protected:
  static constexpr int32_t kWidth = 368;
  static constexpr int32_t kHeight = 640;
  static constexpr int32_t kFrameBytes = kWidth * kHeight * 3 / 2;

  void SetUp() override {
    BlockOwnershipTest::SetUp();
    config_.width = kWidth;
    config_.height = kHeight;
    config_.videoFormat = 5;
    config_.useSharpForScreenPush = false;
    config_.audioFromExternal = true;
  }
  int InitStream() {
    const int result = engine_->InitStream(config_, callback_.function(), callback_.context());
    if (result == 0) peer_->StopPeriodicCheck();
    return result;
  }
  // The setups every input meets.
  struct Setup {
    const char* name;
    std::function<void()> run;
    bool accepted;  // the block is handed on
  };
  std::vector<Setup> Setups() {
    return {
        {"not initialised", [this] { MakeEngine(); }, false},
        {"initialised only", [this] {
           MakeEngine();
           ASSERT_EQ(InitStream(), 0);
         }, false},
        {"audio only", [this] {
           config_.audioOnly = true;
           MakeEngine();
           ASSERT_EQ(InitStream(), 0);
           ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
         }, false},
        {"video only", [this] {
           config_.videoOnly = true;
           MakeEngine();
           ASSERT_EQ(InitStream(), 0);
           ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
         }, false},
        {"refused hand-over", [this] {
           MakeEngine();
           ASSERT_EQ(InitStream(), 0);
           ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
           for (auto& plugin : engine_->GetAllPlugins()) {
             if (plugin) plugin->GetTaskQueue()->Stop();
           }
         }, false},
        {"pushing", [this] {
           MakeEngine();
           ASSERT_EQ(InitStream(), 0);
           ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
         }, true},
    };
  }
  void Reset() {
    peer_.reset();
    engine_.reset();
    config_.audioOnly = false;
    config_.videoOnly = false;
  }
};

TEST_F(StreamBlockTest, RawFramesAreFreedOnceOnEveryPath) {
  for (const Setup& setup : Setups()) {
    SCOPED_TRACE(setup.name);
    Reset();
    setup.run();
    uint8_t* block = Watched(kFrameBytes);
    engine_->InputStreamVideoData(block, kFrameBytes, 0, kWidth, kHeight, kWidth, 0);
    Drain();
    EXPECT_TRUE(FreedOnce());
    // Of another size than the encoding size, without a render.
    if (!setup.accepted) continue;
    block = Watched(kFrameBytes);
    engine_->InputStreamVideoData(block, kFrameBytes, 0, kHeight, kWidth, kHeight, 0);
    Drain();
    EXPECT_EQ(g_frees.load(), 1);
  }
  Reset();
}

TEST_F(StreamBlockTest, EncodedVideoIsFreedOnceOnEveryPath) {
  for (const Setup& setup : Setups()) {
    SCOPED_TRACE(setup.name);
    Reset();
    setup.run();
    uint8_t* block = Watched();
    engine_->InputEncodedVideoData(block, 64, 0, 0, 5, kWidth, kHeight);
    // The packet holds its own copy: the caller's block goes at once.
    EXPECT_EQ(g_frees.load(), 1);
  }
  Reset();
}

TEST_F(StreamBlockTest, PcmIsFreedOnceOnEveryPath) {
  for (const Setup& setup : Setups()) {
    SCOPED_TRACE(setup.name);
    Reset();
    setup.run();
    uint8_t* block = Watched(3840);
    const bool accepted = engine_->InputStreamAudioData(block, 3840, 48000, 2, 0);
    // Audio-only engines take PCM.
    EXPECT_EQ(accepted, setup.accepted || std::string(setup.name) == "audio only");
    EXPECT_TRUE(FreedOnce());
    block = Watched(3);
    EXPECT_FALSE(engine_->InputStreamAudioData(block, 3, 48000, 1, 0));
    EXPECT_EQ(g_frees.load(), 1);
  }
  Reset();
}

// A raw frame whose task the stopping engine queue drops is freed there.
TEST_F(StreamBlockTest, RawFrameOfACancelledTaskIsFreed) {
  MakeEngine();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peer_->RunTask(RTC_FROM_HERE_WITH_FUNCTION("Block"), false, [released] {
    released.wait();
    return 0;
  });
  uint8_t* block = Watched(kFrameBytes);
  engine_->InputStreamVideoData(block, kFrameBytes, 0, kWidth, kHeight, kWidth, 0);
  std::thread stopper([this] { engine_->task_queue()->Stop(); });
  EXPECT_TRUE(FreedOnce());
  release.set_value();
  stopper.join();
  Reset();
  EXPECT_EQ(g_frees.load(), 1);
}

// Frames still queued when the engine goes run before or after its
// teardown and are handed on or freed there.
TEST_F(StreamBlockTest, RawFramesQueuedAtDestructionAreFreed) {
  MakeEngine();
  ASSERT_EQ(InitStream(), 0);
  ASSERT_EQ(engine_->StartPushStream(kRtmpUrl), 0);
  uint8_t* block = Watched(kFrameBytes);
  engine_->InputStreamVideoData(block, kFrameBytes, 0, kWidth, kHeight, kWidth, 0);
  Reset();
  EXPECT_EQ(g_frees.load(), 1);
}

}  // namespace
}  // namespace engine
