#pragma once
// Music files for the background-music tests: WAV written here, AAC and MP3
// made by ffmpeg, and a delegate that records what a music player reports.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_music_player.h"
#include "audio/testing/aac_test_util.h"
#include "testing/wav_bytes.h"

namespace audio_test {

using avcore::testing::WavBytes;

// A 440 Hz tone of `seconds` at -18 dBFS encoded by ffmpeg into `path`
// (the container follows the extension); true when the file was made.
inline bool MakeToneFile(const std::string& path, double seconds, int rate = 48000,
                         int channels = 2) {
  RunCommand("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
             "sine=frequency=440:sample_rate=" + std::to_string(rate) +
             ":duration=" + std::to_string(seconds) + " -ac " + std::to_string(channels) +
             " '" + path + "'");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in && in.tellg() > 0;
}

// Records what a music player reports; waits on the test's own condition.
class RecordingMusicDelegate : public avcore::AudioMusicPlayerDelegate {
 public:
  struct Progress {
    int64_t position, duration;
  };
  void onPcmFrame(const uint8_t* data, int32_t size, int32_t rate, int32_t channels) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks.emplace_back(data, data + size);
    block_rates.push_back(rate);
    block_channels.push_back(channels);
    cv_.notify_all();
  }
  void onPlayStateChange(int64_t state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states.push_back(state);
    cv_.notify_all();
  }
  void onPlayProgress(int64_t position, int64_t duration) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress.push_back({position, duration});
    cv_.notify_all();
  }
  void onPlayError(int64_t code, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors.push_back(code);
    cv_.notify_all();
  }
  // Waits until `done` holds (checked under the lock), at most `seconds`.
  bool WaitFor(const std::function<bool()>& done, double seconds = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), done);
  }
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

  std::vector<std::vector<uint8_t>> blocks;
  std::vector<int> block_rates, block_channels;
  std::vector<int64_t> states;
  std::vector<Progress> progress;
  std::vector<int64_t> errors;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Interleaved samples of consecutive blocks.
inline std::vector<int16_t> Samples(const std::vector<std::vector<uint8_t>>& blocks, size_t from,
                                    size_t to) {
  std::vector<int16_t> pcm;
  for (size_t i = from; i < to && i < blocks.size(); ++i) {
    const size_t at = pcm.size();
    pcm.resize(at + blocks[i].size() / 2);
    std::memcpy(pcm.data() + at, blocks[i].data(), blocks[i].size() / 2 * 2);
  }
  return pcm;
}

}  // namespace audio_test
