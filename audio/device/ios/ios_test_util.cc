/*
 * Captures log lines for assertions and puts process-wide audio state back to fixed values between
 * tests. A LogCapture receives lines from its construction to its destruction, and its queries
 * work on a locked copy of them.
 */
#include "audio/device/ios/ios_test_util.h"

#include "foundation/rtc_base/property_database.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/device/device.h"

namespace webrtc {
namespace ios_test {

LogCapture::LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
LogCapture::~LogCapture() { rtc::LogMessage::RemoveLogToStream(this); }

void LogCapture::OnLogMessage(const std::string& line) {
  // Lines may be logged from audio threads while the test reads them.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string l = line;
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  lines_.push_back(l);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::Count(const std::string& fragment) const {
  int n = 0;
  // Adds one per matching line, however often the fragment occurs in it.
  for (const auto& l : Lines()) n += l.find(fragment) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::Messages(const std::string& func) const {
  std::vector<std::string> out;
  const std::string key = "[Func:" + func + "] ";
  for (const auto& l : Lines()) {
    auto p = l.find(key);
    if (p != std::string::npos) out.push_back(l.substr(p + key.size()));
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// The shared session goes first, so that its observers are removed before the platform session
// beneath it is reset. The manual clock is switched on after the reset of the I/O state.
void ResetAudioWorld() {
  RTCAudioSession::freeInstance();
  RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
  RTCAudioSessionConfiguration::setUserConfiguration(nullptr);
  plat::AudioSession::shared().reset();
  plat::AudioIo::reset();
  plat::AudioIo::setManualClock(true);
  plat::OverrideMachineName("x86_64");
  plat::OverrideProcessorCount(2);
  rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt", false);
  rtc::PropertyDatabase::Instance()->SetInt(true, "speaker.iPortType", 0);
}

}  // namespace ios_test
}  // namespace webrtc
