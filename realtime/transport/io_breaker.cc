/*
 * Keeps at most one byte in a non-blocking pipe, so that a thread polling the read end can be
 * woken from another thread. Break writes the byte and sets a flag, Clear drains it and resets the
 * flag, and both do so under one mutex, which keeps flag and pipe in step.
 */
#include "realtime/transport/io_breaker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {

IOBreaker::~IOBreaker() { Close(); }

bool IOBreaker::Create() {
  // Called before the lock is taken, because Close locks the same non-recursive mutex.
  Close();
  std::lock_guard<std::mutex> lock(mu_);
  int fds[2] = {-1, -1};
  // Both ends non-blocking and kept from child processes in one step.
  const int ret = pipe2(fds, O_NONBLOCK | O_CLOEXEC);
  if (ret != 0) {
    NETSDK_LOGE("", "pipe fail, ret=%d, errno=%d", ret, errno);
    return false;
  }
  NETSDK_LOGI("", "pipe ok, readfd=%d, writefd=%d", fds[0], fds[1]);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  signalled_ = false;
  return true;
}

bool IOBreaker::Break() {
  std::lock_guard<std::mutex> lock(mu_);
  if (write_fd_ < 0) return false;
  // The earlier byte is still unread. Of three Breaks before a Clear, only the first writes.
  if (signalled_) return true;
  const char byte = '1';
  const ssize_t ret = write(write_fd_, &byte, 1);
  if (ret != 1) {
    NETSDK_LOGE("", "break fail, ret=%d, errno=%d", static_cast<int>(ret), errno);
    return false;
  }
  signalled_ = true;
  return true;
}

bool IOBreaker::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_fd_ < 0) return false;
  char bytes[128];
  const ssize_t ret = read(read_fd_, bytes, sizeof(bytes));
  // An empty pipe is a success, so Clear may be called without a Break before it.
  if (ret < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    NETSDK_LOGW("", "clear fail, Ret=%d, errno=%d", static_cast<int>(ret), errno);
    return false;
  }
  signalled_ = false;
  return true;
}

void IOBreaker::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
  read_fd_ = -1;
  write_fd_ = -1;
}

int IOBreaker::read_fd() {
  std::lock_guard<std::mutex> lock(mu_);
  return read_fd_;
}

bool IOBreaker::signalled() {
  std::lock_guard<std::mutex> lock(mu_);
  return signalled_;
}

}  // namespace mirel
