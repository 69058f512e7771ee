#pragma once
// Plugin 2 of the push engine: plays background music into the published
// mix. Turns the engine's start, stop, pause, resume and loop requests into
// player calls and states, posts the music events, and sends every PCM block
// the player hands back to the audio process plugin as a music source frame.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/services/live_player_plugin_interface.h"

namespace avcore {

class IBGMPlayer;

class LivePlayerPlugin : public LivePlayerPluginInterface {
 public:
  enum State : uint32_t {
    kNoPlayer = 0,
    kCreated = 1,
    kStarted = 3,
    kPaused = 5,
    kStopped = 7,
  };
  // Message whose one payload byte, when set, disables the music output.
  static constexpr uint64_t kMsgOutputDisable = 17;
  // Stream id until the engine stores the music source's.
  static constexpr int32_t kNoMusicSource = -112;

  LivePlayerPlugin(MicroCoreHandler* owner, uint32_t id);
  ~LivePlayerPlugin() override;

  // LivePlayerPluginInterface, each a synchronous task on the plugin queue
  // (NeedMorePlayData included).
  void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) override;
  int32_t InitPlay(bool external_player, int32_t sample_rate, int32_t channels) override;
  int32_t Start(const std::string& path, bool external_player, int32_t sample_rate,
                int32_t channels) override;
  int32_t Stop() override;
  int32_t UnInitPlay() override;
  int32_t Pause() override;
  int32_t Resume() override;
  int32_t LoopReq(bool loop) override;

  // One decoded block: sent downstream unless output is disabled; returns
  // the output flag. Called on the player's thread.
  int AudioData(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                int32_t channels, int32_t sample_rate, int32_t bytes);
  // Posts an event to the engine on the calling thread.
  void PostEvent(uint64_t event, uint32_t param0, uint32_t param1);

  // Plugin.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }

  uint32_t state() const { return state_.load(); }
  bool output_enabled() const { return output_enabled_.load(); }
  bool loop() const { return loop_.load(); }
  // The current player (tests).
  std::shared_ptr<IBGMPlayer> player() const;

 private:
  template <class F>
  int32_t OnQueue(const char* function, const char* place, F&& body);
  void MakePlayer(bool external, int32_t sample_rate, int32_t channels);
  int32_t ResumeOnQueue();

  std::shared_ptr<PluginLinkInfo> link_;  // plugin queue
  std::shared_ptr<PluginLinkInfo> cached_link_;  // player thread
  std::atomic<bool> link_changed_{false};
  std::mutex link_mutex_;
  mutable std::mutex player_mutex_;  // guards the pointer for readers off the queue
  std::shared_ptr<IBGMPlayer> player_;
  std::atomic<uint32_t> state_{kNoPlayer};
  std::atomic<bool> output_enabled_{true};
  std::atomic<bool> loop_{true};
};

// The message that switches the music output off (flag 1) or on (flag 0).
class LivePlayerOutputMsg : public PluginMsg {
 public:
  explicit LivePlayerOutputMsg(uint8_t disable)
      : PluginMsg(LivePlayerPlugin::kMsgOutputDisable), disable(disable) {}
  uint8_t disable;
};

// Entry of the player listener for one PCM block.
int BGMPlayerAudioData(const uint8_t* data, int32_t format, int32_t samples_per_channel,
                       int32_t channels, int32_t sample_rate, int32_t bytes,
                       LivePlayerPlugin* plugin);

}  // namespace avcore
