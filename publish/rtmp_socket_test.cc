// Socket layer and bad server input.
#include "publish/rtmp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "publish/rtmp_client.h"
#include "publish/rtmp_pusher.h"
#include "publish/testing/fake_rtmp_server.h"
#include "publish/testing/log_capture.h"
#include "testing/process_threads.h"

namespace avcore {
namespace {

using testing::AmfNull;
using testing::AmfNumber;
using testing::AmfString;
using testing::Cat;
using testing::FakeMessage;
using testing::FakeRtmpServer;
using testing::FakeSession;
using testing::LogCapture;

int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Binds port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket. Nothing listens there afterwards, so a connect is refused.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// Handshake, then `inject` before the connect result; the createStream
// result carries `stream_id`; publish is answered unless `publish` is false.
testing::FakeScript Scenario(std::function<void(FakeSession&)> inject,
                             std::vector<uint8_t> stream_id = AmfNumber(1)) {
  return [inject, stream_id](FakeSession& s) {
    if (!s.Handshake()) return;
    FakeMessage m;
    if (!s.ExpectCommand("connect", &m)) return;
    if (inject) inject(s);
    s.SendResult(m.txn, Cat({testing::AmfObject({}), testing::AmfObject({})}));
    if (!s.ExpectCommand("createStream", &m, 3000)) return;
    s.SendResult(m.txn, Cat({AmfNull(), stream_id}));
    if (!s.ExpectCommand("publish", &m, 3000)) return;
    s.SendOnStatus("NetStream.Publish.Start");
    s.Drain(5000);
  };
}

// Big-endian, as RTMP control messages carry their values: 4096 gives 00 00 10 00.
std::vector<uint8_t> Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

TEST(RtmpSocketTest, RefusedPortFailsAtOnce) {
  RtmpPusher pusher;
  const int64_t t0 = MonoMs();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(FreePort()) + "/live/s";
  // In these tests -3 goes with a failure before the RTMP handshake (refused port, refused proxy
  // request, abandoned lookup) and -4 with one after it.
  EXPECT_EQ(pusher.Connect(url.c_str(), nullptr, nullptr, "FMLE/3.0"), -3);
  EXPECT_LT(MonoMs() - t0, 500);
}

TEST(RtmpSocketTest, OptionsAndSendBufferSize) {
  FakeRtmpServer server(Scenario(nullptr));
  RtmpPusher pusher;
  EXPECT_EQ(pusher.GetSendBufferSize(), 0);
  ASSERT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  EXPECT_EQ(pusher.GetSendBufferSize(), 49152);
  // The client's socket is the newest descriptor to a loopback peer on that port.
  int found = -1;
  // The server's accepted socket has the client's own port as its peer, so only the client's side
  // can match the server's port. Numbers that are not open or not sockets make getpeername fail
  // and are passed over.
  for (int fd = 3; fd < 1 << 16 && found < 0; ++fd) {
    sockaddr_in peer{};
    socklen_t l = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == server.port())
      found = fd;
  }
  ASSERT_GE(found, 0);
  timeval tv{};
  socklen_t l = sizeof tv;
  getsockopt(found, SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
  EXPECT_EQ(tv.tv_sec, 2);
  int sndbuf = 0;
  l = sizeof sndbuf;
  getsockopt(found, SOL_SOCKET, SO_SNDBUF, &sndbuf, &l);
  EXPECT_EQ(sndbuf, 2 * 49152);  // Linux reports twice the value set
  pusher.Disconnect();
}

// The 1500 ms must be split into tv_sec 1 and tv_usec 500000. The tolerance of 4000 µs leaves room
// for the kernel rounding the value to its timer tick.
void SendTimeoutIsSecondsAndMicroseconds() {
  FakeRtmpServer server(Scenario(nullptr));
  rtmp::SetSendTimeoutMs(1500);
  rtmp::RTMP r;
  rtmp::RTMP_Init(&r);
  ASSERT_TRUE(rtmp::RTMP_SetupURL(&r, server.url()));
  rtmp::RTMP_EnableWrite(&r);
  r.Link.timeout = 2;
  ASSERT_TRUE(rtmp::RTMP_Connect(&r));
  timeval tv{};
  socklen_t l = sizeof tv;
  getsockopt(r.m_sb.sb_socket, SOL_SOCKET, SO_SNDTIMEO, &tv, &l);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_NEAR(tv.tv_usec, 500000, 4000);
  rtmp::SetSendTimeoutMs(3000);
  rtmp::RTMP_Close(&r);
}

// An fd_set holds descriptors 0 to 1023. With the numbers up to 1100 taken, the sockets opened
// here get higher ones, so waiting on them with select would write past the set, while poll takes
// the number as it is.
TEST(RtmpSocketTest, HighDescriptorNumbers) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised = lim;
  if (raised.rlim_cur < 2048 && raised.rlim_max >= 2048) raised.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_GE(raised.rlim_cur, 1200u) << "hard descriptor limit too low";
  std::vector<int> fillers;
  while (true) {
    int fd = dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd > 1100) break;
  }
  ASSERT_GT(fillers.back(), 1100);
  FakeRtmpServer server(Scenario(nullptr));
  RtmpPusher pusher;
  EXPECT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  uint8_t asc[2] = {0x11, 0x90};
  EXPECT_NE(pusher.SendAAC(asc, 2, 10, 0), 0);
  pusher.Disconnect();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &lim);
}

// A write to a closed connection raises SIGPIPE, which ends the process by default; MSG_NOSIGNAL
// in tcp_write turns it into a plain EPIPE error.
TEST(RtmpSocketTest, WriteAfterServerClosedRaisesNoSigpipe) {
  FakeRtmpServer server([](FakeSession& s) {
    if (s.Handshake()) s.StandardPublish();
    shutdown(s.fd(), SHUT_RDWR);
  });
  RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  server.WaitDone(2000);
  std::vector<uint8_t> frame(4000, 0x55);
  int failures = 0;
  // The first writes after the close may still succeed, because they only reach the kernel's
  // buffer, so frames are sent until the pusher notices and drops the connection.
  for (int i = 0; i < 200 && pusher.IsConnected(); ++i)
    failures += pusher.SendAAC(frame.data(), static_cast<int>(frame.size()), 6, i) == 0;
  EXPECT_FALSE(pusher.IsConnected());
  EXPECT_GE(failures, 1);
}

// A server that stops reading: every send ends within its time-out, also
// when the link time-out given is not positive (the default of 3000 ms then
// holds: a send time-out of 0 would let the socket block for ever).
TEST(RtmpSocketTest, ServerThatNeverReadsFailsWithinSendTimeout) {
  struct Row {
    int link_timeout_ms;
    int64_t longest_ms;
  } rows[] = {{1000, 2000}, {0, 10000}};
  // The first row sets a time-out of 1000 ms and allows 2000 ms for one call; the second falls
  // back to 3000 ms and allows 10000 ms.
  for (const Row& row : rows) {
    SCOPED_TRACE("link time-out " + std::to_string(row.link_timeout_ms) + " ms");
    testing::FakeRtmpServer::Options opts;
    // A small receive buffer fills after a few frames, so the client's sends begin to block early
    // in the loop.
    opts.rcvbuf = 4096;
    std::atomic<bool> done{false};
    FakeRtmpServer server(
        [&done](FakeSession& s) {
          if (s.Handshake() && s.StandardPublish())
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        opts);
    RtmpPusher pusher;
    pusher.SetTimeout(row.link_timeout_ms);
    ASSERT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
    // Up to 1000 frames of 16000 bytes are 16 MB, far more than the two small socket buffers take,
    // so a send must run into the time-out. The loop has its own thread to let the test notice a
    // send that does not return.
    auto sending = std::async(std::launch::async, [&pusher] {
      std::vector<uint8_t> frame(16000, 0x55);
      int64_t longest = 0;
      int ok = 1;
      for (int i = 0; i < 1000 && ok; ++i) {
        int64_t t0 = MonoMs();
        ok = pusher.SendAAC(frame.data(), static_cast<int>(frame.size()), 6, i);
        longest = std::max(longest, MonoMs() - t0);
      }
      return std::make_pair(ok, longest);
    });
    // A send blocked for good is freed by the server's close below.
    const bool ended = sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Must come before sending.get(): it lets the script end, and without that a get() on a
    // blocked send could wait without limit.
    done = true;
    EXPECT_TRUE(ended) << "a send to a server that stopped reading was still blocked after 30 s";
    const auto [ok, longest] = sending.get();
    EXPECT_EQ(ok, 0);
    EXPECT_LE(longest, row.longest_ms);
    EXPECT_FALSE(pusher.IsConnected());
  }
  rtmp::SetSendTimeoutMs(3000);
}

struct SocksCase {
  uint8_t reply;
  int expect;
};

// 0x5A grants the request and the same connection goes on with the RTMP handshake; 0x5B, decimal
// 91, refuses it and Connect gives -3.
TEST(RtmpSocketTest, Socks4Negotiation) {
  for (SocksCase c : {SocksCase{0x5A, 0}, SocksCase{0x5B, -3}}) {
    std::vector<uint8_t> request;
    FakeRtmpServer server([&](FakeSession& s) {
      request.resize(9);
      if (!s.ReadExact(request.data(), 9)) return;
      if (!s.WriteAll({0x00, c.reply, 0, 0, 0, 0, 0, 0})) return;
      if (c.reply == 0x5A) Scenario(nullptr)(s);
    });
    LogCapture log;
    RtmpPusher pusher;
    std::string url = "rtmp://127.0.0.1:1935/live/s socks=127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(pusher.Connect(url.c_str(), nullptr, nullptr, "FMLE/3.0"), c.expect);
    pusher.Disconnect();
    server.Shutdown();
    EXPECT_EQ(request, (std::vector<uint8_t>{4, 1, 0x07, 0x8F, 127, 0, 0, 1, 0}));
    if (c.reply == 0x5B) {
      EXPECT_TRUE(log.Contains("SOCKS returned error code 91"));
    }
  }
}

TEST(RtmpSocketTest, StopEndsABlockedReadQuickly) {
  FakeRtmpServer server([](FakeSession& s) {
    if (s.Handshake()) s.Drain(5000);  // never answers connect
  });
  RtmpPusher pusher;
  std::atomic<pid_t> connecting{0};
  auto result = std::async(std::launch::async, [&] {
    connecting = static_cast<pid_t>(gettid());
    return pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0");
  });
  while (connecting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives Connect time to finish the handshake and to wait for the answer that never comes, so
  // that Stop meets a blocked read.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The stop's work: this thread's, and the blocked connect's, which wakes
  // and returns.
  const test_support::OwnTimeStopwatch watch({connecting.load()});
  pusher.Stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(watch.UnexcusedMs(), 250) << watch.Text();
  EXPECT_EQ(result.get(), -4);
}

void Ipv6ThroughAHostName() {
  testing::FakeRtmpServer::Options opts;
  opts.ipv6 = true;
  FakeRtmpServer server(Scenario(nullptr), opts);
  if (!server.ok()) {
    printf("IPv6 row skipped: ::1 cannot be bound here\n");
    return;
  }
  rtmp::SetResolverHook([](const std::string& host, sockaddr_storage* out, socklen_t* len) {
    if (host != "v6.test") return -1;
    // The port is left at 0, so the connection can succeed only if the client fills in the one
    // from the URL.
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    *a = sockaddr_in6{};
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    *len = sizeof *a;
    return 0;
  });
  rtmp::RTMP r;
  rtmp::RTMP_Init(&r);
  ASSERT_TRUE(rtmp::RTMP_SetupURL(&r, "rtmp://v6.test:" + std::to_string(server.port()) + "/live/s"));
  rtmp::RTMP_EnableWrite(&r);
  r.Link.timeout = 2;
  EXPECT_TRUE(rtmp::RTMP_Connect(&r));
  EXPECT_TRUE(rtmp::RTMP_WaitPublished(&r, 0));
  EXPECT_EQ(r.m_family, AF_INET6);
  rtmp::RTMP_Close(&r);
  rtmp::SetResolverHook(nullptr);
}

TEST(RtmpSocketTest, StopEndsASlowLookup) {
  // Takes 3 s, far longer than the 300 ms allowed below. The lookup thread works on its own copy
  // of the hook, so the hook can be replaced at the end of the test while this sleep is still
  // running.
  rtmp::SetResolverHook([](const std::string&, sockaddr_storage*, socklen_t*) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return -1;
  });
  RtmpPusher pusher;
  std::atomic<pid_t> connecting{0};
  auto result = std::async(std::launch::async, [&] {
    connecting = static_cast<pid_t>(gettid());
    return pusher.Connect("rtmp://slow.test/live/s", nullptr, nullptr, "FMLE/3.0");
  });
  while (connecting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The stop's work: this thread's, and the connect's, which stops waiting
  // for the lookup (the lookup's own thread is left to end by itself).
  const test_support::OwnTimeStopwatch watch({connecting.load()});
  pusher.Stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(watch.UnexcusedMs(), 300) << watch.Text();
  EXPECT_EQ(result.get(), -3);
  rtmp::SetResolverHook(nullptr);
}

void AveragesOfTheLastWindow() {
  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer. It starts above 0 because a window start of 0 means that no window is open.
  static int64_t fake_now = 1000000;
  rtmp::SetSendStatsClock([] { return fake_now; });
  rtmp::ResetSendStatistics();
  FakeRtmpServer server(Scenario(nullptr));
  RtmpPusher pusher;
  ASSERT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), 0);
  // The writes made during Connect have already opened a window and added to the sums, so the
  // statistics start afresh here.
  rtmp::ResetSendStatistics();
  uint8_t frame[100] = {};
  pusher.SendAAC(frame, 100, 6, 0);  // starts the window
  // The window opened at 1000000; the next write sees 2000000 - 1000000 = 1000000, which just
  // reaches window_len_us and closes it.
  fake_now += 1000000;
  pusher.SendAAC(frame, 100, 6, 1);  // closes it
  const int avg_duration = rtmp::GetAvgSendDurationUs();
  EXPECT_GE(avg_duration, 0);
  fake_now += 5000000;  // idle: the averages stay
  EXPECT_EQ(rtmp::GetAvgSendDurationUs(), avg_duration);
  EXPECT_EQ(pusher.GetAvgSendDurationUs(), avg_duration);
  rtmp::SetSendStatsClock(nullptr);
}

// Bad server input: every case ends in a clean result within the time limit.
struct BadInputCase {
  const char* name;
  // Runs between the connect command and its result; empty for the cases that only change the
  // stream id.
  std::function<void(FakeSession&)> inject;
  std::vector<uint8_t> stream_id;
  int expect;
  const char* log_text;
};

TEST(RtmpBadInputTest, EveryCaseEndsCleanly) {
  // Announces a chunk size and, with `follow`, sets the fake's own outgoing chunk size to match,
  // capped at 0xFFFFFF: 0x7FFFFFFF becomes 16777215.
  auto chunk = [](uint32_t size, bool follow) {
    return [size, follow](FakeSession& s) {
      s.Send(2, 1, 0, Be32(size));
      if (follow) s.out_chunk = static_cast<int>(std::min<uint32_t>(size, 0xFFFFFF));
    };
  };
  // Writes the bytes as they are, so that a header can announce a body that never follows.
  auto raw = [](std::vector<uint8_t> bytes) { return [bytes](FakeSession& s) { s.WriteAll(bytes); }; };
  // The string announces 50 bytes and only two follow.
  std::vector<uint8_t> cut_string = Cat({AmfString("_result"), AmfNumber(9), {2, 0, 50, 'a', 'b'}});
  // The value of key abc is a string of length 1 whose byte is left out.
  std::vector<uint8_t> cut_object = Cat({AmfString("_result"), AmfNumber(9), {3, 0, 3, 'a', 'b', 'c', 2, 0, 1}});
  // An 11-byte sub-message header of type 9 that announces 100 bytes, followed by only 3.
  std::vector<uint8_t> aggregate = {9, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  // An expected 0 means that the client gets past the odd message and still publishes; -4 means
  // that it gives the connection up. Control messages with a short body are not fatal, while a
  // chunk size of 0 is. Of the stream ids, 1 passes and -1, 0, NaN, 1e12 and 1.5 are refused.
  std::vector<BadInputCase> cases = {
      {"chunk size 0", chunk(0, false), AmfNumber(1), -4, "invalid chunk size"},
      {"chunk size 0x80000000", chunk(0x80000000u, false), AmfNumber(1), -4, nullptr},
      {"chunk size 0xFFFFFFFF", chunk(0xFFFFFFFFu, false), AmfNumber(1), -4, nullptr},
      {"chunk size 0x7FFFFFFF", chunk(0x7FFFFFFFu, true), AmfNumber(1), 0, nullptr},
      {"chunk size 4096", chunk(4096, true), AmfNumber(1), 0, nullptr},
      {"chunk size 3-byte body", [](FakeSession& s) { s.Send(2, 1, 0, {0, 0, 1}); }, AmfNumber(1), 0, nullptr},
      {"ping without value", [](FakeSession& s) { s.Send(2, 4, 0, {0, 6}); }, AmfNumber(1), 0, nullptr},
      {"short window ack", [](FakeSession& s) { s.Send(2, 5, 0, {0, 1}); }, AmfNumber(1), 0, nullptr},
      {"short peer bandwidth", [](FakeSession& s) { s.Send(2, 6, 0, {0, 1, 2}); }, AmfNumber(1), 0, nullptr},
      {"stream id -1", nullptr, AmfNumber(-1), -4, "invalid stream id"},
      {"stream id 0", nullptr, AmfNumber(0), -4, nullptr},
      {"stream id NaN", nullptr, AmfNumber(std::nan("")), -4, nullptr},
      {"stream id 1e12", nullptr, AmfNumber(1e12), -4, nullptr},
      {"stream id 1.5", nullptr, AmfNumber(1.5), -4, nullptr},
      {"AMF ends inside a string", [cut_string](FakeSession& s) { s.Send(3, 20, 0, cut_string); }, AmfNumber(1), 0, nullptr},
      {"AMF ends inside an object", [cut_object](FakeSession& s) { s.Send(3, 20, 0, cut_object); }, AmfNumber(1), 0, nullptr},
      {"aggregate runs past its body", [aggregate](FakeSession& s) { s.Send(3, 22, 1, aggregate); }, AmfNumber(1), 0, "Stream corrupt?!"},
      {"command announcing 0xFFFFFF bytes", raw({0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 0}), AmfNumber(1), -4, "limit 65536, closing"},
      {"onStatus NetStream.Failed", [](FakeSession& s) { s.SendOnStatus("NetStream.Failed"); }, AmfNumber(1), -4, "Closing connection"},
      {"close command", [](FakeSession& s) { s.SendCommand("close", 0, AmfNull()); }, AmfNumber(1), -4, "rtmp server requested close"},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRtmpServer server(Scenario(c.inject, c.stream_id));
    LogCapture log;
    RtmpPusher pusher;
    // Sets the connect limit to 1500 ms, half of the 3000 ms checked below, so a client left
    // waiting for an answer still ends in time.
    pusher.SetConnectTimeoutForTest(1500);
    const int64_t t0 = MonoMs();
    EXPECT_EQ(pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0"), c.expect);
    EXPECT_LT(MonoMs() - t0, 3000);
    if (c.log_text) {
      EXPECT_TRUE(log.Contains(c.log_text));
    }
    pusher.Disconnect();
  }
}

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

void ConnectGivesUpAfterFiveSeconds() {
  testing::FakeRtmpServer::Options opts;
  // Connections are not accepted and the queue is as short as the system allows, so the fillers
  // use it up and the pusher's own connection attempt stays unanswered.
  opts.accept = false;
  opts.backlog = 0;
  testing::FakeRtmpServer server(nullptr, opts);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect beyond the full queue would otherwise hold up the test
    // itself.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ::testing::internal::CaptureStderr();
  RtmpPusher pusher;
  // Set well above 5 s, so that the limit on the TCP connect ends the call and not this one.
  pusher.SetConnectTimeoutForTest(20000);
  const int64_t t0 = MonoMs();
  const int rc = pusher.Connect(server.url().c_str(), nullptr, nullptr, "FMLE/3.0");
  const int64_t took = MonoMs() - t0;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -3);
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 6500);
  EXPECT_NE(err.find("EINPROGRESS in connect() - selecting\n"), std::string::npos);
  EXPECT_NE(err.find("Timeout in select() - Cancelling!\n"), std::string::npos);
  for (int fd : fillers) close(fd);
}


// The edge cases of the socket layer, one row each (one waits 5 s).
TEST(RtmpSocketIntegrationTest, EdgeCases) {
  // The helpers return void, so a failed ASSERT leaves only its own helper and the following rows
  // still run.
  struct Row {
    const char* name;
    void (*run)();
  } rows[] = {
      {"IPv6 through a host name", &Ipv6ThroughAHostName},
      {"no accept within 5 s", &ConnectGivesUpAfterFiveSeconds},
      {"send time-out 1500 ms", &SendTimeoutIsSecondsAndMicroseconds},
      {"averages keep their values", &AveragesOfTheLastWindow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
}

}  // namespace
}  // namespace avcore
