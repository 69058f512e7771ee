/*
 * Checks URL parameter parsing, URL stripping, the server list and the choice of servers, mostly
 * through tables of cases that name themselves with SCOPED_TRACE. Log lines are part of what is
 * tested: some tests capture them to check the error texts, and the last one checks that parameter
 * values stay out of them. Each case or test builds its own ServerList, so no index or entry
 * carries over.
 */
#include "realtime/sdk/engine/server_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "realtime/sdk/common/redact_url.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Turns the list into plain pairs, because ServerAddr defines no equality operator and the tables
// hold pairs.
std::vector<std::pair<std::string, uint32_t>> Servers(const ServerList& list) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const ServerAddr& s : list.servers) out.emplace_back(s.host, s.port);
  return out;
}

// The cases cover both ways a pair is read: ended by an '&' inside the loop, or last in the URL
// and read after it. "x?a=1&b=&=2&c=3" drops an empty value and an empty key in the loop and takes
// "c" from the tail.
TEST(UrlParamsTest, PairsAfterTheSeparator) {
  struct Case {
    const char* url;
    char separator;
    UrlParamMap expected;
  };
  const Case cases[] = {
      {"x?a=1&b=&=2&c=3", '?', {{"a", "1"}, {"c", "3"}}},
      {"x?a=1&a=2", '?', {{"a", "1"}}},
      {"x?a=1&a=2", '@', {}},
      {"x?", '?', {}},
      {"?", '?', {}},
      {"x?a", '?', {}},
      {"x?a=", '?', {}},
      {"x?=1", '?', {}},
      {"x?&&a=1&", '?', {{"a", "1"}}},
      {"x?a=b=c&d=1", '?', {{"a", "b=c"}, {"d", "1"}}},
      {"x?a&b=1", '?', {{"b", "1"}}},  // "a" has no "=" of its own
      {"bolt://h/app/s@sfu_ip=10.0.0.1&sfu_port=9000", '@',
       {{"sfu_ip", "10.0.0.1"}, {"sfu_port", "9000"}}},
      // Both separators: the query runs up to the end, '@' included.
      {"bolt://h/app/s?k=v@slb_ip=1.2.3.4:5&t=x", '?', {{"k", "v@slb_ip=1.2.3.4:5"}, {"t", "x"}}},
      {"bolt://h/app/s?k=v@slb_ip=1.2.3.4:5&t=x", '@', {{"slb_ip", "1.2.3.4:5"}, {"t", "x"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.url) + " " + tc.separator);
    EXPECT_EQ(GetUrlPrivateParamMap(tc.url, tc.separator), tc.expected);
  }
}

TEST(UrlParamsTest, MalformedUrlsAreLoggedAsErrors) {
  testing::NetsdkLogCapture log;
  EXPECT_TRUE(GetUrlPrivateParamMap("x", '?').empty());
  EXPECT_EQ(log.Count("empty url, size=1"), 1u);
  EXPECT_TRUE(GetUrlPrivateParamMap("xy", '?').empty());
  // The position is npos printed as an unsigned long, so the expected number holds where that type
  // has 64 bits.
  EXPECT_EQ(log.Count("invalid format, url size=2, [?] pos=18446744073709551615"), 1u);
  EXPECT_TRUE(GetUrlPrivateParamMap("xy?", '?').empty());
  EXPECT_EQ(log.Count("invalid format, url size=3, [?] pos=2"), 1u);
}

TEST(UrlParamsTest, StripForms) {
  struct Case {
    const char* url;
    const char* no_private;
    const char* key;
  };
  const Case cases[] = {
      {"bolt://h/a/s", "bolt://h/a/s", "bolt://h/a/s"},
      {"bolt://h/a/s?k=v", "bolt://h/a/s?k=v", "bolt://h/a/s"},
      {"bolt://h/a/s@sfu_ip=1", "bolt://h/a/s", "bolt://h/a/s"},
      {"bolt://h/a/s?k=v@sfu_ip=1", "bolt://h/a/s?k=v", "bolt://h/a/s"},
      {"bolt://h/a/s@x?y", "bolt://h/a/s", "bolt://h/a/s@x"},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(StripUrlPrivateParams(tc.url), tc.no_private);
    EXPECT_EQ(StripUrlParams(tc.url), tc.key);
  }
}

TEST(ServerListTest, AddAndGetWithWrap) {
  testing::NetsdkLogCapture log;
  ServerList list;
  std::string host = "old";
  uint32_t port = 77;
  // A failed read empties the host and leaves the port at 77, so a caller must go by the return
  // value and not by the port.
  EXPECT_FALSE(GetServer(&list, &host, &port, false));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 77u);
  EXPECT_EQ(log.Count("invalid server vec, cur_idx=0, size=0"), 1u);

  EXPECT_FALSE(AddServer(&list, "", 80));
  // 65536 is the first port refused; the entries added below use 0 and 65535, the two ends of the
  // accepted range.
  EXPECT_FALSE(AddServer(&list, "h", 65536));
  EXPECT_EQ(log.Count("invalid param, server=h:65536"), 1u);
  ASSERT_TRUE(AddServer(&list, "a", 0));
  ASSERT_TRUE(GetServer(&list, &host, &port, true));  // one entry: itself again
  EXPECT_EQ(host, "a");
  EXPECT_EQ(port, 0u);
  ASSERT_TRUE(AddServer(&list, "b", 65535));
  // The index goes from 0 to (0 + 1) % 2 = 1, which is "b". The read without advance stays there,
  // and the next advance wraps to (1 + 1) % 2 = 0.
  ASSERT_TRUE(GetServer(&list, &host, &port, true));
  EXPECT_EQ(host, "b");
  ASSERT_TRUE(GetServer(&list, &host, &port, false));
  EXPECT_EQ(host, "b");
  ASSERT_TRUE(GetServer(&list, &host, &port, true));
  EXPECT_EQ(host, "a");
  // The two matches are the advance on the one-entry list and the wrap back to "a".
  EXPECT_EQ(log.Count("get server=a:0, next_server_flag=1"), 2u);
  list.index = 9;  // out of range: back to the first
  ASSERT_TRUE(GetServer(&list, &host, &port, false));
  EXPECT_EQ(host, "a");
  ClearServers(&list);
  EXPECT_TRUE(list.servers.empty());
  EXPECT_EQ(list.index, 0);
}

TEST(ServerListTest, LoadBalancerChoices) {
  struct Case {
    const char* url;
    std::vector<std::pair<std::string, uint32_t>> expected;
  };
  // In the long list "a:" has no port, ":80" no host and "b" no colon; -1 and 70000 fail the port
  // limit. "e:81x" and "f:1:2" stay because reading the port stops at the first character that is
  // not a digit. The "slb_ip" address comes first even when the URL names it last.
  const Case cases[] = {
      {"bolt://h/a/s?k=v&slb_i_multi=10.0.0.1:1106|10.0.0.2:1106",
       {{"10.0.0.1", 1106}, {"10.0.0.2", 1106}}},
      {"bolt://h/a/s?slb_i_multi=||1.1.1.1:80||", {{"1.1.1.1", 80}}},
      {"bolt://h/a/s?slb_i_multi=1.1.1.1:80&slb_ip=2.2.2.2:90", {{"2.2.2.2", 90}, {"1.1.1.1", 80}}},
      {"bolt://h/a/s?slb_i_multi=a:|:80|b|c:-1|d:70000|e:81x|f:1:2", {{"e", 81}, {"f", 1}}},
      {"bolt://h/a/s?slb_ip=::1", {}},  // cut at its first ':', empty host
      {"bolt://h/a/s", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    ServerList list;
    // The old entry and the index of 1 must both be gone afterwards, even for a URL that names no
    // load balancer.
    AddServer(&list, "stale", 1);
    list.index = 1;
    GetTenfoldIpAndPort(tc.url, &list);
    EXPECT_EQ(Servers(list), tc.expected);
    EXPECT_EQ(list.index, 0);
  }
}

TEST(ServerListTest, PrepareServerList) {
  struct Case {
    const char* name;
    const char* url;
    const char* remembered;
    std::vector<std::pair<std::string, uint32_t>> expected;
  };
  const Case cases[] = {
      {"remembered first", "bolt://h/a/s@sfu_ip=1.1.1.1&sfu_port=5", "9.9.9.9",
       {{"9.9.9.9", 1106}}},
      {"sfu after @", "bolt://h/a/s?slb_ip=2.2.2.2:6@sfu_ip=1.1.1.1&sfu_port=5", "",
       {{"1.1.1.1", 5}}},
      {"sfu_port missing: load balancer", "bolt://h/a/s?slb_ip=2.2.2.2:6@sfu_ip=1.1.1.1", "",
       {{"2.2.2.2", 6}}},
      {"sfu_port not a number: load balancer",
       "bolt://h/a/s?slb_ip=2.2.2.2:6@sfu_ip=1.1.1.1&sfu_port=5x", "", {{"2.2.2.2", 6}}},
      {"sfu_port negative: load balancer", "bolt://h/a/s?slb_ip=2.2.2.2:6@sfu_ip=1.1.1.1&sfu_port=-5",
       "", {{"2.2.2.2", 6}}},
      {"sfu_port out of range", "bolt://h/a/s@sfu_ip=1.1.1.1&sfu_port=65536", "", {}},
      {"nothing", "bolt://h/a/s", "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerList list;
    // The list starts empty, so the return value must be true exactly when servers are expected.
    // The port argument matters just for the case with a remembered address.
    EXPECT_EQ(PrepareServerList(tc.url, tc.remembered, kDefaultServerPort, &list),
              !tc.expected.empty());
    EXPECT_EQ(Servers(list), tc.expected);
  }
}

TEST(ServerListTest, PrepareAppendsToWhatTheListHolds) {
  ServerList list;
  AddServer(&list, "a", 1);
  // The "sfu_ip" branch is used here because it appends; the load-balancer branch would have
  // emptied the list and dropped "a".
  EXPECT_TRUE(PrepareServerList("bolt://h/a/s@sfu_ip=b&sfu_port=2", "", 1106, &list));
  EXPECT_THAT(Servers(list), ElementsAre(Pair("a", 1u), Pair("b", 2u)));
}

TEST(UrlParamsTest, LogsNeitherValuesNorThePrivatePart) {
  testing::NetsdkLogCapture log;
  const std::string url =
      "bolt://localhost:1106/app/stream?auth_key=1-0-0-SECRET@slb_ip=127.0.0.1:9&token=SECRET2";
  GetUrlPrivateParamMap(url, '?');
  GetUrlPrivateParamMap(url, '@');
  ServerList list;
  // The '@' part has no "sfu_ip", so this call goes on to the load balancers and parses the URL
  // again with '?'. Together with the direct call above, that makes the two '?' log lines expected
  // below.
  PrepareServerList(url, "", 1106, &list);
  // Shows that parameter lines were captured at all; without it the zero count at the end could
  // pass on an empty log.
  ASSERT_GT(log.Count("get url params, key=auth_key"), 0u);
  EXPECT_EQ(log.Count("get param from url, separator=?, url=" + RedactUrl(url)), 2u);
  EXPECT_EQ(RedactUrl(url), "bolt://localhost:1106/app/***");
  EXPECT_EQ(log.Count("SECRET"), 0u);
}

}  // namespace
}  // namespace mirel
