#pragma once
// Socket layer of the RTMP client: name lookup, bounded connect, interruptible
// reads and measured writes, with process-wide send statistics.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

namespace avcore {
namespace rtmp {

// Asked before and between waits for the server; nonzero gives up.
struct RTMPInterrupt {
  int (*check)(void* context) = nullptr;
  void* context = nullptr;
};

inline constexpr int kSockBufSize = 16384;
inline constexpr int kSendBufferSize = 49152;

struct RTMPSockBuf {
  int sb_socket = -1;
  int sb_size = 0;            // bytes buffered
  char* sb_start = nullptr;   // read position
  char sb_buf[kSockBufSize];
  int sb_timedout = 0;
  RTMPInterrupt* interrupt = nullptr;
};

// Name lookup used by the client; runs on a helper thread. Fills `out` and
// `len` with the first address found; returns 0 on success.
using ResolverFn =
    std::function<int(const std::string& host, sockaddr_storage* out, socklen_t* len)>;
// Replaces the lookup (tests); an empty function restores getaddrinfo.
void SetResolverHook(ResolverFn fn);

// Looks `host` up, waiting in 100 ms slices that ask `interrupt` and give up
// after `limit_ms`. Returns 0 on success.
int ResolveHost(const std::string& host, sockaddr_storage* out, socklen_t* len,
                RTMPInterrupt* interrupt, int limit_ms);

// 0 when the descriptor is ready within 100 ms, -1 otherwise.
int WaitSocket(int fd, bool for_write);
// 100 ms waits until ready (0) or until the interrupt answers nonzero (-1).
int WaitSocketInterruptible(int fd, bool for_write, RTMPInterrupt* interrupt);

// Bytes read, 0 on a receive time-out, -1 on failure.
int RTMPSockBuf_Fill(RTMPSockBuf* sb);
// One send with measurement; bytes sent or -1.
int tcp_write(RTMPSockBuf* sb, const char* buf, int len);

inline constexpr int kDefaultSendTimeoutMs = 3000;
// Process-wide send time-out (ms) used for SO_SNDTIMEO; 3000 until set, and
// when set to a value that is not positive.
void SetSendTimeoutMs(int ms);
int GetSendTimeoutMs();
// Averages of the last complete one-second window.
int GetAvgSendBufferBytes();
int GetAvgSendDurationUs();
int GetSendBufferSize();
// Clears the window and the averages (not the send time-out).
void ResetSendStatistics();
// Clock of the statistics window (µs); tests replace it. Null restores.
void SetSendStatsClock(int64_t (*now_us)());

}  // namespace rtmp
}  // namespace avcore
