// The judges the end-to-end push tests share.
#include "api/testing/push_e2e_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using api_testing::E2eClock;
using api_testing::Handovers;
using std::chrono::milliseconds;

// A feeding thread's handovers, [began, ended] in ms from its start, and
// the repeat intervals of 100 ms they leave open up to the stop: each open
// stretch counts once, however many pictures were overdue in it.
TEST(HandoversTest, EachOpenRepeatIntervalCountsOnce) {
  using Spans = std::vector<std::pair<int, int>>;
  // `count` pictures at 50 ms from `from`, each handed over at once.
  auto paced = [](int from, int count) {
    Spans spans;
    for (int n = 0; n < count; ++n) spans.emplace_back(from + 50 * n, from + 50 * n);
    return spans;
  };
  auto join = [](Spans a, const Spans& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 10 pictures at pace, then the thread stalls 1 s and hands the 20
  // overdue pictures over at once, then 30 more at pace.
  Spans stalled = paced(0, 10);
  for (int n = 10; n < 30; ++n) stalled.emplace_back(1500, 1500);
  stalled = join(stalled, paced(1550, 30));
  const struct Case {
    const char* name;
    Spans spans;
    int stop_ms;  // after the start
    int open;
  } cases[] = {
      {"paced", paced(0, 60), 2960, 0},
      {"one picture 60 ms late", join(paced(0, 10), join({{560, 560}}, paced(600, 10))), 1060, 1},
      {"a stall of 1 s", stalled, 3010, 10},
      {"a pause of 0.5 s", join(paced(0, 30), paced(2000, 30)), 3460, 5},
      {"a pause of 2 s", join(paced(0, 30), paced(3500, 30)), 4960, 20},
      {"the stop 250 ms after the last", paced(0, 60), 3200, 2},
      {"nothing handed over", {}, 5000, 0},
  };
  const E2eClock::time_point start = E2eClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handovers handovers;
    for (const auto& [began, ended] : c.spans) {
      handovers.Add(start + milliseconds(began), start + milliseconds(ended));
    }
    EXPECT_EQ(handovers.OpenIntervals(milliseconds(100), start + milliseconds(c.stop_ms)), c.open);
  }
}

}  // namespace
