/*
 * Checks the address value type and its free helpers, largely through tables of literals that two
 * small functions parse with the system's own conversion. The tables pin down the borders between
 * families: a mapped IPv6 address, its IPv4 counterpart and the unspecified value stay distinct
 * even where their bytes agree. Lookup results come from numeric hosts, so no test depends on a
 * network.
 */
#include "foundation/rtc_base/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace rtc {
namespace {

// A non-fatal check, since googletest's fatal assertions need a function returning void; the
// streamed text names the literal that failed to parse.
IPAddress V4(const char* text) {
  in_addr a;
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return IPAddress(a);
}

IPAddress V6(const char* text) {
  in6_addr a;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
  return IPAddress(a);
}

// Upper case and written-out zeros come back in short lower case. The last row has a dotted tail
// on input but prints in hex, because its leading bits are not zero as in ::ffff:10.0.0.1.
TEST(IPAddressTest, FormatsBothFamilies) {
  const struct {
    IPAddress ip;
    int family;
    const char* text;
  } cases[] = {
      {IPAddress(), AF_UNSPEC, ""},
      {V4("0.0.0.0"), AF_INET, "0.0.0.0"},
      {V4("192.168.1.20"), AF_INET, "192.168.1.20"},
      {IPAddress(0x7F000001u), AF_INET, "127.0.0.1"},
      {V6("::"), AF_INET6, "::"},
      {V6("::1"), AF_INET6, "::1"},
      {V6("2001:DB8:0:0:0:0:0:1"), AF_INET6, "2001:db8::1"},
      {V6("fe80::1:2:3:4"), AF_INET6, "fe80::1:2:3:4"},
      {V6("::ffff:10.0.0.1"), AF_INET6, "::ffff:10.0.0.1"},
      {V6("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"), AF_INET6,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ip.family(), c.family);
    EXPECT_EQ(c.ip.ToString(), c.text);
    EXPECT_EQ(IPIsUnspec(c.ip), c.family == AF_UNSPEC);
  }
}

TEST(IPAddressTest, StoresNetworkOrderBytes) {
  // 0xC0A80114 splits into C0, A8, 01, 14, that is 192, 168, 1, 20; the most significant byte
  // comes first in memory whatever the host's byte order.
  IPAddress ip(0xC0A80114u);  // 192.168.1.20
  in_addr a = ip.ipv4_address();
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  EXPECT_EQ(b[0], 192);
  EXPECT_EQ(b[3], 20);
  EXPECT_EQ(ip, V4("192.168.1.20"));
  in6_addr six = V6("2001:db8::1").ipv6_address();
  EXPECT_EQ(six.s6_addr[0], 0x20);
  EXPECT_EQ(six.s6_addr[15], 0x01);
}

TEST(IPAddressTest, Comparisons) {
  const struct {
    IPAddress a, b;
    bool equal;
  } cases[] = {
      {IPAddress(), IPAddress(), true},
      {V4("1.2.3.4"), V4("1.2.3.4"), true},
      {V4("1.2.3.4"), V4("1.2.3.5"), false},
      {V6("2001:db8::1"), V6("2001:db8::1"), true},
      {V6("2001:db8::1"), V6("2001:db8::2"), false},
      {V4("1.2.3.4"), V6("::ffff:1.2.3.4"), false},
      {V4("0.0.0.0"), V6("::"), false},
      {V4("0.0.0.0"), IPAddress(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.ToString() + " vs " + c.b.ToString());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  IPAddress copy = V6("fe80::9");
  IPAddress assigned;
  assigned = copy;
  EXPECT_EQ(assigned, V6("fe80::9"));
}

TEST(IPAddressTest, AnyAndLoopback) {
  const struct {
    IPAddress ip;
    bool any;
    bool loopback;
  } cases[] = {
      {IPAddress(), false, false},
      {V4("0.0.0.0"), true, false},
      {V4("0.0.0.1"), false, false},
      {V4("127.0.0.1"), false, true},
      {V4("127.1.2.3"), false, true},
      {V4("128.0.0.1"), false, false},
      {V6("::"), true, false},
      {V6("::ffff:0.0.0.0"), true, false},
      {V6("::ffff:0.0.0.1"), false, false},
      {V6("::1"), false, true},
      {V6("::ffff:127.0.0.1"), false, false},
      {V6("::2"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip.ToString());
    EXPECT_EQ(IPIsAny(c.ip), c.any);
    EXPECT_EQ(IPIsLoopback(c.ip), c.loopback);
  }
  EXPECT_EQ(GetAnyIP(AF_INET), V4("0.0.0.0"));
  EXPECT_EQ(GetAnyIP(AF_INET6), V6("::"));
  EXPECT_EQ(GetAnyIP(AF_INET6).family(), AF_INET6);
  EXPECT_TRUE(IPIsUnspec(GetAnyIP(AF_UNIX)));
}

TEST(IPAddressTest, FromAddrInfo) {
  IPAddress out;
  EXPECT_FALSE(IPFromAddrInfo(nullptr, &out));

  addrinfo hints = {};
  // Parses the host without a name query; the zeroed family field lets the same hints serve both
  // families.
  hints.ai_flags = AI_NUMERICHOST;
  const struct {
    const char* host;
    IPAddress expected;
  } cases[] = {{"10.1.2.3", V4("10.1.2.3")}, {"2001:db8::7", V6("2001:db8::7")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    addrinfo* result = nullptr;
    ASSERT_EQ(getaddrinfo(c.host, nullptr, &hints, &result), 0);
    EXPECT_TRUE(IPFromAddrInfo(result, &out));
    EXPECT_EQ(out, c.expected);
    freeaddrinfo(result);
  }

  // Supported family but null ai_addr. The entry after it does have an address, so there the
  // family must cause the refusal.
  addrinfo empty = {};
  empty.ai_family = AF_INET;
  EXPECT_FALSE(IPFromAddrInfo(&empty, &out));
  sockaddr_storage storage = {};
  addrinfo other = {};
  other.ai_family = AF_UNIX;
  other.ai_addr = reinterpret_cast<sockaddr*>(&storage);
  other.ai_addrlen = sizeof(storage);
  EXPECT_FALSE(IPFromAddrInfo(&other, &out));
}

TEST(IPAddressTest, InetNtopPassesThrough) {
  in6_addr a = V6("2001:db8::1").ipv6_address();
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(rtc::inet_ntop(AF_INET6, &a, text, sizeof(text)), "2001:db8::1");
  char tiny[4];
  // The text needs 11 characters and a terminator, so four bytes must yield null.
  EXPECT_EQ(rtc::inet_ntop(AF_INET6, &a, tiny, sizeof(tiny)), nullptr);
}

}  // namespace
}  // namespace rtc
