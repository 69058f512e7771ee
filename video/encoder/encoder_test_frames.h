#pragma once
// Helpers shared by the encoder tests: a log sink that keeps the text and
// blank I420 frames.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/media/video_frame.h"
#include "foundation/rtc_base/logging.h"

namespace avbase {
namespace testing_frames {

class LineSink : public rtc::LogSink {
 public:
  LineSink() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LineSink() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu);
    text += line;
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string text;
};

// An I420 frame in one zeroed block, planes back to back.
inline std::shared_ptr<VideoFrame> BlankI420(int w, int h) {
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = static_cast<size_t>(cw) * ch;
  auto* data = static_cast<uint8_t*>(std::calloc(luma + 2 * chroma, 1));
  const int32_t strides[4] = {w, cw, cw, 0};
  return std::make_shared<VideoFrame>(data, data, data + luma, data + luma + chroma,
                                      static_cast<uint32_t>(luma + 2 * chroma), strides, static_cast<uint32_t>(w),
                                      static_cast<uint32_t>(h), kVideoFrameI420, 0);
}

}  // namespace testing_frames
}  // namespace avbase
