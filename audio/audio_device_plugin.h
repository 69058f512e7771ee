#pragma once
// Plugin 0 of the push engine: owns the audio device module, runs its control
// calls on the worker "AudioDeviceModule", hands captured 10 ms blocks to the
// process plugin's transport and answers playout pulls from it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "audio/lynx_audio_transport.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "foundation/services/audio_device_plugin_interface.h"
#include "audio/device/audio_device_module.h"

namespace rtc {
class Thread;
}

namespace avcore {

class AudioDevicePlugin : public AudioDevicePluginInterface,
                          public webrtc::AudioTransport,
                          public webrtc::AudioDeviceListenerInterface {
 public:
  // Makes the device module on the worker thread.
  using ModuleFactory =
      std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(rtc::Thread* worker)>;

  // Error codes of the operations, also posted as message 12.
  static constexpr int32_t kErrCaptureState = 0x10005001;
  static constexpr int32_t kErrRecording = 0x10005004;
  static constexpr int32_t kErrPlayout = 0x10005008;
  static constexpr int32_t kErrPlayoutState = 0x10005009;
  static constexpr int32_t kEventStartSuccess = 0x10005502;
  // Device event that reports a capture interruption.
  static constexpr uint32_t kEventCaptureInterrupted = 5;

  enum State : uint32_t { kIdle = 0, kInitialized = 1, kStarted = 3, kStopped = 7 };

  // An empty factory uses the real module.
  AudioDevicePlugin(MicroCoreHandler* owner, uint32_t id, ModuleFactory factory = {});
  ~AudioDevicePlugin() override;

  // Plugin.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // Device control, each a synchronous task on the plugin queue.
  int32_t InitDevice(const AudioDeviceConfig& config) override;
  int32_t UnInitDevice() override;
  int32_t StartCapture() override;
  int32_t StopCapture() override;
  int32_t StartPlayout();
  int32_t StopPlayout();
  void RegisterAudioTransport(LYNXAudioTransport* transport) override;
  int32_t RegisterAudioDataObserver(std::shared_ptr<AudioDataObserver> observer) override;
  void UnRegisterAudioDataObserver() override;
  int32_t AcquirePlayout(uint32_t reasons) override;
  int32_t ReleasePlayout(uint32_t reasons) override;
  int32_t ParamReq(const AudioDeviceParamReq& request) override;

  // webrtc::AudioTransport, on the module's audio thread.
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                  size_t bytes_per_frame, size_t channels, uint32_t sample_rate,
                                  uint32_t total_delay_ms, int32_t clock_drift,
                                  uint32_t current_mic_level, bool key_pressed,
                                  uint32_t& new_mic_level) override;
  webrtc::AudioFrame* GetRecordedAudioFrame() override { return nullptr; }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_frame, size_t channels,
                           uint32_t sample_rate, void* buffer, size_t& samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}

  // webrtc::AudioDeviceListenerInterface, on module threads.
  void OnCollectAudioDeviceEvent(webrtc::AudioDeviceEventMessage* message) override;
  void OnAudioDeviceInterruptedEvent(bool interrupted) override;
  void OnAudioDeviceChangedEvent(int32_t device_type) override;
  void OnAudioDeviceResetEvent() override;
  void OnAudioSourceChangedEvent() override;
  void OnAudioDeviceReservedEvent1(int32_t) override {}
  void OnAudioDeviceReservedEvent2(int32_t) override {}
  void OnIOSAudioRouteChangeEvent(int32_t) override {}

  uint32_t capture_state() const { return capture_state_.load(); }
  uint32_t playout_state() const { return playout_state_.load(); }
  uint32_t playout_users() const { return playout_users_.load(); }
  AudioDeviceConfig config() const;
  bool has_module() const;

 private:
  template <class F>
  int32_t OnQueue(const char* function, const char* place, F&& body);
  template <class F>
  int32_t OnWorker(const char* place, F&& body);
  void Notify(uint64_t code);
  void ResetRateMeasurement();
  // Worker-thread bodies.
  int32_t InitDeviceOnWorker(const AudioDeviceConfig& config);
  int32_t StartCaptureOnWorker();
  int32_t StartPlayoutOnWorker();
  int32_t StopCaptureOnWorker();
  int32_t StopPlayoutOnWorker();
  int32_t UnInitDeviceOnWorker();

  const ModuleFactory factory_;
  std::shared_ptr<PluginLinkInfo> link_;
  std::atomic<bool> link_changed_{false};
  std::atomic<uint32_t> capture_state_{kIdle};
  std::atomic<uint32_t> playout_state_{kIdle};
  // Touched on the worker thread only.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module_;
  std::atomic<bool> has_module_{false};
  std::atomic<uint32_t> playout_users_{0};
  std::atomic<int64_t> latest_record_ms_{0};
  mutable std::mutex config_mutex_;
  AudioDeviceConfig config_{0, 0, 2, 1, 0};
  // Audio and module threads use the transport under a shared hold;
  // replacing it waits for their calls in flight.
  std::shared_mutex transport_lock_;
  LYNXAudioTransport* transport_ = nullptr;
  std::unique_ptr<rtc::Thread> worker_;
  mutable std::mutex observer_mutex_;
  std::shared_ptr<AudioDataObserver> observer_;
  std::atomic<bool> interrupted_{false};
  std::atomic<int64_t> rate_start_us_{0};
  std::atomic<int64_t> rate_samples_{0};
};

}  // namespace avcore
