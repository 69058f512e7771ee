#pragma once
// Socket factories and the waiting/waking engine under a message queue.
#include "foundation/rtc_base/async_socket.h"
#include "foundation/rtc_base/socket.h"

namespace rtc {

class MessageQueue;

class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  virtual Socket* CreateSocket(int type) = 0;
  virtual Socket* CreateSocket(int family, int type) = 0;
  virtual AsyncSocket* CreateAsyncSocket(int type) = 0;
  virtual AsyncSocket* CreateAsyncSocket(int family, int type) = 0;
};

class SocketServer : public SocketFactory {
 public:
  static constexpr int kForever = -1;

  virtual void SetMessageQueue(MessageQueue* queue) { (void)queue; }
  // Returns when woken, when `cms` ms passed (-1: no limit) or after I/O was
  // handled; false only when the underlying wait failed.
  virtual bool Wait(int cms, bool process_io) = 0;
  // Makes a running or the next Wait return.
  virtual void WakeUp() = 0;
};

}  // namespace rtc
