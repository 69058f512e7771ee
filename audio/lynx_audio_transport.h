#pragma once
// Record and playout interface between the audio device plugin and the audio
// process plugin, which implements it.
#include <cstdint>
#include <memory>

#include "foundation/plugin_interface.h"

namespace avcore {

class LYNXAudioTransport {
 public:
  virtual ~LYNXAudioTransport() = default;
  // Fills `buffer` with `bytes` bytes of playout audio; the bytes written.
  virtual int32_t NeedMorePlayData(uint32_t channels, uint32_t sample_rate, void* buffer,
                                   uint32_t bytes) = 0;
  // One captured 10 ms block as a lynx::LYNXAudioFrame.
  virtual int32_t RecordedDataIsAvailable(std::shared_ptr<PluginData> data) = 0;
  virtual void OnCaptureInterrupt(bool interrupted) = 0;
  virtual void OnCaptureInterrupt2(bool interrupted) = 0;
};

}  // namespace avcore
