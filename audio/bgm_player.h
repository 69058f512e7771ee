#pragma once
// Background-music players behind one interface: the built-in adapter over
// AudioMusicPlayer (hands out when pulled) and the adapter over an external
// player framework found in ExternalPlayerRegistry (renders on its own and
// pushes frames). Both report through a BGMPlayerListener to the plugin.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_music_player.h"
#include "audio/external_player.h"

namespace avcore {

class LivePlayerPlugin;

class IBGMPlayer {
 public:
  virtual void SetAutoPlay(bool autoplay) = 0;
  virtual void SetUrlSource(const std::string& url) = 0;
  virtual void Prepare() = 0;
  virtual void Start() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
  virtual void SetLoop(bool loop) = 0;
  virtual void Release() = 0;
  virtual void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) = 0;

 protected:
  // Adapters are destroyed through the shared pointer made by the factory.
  ~IBGMPlayer() = default;
};

// Turns player callbacks into engine events and PCM blocks for the plugin,
// one callback at a time.
class BGMPlayerListener {
 public:
  explicit BGMPlayerListener(LivePlayerPlugin* plugin) : player_service_(plugin) {}
  virtual ~BGMPlayerListener() = default;

  void OnProgress(int64_t position, int64_t duration);
  void OnStatusChanged(int64_t state);
  void OnError(int64_t code, const std::string& message, const std::string& extra);
  int OnPcmFrame(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                 int32_t channels, int32_t sample_rate, int32_t bytes);
  // No callback reaches the plugin after this returns.
  void Detach();

 private:
  void Post(uint64_t event, uint32_t param0, uint32_t param1);
  std::mutex mutex_;
  LivePlayerPlugin* player_service_;
};

// Makes the listener and the adapter the flag chooses.
std::shared_ptr<IBGMPlayer> CreateBGMPlayer(LivePlayerPlugin* plugin, bool external,
                                            int32_t sample_rate, int32_t channels);

// Back pointer from a callback object to its adapter's listener; cleared
// when the adapter goes.
class PlayerCallbackLink {
 public:
  void setSource(std::shared_ptr<BGMPlayerListener> listener);
  std::shared_ptr<BGMPlayerListener> listener() const;
  // Disables the callback.
  void stop();
  bool enabled() const { return enabled_.load(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<BGMPlayerListener> listener_;
  std::atomic<bool> enabled_{true};
};

class InternalPlayerCallback : public AudioMusicPlayerDelegate, public PlayerCallbackLink {
 public:
  InternalPlayerCallback();
  ~InternalPlayerCallback() override;
  void onPcmFrame(const uint8_t* data, int32_t size, int32_t sample_rate,
                  int32_t channels) override;
  void onPlayStateChange(int64_t state) override;
  void onPlayProgress(int64_t position_ms, int64_t duration_ms) override;
  void onPlayError(int64_t code, const std::string& message) override;
};

class CorvanPlayerCallback : public AudioMusicPlayerDelegate,
                             public ExternalPlayerDelegate,
                             public ExternalAudioSessionDelegate,
                             public PlayerCallbackLink {
 public:
  CorvanPlayerCallback();
  ~CorvanPlayerCallback() override;
  // Framework callbacks.
  bool onRenderingFrame(const ExternalRenderedFrame& frame) override;
  void onPlayerStatusChanged(ExternalPlayer* player, int32_t old_status,
                             int32_t new_status) override;
  void onCurrentPositionUpdate(ExternalPlayer* player, int64_t position) override;
  void onError(ExternalPlayer* player, const ExternalPlayerError* error) override;
  // Audio-session requests of the framework: granted, nothing changes.
  bool setActive(bool) override { return true; }
  bool setCategory(const std::string&, uint64_t) override { return true; }
  bool setCategory(const std::string&, const std::string&, uint64_t, uint64_t) override {
    return true;
  }
  // Fallback player callbacks. PCM of the fallback player is not taken.
  void onPcmFrame(const uint8_t*, int32_t, int32_t, int32_t) override {}
  void onPlayStateChange(int64_t state) override;
  void onPlayProgress(int64_t position_ms, int64_t duration_ms) override;
  void onPlayError(int64_t code, const std::string& message) override;
};

class ZenoLiveiOSInternalPlayerBGMPlayer : public IBGMPlayer {
 public:
  ZenoLiveiOSInternalPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                     int32_t sample_rate, int32_t channels);
  ~ZenoLiveiOSInternalPlayerBGMPlayer();
  void SetAutoPlay(bool) override {}
  void SetUrlSource(const std::string& url) override;
  void Prepare() override;
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;
  void SetLoop(bool loop) override;
  void Release() override {}
  void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) override;

 private:
  std::shared_ptr<BGMPlayerListener> listener_;
  uint32_t sample_rate_;
  uint32_t channels_;
  std::shared_ptr<AudioMusicPlayer> player_;
  std::shared_ptr<InternalPlayerCallback> callback_;
};

class ZenoLiveiOSCorvanPlayerBGMPlayer : public IBGMPlayer {
 public:
  // Class names looked up in ExternalPlayerRegistry.
  static constexpr char kPlayerClass[] = "ZenoPlayer";
  static constexpr char kGlobalSettingsClass[] = "ZenoPlayerGlobalSettings";
  static constexpr char kUrlSourceClass[] = "OndraUrlSource";

  ZenoLiveiOSCorvanPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                   int32_t sample_rate, int32_t channels);
  ~ZenoLiveiOSCorvanPlayerBGMPlayer();
  void SetAutoPlay(bool autoplay) override;
  void SetUrlSource(const std::string& url) override;
  void Prepare() override;
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Stop() override;
  void SetLoop(bool loop) override;
  void Release() override {}
  // The framework renders at its own pace.
  void NeedMorePlayData(int32_t, int32_t, int32_t) override {}

  bool has_external_player() const { return player_ != nullptr; }

 private:
  std::shared_ptr<BGMPlayerListener> listener_;
  uint32_t sample_rate_;
  uint32_t channels_;
  std::shared_ptr<ExternalPlayer> player_;
  std::shared_ptr<AudioMusicPlayer> fallback_;
  std::shared_ptr<CorvanPlayerCallback> callback_;
};

}  // namespace avcore
