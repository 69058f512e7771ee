#pragma once
// The microphone's WAV source: 16-bit PCM in a RIFF/WAVE file, read from a
// file or from memory, looping at its end when asked. The header is parsed
// here, chunk by chunk within the file's bounds; nothing else is accepted.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace plat {

class WavReader {
 public:
  static constexpr int kMaxChannels = 8;
  static constexpr int kMaxChunks = 64;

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

  bool is_open() const { return in_ != nullptr; }
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Reads up to `frames` interleaved frames into `out`, starting over at the
  // end when `loop` is set; frames read.
  size_t Read(int16_t* out, size_t frames, bool loop);

 private:
  bool Start(std::unique_ptr<std::istream> in, uint64_t size, int rate, int channels,
             std::string* error);
  bool ParseHeader(uint64_t size, std::string* error);

  std::unique_ptr<std::streambuf> memory_;
  std::unique_ptr<std::istream> in_;
  uint64_t data_start_ = 0;
  uint64_t data_size_ = 0;  // whole frames only
  uint64_t position_ = 0;   // bytes of the data read
  int rate_ = 0;
  int channels_ = 0;
};

}  // namespace plat
