// Socket whose readiness, connection and closing arrive as signals.
#ifndef FOUNDATION_RTC_BASE_ASYNC_SOCKET_H_
#define FOUNDATION_RTC_BASE_ASYNC_SOCKET_H_

#include "foundation/rtc_base/sigslot.h"
#include "foundation/rtc_base/socket.h"

namespace rtc {

class AsyncSocket : public Socket {
 public:
  AsyncSocket();
  ~AsyncSocket() override;

  AsyncSocket* Accept(SocketAddress* paddr) override = 0;

  // Readiness signals may be emitted from the socket server's thread; they
  // hold their own mutex while emitting.
  sigslot::signal1<AsyncSocket*, sigslot::mutex_guarded> SignalReadable;
  sigslot::signal1<AsyncSocket*, sigslot::mutex_guarded> SignalWritable;
  sigslot::signal1<AsyncSocket*> SignalConnected;
  // The socket and the error number.
  sigslot::signal2<AsyncSocket*, int> SignalClosed;
};

}  // namespace rtc

#endif  // FOUNDATION_RTC_BASE_ASYNC_SOCKET_H_
