#pragma once
// A host name and/or IP address with a port.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "foundation/rtc_base/ip_address.h"

namespace rtc {

class SocketAddress {
 public:
  SocketAddress();
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(const IPAddress& ip, int port);
  SocketAddress(const SocketAddress& other);
  SocketAddress& operator=(const SocketAddress& other);

  void Clear();

  // A literal IP sets the address too.
  void SetIP(const std::string& hostname);
  void SetIP(const IPAddress& ip);
  // Keeps the host name.
  void SetResolvedIP(const IPAddress& ip);
  void SetPort(int port);
  void SetScopeID(int id) { scope_id_ = id; }

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ipaddr() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  int scope_id() const { return scope_id_; }
  bool literal() const { return literal_; }

  // The host name unless it is empty or literal, else the IP text ("[...]" for IPv6).
  std::string HostAsURIString() const;
  std::string ToString() const;

  bool IsAnyIP() const;
  bool IsLoopbackIP() const;
  bool IsUnresolvedIP() const;

  bool operator==(const SocketAddress& o) const;
  bool operator!=(const SocketAddress& o) const { return !(*this == o); }

  // Clears `storage` and fills it; returns the length used (0 for no family).
  size_t ToSockAddrStorage(sockaddr_storage* storage) const;

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  int scope_id_ = 0;
  bool literal_ = false;
};

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& storage, SocketAddress* out);

}  // namespace rtc
