/*
 * Checks that the setters reject values just outside their ranges and that changes post the right
 * notifications in the right order. State and centre are shared by the process, so a test first
 * sets a known state, clears what that posted, and removes its observers before it ends.
 */
#include "platform/device/application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notify/notify.h"

namespace plat {
namespace {

TEST(ApplicationStateTest, SettersKeepValuesInTheirRanges) {
  struct Case {
    int (*get)();
    void (*set)(int);
    int low, high;
  } cases[] = {{ApplicationState, SetApplicationState, 0, 2},
               {StatusBarOrientation, SetStatusBarOrientation, 1, 4},
               {DeviceOrientation, SetDeviceOrientation, 0, 6}};
  // The high bound is set first, so both rejected values, such as 3 and -1 for the application
  // state, must leave it in place; a clamped -1 would show as 0.
  for (const Case& c : cases) {
    const int before = c.get();
    c.set(c.high);
    EXPECT_EQ(c.get(), c.high);
    c.set(c.high + 1);
    EXPECT_EQ(c.get(), c.high);
    c.set(c.low - 1);
    EXPECT_EQ(c.get(), c.high);
    c.set(c.low);
    EXPECT_EQ(c.get(), c.low);
    // Puts the shared value back for the tests that follow.
    c.set(before);
  }
}

TEST(ApplicationStateTest, ChangesPostTheApplicationAndOrientationNotifications) {
  std::vector<std::string> names;
  // Its address merely identifies the observers, so that one call removes them together.
  int target = 0;
  auto& center = NotificationCenter::defaultCenter();
  for (const char* name : {kApplicationDidBecomeActiveNotification, kApplicationWillResignActiveNotification,
                           kDeviceOrientationDidChangeNotification}) {
    center.AddObserver(&target, name, nullptr, [&](const Notification& n) { names.push_back(n.name); });
  }
  // The starting state is unknown, so these two calls may or may not post; clear() drops whatever
  // they did.
  SetApplicationState(0);
  SetDeviceOrientation(1);
  names.clear();
  SetApplicationState(1);
  SetApplicationState(2);  // still not active: nothing more
  SetApplicationState(0);
  // Going to 5, repeating 5 and returning to 1 makes two changes, hence two orientation entries.
  SetDeviceOrientation(5);
  SetDeviceOrientation(5);
  SetDeviceOrientation(1);
  center.RemoveObserver(&target);
  EXPECT_EQ(names, (std::vector<std::string>{kApplicationWillResignActiveNotification,
                                             kApplicationDidBecomeActiveNotification,
                                             kDeviceOrientationDidChangeNotification,
                                             kDeviceOrientationDidChangeNotification}));
}

TEST(ApplicationStateTest, EnteringAndLeavingTheBackgroundPostsInTheApplicationsOrder) {
  std::vector<std::string> names;
  int target = 0;
  auto& center = NotificationCenter::defaultCenter();
  for (const char* name :
       {kApplicationDidBecomeActiveNotification, kApplicationWillResignActiveNotification,
        kApplicationDidEnterBackgroundNotification, kApplicationWillEnterForegroundNotification}) {
    center.AddObserver(&target, name, nullptr, [&](const Notification& n) { names.push_back(n.name); });
  }
  SetApplicationState(0);
  names.clear();
  SetApplicationState(2);  // active straight to background
  SetApplicationState(2);  // no change, no post
  // Leaves the background without becoming active, so the foreground notification must come alone.
  SetApplicationState(1);  // back from the background, not active yet
  SetApplicationState(2);
  // Crosses both boundaries at once: will-enter-foreground has to precede did-become-active.
  SetApplicationState(0);  // background straight to active
  center.RemoveObserver(&target);
  EXPECT_EQ(names, (std::vector<std::string>{
                       kApplicationWillResignActiveNotification,
                       kApplicationDidEnterBackgroundNotification,
                       kApplicationWillEnterForegroundNotification,
                       kApplicationDidEnterBackgroundNotification,
                       kApplicationWillEnterForegroundNotification,
                       kApplicationDidBecomeActiveNotification}));
}

}  // namespace
}  // namespace plat
