#pragma once
// Collects the encoder's log lines in tests.
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/common/trace.h"

namespace VaroEnc {

class LogCapture {
 public:
  LogCapture() {
    trace_.SetTraceLevel(VARO_LOG_DETAIL);
    trace_.SetTraceCallback(&LogCapture::OnLine);
    trace_.SetTraceCallbackContext(this);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  SVaroLogContext* Ctx() { return &trace_.m_sLogCtx; }

  // For use as the encoder object's trace callback with this object as context.
  static void OnLine(void* pCtx, int32_t iLevel, const char* kpLine) {
    static_cast<LogCapture*>(pCtx)->lines_.emplace_back(iLevel, kpLine);
  }

  // The message of a line: what follows the level word of its prefix.
  static std::string Message(const std::string& line) {
    for (const char* word : {"Error:", "Warning:", "Info:", "Debug:", "Detail:"}) {
      const size_t at = line.find(std::string(", ") + word);
      if (at != std::string::npos) return line.substr(at + 2 + std::string(word).size());
    }
    return line;
  }

  // True when a line of this level carries exactly this message.
  bool Has(int32_t iLevel, const std::string& message) const {
    for (const auto& [level, line] : lines_) {
      if (level == iLevel && Message(line) == message) return true;
    }
    return false;
  }
  // Lines whose message contains the text, any level.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& entry : lines_) {
      if (Message(entry.second).find(text) != std::string::npos) ++n;
    }
    return n;
  }
  const std::vector<std::pair<int32_t, std::string>>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  varoCodecTrace trace_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

}  // namespace VaroEnc
