#include "foundation/fps_counter.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace avcore {
namespace {

float RateOf(std::initializer_list<int64_t> times, int64_t window_us = 1000000) {
  FpsCounter c(window_us);
  for (int64_t t : times) c.AddFrame(t);
  return c.GetFps();
}

TEST(FpsCounterTest, TooFewFramesOrTooShortASpanGiveZero) {
  EXPECT_EQ(RateOf({}), 0.0f);
  EXPECT_EQ(RateOf({0}), 0.0f);
  EXPECT_EQ(RateOf({0, 4999}), 0.0f);
  EXPECT_EQ(RateOf({0, 1000, 2000, 2500, 3000, 3100, 3200, 3300, 3900, 4000}), 0.0f);
  // A span that runs backwards.
  EXPECT_EQ(RateOf({40000, 0}), 0.0f);
  // More frames than microseconds in the span.
  FpsCounter dense(1000000);
  for (int i = 0; i <= 6000; ++i) {
    dense.AddFrame(i);
    dense.AddFrame(i);
  }
  EXPECT_EQ(dense.GetFps(), 0.0f);
}

TEST(FpsCounterTest, RateFromTheMeanIntervalInWholeMicroseconds) {
  EXPECT_FLOAT_EQ(RateOf({0, 40000}), 25.0f);
  EXPECT_FLOAT_EQ(RateOf({0, 5000}), 200.0f);
  // Both spans give a mean interval of 33,333 µs.
  EXPECT_NEAR(RateOf({0, 33333, 66666}), 30.0003, 0.0001);
  EXPECT_NEAR(RateOf({0, 33333, 66667}), 30.0003, 0.0001);
  // Thirty frames a second over a full window.
  FpsCounter c(1000000);
  for (int i = 0; i < 300; ++i) c.AddFrame(i * 33333);
  EXPECT_NEAR(c.GetFps(), 30.0003, 0.0001);
}

TEST(FpsCounterTest, WindowKeepsAFrameExactlyOneWindowOld) {
  FpsCounter kept(1000000);
  kept.AddFrame(0);
  kept.AddFrame(1000000);
  EXPECT_FLOAT_EQ(kept.GetFps(), 1.0f);

  FpsCounter dropped(1000000);
  dropped.AddFrame(-1);
  dropped.AddFrame(1000000);
  EXPECT_EQ(dropped.GetFps(), 0.0f);  // one frame left
}

TEST(FpsCounterTest, ReadsKeepTheLastWindowAndResetEmpties) {
  FpsCounter c(1000000);
  c.AddFrame(0);
  c.AddFrame(50000);
  EXPECT_FLOAT_EQ(c.GetFps(), 20.0f);
  EXPECT_FLOAT_EQ(c.GetFps(), 20.0f);  // no frames for a while: still the old rate
  c.AddFrame(3000000);                 // everything older than the window leaves
  EXPECT_EQ(c.GetFps(), 0.0f);
  c.AddFrame(3040000);
  EXPECT_FLOAT_EQ(c.GetFps(), 25.0f);
  c.Reset();
  EXPECT_EQ(c.GetFps(), 0.0f);
}

}  // namespace
}  // namespace avcore
