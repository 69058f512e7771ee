#pragma once
// Receiver of requests to adapt the video source up or down.
#include <cstdint>

namespace webrtc_qos {

class AdaptationObserverInterface {
 public:
  // 0: quality, 1: CPU, 2: bandwidth.
  enum AdaptReason : int32_t { kQuality = 0, kCpu = 1, kBandwidth = 2 };

  virtual void AdaptUp(int32_t reason) = 0;
  virtual void AdaptDown(int32_t reason) = 0;
  virtual ~AdaptationObserverInterface() = default;
};

}  // namespace webrtc_qos
