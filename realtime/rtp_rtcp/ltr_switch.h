#pragma once
// Process-wide long-term-reference switch: 1 at start, written by each added
// video stream and read by the RTCP receiver's recovery policy.
#include <atomic>
#include <cstdint>

namespace webrtc_qos {

extern std::atomic<uint8_t> g_zidu_enable_ltr;

}  // namespace webrtc_qos
