#pragma once
// Non-blocking UDP sockets served by one process-wide epoll thread "udp_io":
// each datagram is handed, with its sender's address and the kernel's time of
// arrival, to the socket's queue.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace plat {

// An IPv4 or IPv6 address with a port.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  uint16_t port() const;
  // The numeric host text ("127.0.0.1", "::1"), or "" when empty.
  std::string host() const;
  // Family, address and port are equal.
  bool operator==(const SocketAddr& other) const;
  bool operator!=(const SocketAddr& other) const { return !(*this == other); }

  // A numeric IPv4 or IPv6 host; nothing for names or malformed text.
  static std::optional<SocketAddr> FromNumeric(const std::string& host, uint16_t port);
  static SocketAddr FromSockaddr(const sockaddr* addr, socklen_t length);
};

class UdpSocket {
 public:
  // Called on the socket's queue; `data` is valid during the call.
  // `received` is the wall-clock time the datagram arrived.
  using Handler = std::function<void(const uint8_t* data, size_t size, const SocketAddr& from,
                                     std::chrono::system_clock::time_point received)>;

  // A socket bound to `local` (port 0: any free port), or to any local
  // address and port of `family` (AF_INET, AF_INET6). Null on failure.
  static std::shared_ptr<UdpSocket> Bind(const SocketAddr& local,
                                         std::shared_ptr<DispatchQueue> queue, Handler handler);
  static std::shared_ptr<UdpSocket> Open(int family, std::shared_ptr<DispatchQueue> queue,
                                         Handler handler);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends one datagram without blocking; 0, or the errno of the failure.
  int SendTo(const void* data, size_t size, const SocketAddr& to);
  SocketAddr LocalAddress() const;
  // Closes the descriptor; no handler call starts after it returned (one
  // already running may finish). Called by the destructor.
  void Close();

  // Sockets opened by this process so far.
  static uint64_t OpenedCount();

  // Datagrams longer than this are cut to it.
  static constexpr size_t kMaxDatagram = 2048;

  struct State;  // shared with the I/O thread

 private:
  explicit UdpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace plat
