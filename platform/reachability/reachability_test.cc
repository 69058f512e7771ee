/*
 * Tests the status rule on made-up interfaces, the notifier on injected statuses, and the whole
 * path on real links in a private network namespace. An injected status is global to the process
 * and refreshes the running monitors on the calling thread, so those tests can check the result at
 * once and must clear it at the end. Real link changes arrive on the monitor's own thread, so that
 * test has to wait. Two tests run part of their work in a child process, one to exit for real and
 * one to own its network.
 */
#include "platform/reachability/reachability.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/notify.h"

namespace plat {
namespace {

// A monitor stopped by a static destructor that runs after those of the
// platform's own statics (this object is constructed before them).
struct StopAtExit {
  std::shared_ptr<Reachability> monitor;
  ~StopAtExit() {
    if (monitor) monitor->stopNotifier();
  }
};
// Filled only in the child of the exit test; elsewhere the pointer stays null and the destructor
// does nothing.
StopAtExit g_stop_at_exit;

TEST(ReachabilityTest, StatusRule) {
  using I = NetworkInterface;
  struct Case {
    const char* label;
    std::vector<I> interfaces;
    NetworkStatus status;
  };
  // The flags after each name are up, loopback, has_address and wireless. The case with both links
  // lists the cellular one first, so a rule that stopped at the first usable interface would fail
  // it.
  const std::vector<Case> cases = {
      {"nothing", {}, kNotReachable},
      {"loopback only", {{"lo", true, true, true, false}}, kNotReachable},
      {"wired", {{"lo", true, true, true, false}, {"eth0", true, false, true, false}},
       kReachableViaWiFi},
      {"wired down", {{"eth0", false, false, true, false}}, kNotReachable},
      {"wired without address", {{"eth0", true, false, false, false}}, kNotReachable},
      {"wireless", {{"wlan0", true, false, true, true}}, kReachableViaWiFi},
      {"cellular", {{"wwan0", true, false, true, false}}, kReachableViaWWAN},
      {"cellular and wired", {{"wwan0", true, false, true, false}, {"veth1", true, false, true, false}},
       kReachableViaWiFi},
      {"cellular down", {{"wwan0", false, false, true, false}}, kNotReachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StatusOfInterfaces(c.interfaces), c.status);
  }
}

TEST(ReachabilityTest, LoopbackIsListedButNeverCounts) {
  bool saw_loopback = false;
  for (const NetworkInterface& i : CurrentNetworkInterfaces()) {
    if (i.loopback) saw_loopback = true;
  }
  EXPECT_TRUE(saw_loopback);
}

// Collects change notifications from one monitor.
class ChangeWatcher {
 public:
  explicit ChangeWatcher(Reachability* monitor) : monitor_(monitor) {
    NotificationCenter::defaultCenter().AddObserver(
        this, kReachabilityChangedNotification, monitor, [this](const Notification&) {
          std::lock_guard<std::mutex> l(lock_);
          // The status is read again here, so the list records what held when the handler ran. The
          // monitor is a raw pointer and has to outlive this observer; the tests declare the
          // monitor first for that reason.
          statuses_.push_back(monitor_->currentReachabilityStatus());
          cv_.notify_all();
        });
  }
  ~ChangeWatcher() { NotificationCenter::defaultCenter().RemoveObserver(this); }
  // Waits for the status; the bound only ends a failing test.
  bool WaitFor(NetworkStatus status) {
    std::unique_lock<std::mutex> l(lock_);
    // Only the latest status is compared, so one that was quickly replaced can be missed. The
    // predicate is also checked before sleeping, so a change posted before the call is not lost.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      return !statuses_.empty() && statuses_.back() == status;
    });
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> l(lock_);
    return statuses_;
  }

 private:
  Reachability* monitor_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
};

TEST(ReachabilityTest, InjectedStatusIsAnsweredAndPosted) {
  auto monitor = Reachability::reachabilityForInternetConnection();
  ChangeWatcher watcher(monitor.get());
  // Injected before the start so that the notifier's baseline is 2, whatever network the machine
  // has. From there 1 posts, the repeated 1 does not, and 0 posts, giving {1, 0}.
  Reachability::SetStatusForTesting(2);
  EXPECT_EQ(monitor->currentReachabilityStatus(), kReachableViaWiFi);
  EXPECT_TRUE(watcher.Seen().empty());  // not notifying yet
  ASSERT_TRUE(monitor->startNotifier());
  EXPECT_TRUE(monitor->notifying());
  Reachability::SetStatusForTesting(1);
  Reachability::SetStatusForTesting(1);  // no change, no post
  Reachability::SetStatusForTesting(0);
  EXPECT_EQ(watcher.Seen(), (std::vector<int>{1, 0}));
  monitor->stopNotifier();
  EXPECT_FALSE(monitor->notifying());
  Reachability::SetStatusForTesting(2);
  EXPECT_EQ(watcher.Seen(), (std::vector<int>{1, 0}));
  Reachability::SetStatusForTesting(std::nullopt);
}

TEST(ReachabilityTest, AHandlerMayStopAndReleaseTheMonitor) {
  auto monitor = Reachability::reachabilityForInternetConnection();
  auto other = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(monitor->startNotifier());
  ASSERT_TRUE(other->startNotifier());
  int calls = 0;
  int token_owner = 0;
  NotificationCenter::defaultCenter().AddObserver(
      &token_owner, kReachabilityChangedNotification, nullptr, [&](const Notification&) {
        ++calls;
        monitor.reset();  // stops and deletes it from inside its own post
        other.reset();    // and one whose turn has not come yet
      });
  // The notifiers are refreshed in the order they started, so monitor posts first. Its handler
  // also stops other, which leaves the running list and is skipped, hence a single call.
  Reachability::SetStatusForTesting(1);
  // The handler captures locals by reference, so it must be removed before they go out of scope.
  NotificationCenter::defaultCenter().RemoveObserver(&token_owner);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(monitor);
  Reachability::SetStatusForTesting(std::nullopt);
}

// The owner of a monitor may be torn down on another thread while the
// process exits: stopping it then touches nothing that exit has freed.
TEST(ReachabilityTest, AMonitorMayStopWhileTheProcessExits) {
  // This style runs the binary again for the child instead of only forking a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs the static destructors, and with them the stop under test; _exit(3) skips them
  // and marks a notifier that did not start.
  EXPECT_EXIT(
      {
        g_stop_at_exit.monitor = Reachability::reachabilityForInternetConnection();
        if (!g_stop_at_exit.monitor->startNotifier()) _exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs inside a private network namespace (started by the test below): the
// status follows a veth pair coming and going.
TEST(ReachabilityNamespaceIntegrationTest, FollowsLinksInAPrivateNamespace) {
  // The same test plays both roles: the variable, set only in the command built below, selects the
  // part that runs inside the namespace.
  if (getenv("LUMEN_REACHABILITY_IN_NAMESPACE")) {
    auto monitor = Reachability::reachabilityForInternetConnection();
    ChangeWatcher watcher(monitor.get());
    ASSERT_TRUE(monitor->startNotifier());
    ASSERT_EQ(monitor->currentReachabilityStatus(), kNotReachable);
    // 77 is the code the outer run turns into a skip.
    if (system("ip link add v0 type veth peer name v1 2>/dev/null") != 0) _exit(77);
    ASSERT_EQ(system("ip link set v0 up && ip link set v1 up"), 0);
    // Bringing the links up is not enough: a link-local IPv6 address does not count, so the status
    // changes only with this address.
    ASSERT_EQ(system("ip addr add 10.9.0.1/24 dev v0"), 0);
    ASSERT_TRUE(watcher.WaitFor(kReachableViaWiFi));
    ASSERT_EQ(system("ip link del v0"), 0);
    ASSERT_TRUE(watcher.WaitFor(kNotReachable));
    // Only the ends are checked, since the number of posts between them is not fixed.
    const std::vector<int> seen = watcher.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), kReachableViaWiFi);
    EXPECT_EQ(seen.back(), kNotReachable);
    monitor->stopNotifier();
    return;
  }
  // Tries the same unshare options on a harmless command first, so a refusal becomes a skip and
  // not a failure.
  if (system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces are not permitted here";
  }
  char path[4096];
  // readlink does not terminate its result, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  ASSERT_GT(length, 0);
  const std::string self(path, static_cast<size_t>(length));
  const std::string command =
      "LUMEN_REACHABILITY_IN_NAMESPACE=1 unshare -rn " + self +
      " --gtest_filter=ReachabilityNamespaceIntegrationTest.FollowsLinksInAPrivateNamespace";
  const int status = system(command.c_str());
  // The exit code means something only if the shell ended normally, so this comes before
  // WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a veth link cannot be created here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plat
