#pragma once
// The built-in background-music player: hands out a file or an http(s) URL
// decoded ahead on a thread of its own, one pulled block of exactly the
// requested size and format at a time, with a one-second progress timer on
// the main queue, looping and progress pauses across audio-session
// interruptions. Nothing waits on the network: a start opens network music
// on the reader's thread, which finishes the start once the open has ended,
// and a pull that finds no network music decoded gets nothing. Local media
// is waited for, as it is read; its open with the player's lock released.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/asset_reader/asset_read_ahead.h"
#include "platform/asset_reader/asset_reader.h"

namespace avcore {

// Where the player's timed work runs: the progress tick and the delayed end
// of an interruption. The default serves both on the main queue.
class MusicPlayerTimers {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    // No firing starts after it returned; callable from any thread.
    virtual void Cancel() = 0;
  };
  virtual ~MusicPlayerTimers() = default;
  // Calls `tick` at once and then every `interval_ms` (firings on a fixed
  // grid) until the timer is cancelled or destroyed.
  virtual std::unique_ptr<Timer> Repeat(int64_t interval_ms, std::function<void()> tick) = 0;
  // Calls `block` once, `delay_ms` from now.
  virtual void After(int64_t delay_ms, std::function<void()> block) = 0;
};

class AudioMusicPlayerDelegate {
 public:
  virtual ~AudioMusicPlayerDelegate() = default;
  virtual void onPcmFrame(const uint8_t* data, int32_t size, int32_t sample_rate,
                          int32_t channels) = 0;
  virtual void onPlayStateChange(int64_t state) = 0;
  virtual void onPlayProgress(int64_t position_ms, int64_t duration_ms) = 0;
  virtual void onPlayError(int64_t code, const std::string& message) = 0;
};

class AudioMusicPlayer : public std::enable_shared_from_this<AudioMusicPlayer> {
 public:
  // States reported to the delegate.
  static constexpr int64_t kStatePlaying = 3;
  static constexpr int64_t kStatePaused = 4;
  static constexpr int64_t kStateStopped = 5;
  static constexpr int64_t kStateEnded = 6;
  // Errors reported to the delegate.
  static constexpr int64_t kErrNoAudioTrack = 0x11000003;
  static constexpr int64_t kErrNoDecoder = 0x11000004;
  static constexpr int64_t kErrDecoderOpen = 0x11000005;
  static constexpr int64_t kErrConverter = 0x11000006;
  static constexpr int64_t kErrStartReading = 0x11000007;
  static constexpr int64_t kErrExtract = 0x11000008;
  // Largest pull served, in bytes.
  static constexpr int32_t kMaxPullBytes = 1 << 20;

  // Made shared: observes the interruption and did-become-active notifications.
  // Null `timers`: the main queue's.
  static std::shared_ptr<AudioMusicPlayer> Create(
      std::shared_ptr<MusicPlayerTimers> timers = nullptr);
  ~AudioMusicPlayer();
  AudioMusicPlayer(const AudioMusicPlayer&) = delete;
  AudioMusicPlayer& operator=(const AudioMusicPlayer&) = delete;

  void setDelegate(std::shared_ptr<AudioMusicPlayerDelegate> delegate);
  void setUrl(const std::string& url);
  void setLoop(bool loop);
  void uninitPlay();
  void startPlay(int32_t sample_rate, int32_t channels);
  void pausePlay();
  void resumePlay();
  void stopPlay();
  // One pull of `bytes` bytes of s16 interleaved PCM in that format.
  void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes);

  bool is_playing() const { return inited_.load() && !stopped_.load() && !paused_.load(); }

 private:
  AudioMusicPlayer() = default;
  using Outbox = std::vector<std::function<void()>>;

  void Observe();
  // Bodies run under `mutex_`; delegate calls go to `out` and are made before
  // it is released, so that they keep the order of the state changes.
  // Has the reader open the music; the start is pending until the open ends.
  void StartPlayLocked(int32_t sample_rate, int32_t channels);
  // Local media: waits for the pending start's open, with `lock` released,
  // and finishes the start.
  void WaitForLocalStartLocked(std::unique_lock<std::mutex>& lock, Outbox* out);
  // On the reader's thread: the open of the start `generation` has ended.
  void OnOpened(uint64_t generation, plat::AssetStatus status, double duration_s);
  void FinishStartLocked(plat::AssetStatus status, double duration_s, Outbox* out);
  void ReportOpenFailure(plat::AssetStatus status, Outbox* out);
  void OnPlayEndLocked();
  void StartLoopLocked(Outbox* out);
  void StartTimerLocked();
  void StopTimerLocked();
  void OnPlayProcessLocked();
  void InterruptionBegan();
  void InterruptionEnded();
  // Next decoded block into `current_`: 1 got one, 0 none, -1 reading or
  // extraction failed.
  int RequestAudioDataLocked();
  void ReportState(int64_t state, Outbox* out);
  void ReportProgressLocked(Outbox* out);
  void ReportError(int64_t code, const std::string& text, Outbox* out);
  static void Flush(Outbox* out);

  mutable std::mutex mutex_;
  std::shared_ptr<AudioMusicPlayerDelegate> delegate_;
  std::string file_url_;
  std::shared_ptr<MusicPlayerTimers> timers_;
  std::unique_ptr<MusicPlayerTimers::Timer> timer_;
  // Bumped whenever the progress timer starts or stops; ticks of an earlier
  // timer are dropped.
  uint64_t timer_generation_ = 0;
  double total_duration_s_ = 0;
  int32_t time_count_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channel_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> loop_{false};
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> inited_{false};
  std::atomic<bool> could_loop_{false};
  std::atomic<bool> interrupted_{false};
  // Bumped by every start; delayed work of an earlier start is dropped.
  uint64_t generation_ = 0;
  // Made at the first start; its thread lives as long as the player.
  std::unique_ptr<plat::AssetReadAhead> reader_;
  bool reading_ = false;   // the reader holds the music
  bool starting_ = false;  // a start waits for the reader's open
  bool open_failed_ = false;  // the last start's open failed
  bool wait_for_reader_ = true;  // local media: starts and pulls wait for it
  struct Opened {
    plat::AssetStatus status;
    double duration_s;
  };
  // Local media: the pending start's open ended so, for its waiter.
  std::optional<Opened> opened_;
  // Signalled when a pending start ends, is replaced, or its open ends.
  std::condition_variable start_changed_;
  plat::AssetBlock current_;
  bool has_current_ = false;
  int64_t audio_time_stamp_ms_ = 0;
  size_t readed_size_ = 0;
};

}  // namespace avcore
