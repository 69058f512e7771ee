/*
 * Looks up hosts, waits on sockets, fills the read buffer and sends with timing for the RTMP
 * client. Waits for a lookup or for a ready socket are cut into slices of at most 100 ms with the
 * caller's interrupt asked between them, so a stop is noticed soon. ResolveHost hands getaddrinfo
 * or the hook to a detached thread, because such a lookup cannot be cancelled. tcp_write feeds one
 * process-wide SendStats, and the getters return the averages of the last window that closed.
 */
#include "publish/rtmp_socket.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <librtmp/log.h>

#include "foundation/rtc_base/thread_identity.h"
#include "foundation/utils/time_now.h"

namespace avcore {
namespace rtmp {
namespace {

std::mutex g_resolver_mutex;
ResolverFn g_resolver;

// Only the first address in the list is looked at, and it must be IPv6 or IPv4. No service name is
// passed, so the caller has to set the port itself.
int SystemLookup(const std::string& host, sockaddr_storage* out, socklen_t* len) {
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, nullptr, &result) != 0 || !result) return -1;
  int rc = -1;
  if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6)) {
    memcpy(out, result->ai_addr, sizeof(sockaddr_in6));
    *len = sizeof(sockaddr_in6);
    rc = 0;
  } else if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
    memcpy(out, result->ai_addr, sizeof(sockaddr_in));
    *len = sizeof(sockaddr_in);
    rc = 0;
  }
  freeaddrinfo(result);
  return rc;
}

// Shared between the waiting caller and the lookup thread, which may outlive
// the wait.
struct LookupState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Send statistics of the whole process, under one lock.
struct SendStats {
  std::mutex mutex;
  int64_t sum_unsent = 0;
  int64_t count = 0;
  int64_t sum_duration_us = 0;
  int avg_unsent = 0;
  int avg_duration_us = 0;
  int64_t window_start_us = 0;
  const uint64_t window_len_us = 1000000;
};

SendStats& Stats() {
  static SendStats stats;
  return stats;
}

std::atomic<int> g_send_timeout_ms{kDefaultSendTimeoutMs};
std::atomic<int64_t (*)()> g_stats_clock{nullptr};

int64_t StatsNowUs() {
  auto fn = g_stats_clock.load();
  return fn ? fn() : TimeNowUs();
}

int64_t MonoUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetResolverHook(ResolverFn fn) {
  std::lock_guard<std::mutex> lock(g_resolver_mutex);
  g_resolver = std::move(fn);
}

int ResolveHost(const std::string& host, sockaddr_storage* out, socklen_t* len,
                RTMPInterrupt* interrupt, int limit_ms) {
  if (host.empty()) return -1;
  ResolverFn fn;
  {
    // Copied under the lock and called without it, so a slow hook does not hold up
    // SetResolverHook, and replacing the hook leaves a running lookup on its own copy.
    std::lock_guard<std::mutex> lock(g_resolver_mutex);
    fn = g_resolver;
  }
  // The detached thread holds its own reference and copies of host and fn, so it can still finish
  // after this function has returned and `out` is gone.
  auto state = std::make_shared<LookupState>();
  std::thread([state, host, fn]() {
    rtc::SetCurrentThreadName("rtmp_resolve");
    sockaddr_storage addr{};
    socklen_t len = 0;
    int rc = fn ? fn(host, &addr, &len) : SystemLookup(host, &addr, &len);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->rc = rc;
    state->addr = addr;
    state->len = len;
    state->done = true;
    state->done_cv.notify_all();
  }).detach();

  const int64_t start = MonoUs();
  std::unique_lock<std::mutex> lock(state->mutex);
  // The done flag is tested before each wait, so an early result or a spurious wake-up does no
  // harm. The limit is checked only between slices: with limit_ms 250 the passes come at about 0,
  // 100, 200 and 300 ms, and the last one gives up.
  while (!state->done) {
    if (interrupt && interrupt->check && interrupt->check(interrupt->context)) return -1;
    if ((MonoUs() - start) / 1000 >= limit_ms) return -1;
    state->done_cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (state->rc != 0) return -1;
  if (state->addr.ss_family != AF_INET && state->addr.ss_family != AF_INET6) return -1;
  *out = state->addr;
  *len = state->len;
  return 0;
}

int WaitSocket(int fd, bool for_write) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int n = poll(&p, 1, 100);
  // Error and hang-up count as ready, so that the following recv or send runs and reports the real
  // cause.
  if (n > 0 && (p.revents & (p.events | POLLERR | POLLHUP | POLLNVAL))) return 0;
  return -1;
}

int WaitSocketInterruptible(int fd, bool for_write, RTMPInterrupt* interrupt) {
  for (;;) {
    if (interrupt && interrupt->check && interrupt->check(interrupt->context)) return -1;
    if (WaitSocket(fd, for_write) == 0) return 0;
  }
}

int RTMPSockBuf_Fill(RTMPSockBuf* sb) {
  if (sb->sb_size == 0) sb->sb_start = sb->sb_buf;
  for (;;) {
    if (WaitSocketInterruptible(sb->sb_socket, false, sb->interrupt) != 0) return -1;
    int room = kSockBufSize - sb->sb_size - static_cast<int>(sb->sb_start - sb->sb_buf);
    // No room is left behind the unread bytes, so they move to the front. With sb_start at offset
    // 16000 and 384 bytes unread, room is 16384 - 384 - 16000 = 0 before the move and 16000 after
    // it.
    if (room <= 0) {
      memmove(sb->sb_buf, sb->sb_start, sb->sb_size);
      sb->sb_start = sb->sb_buf;
      room = kSockBufSize - sb->sb_size;
    }
    ssize_t n = recv(sb->sb_socket, sb->sb_start + sb->sb_size, room, 0);
    if (n > 0) {
      sb->sb_size += static_cast<int>(n);
      return static_cast<int>(n);
    }
    // An orderly close by the peer is reported as a failure, because 0 already stands for the
    // receive time-out.
    if (n == 0) return -1;
    int err = errno;
    RTMP_Log(RTMP_LOGDEBUG, "%s, recv returned %d. GetSockError(): %d (%s)", __FUNCTION__,
             static_cast<int>(n), err, strerror(err));
    if (err == EWOULDBLOCK || err == EAGAIN) {
      sb->sb_timedout = 1;
      return 0;
    }
    if (err == EINTR) continue;
    return -1;
  }
}

int tcp_write(RTMPSockBuf* sb, const char* buf, int len) {
  // Linux has no SO_NWRITE: SIOCOUTQ gives the bytes not yet sent.
  int unsent = 0;
  if (ioctl(sb->sb_socket, SIOCOUTQ, &unsent) != 0) unsent = 0;
  SendStats& s = Stats();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sum_unsent += unsent;
    if (s.window_start_us == 0) s.window_start_us = StatsNowUs();
  }
  const int64_t t0 = MonoUs();
  ssize_t n = send(sb->sb_socket, buf, len, MSG_NOSIGNAL);
  // Saved at once, since the clock, log and lock calls below may change errno; it is put back
  // before the return for the caller to read.
  const int err = errno;
  const int64_t took = MonoUs() - t0;
  if (n < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, send returned %d. GetSockError(): %d (%s)", __FUNCTION__,
             static_cast<int>(n), err, strerror(err));
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sum_duration_us += took;
    s.count++;
    const int64_t now = StatsNowUs();
    // The window closes on the first write that ends at least one second after the window opened,
    // so the averages do not change while nothing is sent. A start of 0 marks that no window is
    // open; the next write opens one.
    if (s.window_start_us != 0 &&
        static_cast<uint64_t>(now - s.window_start_us) >= s.window_len_us && s.count > 0) {
      s.avg_unsent = static_cast<int>(s.sum_unsent / s.count);
      s.avg_duration_us = static_cast<int>(s.sum_duration_us / s.count);
      s.window_start_us = 0;
      s.sum_unsent = 0;
      s.sum_duration_us = 0;
      s.count = 0;
    }
  }
  errno = err;
  return n < 0 ? -1 : static_cast<int>(n);
}

// A time-out of 0 on the socket would let a send to a server that stopped
// reading block for ever: one that is not positive gives the default.
void SetSendTimeoutMs(int ms) { g_send_timeout_ms.store(ms > 0 ? ms : kDefaultSendTimeoutMs); }
int GetSendTimeoutMs() { return g_send_timeout_ms.load(); }

int GetAvgSendBufferBytes() {
  std::lock_guard<std::mutex> lock(Stats().mutex);
  return Stats().avg_unsent;
}

int GetAvgSendDurationUs() {
  std::lock_guard<std::mutex> lock(Stats().mutex);
  return Stats().avg_duration_us;
}

int GetSendBufferSize() { return kSendBufferSize; }

void ResetSendStatistics() {
  SendStats& s = Stats();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sum_unsent = s.count = s.sum_duration_us = 0;
  s.avg_unsent = s.avg_duration_us = 0;
  s.window_start_us = 0;
}

void SetSendStatsClock(int64_t (*now_us)()) { g_stats_clock.store(now_us); }

}  // namespace rtmp
}  // namespace avcore
