#pragma once

namespace webrtc {

// Sleeps `msecs` milliseconds; a sleep cut short by a signal is not resumed.
void SleepMs(int msecs);

}  // namespace webrtc
