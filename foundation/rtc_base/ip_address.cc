/*
 * Stores an IPv4 or IPv6 address as a family tag plus 16 bytes in network order, and converts,
 * compares and classifies it. The family decides how many bytes count, and AF_UNSPEC marks an
 * address that holds none. The free functions work through the family and the typed accessors.
 */
#include "foundation/rtc_base/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

IPAddress::IPAddress() : family_(AF_UNSPEC) { memset(bytes_, 0, sizeof(bytes_)); }

IPAddress::IPAddress(const in_addr& ip4) : family_(AF_INET) {
  // An IPv4 address fills only the first 4 bytes, so the rest are zeroed to keep them defined.
  memset(bytes_, 0, sizeof(bytes_));
  memcpy(bytes_, &ip4, sizeof(ip4));
}

IPAddress::IPAddress(const in6_addr& ip6) : family_(AF_INET6) {
  memcpy(bytes_, &ip6, sizeof(bytes_));
}

IPAddress::IPAddress(uint32_t ip_in_host_byte_order) : family_(AF_INET) {
  memset(bytes_, 0, sizeof(bytes_));
  // For example, 0x7F000001 is stored as 127, 0, 0, 1, which is the order IPIsLoopback relies on.
  uint32_t network = htonl(ip_in_host_byte_order);
  memcpy(bytes_, &network, sizeof(network));
}

IPAddress::~IPAddress() = default;

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_) return false;
  switch (family_) {
    case AF_UNSPEC:
      return true;
    case AF_INET:
      return memcmp(bytes_, other.bytes_, 4) == 0;
    case AF_INET6:
      return memcmp(bytes_, other.bytes_, 16) == 0;
    default:
      return false;
  }
}

// The family is not checked here, so callers test it first, as IPIsAny does.
in_addr IPAddress::ipv4_address() const {
  in_addr a;
  memcpy(&a, bytes_, sizeof(a));
  return a;
}

in6_addr IPAddress::ipv6_address() const {
  in6_addr a;
  memcpy(&a, bytes_, sizeof(a));
  return a;
}

std::string IPAddress::ToString() const {
  if (family_ != AF_INET && family_ != AF_INET6) return std::string();
  char buffer[INET6_ADDRSTRLEN] = {0};
  if (rtc::inet_ntop(family_, bytes_, buffer, sizeof(buffer)) == nullptr) return std::string();
  return std::string(buffer);
}

bool IPIsUnspec(const IPAddress& ip) { return ip.family() == AF_UNSPEC; }

bool IPFromAddrInfo(const addrinfo* info, IPAddress* out) {
  if (info == nullptr || info->ai_addr == nullptr || out == nullptr) return false;
  if (info->ai_family == AF_INET6) {
    // The length is checked before copying a whole sockaddr_in6, which would otherwise read past a
    // shorter address. On failure `out` is left untouched.
    if (info->ai_addrlen < sizeof(sockaddr_in6)) return false;
    sockaddr_in6 sa;
    memcpy(&sa, info->ai_addr, sizeof(sa));
    *out = IPAddress(sa.sin6_addr);
    return true;
  }
  if (info->ai_family == AF_INET) {
    if (info->ai_addrlen < sizeof(sockaddr_in)) return false;
    sockaddr_in sa;
    memcpy(&sa, info->ai_addr, sizeof(sa));
    *out = IPAddress(sa.sin_addr);
    return true;
  }
  return false;
}

bool IPIsAny(const IPAddress& ip) {
  if (ip.family() == AF_INET) return ip.ipv4_address().s_addr == 0;
  if (ip.family() == AF_INET6) {
    static const unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    static const unsigned char kAny[16] = {0};
    in6_addr a = ip.ipv6_address();
    return memcmp(&a, kAny, 16) == 0 || memcmp(&a, kMappedAny, 16) == 0;
  }
  return false;
}

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET) {
    in_addr a = ip.ipv4_address();
    return reinterpret_cast<const unsigned char*>(&a)[0] == 127;
  }
  if (ip.family() == AF_INET6) {
    in6_addr a = ip.ipv6_address();
    return memcmp(&a, &in6addr_loopback, sizeof(a)) == 0;
  }
  return false;
}

IPAddress GetAnyIP(int family) {
  if (family == AF_INET) return IPAddress(static_cast<uint32_t>(INADDR_ANY));
  if (family == AF_INET6) return IPAddress(in6addr_any);
  return IPAddress();
}

const char* inet_ntop(int af, const void* src, char* dst, socklen_t size) {
  // The leading :: selects the system function; without it this wrapper would call itself.
  return ::inet_ntop(af, src, dst, size);
}

}  // namespace rtc
