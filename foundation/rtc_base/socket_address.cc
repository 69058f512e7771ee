/*
 * Keeps a host name, an IP address, a port and a scope id together, and converts them to text and
 * to and from the system's socket address structures. A host name that is an IP literal fills in
 * the address at once. Any other name leaves a default address until SetResolvedIP supplies one,
 * and the name is kept.
 */
#include "foundation/rtc_base/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace rtc {

SocketAddress::SocketAddress() = default;

SocketAddress::SocketAddress(const std::string& hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) {
  SetIP(ip);
  SetPort(port);
}

SocketAddress::SocketAddress(const SocketAddress& other) = default;
SocketAddress& SocketAddress::operator=(const SocketAddress& other) = default;

void SocketAddress::Clear() {
  hostname_.clear();
  literal_ = false;
  ip_ = IPAddress();
  port_ = 0;
  scope_id_ = 0;
}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, hostname.c_str(), &v4) == 1) {
    ip_ = IPAddress(v4);
    literal_ = true;
  } else if (inet_pton(AF_INET6, hostname.c_str(), &v6) == 1) {
    ip_ = IPAddress(v6);
    literal_ = true;
  } else {
    ip_ = IPAddress();
    literal_ = false;
  }
  // A scope id belongs to the address it was set for, so SetScopeID has to come after SetIP.
  scope_id_ = 0;
}

void SocketAddress::SetIP(const IPAddress& ip) {
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
  scope_id_ = 0;
}

void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  // literal_ and hostname_ stay as they are, so a resolved name still appears as the name in
  // HostAsURIString.
  ip_ = ip;
  scope_id_ = 0;
}

// Ports are expected in the range 0 to 65535, as the cast keeps only the low 16 bits.
void SocketAddress::SetPort(int port) { port_ = static_cast<uint16_t>(port); }

std::string SocketAddress::HostAsURIString() const {
  if (!hostname_.empty() && !literal_) return hostname_;
  // The brackets keep the colons of the address apart from the one before the port, as in
  // "[::1]:80".
  if (ip_.family() == AF_INET6) return "[" + ip_.ToString() + "]";
  return ip_.ToString();
}

std::string SocketAddress::ToString() const {
  return HostAsURIString() + ":" + std::to_string(static_cast<unsigned>(port_));
}

bool SocketAddress::IsAnyIP() const { return IPIsAny(ip_); }

bool SocketAddress::IsLoopbackIP() const {
  return IPIsLoopback(ip_) || (IPIsAny(ip_) && hostname_ == "localhost");
}

bool SocketAddress::IsUnresolvedIP() const {
  return IPIsUnspec(ip_) && !literal_ && !hostname_.empty();
}

bool SocketAddress::operator==(const SocketAddress& o) const {
  if (port_ != o.port_) return false;
  // Host names decide only when neither side has an IP, and are ignored otherwise. Scope ids are
  // not compared.
  if (IPIsUnspec(ip_) && IPIsUnspec(o.ip_)) return hostname_ == o.hostname_;
  return ip_ == o.ip_;
}

size_t SocketAddress::ToSockAddrStorage(sockaddr_storage* storage) const {
  // Fields that are not set below, such as sin6_flowinfo, stay zero.
  std::memset(storage, 0, sizeof(*storage));
  if (ip_.family() == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    sin->sin_addr = ip_.ipv4_address();
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port_);
    sin6->sin6_addr = ip_.ipv6_address();
    sin6->sin6_scope_id = static_cast<uint32_t>(scope_id_);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& storage, SocketAddress* out) {
  if (!out) return false;
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    *out = SocketAddress(IPAddress(sin->sin_addr), ntohs(sin->sin_port));
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    *out = SocketAddress(IPAddress(sin6->sin6_addr), ntohs(sin6->sin6_port));
    // Has to follow the assignment, because the constructor goes through SetIP, which resets the
    // scope id to 0.
    out->SetScopeID(static_cast<int>(sin6->sin6_scope_id));
    return true;
  }
  return false;
}

}  // namespace rtc
