#pragma once
// What the engine needs of the audio encoder (plugin id 3).
#include <cstdint>

#include "foundation/plugin_interface.h"
#include "foundation/services/audio_encoder_settings.h"

namespace avcore {

class AudioEncoderPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Items of getAudioEncoderInfo.
  static constexpr int32_t kInfoBitrate = 0;
  static constexpr int32_t kInfoFrameRate = 1;

  // Needs the reset state; 0, or 0x10003208 when no encoder could be made.
  virtual int32_t InitEnc(const AudioEncoderSettings& settings) = 0;
  // Back to the reset state; 0, or 0x10003204 without an encoder.
  virtual int32_t UnInitEnc(int32_t reserved) = 0;
  virtual int32_t getAudioEncoderInfo(int32_t item) = 0;
};

}  // namespace avcore
