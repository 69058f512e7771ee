#pragma once
// An optional media-player framework that the host application may provide:
// abstract player, global settings and URL source, found by class name in a
// process-wide registry (empty unless the host or a test fills it).
// Optional operations answer false for "not supported".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace avcore {

class ExternalPlayer;

// A frame the framework rendered.
struct ExternalRenderedFrame {
  int32_t frameType = 0;  // 2: audio
  int32_t audio_data_lineNum = 0;
  uint8_t* const* audio_data = nullptr;  // plane pointers, null when none
  int32_t audio_format = 0;
  int32_t audio_nb_samples = 0;
  int32_t audio_channels = 0;
  int32_t audio_sample_rate = 0;
  int32_t audio_data_lineSize = 0;
};

// The framework's error object; an absent text reads as empty.
struct ExternalPlayerError {
  int64_t code = 0;
  std::string message;
  std::string requestId;
};

// What the framework calls back.
class ExternalPlayerDelegate {
 public:
  virtual ~ExternalPlayerDelegate() = default;
  // Rendered frame; the answer tells the framework whether it was taken.
  virtual bool onRenderingFrame(const ExternalRenderedFrame& frame) = 0;
  virtual void onPlayerStatusChanged(ExternalPlayer* player, int32_t old_status,
                                     int32_t new_status) = 0;
  virtual void onCurrentPositionUpdate(ExternalPlayer* player, int64_t position) = 0;
  virtual void onError(ExternalPlayer* player, const ExternalPlayerError* error) = 0;
};

// Audio-session requests of the framework.
class ExternalAudioSessionDelegate {
 public:
  virtual ~ExternalAudioSessionDelegate() = default;
  virtual bool setActive(bool active) = 0;
  virtual bool setCategory(const std::string& category, uint64_t options) = 0;
  virtual bool setCategory(const std::string& category, const std::string& mode,
                           uint64_t route_sharing_policy, uint64_t options) = 0;
};

class ExternalUrlSource {
 public:
  virtual ~ExternalUrlSource() = default;
  // The source for `url`, or null (also when not supported).
  virtual std::shared_ptr<ExternalUrlSource> urlWithString(const std::string& url) {
    (void)url;
    return nullptr;
  }
};

class ExternalPlayerGlobalSettings {
 public:
  virtual ~ExternalPlayerGlobalSettings() = default;
  virtual bool setAudioSessionDelegate(std::shared_ptr<ExternalAudioSessionDelegate>) {
    return false;
  }
  virtual bool forceAudioRenderingFormat(bool force, const std::string& fmt, int32_t channels,
                                         int32_t sample_rate) {
    (void)force, (void)fmt, (void)channels, (void)sample_rate;
    return false;
  }
};

class ExternalPlayer {
 public:
  virtual ~ExternalPlayer() = default;
  virtual bool setDelegate(std::shared_ptr<ExternalPlayerDelegate>) { return false; }
  virtual bool setRenderingDelegate(std::shared_ptr<ExternalPlayerDelegate>) { return false; }
  virtual bool setAutoPlay(bool) { return false; }
  virtual bool setLoop(bool) { return false; }
  virtual bool setUrlSource(std::shared_ptr<ExternalUrlSource>) { return false; }
  virtual bool prepare() { return false; }
  virtual bool setMuted(bool) { return false; }
  virtual bool start() { return false; }
  virtual bool pause() { return false; }
  virtual bool stop() { return false; }
  // Duration as the framework reports it; 0 when not supported.
  virtual int64_t duration() { return 0; }
};

// Class name → factory (or class object, for the global settings).
class ExternalPlayerRegistry {
 public:
  using PlayerFactory = std::function<std::shared_ptr<ExternalPlayer>()>;
  using UrlSourceFactory = std::function<std::shared_ptr<ExternalUrlSource>()>;

  static ExternalPlayerRegistry& Instance();

  void RegisterPlayer(const std::string& name, PlayerFactory factory);
  void RegisterGlobalSettings(const std::string& name,
                              std::shared_ptr<ExternalPlayerGlobalSettings> settings);
  void RegisterUrlSource(const std::string& name, UrlSourceFactory factory);
  // Forgets every class of that name.
  void Unregister(const std::string& name);

  PlayerFactory FindPlayer(const std::string& name) const;
  std::shared_ptr<ExternalPlayerGlobalSettings> FindGlobalSettings(const std::string& name) const;
  UrlSourceFactory FindUrlSource(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PlayerFactory> players_;
  std::map<std::string, std::shared_ptr<ExternalPlayerGlobalSettings>> settings_;
  std::map<std::string, UrlSourceFactory> url_sources_;
};

}  // namespace avcore
