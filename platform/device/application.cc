/*
 * Holds the application state and both orientations in process-wide atomics and announces changes
 * on the default notification centre. Setters ignore values out of range, and store before they
 * post, so an observer that calls the getter finds the new value. The status-bar orientation
 * changes without a post.
 */
#include "platform/device/application.h"

#include <atomic>

#include "platform/notify/notify.h"

namespace plat {
namespace {
std::atomic<int> g_state{0};
std::atomic<int> g_status_bar{1};
std::atomic<int> g_device{1};
}  // namespace

int ApplicationState() { return g_state.load(); }
void SetApplicationState(int state) {
  if (state < 0 || state > 2) return;
  // The old value selects the posts: 0 to 2 sends two, 2 to 1 sends one, and an unchanged state
  // sends none.
  const int old = g_state.exchange(state);
  auto& center = NotificationCenter::defaultCenter();
  if (state != 0 && old == 0) center.Post(kApplicationWillResignActiveNotification, nullptr);
  if (state == 2 && old != 2) center.Post(kApplicationDidEnterBackgroundNotification, nullptr);
  if (state != 2 && old == 2) center.Post(kApplicationWillEnterForegroundNotification, nullptr);
  if (state == 0 && old != 0) center.Post(kApplicationDidBecomeActiveNotification, nullptr);
}
int StatusBarOrientation() { return g_status_bar.load(); }
void SetStatusBarOrientation(int orientation) {
  if (orientation >= 1 && orientation <= 4) g_status_bar = orientation;
}
int DeviceOrientation() { return g_device.load(); }
void SetDeviceOrientation(int orientation) {
  if (orientation < 0 || orientation > 6) return;
  if (g_device.exchange(orientation) != orientation) {
    NotificationCenter::defaultCenter().Post(kDeviceOrientationDidChangeNotification, nullptr);
  }
}

}  // namespace plat
