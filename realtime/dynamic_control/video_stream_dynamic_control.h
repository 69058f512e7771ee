#pragma once
// What a video send stream needs of its video dynamic control, and how the
// stream creates it.
#include <cstdint>
#include <functional>
#include <memory>

#include "realtime/dynamic_control/video_dynamic_encoder_config.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"

namespace webrtc_qos {

struct QosEngineConfig;
class VornSubscriptionList;

// What the stream needs of its video dynamic control.
class VideoStreamDynamicControl {
 public:
  virtual ~VideoStreamDynamicControl() = default;
  virtual void ConfigureEncoder(const VideoDynamicEncoderConfig& config) = 0;
  // Where the stream's module sends key-frame and reference requests from
  // RTCP; null when the control takes none.
  virtual RtcpIntraFrameObserver* intra_frame_observer() { return nullptr; }
};

// Everything the stream hands over when it creates its control.
struct VideoDynamicControlParams {
  VideoDynamicEncoderConfig encoder;
  uint32_t qos_mode = 4;
  VornSubscriptionList* stream_info = nullptr;
  QosEngineConfig* engine_config = nullptr;
};

// Creates the control of a stream; an empty factory or a null result leaves
// the stream without one.
using VideoDynamicControlFactory =
    std::function<std::shared_ptr<VideoStreamDynamicControl>(const VideoDynamicControlParams&)>;

}  // namespace webrtc_qos
