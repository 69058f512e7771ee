#pragma once
// What the engine needs of the video encoder (plugin id 5).
#include <cstdint>

#include "foundation/plugin_interface.h"
#include "foundation/services/video_encoder_config.h"

namespace avcore {

class VideoEncoderPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Synchronous on the plugin's queue; 0 or an error code.
  virtual int32_t InitEnc(const VideoEncoderConfig& config) = 0;
  virtual int32_t UnInitEnc(int32_t reserved) = 0;
  // Drops the queued frames.
  virtual void ClearFrameQueue() = 0;
  // The render plugin that gets the encoder's surface; -1 for none.
  virtual void SetRenderPluginId(int32_t plugin_id) = 0;
  // kbit/s; 0x10003101 without an initialised encoder.
  virtual int32_t UpdateConfigReq(int32_t bitrate_kbps, int32_t max_kbps) = 0;
  // 1 hardware, 0 (or anything else) software.
  virtual int32_t SwitchEncoderType(int32_t type) = 0;
  // The next frame is asked for as a key frame.
  virtual int32_t ForceIdr(int32_t reserved) = 0;
  virtual EncoderRealtimeInfo GetEncoderRealtimeInfo() = 0;
};

}  // namespace avcore
