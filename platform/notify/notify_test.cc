/*
 * Covers the synchronous side of NotificationCenter: matching by name and sender, order of calls,
 * the ways to remove observers, and typed reads of the user info. Each test uses a center of its
 * own, so no registrations carry over, and local variables serve as targets because only their
 * addresses matter.
 */
#include "platform/notify/notify.h"

#include <gtest/gtest.h>

#include <thread>

namespace plat {
namespace {

TEST(NotifyTest, DeliversSynchronouslyByNameAndSenderInOrder) {
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> seen;
  const std::thread::id poster = std::this_thread::get_id();
  center.AddObserver(&a, "x", nullptr, [&](const Notification& n) {
    EXPECT_EQ(std::this_thread::get_id(), poster);
    seen.push_back("a:" + n.name);
  });
  center.AddObserver(&b, "x", &b, [&](const Notification&) { seen.push_back("b"); });
  center.AddObserver(&b, "", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });
  center.Post("x", nullptr);
  center.Post("x", &b);
  center.Post("y", &a);
  // The null post reaches the first and third observers, the post from &b reaches all three, and
  // "y" reaches only the one with the empty name.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:x", "any:x", "a:x", "b", "any:x", "any:y"}));
}

TEST(NotifyTest, RemovalByTokenTargetAndName) {
  NotificationCenter center;
  int t1 = 0, t2 = 0;
  int calls1 = 0, calls2 = 0;
  auto tok = center.AddObserver(&t1, "n", nullptr, [&](const Notification&) { ++calls1; });
  center.AddObserver(&t1, "m", nullptr, [&](const Notification&) { ++calls1; });
  center.AddObserver(&t2, "n", nullptr, [&](const Notification&) { ++calls2; });
  center.AddObserver(&t2, "m", nullptr, [&](const Notification&) { ++calls2; });
  // Leaves t1 on "m" and t2 on both names, so the next post of "n" counts for t2 alone.
  center.RemoveObserver(tok);
  center.Post("n", nullptr);
  EXPECT_EQ(calls1, 0);
  EXPECT_EQ(calls2, 1);
  center.RemoveObserver(&t2, "n");
  center.Post("n", nullptr);
  // After t2 lost "n", only this post finds observers, one for each target: calls1 becomes 1 and
  // calls2 becomes 2.
  center.Post("m", nullptr);
  EXPECT_EQ(calls1, 1);
  EXPECT_EQ(calls2, 2);
  center.RemoveObserver(&t1);
  center.RemoveObserver(&t2);
  EXPECT_EQ(center.ObserverCount(), 0u);
}

TEST(NotifyTest, ObserverRemovedByAnEarlierHandlerIsSkipped) {
  NotificationCenter center;
  int target = 0, second = 0;
  // Both entries were already picked for this post when the first handler runs, so the removed
  // mark is what stops the second.
  center.AddObserver(&target, "n", nullptr,
                     [&](const Notification&) { center.RemoveObserver(&second); });
  center.AddObserver(&second, "n", nullptr, [&](const Notification&) { ADD_FAILURE(); });
  center.Post("n", nullptr);
}

TEST(NotifyTest, UserInfoMissingKeyReadsZero) {
  // The literal 3 is stored as an int, which exercises a different branch of UInt than the
  // uint64_t 7.
  Notification n{"n", nullptr, {{"u", uint64_t{7}}, {"i", 3}, {"s", std::string("x")}}};
  EXPECT_EQ(n.UInt("u"), 7u);
  EXPECT_EQ(n.UInt("i"), 3u);
  EXPECT_EQ(n.UInt("missing"), 0u);
  EXPECT_EQ(n.UInt("s"), 0u);
  ASSERT_NE(n.Get<std::string>("s"), nullptr);
  EXPECT_EQ(*n.Get<std::string>("s"), "x");
  EXPECT_EQ(n.Get<std::string>("u"), nullptr);
}

}  // namespace
}  // namespace plat
