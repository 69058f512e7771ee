// The SNTP clock against loopback servers in real time: the fixture server
// of the tests, the same as a program, and chronyd (the one tools/install-deps
// unpacks, else an installed one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/network_clock.h"
#include "api/ntp_network_time.h"
#include "api/testing/log_capture.h"
#include "api/testing/sntp_fixture_server.h"
#include "platform/device/application.h"
#include "platform/notify/notify.h"
#include "platform/udp/udp.h"
#include "testing/peer_process.h"
#include "testing/required_tool.h"

namespace {

using api_testing::NtpHostsDirectory;
using api_testing::SntpFixtureServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for `pred` on the test's own clock, checking every 5 ms.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<NetworkClock> ClockFor(const NtpHostsDirectory& hosts) {
  NetworkClock::Options options;
  options.resource_directory = hosts.path();
  return std::make_unique<NetworkClock>(options);
}

// Samples in an association's history.
int Count(const std::array<double, NetAssociation::kHistory>& fifo) {
  int n = 0;
  for (double x : fifo) n += !std::isnan(x);
  return n;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A server 250 ms behind the local clock: the first trusted offset within 4 s
// of the start (first poll after 2 s times at most 1.25), +0.250 within 1 ms
// after at most three polls.
TEST(NetworkClockSerialIntegrationTest, OffsetOfAServerBehindTheLocalClock) {
  SntpFixtureServer server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  server.SetReply({.offset = 0.25, .stratum = 2});
  NtpHostsDirectory hosts({server.HostsLine()});
  const auto start = Clock::now();
  auto net = ClockFor(hosts);
  ASSERT_TRUE(WaitUntil([&] { return net->networkMaxDiff() != 0.0; }, 6000ms));
  const double first_trusted = Since(start);
  EXPECT_LT(first_trusted, 4.0);
  ASSERT_TRUE(WaitUntil([&] {
    return std::fabs(net->networkOffset() - 0.25) < 0.001 || server.RequestCount() > 3;
  }, 25000ms));
  EXPECT_LE(server.RequestCount(), 3u);
  EXPECT_NEAR(net->networkOffset(), 0.250, 0.001);
  const auto list = net->associations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->pollingIntervalIndex(), 5);  // stratum 2: every 8 s
  std::printf("first trusted offset after %.3f s, offset %.6f s after %zu polls, bound %.6f s\n",
              first_trusted, net->networkOffset(), server.RequestCount(), net->networkMaxDiff());

  // The request as the server received it.
  const auto request = server.Requests().at(0);
  ASSERT_EQ(request.bytes.size(), 48u);
  EXPECT_EQ(request.bytes[0], 0x23);
  EXPECT_EQ(request.bytes[1], 0);
  EXPECT_EQ(request.bytes[2], 4);
  EXPECT_EQ(request.bytes[3], 0xFA);
  EXPECT_EQ(Be32(&request.bytes[4]), 0x00010000u);
  EXPECT_EQ(Be32(&request.bytes[8]), 0x00010000u);
  for (size_t i = 12; i < 40; ++i) EXPECT_EQ(request.bytes[i], 0) << i;
  const int64_t sent_us =
      (static_cast<int64_t>(Be32(&request.bytes[40])) - 2208988800LL) * 1000000 +
      static_cast<int64_t>((static_cast<uint64_t>(Be32(&request.bytes[44])) * 1000000u) >> 32);
  EXPECT_GE(request.local_unix_us - sent_us, -1000);  // not after it arrived
  EXPECT_LT(request.local_unix_us - sent_us, 100000);
}

// Nine associations on 127.0.0.1 .. 127.0.0.9: one whose offsets spread too
// far becomes untrusty and is dropped at the next offset query.
TEST(NetworkClockSerialIntegrationTest, NineAssociationsDropAnUntrustyOne) {
  std::vector<std::unique_ptr<SntpFixtureServer>> servers;
  std::vector<std::string> lines;
  for (int i = 1; i <= 9; ++i) {
    servers.push_back(std::make_unique<SntpFixtureServer>("127.0.0." + std::to_string(i)));
    ASSERT_TRUE(servers.back()->ok()) << i;
    servers.back()->SetReply({.offset = 0.002, .stratum = 3});
    lines.push_back(servers.back()->HostsLine());
  }
  SntpFixtureServer& wobbly = *servers[4];
  wobbly.SetReply({.offset = 0.06, .stratum = 3});
  api_testing::LogCapture log;
  NtpHostsDirectory hosts(lines);
  const auto start = Clock::now();
  auto net = ClockFor(hosts);
  ASSERT_TRUE(net->waitUntilAssociationsCreated(5000));
  ASSERT_EQ(net->associations().size(), 9u);
  std::shared_ptr<NetAssociation> five;
  for (const auto& a : net->associations()) {
    if (a->server() == "127.0.0.5") five = a;
  }
  ASSERT_TRUE(five);
  ASSERT_TRUE(wobbly.WaitForRequests(1, 5000ms));
  wobbly.SetReply({.offset = 0.5, .stratum = 3});  // mean 0.28, spread 0.22
  ASSERT_TRUE(WaitUntil([&] { return Count(five->fifoQueue()) >= 2; }, 10000ms));
  EXPECT_TRUE(five->active());
  EXPECT_FALSE(five->trusty());
  EXPECT_NEAR(net->networkOffset(), 0.002, 0.001);
  EXPECT_EQ(net->associations().size(), 8u);
  for (const auto& a : net->associations()) EXPECT_NE(a->server(), "127.0.0.5");
  EXPECT_TRUE(five->finished());
  EXPECT_GT(log.Count("Clock\u2022Drop: [127.0.0.5]"), 0);
  EXPECT_EQ(log.Count("Clock\u2022Drop"), log.Count("Clock\u2022Drop: [127.0.0.5]"));
  std::printf("dropped after %.3f s\n", Since(start));
}

// Replies that must not count: a wrong originate stamp, a short datagram, one
// from another port or another address, none at all. By each server's second
// query its first reply has long arrived.
TEST(NetworkClockSerialIntegrationTest, MisbehavingServersGiveNoSample) {
  using Fault = SntpFixtureServer::Fault;
  const Fault faults[] = {Fault::kWrongOriginate, Fault::kShortDatagram, Fault::kFromOtherPort,
                          Fault::kFromOtherAddress, Fault::kSilent};
  std::vector<std::unique_ptr<SntpFixtureServer>> servers;
  std::vector<std::string> lines;
  for (size_t i = 0; i < std::size(faults); ++i) {
    servers.push_back(std::make_unique<SntpFixtureServer>("127.0.0." + std::to_string(i + 1)));
    ASSERT_TRUE(servers.back()->ok()) << i;
    servers.back()->SetReply({.offset = 0.02, .stratum = 3, .fault = faults[i]});
    lines.push_back(servers.back()->HostsLine());
  }
  SntpFixtureServer good("127.0.0.6");
  ASSERT_TRUE(good.ok());
  good.SetReply({.offset = 0.02, .stratum = 3});
  lines.push_back(good.HostsLine());
  NtpHostsDirectory hosts(lines);
  auto net = ClockFor(hosts);
  for (auto& server : servers) ASSERT_TRUE(server->WaitForRequests(2, 10000ms)) << server->address();
  ASSERT_TRUE(WaitUntil([&] { return net->networkMaxDiff() != 0.0; }, 5000ms));
  EXPECT_NEAR(net->networkOffset(), 0.02, 0.002);  // the well-behaved one
  for (const auto& a : net->associations()) {
    if (a->server() == "127.0.0.6") continue;
    SCOPED_TRACE(a->server());
    EXPECT_FALSE(a->active());
    EXPECT_EQ(Count(a->fifoQueue()), 0);
  }
}

// Background, foreground, will-terminate and a significant time change.
TEST(NetworkClockSerialIntegrationTest, LifeCycleNotifications) {
  SntpFixtureServer server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  server.SetReply({.offset = 0.01, .stratum = 3});  // stays at a 4 s poll
  NtpHostsDirectory hosts({server.HostsLine()});
  auto net = ClockFor(hosts);
  ASSERT_TRUE(net->waitUntilAssociationsCreated(5000));
  auto a = net->associations().at(0);
  // The reply marks the association active at once; its sample reaches the
  // history later, on the main queue.
  ASSERT_TRUE(WaitUntil([&] { return a->active() && Count(a->fifoQueue()) > 0; }, 5000ms));
  auto& center = plat::NotificationCenter::defaultCenter();

  // A significant time change empties the history.
  center.Post(plat::kApplicationSignificantTimeChangeNotification, nullptr);
  EXPECT_EQ(Count(a->fifoQueue()), 0);

  // In the background no query leaves.
  plat::SetApplicationState(2);
  EXPECT_FALSE(a->active());
  const size_t before = server.RequestCount();
  const auto background = Clock::now();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(server.RequestCount(), before);
  EXPECT_GE(Since(background), 6.0);

  // Back in the foreground: an empty history and queries again (first after
  // 4 s times the wobble).
  plat::SetApplicationState(0);
  EXPECT_EQ(Count(a->fifoQueue()), 0);
  const auto foreground = Clock::now();
  ASSERT_TRUE(server.WaitForRequests(before + 1, 6000ms));
  EXPECT_LE(Since(foreground), 5.0 + 0.5);
  ASSERT_TRUE(WaitUntil([&] { return a->active(); }, 2000ms));

  // Will-terminate finishes the association.
  center.Post(plat::kApplicationWillTerminateNotification, nullptr);
  EXPECT_TRUE(a->finished());
  EXPECT_FALSE(a->active());
  // Its observations are gone: a later foreground starts nothing.
  plat::SetApplicationState(2);
  plat::SetApplicationState(0);
  EXPECT_TRUE(a->finished());
}

// The fixture server as a program: it prints its port and serves.
TEST(NetworkClockSerialIntegrationTest, FixtureServerProgram) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(SNTP_FIXTURE_SERVER, SNTP_FIXTURE_SERVER, "--address", "127.0.0.1", "--offset", "0.1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[128] = "";
  int port = 0;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::sscanf(line, "SNTP_PORT=%d", &port) == 1) break;
  }
  ASSERT_GT(port, 0);
  NtpHostsDirectory hosts({"127.0.0.1:" + std::to_string(port)});
  auto net = ClockFor(hosts);
  EXPECT_TRUE(WaitUntil([&] { return net->networkMaxDiff() != 0.0; }, 6000ms));
  EXPECT_NEAR(net->networkOffset(), 0.1, 0.005);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(f);
}

// The chronyd tools/install-deps unpacked, else an installed one.
std::string FindChronyd() {
  if (access(UNPACKED_CHRONYD, X_OK) == 0) return UNPACKED_CHRONYD;
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
    const std::string path = std::string(dir) + "/chronyd";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  const char* path_env = std::getenv("PATH");
  std::string paths = path_env ? path_env : "";
  size_t begin = 0;
  while (begin <= paths.size()) {
    const size_t end = paths.find(':', begin);
    const std::string dir = paths.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!dir.empty() && access((dir + "/chronyd").c_str(), X_OK) == 0) return dir + "/chronyd";
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return "";
}

// chronyd serving its local clock at stratum 2 on loopback: its replies are
// decoded, the last sample within its round trip, and the clock's offset is
// 0. (The server shares the local clock, so its samples usually fall below
// 0.1 ms, which the trust rule counts as bad: the association never becomes
// trusty and the offset stays 0. On a busy machine it may, and the offset
// then stays within the samples.)
TEST(ChronySerialIntegrationTest, OffsetAgainstChronydIsZero) {
  const std::string chronyd = FindChronyd();
  if (chronyd.empty()) {
    if (avcore::testing::UnderCi()) GTEST_FAIL() << "chronyd missing under CI; tools/install-deps unpacks it";
    GTEST_SKIP() << "chronyd is missing; tools/install-deps unpacks it";
  }
  // A free UDP port on loopback.
  int port = 0;
  {
    SntpFixtureServer probe("127.0.0.1");
    ASSERT_TRUE(probe.ok());
    port = probe.port();
  }
  NtpHostsDirectory hosts({"127.0.0.1:" + std::to_string(port)});
  const std::string dir = hosts.path();
  {
    std::ofstream conf(dir + "/chrony.conf");
    conf << "port " << port << "\n"
         << "bindaddress 127.0.0.1\n"
         << "cmdport 0\n"
         << "bindcmdaddress /\n"
         << "pidfile " << dir << "/chronyd.pid\n"
         << "local stratum 2\n"
         << "allow 127.0.0.1\n";
  }
  // As root it keeps root (the temporary directory is ours); otherwise -U
  // lets it run as this user: -x leaves the system clock alone either way.
  const std::string conf = dir + "/chrony.conf";
  const std::string log_path = dir + "/chronyd.log";
  const bool root = geteuid() == 0;
  const pid_t test_pid = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    test_support::EndWithTestProcess(test_pid);
    freopen(log_path.c_str(), "w", stdout);
    freopen(log_path.c_str(), "a", stderr);
    if (root) {
      execl(chronyd.c_str(), chronyd.c_str(), "-d", "-x", "-u", "root", "-f", conf.c_str(),
            static_cast<char*>(nullptr));
    } else {
      execl(chronyd.c_str(), chronyd.c_str(), "-d", "-x", "-U", "-f", conf.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  auto net = ClockFor(hosts);
  ASSERT_TRUE(net->waitUntilAssociationsCreated(5000));
  ASSERT_EQ(net->associations().size(), 1u);
  auto a = net->associations()[0];
  const bool answered = WaitUntil([&] { return a->active() && Count(a->fifoQueue()) >= 2; }, 15000ms);
  const double offset = net->networkOffset();
  const std::string state = a->description() + "\n" + a->prettyPrintPacket();
  const auto samples = a->fifoQueue();
  const double max_diff = a->max_diff();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream log(dir + "/chronyd.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(answered) << state << text;
  // The bound is half the last round trip, which a busy machine stretches;
  // a wrongly decoded time would put a sample seconds away. The last sample
  // lies within the bound (give or take chronyd's noise below its
  // precision).
  EXPECT_GT(max_diff, 0.0);
  EXPECT_LT(max_diff, 0.5);
  bool one_within_bound = false;
  double widest = 0;
  for (double x : samples) {
    if (std::isnan(x)) continue;
    EXPECT_NEAR(x, 0.0, 0.5) << state;
    widest = std::max(widest, std::fabs(x));
    if (std::fabs(x) <= max_diff + 1e-4) one_within_bound = true;
  }
  EXPECT_TRUE(one_within_bound) << state;
  EXPECT_LE(std::fabs(offset), widest) << state << text;
  std::printf("against %s: clock offset %.6f s; samples", chronyd.c_str(), offset);
  for (double x : samples) {
    if (!std::isnan(x)) std::printf(" %.6f", x);
  }
  std::printf(" s; bound %.6f s\n", max_diff);
}

}  // namespace
