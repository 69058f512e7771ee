#pragma once
// What the engine needs of the audio process plugin (mixer) (plugin id 1).
#include <atomic>
#include <cstdint>

#include "foundation/plugin_interface.h"

namespace avcore {

class LYNXAudioTransport;

class AudioProcessPlugin2Interface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Source types of AddAudioSource.
  static constexpr int32_t kSourceMicrophone = 0;
  static constexpr int32_t kSourceBackgroundMusic = 1;
  static constexpr int32_t kSourceExternal = 2;

  // The interface handed to the audio device.
  virtual LYNXAudioTransport* GetAudioTransport() = 0;
  // Makes the mixer for that output format; 0, also when already made.
  virtual int32_t Create(int32_t sample_rate, int32_t channels) = 0;
  // 0 on success.
  virtual int32_t Destroy() = 0;
  // The new source's id; -111 when not created.
  virtual int32_t AddAudioSource(int32_t type, int32_t audio_scene) = 0;
  // False when not created or the id is not present.
  virtual bool RemoveAudioSource(int32_t source_id) = 0;
  virtual void ChangeOutAudioFormat(int32_t sample_rate, int32_t channels) = 0;
  virtual bool IsDenoiseOn() = 0;
  virtual void SetVolume(int32_t source_id, int32_t volume) = 0;
  virtual void SetMute(int32_t source_id, bool mute) = 0;
  virtual void SetMute(bool mute) = 0;
  virtual void SetPaused(int32_t source_id, bool paused) = 0;
  virtual void SetHeadSetOn(bool on) = 0;
  virtual void SetEarBackOn(bool on) = 0;
  virtual void SetDenoise(bool on) = 0;
  virtual int32_t SetVoiceChangerPreMode(int32_t mode) = 0;
  virtual int32_t SetVoiceReverbPreMode(int32_t mode) = 0;

  // Read by the live information without a call.
  int32_t capture_volume() const { return capture_volume_.load(); }
  int32_t second_volume() const { return second_volume_.load(); }

 protected:
  void set_capture_volume(int32_t volume) { capture_volume_.store(volume); }
  void set_second_volume(int32_t volume) { second_volume_.store(volume); }

 private:
  std::atomic<int32_t> capture_volume_{0};
  std::atomic<int32_t> second_volume_{0};
};

}  // namespace avcore
