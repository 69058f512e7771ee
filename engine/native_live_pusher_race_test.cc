// Caller-thread operations against pushes started and stopped by the engine
// queue at the same time: each operation reads a plugin slot once and uses
// that copy (checked by the sanitizer builds).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/testing/engine_fixture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;

class RaceTest : public EngineFixture {};

TEST_F(RaceTest, OperationsDuringPushStartsAndStops) {
  Ready();
  const int32_t audio = engine_->AddMixAudioStream(1, 48000, 2);
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    const uint8_t sei[4] = {1, 2, 3, 4};
    while (!stop.load()) {
      engine_->AddSeiInfo(sei, 4, 1, 0, false, false);
      engine_->InputMixAudioStreamData(audio, static_cast<uint8_t*>(std::calloc(1, 64)), 64, 0);
      engine_->SetCameraZoom(1.5f);
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
    engine_->StopPush();
    Drain();
  }
  stop.store(true);
  caller.join();
  EXPECT_FALSE(engine_->pushing());
}

}  // namespace
}  // namespace engine
