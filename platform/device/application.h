#pragma once
// Application and orientation state that the mobile platform reports:
// application state, status-bar orientation and device orientation.
namespace plat {

// 0 active, 1 inactive, 2 background. On the default centre: leaving the
// active state posts will-resign-active, then entering the background
// did-enter-background; leaving the background posts will-enter-foreground,
// then becoming active did-become-active.
int ApplicationState();
void SetApplicationState(int state);
// 1 portrait, 2 portrait upside down, 3 landscape left, 4 landscape right.
int StatusBarOrientation();
void SetStatusBarOrientation(int orientation);
// 0 unknown, 1..4 as above, 5 face up, 6 face down; a change posts the
// device-orientation notification.
int DeviceOrientation();
void SetDeviceOrientation(int orientation);

}  // namespace plat
