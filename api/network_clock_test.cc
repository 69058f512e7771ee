// The SNTP clock on crafted replies: request bytes, reply filtering, the
// history's trust rule, the choice of offset and the server list.
#include "api/network_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/ntp_time.h"
#include "api/testing/log_capture.h"
#include "api/testing/sntp_fixture_server.h"
#include "platform/dispatch/dispatch.h"

namespace {

using api_testing::NtpHostsDirectory;

// A local wall clock the test steps, in microseconds since 1970.
struct FakeClock {
  // Atomic because in the concurrent test one thread advances the clock while others read it
  // through the association's clock function.
  std::atomic<int64_t> unix_us{1'700'000'000'000'000};
  NtpLocalClock AsClock() {
    // The lambda keeps the address of this object, so the tests declare the FakeClock before the
    // association or NetworkClock that uses it; it is then destroyed after them.
    return [this] { return At(unix_us.load()); };
  }
  static ntpTime At(int64_t us) {
    // The split into seconds and microseconds needs a time at or after 1970: a negative `us` would
    // give a negative tv_usec.
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return unix2ntp(&tv);
  }
  void Advance(double seconds) { unix_us += std::llround(seconds * 1e6); }
};

// Network byte order, most significant byte first, whatever the host's order: 0x83AA7E80 is stored
// as 83 AA 7E 80.
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void PutStamp(uint8_t* p, ntpTime t) {
  PutBE32(p, t.partials.wholeSeconds);
  PutBE32(p + 4, t.partials.fractSeconds);
}

// What a server sends back, and how.
struct ReplySpec {
  double offset = 0.01;  // server behind the local clock, s
  double round_trip = 0.02;
  int stratum = 3;
  int mode = 4;
  double dispersion = 0.001;  // s
  double reference_age = 16;  // s
  bool wrong_originate = false;
  size_t length = 48;
  // Added to the port the reply seems to come from; anything but 0 makes the source differ from
  // the server that was asked.
  int from_port_delta = 0;
};

// Replies are handed straight to didReceiveData, so nothing has to listen here. The port only has
// to match between the association and the source address given with a reply.
constexpr uint16_t kPort = 40123;

// One exchange: the request leaves now, the reply arrives a round trip later.
void Exchange(NetAssociation& a, FakeClock& clock, const ReplySpec& r,
              const std::string& from_host = "127.0.0.1", uint16_t port = kPort) {
  const std::vector<uint8_t> request = a.createPacket();
  const int64_t t1 = clock.unix_us.load();
  std::vector<uint8_t> reply(48, 0);
  // Leap indicator 0, version 4 and the mode in the low three bits: mode 4, a server's reply,
  // gives 0x24.
  reply[0] = static_cast<uint8_t>((4 << 3) | r.mode);
  reply[1] = static_cast<uint8_t>(r.stratum);
  // Root dispersion is 16.16 fixed point in seconds: 0.020 s becomes 1311, which is 0.0200043 s,
  // so the tests compare it with a tolerance.
  PutBE32(&reply[8], static_cast<uint32_t>(std::llround(r.dispersion * 65536.0)));
  // The server is reached halfway through the round trip, and its clock reads `offset` less than
  // the local one. With the defaults this is t1 + 10 ms - 10 ms = t1, and the reply lands at t1 +
  // 20 ms. The mean of local minus server time over both legs is then (0 + 20) / 2 = 10 ms, the
  // offset asked for.
  const int64_t server_us = t1 + std::llround(r.round_trip * 0.5e6) - std::llround(r.offset * 1e6);
  PutStamp(&reply[16], FakeClock::At(server_us - std::llround(r.reference_age * 1e6)));
  // A server returns the request's transmit stamp (bytes 40 to 47) as the originate stamp (bytes
  // 24 to 31); this is how a reply is matched to its request.
  std::memcpy(&reply[24], &request[40], 8);
  // Flips the lowest bit of the fraction, the smallest mismatch there can be, so only an exact
  // comparison notices it.
  if (r.wrong_originate) reply[31] ^= 1;
  // Receive and transmit stamps are equal: the server spends no time on the request, and the whole
  // round trip is travel.
  PutStamp(&reply[32], FakeClock::At(server_us));
  PutStamp(&reply[40], FakeClock::At(server_us));
  // The clock must move before the reply is delivered, since the association reads it to stamp the
  // arrival; otherwise the round trip would come out as 0.
  clock.Advance(r.round_trip);
  reply.resize(r.length);
  a.didReceiveData(reply.data(), reply.size(),
                   *plat::SocketAddr::FromNumeric(from_host, static_cast<uint16_t>(port + r.from_port_delta)));
  plat::DispatchQueue::Main()->Sync([] {});  // the statistics have run
}

struct Slots {
  int empty = 0, bad = 0, good = 0;
};
// Sorts the history by the trust rule's view: NaN is a slot not yet used, infinity or a size below
// 0.1 ms a bad sample, the rest good. NaN has to be tested first, because it fails both other
// tests and would be counted as good.
Slots Count(const std::array<double, NetAssociation::kHistory>& fifo) {
  Slots s;
  for (double x : fifo) {
    if (std::isnan(x)) ++s.empty;
    else if (std::isinf(x) || std::fabs(x) < 0.0001) ++s.bad;
    else ++s.good;
  }
  return s;
}

TEST(NtpTimeTest, ConversionsAndDifferences) {
  const timeval tv{1'700'000'000, 500'000};
  const ntpTime t = unix2ntp(&tv);
  // 0x83AA7E80 is 2208988800, the seconds from 1900, where NTP time starts, to 1970. The sum,
  // 3908988800, still fits in 32 bits.
  EXPECT_EQ(t.partials.wholeSeconds, 1'700'000'000u + 0x83AA7E80u);
  // The fraction counts units of 1/2^32 s, so half a second is 2^31.
  EXPECT_EQ(t.partials.fractSeconds, 0x80000000u);
  EXPECT_EQ(t.floating, (static_cast<uint64_t>(t.partials.wholeSeconds) << 32) | 0x80000000u);
  EXPECT_DOUBLE_EQ(ntpSeconds(&t), 1'700'000'000.0 + 2208988800.0 + 0.5);
  const auto date = NetAssociation::dateFromNetworkTime(&t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count(),
            1'700'000'000'500'000);

  ntpTime a{}, b{};
  a.partials.wholeSeconds = 100;
  a.partials.fractSeconds = 0xC0000000u;  // .75
  b.partials.wholeSeconds = 101;
  b.partials.fractSeconds = 0x40000000u;  // .25: borrows a second
  // 100.75 to 101.25: the result is second argument minus first, so swapping the two changes the
  // sign.
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(&a, &b), 0.5);
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(&b, &a), -0.5);
  // The 32-bit seconds wrap to 0 after 0xFFFFFFFF. The difference has to be taken modulo 2^32, or
  // half a second would come out as about -136 years.
  a.partials.wholeSeconds = 0xFFFFFFFFu;  // across the era wrap
  b.partials.wholeSeconds = 0;
  EXPECT_DOUBLE_EQ(ntpDiffSeconds(&a, &b), 0.5);
  // The clock's milliseconds lie between the test's own readings around them.
  const double before_ms = getCurrentNowTime() * 1000.0;
  const double now_ms = NetworkClock::getNowTime();
  const double after_ms = getCurrentNowTime() * 1000.0;
  EXPECT_GE(now_ms, before_ms - 0.01);
  EXPECT_LE(now_ms, after_ms + 0.01);
}

TEST(SntpRequestTest, FortyEightBytesStampedWithTheLocalTime) {
  FakeClock clock;
  auto a = NetAssociation::initWithServerName("127.0.0.1", kPort, nullptr, clock.AsClock());
  const std::vector<uint8_t> p = a->createPacket();
  ASSERT_EQ(p.size(), 48u);
  // 0x23 is leap indicator 0, version 4, mode 3 (client). The 0xFA below is a signed byte, -6, a
  // precision of 2^-6 s.
  EXPECT_EQ(p[0], 0x23);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 4);
  EXPECT_EQ(p[3], 0xFA);
  const uint8_t one_second[4] = {0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(&p[4], one_second, 4), 0);  // root delay
  EXPECT_EQ(std::memcmp(&p[8], one_second, 4), 0);  // root dispersion
  for (size_t i = 12; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
  uint8_t stamp[8];
  PutStamp(stamp, clock.AsClock()());
  // The fake clock has not moved since createPacket, so the stamps must agree in every bit.
  EXPECT_EQ(std::memcmp(&p[40], stamp, 8), 0);

  // On the real clock: the stamp is the time the request was made.
  auto real = NetAssociation::initWithServerName("127.0.0.1", kPort);
  const ntpTime before = ntp_time_now();
  const std::vector<uint8_t> q = real->createPacket();
  const ntpTime after = ntp_time_now();
  ntpTime sent{};
  sent.partials.wholeSeconds = (uint32_t{q[40]} << 24) | (uint32_t{q[41]} << 16) | (uint32_t{q[42]} << 8) | q[43];
  sent.partials.fractSeconds = (uint32_t{q[44]} << 24) | (uint32_t{q[45]} << 16) | (uint32_t{q[46]} << 8) | q[47];
  // Taken together, the three bounds put the stamp no more than 1 us before `before` and less than
  // 1 ms after `after`.
  EXPECT_GE(ntpDiffSeconds(&before, &sent), -1e-6);
  EXPECT_LE(ntpDiffSeconds(&sent, &after), ntpDiffSeconds(&before, &after) + 1e-6);
  EXPECT_LT(ntpDiffSeconds(&before, &sent), 0.001 + ntpDiffSeconds(&before, &after));
}

TEST(SntpReplyTest, CraftedRepliesTable) {
  struct Expect {
    bool active;
    bool trusty;
    // These three add up to the eight slots of the history in each case below.
    int empty, bad, good;
    int poll_index;
    std::optional<double> max_diff;
    // Without a value the offset must still be infinite, as it is before the first reply.
    std::optional<double> offset;  // NaN: no good sample
  };
  struct Case {
    const char* label;
    std::vector<ReplySpec> replies;
    Expect expect;
  };
  const ReplySpec stratum2{.offset = 0.01, .round_trip = 0.06, .stratum = 2, .dispersion = 0.020};
  const ReplySpec good{};
  const ReplySpec stratum0{.stratum = 0};
  const ReplySpec dispersed{.dispersion = 0.100};
  const ReplySpec tiny{.offset = 0.00005};
  const double nan = std::nan("");
  // Each row lists active, trusty, the three slot counts, the poll index, the bound and the
  // offset. The bound is half the round trip of a usable reply: 60 ms gives 0.03, the default 20
  // ms gives 0.01, and later unusable replies leave it alone. In the last row the offsets 0.06 and
  // 0.5 have mean 0.28 and lie 0.22 either side of it.
  const std::vector<Case> cases = {
      {"stratum 2, dispersion 20 ms, round trip 60 ms", {stratum2},
       {true, true, 7, 0, 1, 5, 0.03, 0.01}},
      {"stratum 1 polls every 8 s too", {ReplySpec{.stratum = 1}}, {true, true, 7, 0, 1, 6, 0.01, 0.01}},
      {"originate mismatch leaves the history alone", {ReplySpec{.wrong_originate = true}},
       {false, false, 8, 0, 0, 0, 0.0, std::nullopt}},
      {"47-byte datagram dropped", {ReplySpec{.length = 47}}, {false, false, 8, 0, 0, 0, 0.0, std::nullopt}},
      {"reply from another port dropped", {ReplySpec{.from_port_delta = 1}},
       {false, false, 8, 0, 0, 0, 0.0, std::nullopt}},
      {"stratum 0 is an unusable sample", {stratum0}, {false, false, 7, 1, 0, 0, 0.0, 0.0}},
      {"mode 3 is an unusable sample", {ReplySpec{.mode = 3}}, {false, false, 7, 1, 0, 0, 0.0, 0.0}},
      {"reference an hour old is an unusable sample", {ReplySpec{.reference_age = 3600}},
       {false, false, 7, 1, 0, 0, 0.0, 0.0}},
      {"first usable sample is trusty, however far off", {ReplySpec{.offset = 0.3}},
       {true, true, 7, 0, 1, 0, 0.01, 0.3}},
      {"three unusable after a good one: still trusty", {good, stratum0, dispersed, stratum0},
       {true, true, 4, 3, 1, 0, 0.01, 0.01}},
      {"four unusable after a good one: untrusty", {good, stratum0, dispersed, stratum0, dispersed},
       {true, false, 3, 4, 1, 0, 0.01, 0.01}},
      {"five offsets of 0.05 ms count as bad", {tiny, tiny, tiny, tiny, tiny},
       {true, false, 3, 5, 0, 0, 0.01, nan}},
      {"a far offset with a wide spread is untrusty", {ReplySpec{.offset = 0.06}, ReplySpec{.offset = 0.5}},
       {true, false, 6, 0, 2, 0, 0.01, 0.28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeClock clock;
    auto a = NetAssociation::initWithServerName("127.0.0.1", kPort, nullptr, clock.AsClock());
    EXPECT_TRUE(std::isinf(a->offset()));
    for (const ReplySpec& r : c.replies) Exchange(*a, clock, r);
    const Slots s = Count(a->fifoQueue());
    EXPECT_EQ(a->active(), c.expect.active);
    EXPECT_EQ(a->trusty(), c.expect.trusty);
    EXPECT_EQ(s.empty, c.expect.empty);
    EXPECT_EQ(s.bad, c.expect.bad);
    EXPECT_EQ(s.good, c.expect.good);
    EXPECT_EQ(a->pollingIntervalIndex(), c.expect.poll_index);
    if (c.expect.max_diff) {
      EXPECT_NEAR(a->max_diff(), *c.expect.max_diff, 1e-5);
    }
    if (c.expect.offset) {
      // NaN compares unequal to everything, so EXPECT_NEAR could not accept it.
      if (std::isnan(*c.expect.offset)) {
        EXPECT_TRUE(std::isnan(a->offset()));
      } else {
        EXPECT_NEAR(a->offset(), *c.expect.offset, 1e-5);
      }
    } else {
      // A dropped datagram never becomes a sample, while an unusable reply fills a slot and turns
      // the offset from infinity to 0.
      EXPECT_TRUE(std::isinf(a->offset()));
    }
  }

  // The figures of one exchange.
  FakeClock clock;
  auto a = NetAssociation::initWithServerName("127.0.0.1", kPort, nullptr, clock.AsClock());
  Exchange(*a, clock, stratum2);
  EXPECT_NEAR(a->roundtrip(), 0.06, 1e-5);
  // In milliseconds, unlike the round trip and the offset, which are in seconds.
  EXPECT_NEAR(a->dispersion(), 20.0, 0.01);
  EXPECT_EQ(a->stratum(), 2);
  // The reference stamp is 16 s older than the server's time, which itself is 10 ms behind the
  // local clock.
  EXPECT_NEAR(a->offset_diff(), -16.01, 1e-4);
  // The figure after the plus-minus sign is the 20 ms dispersion, not the 30 ms error bound.
  EXPECT_EQ(a->description(), "\u2191 [127.0.0.1] stratum=2; offset=10.0\u00B120.0mS");
  EXPECT_NE(a->prettyPrintPacket().find("stratum=2"), std::string::npos);
  EXPECT_NE(a->prettyPrintTimers().find("roundtrip=6"), std::string::npos);
}

// Three trusty servers whose error bounds are about 0.05, 0.02 and 0.02 s in
// dispersion order: the second one's offset is the clock's. (Round trips in
// 1/64 s steps, so that the two equal bounds are equal to the bit.)
TEST(NetworkClockTest, SmallestBoundAmongTrustyInDispersionOrder) {
  NtpHostsDirectory hosts({"127.0.0.1:40201", "127.0.0.2:40202", "127.0.0.3:40203"});
  FakeClock clock;
  NetworkClock::Options options;
  options.resource_directory = hosts.path();
  options.local_clock = clock.AsClock();
  NetworkClock net(options);
  ASSERT_TRUE(net.waitUntilAssociationsCreated(5000));
  EXPECT_EQ(net.networkOffset(), 0.0);  // nothing trusted yet
  EXPECT_EQ(net.networkMaxDiff(), 0.0);
  auto list = net.associations();
  ASSERT_EQ(list.size(), 3u);
  // Listed by address; the dispersions put them in the reverse order.
  const ReplySpec replies[] = {{.offset = 0.013, .round_trip = 3 / 64.0, .dispersion = 0.030},
                               {.offset = 0.012, .round_trip = 3 / 64.0, .dispersion = 0.020},
                               {.offset = 0.011, .round_trip = 7 / 64.0, .dispersion = 0.010}};
  for (size_t i = 0; i < 3; ++i) {
    // Each reply must come from the association's own address and port, or it would be dropped.
    Exchange(*list[i], clock, replies[i], list[i]->server(), list[i]->port());
    ASSERT_TRUE(list[i]->trusty());
  }
  // By dispersion the order is 0.011, 0.012, 0.013 s. The first has a bound of 3.5/64 s, the other
  // two 1.5/64 s; the tie goes to the one with the lower dispersion.
  EXPECT_NEAR(net.networkOffset(), 0.012, 1e-5);
  EXPECT_EQ(net.networkMaxDiff(), 1.5 / 64.0);
  const auto now = std::chrono::microseconds(clock.unix_us.load());
  // Network time is local time minus the offset, hence the minus sign.
  EXPECT_NEAR(std::chrono::duration<double>(net.networkTime().time_since_epoch() - now).count(), -0.012,
              1e-5);
}

TEST(NetworkClockTest, HostLinesAndTheServerList) {
  struct Case {
    const char* line;
    // Without a value the line must be rejected: a port outside 1 to 65535, trailing characters,
    // an unclosed bracket or no host. An IPv6 address needs brackets to carry a port; a bare
    // fe80::1 is taken whole, with port 123.
    std::optional<std::pair<std::string, uint16_t>> parsed;
  } cases[] = {{"127.0.0.1:40123", std::make_pair("127.0.0.1", 40123)},
               {"time.example", std::make_pair("time.example", 123)},
               {"[::1]:40123", std::make_pair("::1", 40123)},
               {"[::1]", std::make_pair("::1", 123)},
               {"fe80::1", std::make_pair("fe80::1", 123)},
               {"h:0", std::nullopt},
               {"h:65536", std::nullopt},
               {"h:12x", std::nullopt},
               {"h:", std::nullopt},
               {"[::1]x", std::nullopt},
               {"[::1", std::nullopt},
               {":123", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(NetworkClock::parseHostLine(c.line), c.parsed);
  }
  EXPECT_EQ(NetworkClock::builtInServers().size(), 7u);

  struct ListCase {
    const char* label;
    std::vector<std::string> lines;
    // In the order the clock keeps them, sorted by address and then port, not in the order of the
    // file.
    std::vector<std::string> associations;
  } lists[] = {
      {"a comment, a line starting with a space and an empty line", {"# servers", " 127.0.0.1", ""}, {}},
      {"ports, duplicates and bad lines",
       {"127.0.0.1:40301", "127.0.0.1:40301", "127.0.0.2", "127.0.0.1:40302\r", "127.0.0.4:99999",
        "#127.0.0.5", "[::1]:40303"},
       {"127.0.0.1:40301", "127.0.0.1:40302", "127.0.0.2:123", "::1:40303"}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.label);
    NtpHostsDirectory hosts(c.lines);
    NetworkClock::Options options;
    options.resource_directory = hosts.path();
    // The file wins even when it yields no server at all, as the first case shows.
    options.servers = std::vector<std::string>{"127.0.0.9:40399"};  // replaced by the file
    NetworkClock net(options);
    ASSERT_TRUE(net.waitUntilAssociationsCreated(5000));
    std::vector<std::string> made;
    for (const auto& a : net.associations()) made.push_back(a->server() + ":" + std::to_string(a->port()));
    EXPECT_EQ(made, c.associations);
    EXPECT_EQ(net.networkOffset(), 0.0);
  }

  // Without "ntp.hosts", the given lines.
  NtpHostsDirectory empty_dir({});
  // The file must be gone, not just empty, for the given lines to be used.
  std::remove((empty_dir.path() + "/ntp.hosts").c_str());
  NetworkClock::Options options;
  options.resource_directory = empty_dir.path();
  options.servers = std::vector<std::string>{"127.0.0.9:40399"};
  NetworkClock net(options);
  ASSERT_TRUE(net.waitUntilAssociationsCreated(5000));
  ASSERT_EQ(net.associations().size(), 1u);
  EXPECT_EQ(net.associations()[0]->server(), "127.0.0.9");
}

// Offsets asked, associations made and replies decoded at the same time.
TEST(NetworkClockTest, ConcurrentQueriesCreationAndReplies) {
  NtpHostsDirectory hosts({"127.0.0.1:40401", "127.0.0.2:40402", "127.0.0.3:40403"});
  FakeClock clock;
  NetworkClock::Options options;
  options.resource_directory = hosts.path();
  options.local_clock = clock.AsClock();
  NetworkClock net(options);
  ASSERT_TRUE(net.waitUntilAssociationsCreated(5000));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const double offset = net.networkOffset();
      // Associations without a good sample report infinity or NaN; neither may reach the clock's
      // offset.
      EXPECT_TRUE(std::isfinite(offset));
      net.networkMaxDiff();
    }
  });
  std::thread creator([&] {
    for (int i = 0; i < 6; ++i) net.createAssociationsWithServers({});
  });
  // Only this thread runs exchanges: a second one advancing the shared clock between request and
  // reply would distort the round trips.
  std::thread replier([&] {
    for (int round = 0; round < 30; ++round) {
      for (const auto& a : net.associations()) {
        ReplySpec r;
        r.offset = (round % 3 == 0) ? 0.2 + 0.01 * round : 0.01;  // some turn untrusty
        r.stratum = round % 5 == 0 ? 0 : 3;
        Exchange(*a, clock, r, a->server(), a->port());
      }
    }
  });
  // The reader is stopped last, so that it queries during all of the creating and replying.
  creator.join();
  replier.join();
  stop = true;
  reader.join();
  // Dropping happens inside an offset query, so one more applies the rule to the final state
  // before the count.
  net.networkOffset();
  // Untrusty ones are dropped only while nine or more are left.
  EXPECT_GE(net.associations().size(), 8u);
}

}  // namespace
