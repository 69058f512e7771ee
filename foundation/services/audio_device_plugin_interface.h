#pragma once
// What the engine needs of the audio device (plugin id 0).
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/plugin_interface.h"

namespace avcore {

class LYNXAudioTransport;

// Device initialisation request, all fields in this order.
struct AudioDeviceInitReq {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t sample_format = 0;
  int32_t audio_scene = 0;
  int32_t session_restriction = 0;
};
using AudioDeviceConfig = AudioDeviceInitReq;

// Parameter record of ParamReq: only the mute flag (its last byte) is used.
struct AudioDeviceParamReq {
  int32_t reserved[3] = {0, 0, 0};
  bool mute = false;
};

// Sees every captured 10 ms block before it enters the pipeline.
class AudioDataObserver {
 public:
  virtual ~AudioDataObserver() = default;
  virtual void OnAudioData(const int16_t* samples, int32_t samples_per_channel,
                           int32_t channels, int32_t sample_rate) = 0;
};

class AudioDevicePluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Playout users of AcquirePlayout / ReleasePlayout.
  static constexpr uint32_t kPlayoutBackgroundMusic = 1;
  static constexpr uint32_t kPlayoutEarBack = 2;

  // 0 or an error code; reads the device keys of the cloud configuration.
  virtual int32_t InitDevice(const AudioDeviceInitReq& request) = 0;
  virtual int32_t UnInitDevice() = 0;
  // Starts microphone capture; 0 or an error code.
  virtual int32_t StartCapture() = 0;
  // 0 or an error code.
  virtual int32_t StopCapture() = 0;
  // Captured audio goes to `transport` from then on; null unregisters.
  virtual void RegisterAudioTransport(LYNXAudioTransport* transport) = 0;
  virtual int32_t RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer) = 0;
  virtual void UnRegisterAudioDataObserver() = 0;
  // ORs `reasons` into the playout users and starts playout; its answer.
  virtual int32_t AcquirePlayout(uint32_t reasons) = 0;
  // Clears `reasons`; stops playout when no user is left (its answer), else 0.
  virtual int32_t ReleasePlayout(uint32_t reasons) = 0;
  // 0 while capture runs, else 0x10005001.
  virtual int32_t ParamReq(const AudioDeviceParamReq& request) = 0;

  // The audio process plugin's id of the microphone source.
  int32_t capture_source_id() const { return capture_source_id_.load(); }
  // Stores `id` and answers the id it replaces.
  int32_t ExchangeCaptureSourceId(int32_t id) { return capture_source_id_.exchange(id); }
  int32_t capture_sample_rate() const { return capture_sample_rate_.load(); }

 protected:
  void set_capture_sample_rate(int32_t rate) { capture_sample_rate_.store(rate); }

 private:
  std::atomic<int32_t> capture_source_id_{-1};
  std::atomic<int32_t> capture_sample_rate_{0};
};

}  // namespace avcore
