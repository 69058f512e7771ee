// The pixel blocks handed to the engine are freed exactly once on every
// path. Linked with free() wrapped, so the test counts the frees of the
// blocks it watches.
#include <gtest/gtest.h>

#include <atomic>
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
  uint8_t* Watched() {
    auto* block = static_cast<uint8_t*>(std::malloc(64));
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

}  // namespace
}  // namespace engine
