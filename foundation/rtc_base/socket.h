// Abstract socket: the operations every socket implementation provides.
#ifndef FOUNDATION_RTC_BASE_SOCKET_H_
#define FOUNDATION_RTC_BASE_SOCKET_H_

#include <cstddef>
#include <cstdint>

namespace rtc {

// The forward declaration is enough here, since the address appears only by reference, by pointer
// or as the return type of a pure virtual method. Code that calls or implements GetLocalAddress or
// GetRemoteAddress needs the full type.
class SocketAddress;

// Holds no state of its own, cannot be copied, and is constructed only through a derived class.
class Socket {
 public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };

  enum Option {
    OPT_DONTFRAGMENT = 0,
    OPT_RCVBUF = 1,
    OPT_SNDBUF = 2,
    OPT_NODELAY = 3,
    // The values jump from 3 to 5, so a table indexed by option has to allow for the gap.
    OPT_DSCP = 5,
  };

  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& addr) = 0;
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* pv, size_t cb) = 0;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) = 0;
  // timestamp receives -1 when the platform gives no receive time.
  virtual int Recv(void* pv, size_t cb, int64_t* timestamp) = 0;
  virtual int RecvFrom(void* pv, size_t cb, SocketAddress* paddr, int64_t* timestamp) = 0;
  virtual int Listen(int backlog) = 0;
  virtual Socket* Accept(SocketAddress* paddr) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  virtual ConnState GetState() const = 0;
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

 protected:
  Socket() = default;
};

}  // namespace rtc

#endif  // FOUNDATION_RTC_BASE_SOCKET_H_
