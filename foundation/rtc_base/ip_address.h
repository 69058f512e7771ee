// IP address value (unspecified, IPv4 or IPv6) and its helpers.
#ifndef FOUNDATION_RTC_BASE_IP_ADDRESS_H_
#define FOUNDATION_RTC_BASE_IP_ADDRESS_H_

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace rtc {

class IPAddress {
 public:
  // Family AF_UNSPEC, all address bytes zero.
  IPAddress();
  explicit IPAddress(const in_addr& ip4);
  explicit IPAddress(const in6_addr& ip6);
  // An IPv4 address given in host byte order.
  explicit IPAddress(uint32_t ip_in_host_byte_order);
  IPAddress(const IPAddress& other) = default;
  IPAddress& operator=(const IPAddress& other) = default;
  virtual ~IPAddress();

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

  int family() const { return family_; }
  in_addr ipv4_address() const;
  in6_addr ipv6_address() const;

  // The textual form, or an empty text for an unspecified address.
  std::string ToString() const;

 private:
  int family_;
  // IPv6 bytes, or the IPv4 address in network order in the first four bytes.
  unsigned char bytes_[16];
};

bool IPIsUnspec(const IPAddress& ip);
// The address of one name-lookup result; false for a null entry, an entry
// without an address or a family other than IPv4 and IPv6.
bool IPFromAddrInfo(const addrinfo* info, IPAddress* out);
// 0.0.0.0, :: and ::ffff:0.0.0.0.
bool IPIsAny(const IPAddress& ip);
// 127.x.x.x and ::1.
bool IPIsLoopback(const IPAddress& ip);
// The any-address of AF_INET or AF_INET6, otherwise an unspecified address.
IPAddress GetAnyIP(int family);

// The platform's address-to-text conversion.
const char* inet_ntop(int af, const void* src, char* dst, socklen_t size);

}  // namespace rtc

#endif  // FOUNDATION_RTC_BASE_IP_ADDRESS_H_
