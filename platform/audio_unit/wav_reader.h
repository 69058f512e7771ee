#pragma once
// The microphone's WAV source: 16-bit PCM read through libsndfile from a file
// or from memory, looping at its end when asked.
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

class WavReader {
 public:
  static constexpr int kMaxChannels = 8;

  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  // Opens 16-bit PCM of `rate` Hz and `channels` channels (0: whatever the
  // file holds, up to kMaxChannels). False with `*error` set otherwise.
  bool Open(const std::string& path, int rate, int channels, std::string* error);
  // The same over a file's bytes, which must outlive the reader.
  bool OpenMemory(const uint8_t* data, size_t size, int rate, int channels, std::string* error);
  void Close();

  bool is_open() const { return file_ != nullptr; }
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Reads up to `frames` interleaved frames into `out`, starting over at the
  // end when `loop` is set; frames read.
  size_t Read(int16_t* out, size_t frames, bool loop);

 private:
  struct Memory {
    const uint8_t* data = nullptr;
    sf_count_t size = 0;
    sf_count_t pos = 0;
  };
  bool Check(const SF_INFO& info, int rate, int channels, std::string* error);

  SNDFILE* file_ = nullptr;
  Memory memory_;
  int rate_ = 0;
  int channels_ = 0;
};

}  // namespace plat
