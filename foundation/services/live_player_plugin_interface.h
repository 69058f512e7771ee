#pragma once
// What the engine needs of the background-music live player (plugin id 2).
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/plugin_interface.h"

namespace avcore {

class LivePlayerPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Asks the player for the next playout block of that format and size;
  // called on the engine queue.
  virtual void NeedMorePlayData(int32_t channels, int32_t sample_rate,
                                int32_t bytes) = 0;
  // Makes the player for that output format unless one exists; 0.
  virtual int32_t InitPlay(bool external_player, int32_t sample_rate, int32_t channels) = 0;
  // 0x30020901 while playing; -1 for a path shorter than 4 characters.
  virtual int32_t Start(const std::string& path, bool external_player, int32_t sample_rate,
                        int32_t channels) = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t UnInitPlay() = 0;
  virtual int32_t Pause() = 0;
  virtual int32_t Resume() = 0;
  virtual int32_t LoopReq(bool loop) = 0;

  // The audio process plugin's id of the background-music source.
  int32_t bgm_source_id() const { return bgm_source_id_.load(); }
  int32_t ExchangeBgmSourceId(int32_t id) { return bgm_source_id_.exchange(id); }

 private:
  std::atomic<int32_t> bgm_source_id_{-1};
};

}  // namespace avcore
