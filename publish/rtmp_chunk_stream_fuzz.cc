// What an RTMP server sends after the handshake, as the client reads it while
// setting up a stream: chunk headers, message assembly, protocol control and
// commands. The bytes arrive over a socket pair whose far end then stops
// sending; the client's own answers go into that socket's buffer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <librtmp/log.h>

#include "publish/rtmp_client.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int buf = 1 << 20;
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  size_t off = 0;
  while (off < size) {
    const ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  // A client answer that finds the buffer full fails instead of waiting.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  using namespace avcore::rtmp;
  RTMP r;
  RTMP_Init(&r);
  RTMP_EnableWrite(&r);
  r.Link.playpath.assign(1, 's');
  r.m_sb.sb_socket = fds[0];
  r.m_sb.sb_start = r.m_sb.sb_buf;
  r.m_bSendCounter = 1;
  r.m_numInvokes = 1;
  r.m_methodCalls.emplace_back("connect", 1);
  if (RTMP_WaitPublished(&r, 0)) {
    // Published: whatever else came is read as it would be on a later read.
    RTMPPacket packet;
    for (int i = 0; i < 64 && RTMP_IsConnected(&r) && RTMP_ReadPacket(&r, &packet); ++i) {
      if (packet.IsReady()) RTMP_ClientPacket(&r, &packet);
    }
  }
  RTMP_Close(&r);
  close(fds[1]);
  return 0;
}
