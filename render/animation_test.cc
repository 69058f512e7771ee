/*
 * Checks the easing curves, the stepping of single animations and the engine that runs them. Time
 * is passed in by hand in microseconds, so no result depends on a clock. Single animations are
 * attached and ticked directly, while the engine tests add them to an engine and step them through
 * its requests. Probe counts the slots that fire, and TestView only gives an animation something
 * to be bound to.
 */
#include "render/animation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace avcore {
namespace {

// A tolerance of 0 asks for the exact float, so a curve listed with it must not pick up rounding
// when its formula is rearranged. Type 7 is sampled on both sides of its peak: 0.5 at a quarter, 1
// at the half and 0.5 again at three quarters.
TEST(EasingTest, CurveValues) {
  const struct {
    int type;
    float t;
    float expected;
    float tolerance;
  } kCases[] = {
      {7, 0.25f, 0.5f, 0},         {7, 0.5f, 1.0f, 0},         {7, 0.75f, 0.5f, 0},
      {5, 0.5f, 1.0f, 0},          {5, 0.9f, 0.3f, 1e-5f},     {5, 1.0f, 0.0f, 0},
      {2, 1.0f, 1.0f, 1e-6f},      {2, 0.5f, -0.3f, 1e-6f},    {3, 0.0f, 0.0f, 1e-6f},
      {3, 1.0f, 1.0f, 1e-3f},      {6, 0.0f, 0.0f, 0},         {6, 32.0f / 202.0f, 1.0f, 1e-5f},
      {6, 1.0f, 0.0f, 1e-3f},      {1, 0.3f, 0.3f, 0},         {4, 0.5f, 0.75f, 0},
      {0, 0.3f, 1.0f, 0},
  };
  for (const auto& c : kCases) {
    Equation* curve = SharedEquation(c.type);
    EXPECT_NEAR(curve->value(c.t), c.expected, c.tolerance) << "type " << c.type << " t " << c.t;
  }
}

TEST(EasingTest, TypesOutsideTheTableAreConstant) {
  // The table holds types 0 to 7, so -1 and 8 are its nearest neighbours on either side.
  for (int type : {-1, 8, 100}) {
    // CreateEquation hands over a new object that the caller must delete, whereas the pointer from
    // SharedEquation stays shared and must not be deleted.
    std::unique_ptr<Equation> made(CreateEquation(type));
    EXPECT_NE(dynamic_cast<EquaBox::EquaConst*>(made.get()), nullptr) << type;
    EXPECT_EQ(SharedEquation(type)->value(0.2f), 1.0f);
  }
  // One shared object per type.
  EXPECT_EQ(SharedEquation(3), SharedEquation(3));
  EXPECT_NE(dynamic_cast<EquaBox::EquaBounceOut*>(SharedEquation(5)), nullptr);
}

TEST(EasingTest, BounceKeepsItsSinglePrecisionSteps) {
  // Just above 4/11 in double while below it in float arithmetic of u.
  EquaBox::EquaBounceOut bounce;
  const float t = 0.12121213f;  // u = 3t rounds to 0.3636364
  const float u = 3.0f * t;
  const float v = u - 0.54545456f;
  const float expected = static_cast<double>(u) < 0.36363636363636365 ? 7.5625f * u * u
                                                                      : 7.5625f * v * v + 0.75f;
  EXPECT_EQ(bounce.value(t), expected);
}

class TestView : public View {
 public:
  TestView() : View(1, 0) {}
  int32_t Draw(int64_t) override { return 0; }
  int32_t OnConfig(std::unique_ptr<RenderOperation>&) override { return kNotHandled; }
};

// Records every call of the animation's slots.
class Probe : public Animation {
 public:
  using Animation::Animation;
  void OnStop() override { ++stops; }
  void OnEnd() override { ++ends; }
  void Update(float value, long long) override { values.push_back(value); }
  void OnWait() override { ++waits; }
  void OnRestart() override { ++restarts; }
  std::vector<float> values;
  int stops = 0, ends = 0, waits = 0, restarts = 0;
};

// Builds the operation behind each animation here. Its type is the same every time because the
// tests construct the animation class themselves instead of having it chosen by type.
RenderOperation Op(int64_t start, int64_t duration, int64_t interval, int64_t hold, int32_t repeat,
                   int32_t easing) {
  RenderOperation op(op_type::kDelAnimation1, 1, AnimationPayload{interval, hold, repeat, easing});
  op.start = start;
  op.duration = duration;
  return op;
}

constexpr int64_t kSecond = 1000000;

// The runs cover 0 to 1 s, 1.5 to 2.5 s and 3 to 4 s, with half-second waits between them. After
// the last run the value is held for a quarter of a second, so the animation ends at 4.25 s.
TEST(AnimationTest, RepeatTwoRunsThreeTimesThenEndsAfterItsHold) {
  auto view = std::make_shared<TestView>();
  Probe a(Op(0, kSecond, kSecond / 2, kSecond / 4, 2, 1));
  a.SetView(view);
  a.Attach();
  // Linear easing: the value shows where in a run the step falls.
  const struct {
    int64_t now;
    bool alive;
    float value;  // -1: not updated (waiting)
  } kSteps[] = {
      {0, true, 0.0f},           {kSecond / 2, true, 0.5f},  {kSecond, true, 1.0f},   // run 1 ends
      {kSecond * 5 / 4, true, -1}, {kSecond * 3 / 2, true, 0.0f}, {kSecond * 2, true, 0.5f},
      {kSecond * 5 / 2, true, 1.0f},                                                   // run 2 ends
      {kSecond * 3, true, 0.0f}, {kSecond * 7 / 2, true, 0.5f}, {kSecond * 4, true, 1.0f},
      {kSecond * 4 + 100000, true, 1.0f},                          // held
      {kSecond * 4 + kSecond / 4, false, 1.0f},                    // hold over
  };
  for (const auto& s : kSteps) {
    // The size is taken before the tick so that a waiting step, which must add no value, can be
    // told from a step that repeats the last value.
    const size_t before = a.values.size();
    EXPECT_EQ(a.Tick(s.now), s.alive) << s.now;
    if (s.value < 0) {
      EXPECT_EQ(a.values.size(), before) << s.now;
    } else {
      ASSERT_EQ(a.values.size(), before + 1) << s.now;
      EXPECT_FLOAT_EQ(a.values.back(), s.value) << s.now;
    }
  }
  // The restarts fall at 1.5 s and 3 s. Only the step at 1.25 s lands inside a wait, hence a
  // single OnWait although there are two intervals.
  EXPECT_EQ(a.restarts, 2);
  EXPECT_EQ(a.waits, 1);
  EXPECT_EQ(a.ends, 1);
  EXPECT_EQ(a.start(), -1);
}

TEST(AnimationTest, RepeatModes) {
  auto view = std::make_shared<TestView>();
  const struct {
    int32_t repeat;
    std::vector<float> expected;  // values at 0, 0.5, 1, 1.5, 2, 2.5, 3 s
    bool alive_at_end;
  } kCases[] = {
      // Ping-pong: up, down, up ... for ever.
      {-7, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.5f, 1.0f}, true},
      // One return trip, then ended.
      {-8, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}, false},
      // Loop: the fractional part.
      {-6, {0.0f, 0.5f, 0.0f, 0.5f, 0.0f, 0.5f, 0.0f}, true},
  };
  for (const auto& c : kCases) {
    Probe a(Op(0, kSecond, 0, 0, c.repeat, 1));
    a.SetView(view);
    a.Attach();
    bool alive = true;
    // Stops at the first tick that returns false. That tick still records its value, so the -8
    // case ends at 2 s with five values.
    for (int i = 0; i < 7 && alive; ++i) alive = a.Tick(i * kSecond / 2);
    EXPECT_EQ(alive, c.alive_at_end) << c.repeat;
    ASSERT_EQ(a.values.size(), c.expected.size()) << c.repeat;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(a.values[i], c.expected[i]) << c.repeat << " step " << i;
    }
  }
}

// Samples each run a quarter of the way in. A forward run gives 0.25 there and a backward run
// 0.75, so the samples alternate.
TEST(AnimationTest, PingPongRunsBackAndForthWithoutEnd) {
  auto view = std::make_shared<TestView>();
  Probe a(Op(0, kSecond, 0, 0, -7, 1));
  a.SetView(view);
  a.Attach();
  std::vector<float> mids;
  for (int run = 0; run < 6; ++run) {
    ASSERT_TRUE(a.Tick(run * kSecond + kSecond / 4));
    mids.push_back(a.values.back());
    ASSERT_TRUE(a.Tick((run + 1) * kSecond));
  }
  for (int run = 0; run < 6; ++run) EXPECT_FLOAT_EQ(mids[run], run % 2 ? 0.75f : 0.25f) << run;
  EXPECT_EQ(a.ends, 0);
}

// The value 1 marks the view as hidden and 3 as showing. The animation stays alive before its
// start, since a tick that returned false there would end it before it had shown anything.
TEST(AnimationTest, DisplayAnimationHidesItsViewUntilItsStart) {
  auto view = std::make_shared<TestView>();
  DisplayAnimation a(Op(kSecond, kSecond, 0, 0, 0, 1));
  a.SetView(view);
  a.Attach();
  EXPECT_TRUE(a.Tick(0));
  EXPECT_EQ(view->flags(), 1u);
  EXPECT_TRUE(a.Tick(kSecond + kSecond / 2));
  EXPECT_EQ(view->flags(), 3u);
  EXPECT_FALSE(a.Tick(2 * kSecond));  // value 1: hidden, then ended
  EXPECT_EQ(view->flags(), 1u);
}

// The view has to stay alive halfway through and be finished only by the tick that reaches the
// full duration.
TEST(AnimationTest, DeleteAnimationFinishesItsView) {
  auto view = std::make_shared<TestView>();
  DelAnimation a(Op(0, kSecond, 0, 0, 0, 0));
  a.SetView(view);
  a.Attach();
  EXPECT_TRUE(a.Tick(kSecond / 2));
  EXPECT_TRUE(view->IsAlive());
  EXPECT_FALSE(a.Tick(kSecond));
  EXPECT_FALSE(view->IsAlive());
}

TEST(AnimEngineTest, CancelledAnimationLeavesWithoutEnd) {
  auto view = std::make_shared<TestView>();
  AnimEngineSync engine;
  engine.Start();
  auto a = std::make_shared<Probe>(Op(0, kSecond, 0, 0, 0, 1));
  a->SetView(view);
  // The engine gets its own reference, and the test keeps one so that the counters can still be
  // read after the engine lets go.
  engine.Add(std::shared_ptr<Animation>(a));
  engine.Request(0);
  EXPECT_EQ(engine.running_count(), 1u);
  a->Cancel();
  // Cancel is followed by an explicit OnStop, the same pair the canvas uses. The count of one stop
  // shows that the engine does not call OnStop again when it drops the animation.
  a->OnStop();
  engine.Request(kSecond / 2);
  EXPECT_EQ(engine.running_count(), 0u);
  EXPECT_EQ(a->ends, 0);
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(a->values.size(), 1u);
}

TEST(AnimEngineTest, VanishedViewEndsItsAnimationsSilently) {
  auto view = std::make_shared<TestView>();
  AnimEngineSync engine;
  engine.Start();
  // Repeat -6 loops without end, so only the loss of the view can take this animation out of the
  // engine.
  auto a = std::make_shared<Probe>(Op(0, kSecond, 0, 0, -6, 1));
  a->SetView(view);
  engine.Add(std::shared_ptr<Animation>(a));
  engine.Request(0);
  // This must drop the last strong reference, so neither the animation nor the engine may own the
  // view.
  view.reset();
  engine.Request(10);
  EXPECT_EQ(engine.running_count(), 0u);
  EXPECT_EQ(a->ends, 0);
  EXPECT_EQ(a->values.size(), 1u);
}

TEST(AnimEngineTest, StoppedEngineStepsNothing) {
  auto view = std::make_shared<TestView>();
  AnimEngineSync engine;
  auto a = std::make_shared<Probe>(Op(0, kSecond, 0, 0, 0, 1));
  a->SetView(view);
  engine.Add(std::shared_ptr<Animation>(a));
  // The request before Start must neither step the animation nor lose it: the same time after
  // Start yields its first value.
  engine.Request(0);
  EXPECT_TRUE(a->values.empty());
  engine.Start();
  engine.Request(0);
  EXPECT_EQ(a->values.size(), 1u);
  engine.Stop();
  engine.Request(1);
  EXPECT_EQ(a->values.size(), 1u);
}

TEST(AnimEngineTest, AddFromFourThreadsLosesNone) {
  auto view = std::make_shared<TestView>();
  AnimEngineSync engine;
  engine.Start();
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto a = std::make_shared<Animation>(Op(0, 0, 0, 0, 0, 0));
        a->SetView(view);
        engine.Add(std::move(a));
      }
    });
  }
  // The GL thread joins what has arrived while the producers run.
  for (int i = 0; i < 50; ++i) engine.Request(i);
  // Joining first makes every Add happen before the last request, which must then count 4 * 5000 =
  // 20000 animations.
  for (auto& t : threads) t.join();
  engine.Request(100);
  EXPECT_EQ(engine.running_count(), 4u * kPerThread);
}

}  // namespace
}  // namespace avcore
