#pragma once
// Decodes the first audio stream of a media file or an http(s) URL into
// signed 16-bit interleaved PCM at a chosen rate and channel count, one
// decoded-and-converted block at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat {

// Results of the reader's steps.
enum class AssetStatus {
  kOk = 0,
  kOpenFailed,         // cannot open, or no audio stream
  kNoDecoder,          // no decoder for the stream
  kDecoderOpenFailed,  // the decoder cannot be opened
  kConverterFailed,    // the sample converter cannot be set up
  kReadFailed,         // a seek or a read of the input failed
  kConvertFailed,      // a decoded block cannot be converted
  kEnd,                // no further block
  kPending,            // (AssetReadAhead) not there yet
};

const char* AssetStatusName(AssetStatus status);

// True when `text` names an http or https URL (scheme case-insensitive).
bool IsNetworkUrl(const std::string& text);
// `url` without its query string, fragment, user and password, for logs.
std::string RedactUrl(const std::string& url);

struct AssetBlock {
  std::vector<uint8_t> data;  // s16 interleaved
  int64_t pts_ms = 0;
};

class AssetReader {
 public:
  AssetReader();
  ~AssetReader();
  AssetReader(const AssetReader&) = delete;
  AssetReader& operator=(const AssetReader&) = delete;

  // Opens a file path or an http(s) URL. Only the file, http, https, tcp and
  // tls protocols are used; https verifies the peer and its host name against
  // HttpCaFile() (system roots when empty). A URL's open gives up once the
  // network timeout has passed since it began, however the server trickles.
  AssetStatus Open(const std::string& url_or_path, int sample_rate, int channels);
  // Opens bytes held by the caller, who keeps them alive while the reader lives.
  AssetStatus OpenMemory(const uint8_t* data, size_t size, int sample_rate, int channels);

  // Positions the reader at `position_ms` (0: the start) and checks that the
  // stream can be read there.
  AssetStatus StartReading(int64_t position_ms);
  // The next converted block; after the last kEnd, or kReadFailed when the
  // input could not be read on (a network read that gets no data for the
  // timeout, say; what was decoded before comes first); kConvertFailed. A
  // decoding error mid-stream ends the stream with kEnd.
  AssetStatus Next(AssetBlock* block);

  // Called while the reader waits on its input (set before Open); true ends
  // the wait, and the step fails.
  void SetInterrupt(std::function<bool()> interrupted) { interrupt_ = std::move(interrupted); }
  // Network reads give up after this long without data, and a network open
  // after this long in all (set before Open).
  void SetNetworkTimeoutMs(int ms) { network_timeout_ms_ = ms; }

  // Duration in seconds, 0 when unknown.
  double duration_s() const;
  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  bool is_open() const;

 private:
  struct Impl;
  AssetStatus OpenInput(const std::string& target, bool memory, int sample_rate, int channels);
  AssetStatus DecodeMore(AssetBlock* block);
  using Clock = std::chrono::steady_clock;
  // libavformat's check while it waits on the input.
  static int Interrupted(void* opaque);
  std::unique_ptr<Impl> impl_;
  std::function<bool()> interrupt_;
  // While a network open runs: when it gives up.
  Clock::time_point open_deadline_ = Clock::time_point::max();
  int network_timeout_ms_ = 10000;
  int sample_rate_ = 0;
  int channels_ = 0;
};

// Duration in seconds of the media at `url_or_path` (same rules as Open),
// 0 when it cannot be opened.
double AssetDurationSeconds(const std::string& url_or_path);

}  // namespace plat
