#pragma once
// Helpers shared by the audio process tests.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace audio_test {

// Collects the printf-form log lines while alive.
class LogLines : public rtc::LogSink {
 public:
  LogLines() : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~LogLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(line);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Interleaved sine of `frames` samples per channel, same on every channel.
inline std::vector<int16_t> Sine(int rate, int channels, size_t frames, double freq,
                                 double amplitude, size_t start = 0) {
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * M_PI * freq * static_cast<double>(i + start) / rate);
    for (int c = 0; c < channels; ++c) {
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(v);
    }
  }
  return out;
}

// Frequency of a tone from its zero crossings (rising edges), in Hz.
inline double ToneFrequency(const std::vector<int16_t>& mono, int rate) {
  int first = -1;
  int last = -1;
  int crossings = 0;
  for (size_t i = 1; i < mono.size(); ++i) {
    if (mono[i - 1] < 0 && mono[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

}  // namespace audio_test
