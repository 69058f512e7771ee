#pragma once
// Helpers of the iOS audio tests: a log capture and a reset of every
// process-wide audio state between tests.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"

namespace webrtc {
namespace ios_test {

class LogCapture : public rtc::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  void OnLogMessage(const std::string& line) override;
  std::vector<std::string> Lines() const;
  // Lines containing `fragment`.
  int Count(const std::string& fragment) const;
  // Texts after "[Func:<func>] " of the lines of `func`, in order.
  std::vector<std::string> Messages(const std::string& func) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Simulator, virtual units (manual clock), session object, stored
// configurations, "mic.bInterrupt"/"speaker.iPortType", device overrides.
void ResetAudioWorld();

}  // namespace ios_test
}  // namespace webrtc
