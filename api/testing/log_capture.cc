/*
 * Turns raw log lines into parsed entries and answers queries about them. Two sinks stay
 * registered with the logger from constructor to destructor and hand their lines to Add, which
 * strips the prefixes, stores the entry under the mutex and then calls the observer. The queries
 * search a copy taken through Entries, so logging threads are not held up while they run.
 */
#include "api/testing/log_capture.h"

namespace api_testing {

LogCapture::LogCapture(rtc::LoggingSeverity min_severity)
    : stream_sink_(this, rtc::kLogTypeAll), printf_sink_(this, rtc::kLogTypePrintf) {
  rtc::LogMessage::AddLogToStream(&stream_sink_, min_severity);
  rtc::LogMessage::AddLogToStream(&printf_sink_, min_severity);
}

LogCapture::~LogCapture() {
  // The sinks are members and die after this body, so they must leave the logger here while still
  // alive.
  rtc::LogMessage::RemoveLogToStream(&stream_sink_);
  rtc::LogMessage::RemoveLogToStream(&printf_sink_);
}

void LogCapture::Add(const std::string& line) {
  LogEntry entry;
  std::string rest = line;
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  // Optional "[pid:tid] ", then "[X] ", then "(file:line): ".
  size_t pos = 0;
  // A colon before the first "]" tells "[12:34] " from "[I] (a.cc:5): "; for "[12:34] [I]
  // (a.cc:5): hi", pos becomes 8, then 12, and the text is "hi".
  if (rest.compare(0, 1, "[") == 0 && rest.find(':') < rest.find(']')) {
    pos = rest.find("] ") + 2;
  }
  if (rest.size() > pos + 3 && rest[pos] == '[' && rest[pos + 2] == ']') {
    entry.severity = rest[pos + 1];
    pos += 4;
  }
  if (rest.size() > pos && rest[pos] == '(') {
    const size_t end = rest.find("): ", pos);
    if (end != std::string::npos) pos = end + 3;
  }
  entry.text = rest.substr(std::min(pos, rest.size()));
  std::function<void(const LogEntry&)> observer;
  {
    std::lock_guard<std::mutex> l(lock_);
    entries_.push_back(entry);
    observer = observer_;
  }
  // Runs on a copy outside the lock, so an observer may call Entries or SetObserver without
  // deadlock.
  if (observer) observer(entry);
}

void LogCapture::SetObserver(std::function<void(const LogEntry&)> observer) {
  std::lock_guard<std::mutex> l(lock_);
  observer_ = std::move(observer);
}

std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> l(lock_);
  return entries_;
}

std::vector<std::string> LogCapture::Tagged(const std::string& tag) const {
  std::vector<std::string> out;
  const std::string prefix = "[" + tag + "]";
  for (const auto& e : Entries()) {
    if (e.text.compare(0, prefix.size(), prefix) == 0) out.push_back(e.text.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> LogCapture::TaggedWithSeverity(const std::string& tag) const {
  std::vector<std::string> out;
  const std::string prefix = "[" + tag + "]";
  for (const auto& e : Entries()) {
    if (e.text.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(std::string(1, e.severity) + ":" + e.text.substr(prefix.size()));
    }
  }
  return out;
}

int LogCapture::Count(const std::string& fragment) const {
  int n = 0;
  for (const auto& e : Entries()) n += e.text.find(fragment) != std::string::npos;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> l(lock_);
  entries_.clear();
}

}  // namespace api_testing
