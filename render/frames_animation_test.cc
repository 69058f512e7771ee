/*
 * Tests the picture sequence without image files: the fixture installs a decoder that counts its
 * calls per path, so the tests can tell a cached picture from a decoded one. Message builds a
 * sequence whose requested and natural durations agree, which keeps remapping out of the cache and
 * placement tests. The remap tests use Timed, with one picture and chosen sections, and call
 * RemapTime directly. Steps are driven either by Update with a progress or by Tick with a clock.
 */
#include "render/frames_animation.h"

#include <gtest/gtest.h>

#include <map>

namespace avcore {
namespace {

// Draws nothing; the tests only read what the animation leaves in the base class, such as the
// pending bitmap, offset and sign.
class TestView : public View {
 public:
  TestView() : View(5, 0) {}
  int32_t Draw(int64_t) override { return 0; }
  int32_t OnConfig(std::unique_ptr<RenderOperation>&) override { return kNotHandled; }
};

// Counts decodes per path and answers a 2x1 bitmap.
class FramesAnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The decoder captures the fixture but is stored in a slot that outlives it, so TearDown has
    // to clear it.
    FramesAnimation::SetDecoderForTesting([this](const std::string& path) {
      ++decodes_[path];
      ++total_;
      auto bitmap = std::make_shared<DrawBitmap>();
      bitmap->width = 2;
      bitmap->height = 1;
      // Two pixels of four bytes; malloc pairs with the free in the releaser.
      bitmap->pixels = static_cast<uint8_t*>(std::malloc(8));
      bitmap->releaser = [](uint8_t* p) { std::free(p); };
      return bitmap;
    });
  }
  void TearDown() override { FramesAnimation::SetDecoderForTesting(nullptr); }

  // `entries` pictures 0..n-1, one per 100 ms.
  static std::unique_ptr<RenderOperation> Message(int entries, int32_t cache_mode,
                                                  int64_t duration, int32_t repeat = -6) {
    FramesPayload p;
    p.animation.repeat = repeat;
    p.animation.easing = 1;
    p.cache_mode = cache_mode;
    p.natural_duration = duration;
    for (int i = 0; i < entries; ++i) {
      p.paths.push_back("pic" + std::to_string(i) + ".png");
      p.pictures.push_back(i);
      p.start_times.push_back(i * 100000);
    }
    auto op = std::make_unique<RenderOperation>(op_type::kFramesAnimation, 5, std::move(p));
    // Equal to the natural duration, so RemapTime returns its input unchanged.
    op->duration = duration;
    return op;
  }

  std::map<std::string, int> decodes_;
  int total_ = 0;
};

TEST_F(FramesAnimationTest, EntryLookup) {
  auto op = Message(3, 0, 300000);
  FramesAnimation a(op);
  EXPECT_EQ(op, nullptr);  // taken and freed
  const struct {
    int64_t t;
    int entry;
  } kCases[] = {{0, 0}, {99999, 0}, {100000, 1}, {150000, 1}, {250000, 2}, {10000000, 2}};
  for (const auto& c : kCases) EXPECT_EQ(a.LookupEntry(c.t), c.entry) << c.t;
}

TEST_F(FramesAnimationTest, StepOnTheShownEntryHandsNothing) {
  auto view = std::make_shared<TestView>();
  auto op = Message(3, 0, 300000);
  FramesAnimation a(op);
  a.SetView(view);
  a.Update(0.0f, 0);
  EXPECT_EQ(a.current_entry(), 0);
  ASSERT_NE(view->pending_bitmap(), nullptr);
  // Emptied by hand, so that a bitmap seen after the next step can only come from that step.
  view->SetBitmap(nullptr);
  a.Update(0.1f, 30000);  // 30 ms: still entry 0
  EXPECT_EQ(view->pending_bitmap(), nullptr);
  EXPECT_EQ(total_, 1);
  // 0.5 * 300000 = 150000, which lies between the starts of entries 1 and 2.
  a.Update(0.5f, 120000);  // entry 1
  EXPECT_EQ(a.current_entry(), 1);
  EXPECT_NE(view->pending_bitmap(), nullptr);
  EXPECT_EQ(total_, 2);  // mode 0 decodes at every change
}

// The budget starts at 2. The first two steps each spend one on a picture ahead, the third finds 0
// left, and showing a cached picture gives one back.
TEST_F(FramesAnimationTest, LookAheadCacheDecodesOneAheadPerStep) {
  auto view = std::make_shared<TestView>();
  auto op = Message(10, 2, 1000000);
  FramesAnimation a(op);
  a.SetView(view);
  a.Update(0.0f, 0);  // shows entry 0, decodes entry 1 ahead
  EXPECT_EQ(decodes_["pic0.png"], 1);
  EXPECT_EQ(decodes_["pic1.png"], 1);
  EXPECT_EQ(total_, 2);
  EXPECT_NE(view->pending_bitmap(), nullptr);
  a.Update(0.01f, 10000);  // same entry: decodes entry 2
  EXPECT_EQ(decodes_["pic2.png"], 1);
  EXPECT_EQ(total_, 3);
  a.Update(0.02f, 10000);  // budget spent: nothing
  EXPECT_EQ(total_, 3);
  // The budget is 1 again, so the picture decoded ahead is entry 1 - 1 + 2 + 1 = 3.
  a.Update(0.1f, 80000);  // entry 1 from the cache, budget back: one more ahead
  EXPECT_EQ(decodes_["pic1.png"], 1);
  EXPECT_EQ(total_, 4);
  EXPECT_EQ(a.cache()[1], nullptr);  // shown pictures leave the cache
}

TEST_F(FramesAnimationTest, KeepAllCacheDecodesNothingInTheSecondRepetition) {
  auto view = std::make_shared<TestView>();
  auto op = Message(3, -1, 300000);
  auto a = std::make_shared<FramesAnimation>(op);
  a->SetView(view);
  a->Attach();
  // Six ticks 50 ms apart see each of the three entries twice, yet each picture is decoded once.
  for (int64_t now = 0; now < 300000; now += 50000) a->Tick(now);
  EXPECT_EQ(total_, 3);
  for (int64_t now = 300000; now < 600000; now += 50000) a->Tick(now);
  EXPECT_EQ(total_, 3);
  // The last tick is at 550000, which is 250000 into the second pass.
  EXPECT_EQ(a->current_entry(), 2);
}

TEST_F(FramesAnimationTest, FirstPlacementCentresAndMirrorsOnce) {
  auto view = std::make_shared<TestView>();
  auto op = Message(2, 0, 200000);
  auto& p = std::get<FramesPayload>(op->payload);
  p.pos[0] = 0.5f;
  p.pos[1] = 0.5f;
  p.size[0] = 0.25f;
  p.size[1] = 0.5f;
  p.mirror = true;
  FramesAnimation a(op);
  a.SetView(view);
  a.Update(0.0f, 0);
  EXPECT_TRUE(a.view_initialised());
  EXPECT_FLOAT_EQ(view->offset()[0], 0.0f);
  EXPECT_FLOAT_EQ(view->offset()[1], 0.0f);
  EXPECT_FLOAT_EQ(view->size()[0], 0.25f);
  EXPECT_FLOAT_EQ(view->size()[1], 0.5f);
  EXPECT_EQ(view->sign()[0], -1.0f);
  // A restart forgets the current entry but not that the view was placed, so the picture is handed
  // over again while the mirroring is not repeated.
  a.OnRestart();
  a.Update(0.0f, 0);
  a.Update(0.7f, 0);
  EXPECT_EQ(view->sign()[0], -1.0f);
}

TEST_F(FramesAnimationTest, DeadViewSkipsPlacementButFillsTheCache) {
  auto view = std::make_shared<TestView>();
  auto op = Message(2, -1, 200000);
  FramesAnimation a(op);
  a.SetView(view);
  // The animation does not keep its view alive; this drops the last owner.
  view.reset();
  a.Update(0.0f, 0);
  EXPECT_FALSE(a.view_initialised());
  EXPECT_NE(a.cache()[0], nullptr);
}

TEST_F(FramesAnimationTest, PictureOutsideThePathListGivesNoBitmap) {
  auto view = std::make_shared<TestView>();
  auto op = Message(2, -1, 200000);
  std::get<FramesPayload>(op->payload).pictures = {0, 7};
  FramesAnimation a(op);
  a.SetView(view);
  // 0.75 * 200000 = 150000 gives entry 1. Its picture 7 is outside the two paths, so Decode
  // refuses it before the decoder is called and the count stays 0.
  a.Update(0.75f, 0);  // entry 1, picture 7
  EXPECT_EQ(a.current_entry(), 1);
  EXPECT_EQ(view->pending_bitmap(), nullptr);
  EXPECT_EQ(total_, 0);
}

TEST_F(FramesAnimationTest, LookAheadWithoutEntriesIsSkipped) {
  auto view = std::make_shared<TestView>();
  // Mode 3 gives a budget of 3 although there are no entries; without the check on the entry count
  // the look-ahead would take a remainder by zero.
  auto op = Message(0, 3, 200000);
  FramesAnimation a(op);
  a.SetView(view);
  a.Update(0.5f, 0);
  EXPECT_EQ(total_, 0);
  EXPECT_EQ(a.current_entry(), -1);
}

// Remapping: requested duration R against natural duration A.
std::unique_ptr<RenderOperation> Timed(int64_t r, int64_t a, std::vector<TimeSection> sections) {
  FramesPayload p;
  p.natural_duration = a;
  p.sections = std::move(sections);
  p.pictures = {0};
  p.paths = {"p"};
  // One entry is enough, as these tests look at times and not at pictures.
  p.start_times = {0};
  auto op = std::make_unique<RenderOperation>(op_type::kFramesAnimation, 5, std::move(p));
  op->duration = r;
  return op;
}

TEST(FramesRemapTest, LongerDurationRepeatsTheSection) {
  // The extra time is 3000000 - 2000000 = 1000000, so the section that ends at 1000000 is repeated
  // until 2000000.
  auto op = Timed(3000000, 2000000, {{500000, 1000000, false, 0, 0}});
  FramesAnimation a(op);
  const struct {
    int64_t t, expected;
  } kCases[] = {
      {0, 0},
      {499999, 499999},
      {700000, 700000},
      {1000000, 1000000},  // the section's end itself is not beyond it
      {1000001, 500001},
      {1200000, 700000},
      {1999999, 999999},
      // After the stretched section, the rest of the natural timeline.
      {2000000, 1000000},
      {2999999, 1999999},
  };
  for (const auto& c : kCases) EXPECT_EQ(a.RemapTime(c.t), c.expected) << c.t;
  // The step does not divide the section's length, so the samples fall at different points of each
  // repetition. The result stays at or above the begin and below the end.
  for (int64_t t = 1000001; t < 2000000; t += 7919) {
    const int64_t m = a.RemapTime(t);
    EXPECT_GE(m, 500000) << t;
    EXPECT_LT(m, 1000000) << t;
  }
}

TEST(FramesRemapTest, SectionAfterTheRepeatingOneIsShiftedByTheExtraTime) {
  // Section 0 repeats (maximum 0); section 1 comes after it.
  auto op = Timed(3000000, 2000000,
                  {{500000, 1000000, false, 0, 0}, {1200000, 1600000, false, 0, 100}});
  FramesAnimation a(op);
  EXPECT_EQ(a.RemapTime(400000), 400000);
  // Two whole lengths have passed: (1500000 - 500000) / 500000 = 2, and 1500000 - 2 * 500000 =
  // 500000.
  EXPECT_EQ(a.RemapTime(1500000), 500000);  // fold
  // From end + d on: t - d, monotonic, up to the natural end.
  int64_t last = -1;
  for (int64_t t = 2000000; t < 3000000; t += 10007) {
    const int64_t m = a.RemapTime(t);
    EXPECT_EQ(m, t - 1000000);
    EXPECT_GT(m, last);
    last = m;
  }
  EXPECT_EQ(a.RemapTime(2200000 + 1000000 - 1), 2199999);
  EXPECT_EQ(a.RemapTime(2999999), 1999999);
}

TEST(FramesRemapTest, ShorterDurationPlaysTheNaturalTimelineFaster) {
  // The section is not used for the scaling, but it has to be there: with an empty list the time
  // comes back unchanged.
  auto op = Timed(1000000, 2000000, {{500000, 1000000, true, 0, 0}});
  FramesAnimation a(op);
  int64_t last = -1;
  for (int64_t t = 0; t < 1000000; t += 9973) {
    const int64_t m = a.RemapTime(t);
    EXPECT_GE(m, last);
    EXPECT_LT(m, 2000000);
    last = m;
  }
  EXPECT_EQ(a.RemapTime(500000), 1000000);
  EXPECT_EQ(a.RemapTime(999999), 1999998);
}

TEST(FramesRemapTest, UnchangedWithoutSectionsOrWithinFiveMicroseconds) {
  auto none = Timed(3000000, 2000000, {});
  FramesAnimation a(none);
  EXPECT_EQ(a.RemapTime(2500000), 2500000);
  // A difference of exactly 5 still counts as equal. One more would take the shift and give
  // 1500000 - 6 = 1499994.
  auto close = Timed(2000005, 2000000, {{500000, 1000000, false, 0, 0}});
  FramesAnimation b(close);
  EXPECT_EQ(b.RemapTime(1500000), 1500000);
}

TEST_F(FramesAnimationTest, ShorterDurationReachesTheLastEntryInEveryPass) {
  auto view = std::make_shared<TestView>();
  auto op = Message(10, -1, 1000000);
  // Without the remapping, the last tick of a pass at 480000 would only reach entry 4. Played
  // twice as fast it lands near 960000, in entry 9.
  op->duration = 500000;  // requested shorter than the natural 1 s
  std::get<FramesPayload>(op->payload).sections = {{0, 1000000, true, 0, 0}};
  auto a = std::make_shared<FramesAnimation>(op);
  a->SetView(view);
  a->Attach();
  for (int pass = 0; pass < 2; ++pass) {
    // Starts again in each pass, so the second pass has to reach the last entry by itself.
    int max_entry = -1;
    for (int64_t now = pass * 500000; now < (pass + 1) * 500000; now += 20000) {
      a->Tick(now);
      max_entry = std::max(max_entry, a->current_entry());
    }
    EXPECT_EQ(max_entry, 9) << pass;
  }
}

}  // namespace
}  // namespace avcore
