/*
 * Formats each message into one shared buffer under a mutex and prints it as a single flushed
 * line. The logger is never deleted: a static destructor only switches it off, so calls late in
 * process exit still find a valid lock and are dropped.
 */
#include "video/capture/mpf_log.h"

#include <cstdio>
#include <mutex>

namespace mpf {
namespace {

constexpr int kLogBufferSize = 4096;

struct Logger {
  std::mutex lock;
  char buffer[kLogBufferSize];
  bool enabled = true;
};

// Made by a static initialiser, released at exit.
Logger* const g_logger = new Logger;

struct LoggerRelease {
  ~LoggerRelease() {
    std::lock_guard<std::mutex> l(g_logger->lock);
    g_logger->enabled = false;
  }
} g_logger_release;

}  // namespace

void log_print(int level, const char* tag, int line, const char* format, ...) {
  if (level < kLogMinLevel || g_logger == nullptr) return;
  std::lock_guard<std::mutex> l(g_logger->lock);
  if (!g_logger->enabled) return;
  char* const buf = g_logger->buffer;
  int used = std::snprintf(buf, kLogBufferSize, "[MPF-%s:%d]", tag ? tag : "", line);
  if (used < 0) return;
  if (used > kLogBufferSize - 1) used = kLogBufferSize - 1;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf + used, kLogBufferSize - used, format, args);
  va_end(args);
  if (n > 0) used += n;
  // vsnprintf returns the untruncated length, so used may run past the buffer. 4094 is the largest
  // value that leaves room for newline and terminator.
  if (used >= kLogBufferSize - 1) {
    // A full buffer ends in newline and terminator.
    buf[kLogBufferSize - 2] = '\n';
    buf[kLogBufferSize - 1] = '\0';
  } else {
    buf[used] = '\n';
    buf[used + 1] = '\0';
  }
  std::printf("%s", buf);
  std::fflush(stdout);
}

}  // namespace mpf
