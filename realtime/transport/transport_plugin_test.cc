// Transport plugin and breaker behaviour that needs no peer.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/testing/msg_recorder.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "realtime/transport/io_breaker.h"
#include "realtime/transport/transport_plugin.h"

namespace mirel {
namespace {

// Number of unread bytes in the pipe. If the ioctl fails, n stays -1, so a failure cannot pass for
// an empty pipe.
int Pending(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Checks that repeated breaks collapse into one pending byte, so the pipe cannot fill up however
// often a sender wakes the reader, and that Clear makes the next Break write again.
TEST(IOBreakerTest, ABurstOfBreaksLeavesOneByteUntilCleared) {
  IOBreaker breaker;
  EXPECT_FALSE(breaker.Break());  // no pipe yet
  ASSERT_TRUE(breaker.Create());
  const int fd = breaker.read_fd();
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(breaker.Break());
  EXPECT_EQ(Pending(fd), 1);
  EXPECT_TRUE(breaker.signalled());
  // A timeout of 0 makes poll return at once, so the result of 1 shows that the descriptor is
  // readable already.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(breaker.Clear());
  EXPECT_FALSE(breaker.signalled());
  EXPECT_EQ(Pending(fd), 0);
  EXPECT_TRUE(breaker.Clear());  // nothing to read: would-block is no error
  EXPECT_TRUE(breaker.Break());
  EXPECT_EQ(Pending(fd), 1);
  breaker.Close();
  EXPECT_EQ(breaker.read_fd(), -1);
  EXPECT_FALSE(breaker.Break());
}

// Runs the plugin without a thread of its own: PostMsg handles the message before it returns, so
// tests check results right after posting. Members are destroyed in reverse order, so the recorder
// and the fake clock outlive the plugin that uses them.
class TransportPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A start well above zero makes the first statistics report due immediately, because the last
    // report time begins at 0.
    clock_.SetTimeMillis(100000);
    plugin_.SetEventAddr(events_.addr());
    Dispatcher::Instance().RegPlugin(&plugin_, "", kPluginNoThread, 0);
  }
  // The dispatcher was given a pointer to plugin_, so it has to be unregistered before the fixture
  // destroys it.
  void TearDown() override { Dispatcher::Instance().UnregPlugin(&plugin_); }

  rtc::ScopedFakeClock clock_;
  testing::MsgRecorder events_{"Events"};
  TransportPlugin plugin_;
};

// A connect to type 1 must fail with one event, and each later message that needs a socket must be
// refused with a log line and without another event.
TEST_F(TransportPluginTest, DestinationType1CreatesNoSocketAndRaisesEvent29) {
  testing::NetsdkLogCapture log;
  auto* connect = new TransportConnectMsg;
  connect->server_ip = "127.0.0.1";
  connect->port = 9;
  connect->transport_type = 1;
  connect->tag = "t1";
  ASSERT_EQ(Dispatcher::Instance().PostMsg(connect, events_.addr(), plugin_.addr()), 0);
  EXPECT_EQ(plugin_.socket(), nullptr);
  const auto events = events_.Of(kMsgTransportEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.evt, kNetEventTransportConnectFailed);
  EXPECT_EQ(events[0].event.error_number, 6);
  EXPECT_EQ(events[0].event.ToString(),
            "evt=29&trans=ws&server=127.0.0.1,9&port=0&errno=6&inkid=t1");

  // The null buffer is never looked at, since the handler checks for a socket first.
  auto* bytes = new ByteDataMsg(nullptr);
  Dispatcher::Instance().PostMsg(bytes, events_.addr(), plugin_.addr());
  EXPECT_EQ(log.Count("invalid state when process bytedata"), 1u);
  Dispatcher::Instance().PostMsg(new TransportReconnectMsg, events_.addr(), plugin_.addr());
  EXPECT_EQ(log.Count("reconnect failed, dst type 1"), 1u);
  Dispatcher::Instance().PostMsg(new TransportSocketChangeMsg, events_.addr(), plugin_.addr());
  EXPECT_EQ(log.Count("not support to switch udp port"), 1u);
  Dispatcher::Instance().PostMsg(new TransportDisConnectMsg, events_.addr(), plugin_.addr());
  EXPECT_EQ(log.Count("invalid state when process disconnect"), 1u);
  // Still the one event from the connect: the four refused messages added none.
  EXPECT_EQ(events_.Count(kMsgTransportEvent), 1u);
}

// Forces the wake-up pipe to fail during connect, then checks that the plugin keeps a socket
// object with a closed descriptor and counts later sends as failures.
TEST_F(TransportPluginTest, BreakerFailureClosesTheSocketAndLaterDatagramsCountAsFailures) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build open a pipe of their own
  // when they first meet a type, and would find no descriptor either.
  GTEST_SKIP() << "needs descriptors the sanitizers' runtime takes";
#endif
  testing::NetsdkLogCapture log;
  // Room for the socket and none for the breaker's pipe.
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If 7 is the lowest free, a limit of 8 lets
  // the socket take 7, and the pipe, which needs two more, fails with EMFILE.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto* connect = new TransportConnectMsg;
  connect->server_ip = "127.0.0.1";
  connect->port = 9;
  connect->tag = "t";
  const int posted = Dispatcher::Instance().PostMsg(connect, events_.addr(), plugin_.addr());
  // Restored before the next assertion, because a failed ASSERT leaves the test and would keep the
  // whole process at the tight limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(posted, 0);

  ASSERT_NE(plugin_.socket(), nullptr);
  EXPECT_EQ(plugin_.socket()->fd(), -1);
  EXPECT_FALSE(plugin_.socket()->io_thread_enabled());
  EXPECT_EQ(log.Count("io breaker create fail"), 1u);
  const auto failed = events_.Events(kNetEventTransportConnectFailed);
  // The socket reports the system error first, then TransportPlugin::Connect adds its own event
  // with kErrorConnectFailed, which is 7.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].event.error_number, EMFILE);
  EXPECT_EQ(failed[1].event.error_number, 7);

  // Refused by the closed socket, and counted here since no I/O thread will.
  std::vector<uint8_t> bytes(40, 0x55);
  bytes[0] = 0x80;
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), data);
  avbase::Buffer* buffer = avbase::Buffer::CreateOwned(data, static_cast<uint32_t>(bytes.size()));
  ASSERT_EQ(Dispatcher::Instance().PostMsg(new ByteDataMsg(buffer), events_.addr(), plugin_.addr()),
            0);
  // Gives up the test's own reference after the message has been handled.
  buffer->Release();
  EXPECT_EQ(log.Count("invalid socket"), 1u);
  const auto reports = events_.Of(kMsgTransportStatistic);
  // One report, although the send asks for a signaling copy too: no signaling address was set, so
  // that copy does not reach the recorder.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stats.tsf, 1u);
  EXPECT_EQ(reports[0].stats.tsp, 0u);
}

// Plays timed error sequences against the 500 ms window; after_ms is the wait since the previous
// step, not since the start.
TEST_F(TransportPluginTest, RepeatedErrorsWithin500MsAreReportedOnce) {
  struct Step {
    int64_t after_ms;
    int32_t error;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t events;
  };
  // In the third case the errors come at 0, 400 and 600 ms: the second is dropped without moving
  // the window, and the third is 600 ms after the one sent, so two events result. In the fourth,
  // just the last number is remembered, so 11, 12, 11 all pass.
  const Case cases[] = {
      {"same error 400 ms apart", {{0, 11}, {400, 11}}, 1},
      {"same error 600 ms apart", {{0, 11}, {600, 11}}, 2},
      {"measured from the last one sent", {{0, 11}, {400, 11}, {200, 11}}, 2},
      {"another error at once", {{0, 11}, {0, 12}, {0, 11}}, 3},
      {"error number 0 always", {{0, 0}, {0, 0}}, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A connect request resets the memory of the last error.
    auto* reset = new TransportConnectMsg;
    reset->transport_type = 1;
    Dispatcher::Instance().PostMsg(reset, events_.addr(), plugin_.addr());
    // The type 1 connect posts a failure event of its own, which must not be counted with the
    // errors below.
    events_.Clear();
    for (const Step& s : tc.steps) {
      clock_.AdvanceTimeMillis(s.after_ms);
      plugin_.OnTransportEvent(kTransportIoError, "127.0.0.1", 9, 5000, s.error);
    }
    const auto errors = events_.Events(kNetEventTransportError);
    EXPECT_EQ(errors.size(), tc.events);
    // The total matches as well, so nothing but the error events was posted.
    EXPECT_EQ(events_.Size(), tc.events);
    for (const auto& e : errors) EXPECT_EQ(e.event.local_port, 5000);
    clock_.AdvanceTimeMillis(1000);
  }
}

// Checks the mapping from socket event kinds to event numbers, and that details from OnSocketInfo
// reach the right fields.
TEST_F(TransportPluginTest, EventKindsMapToEventNumbers) {
  testing::NetsdkLogCapture log;
  plugin_.OnTransportEvent(kTransportSetupFailed, "10.0.0.1", 1, 0, 3);
  plugin_.OnTransportEvent(kTransportReload, "10.0.0.1", 1, 0, 0);
  // No event number belongs to kind 4, so four calls in this test yield three events and one log
  // line.
  plugin_.OnTransportEvent(4, "10.0.0.1", 1, 0, 5);
  SocketInfo info;
  info.server_ip = "10.0.0.1";
  info.server_port = 1;
  info.local_port = 2;
  // Different values throughout, so that two swapped fields would show up in the text compared
  // below. The tag there is empty because no connect ran.
  info.recv_cache_configured = 10;
  info.recv_buffer_actual = 11;
  info.recv_buffer_default = 12;
  info.send_cache_configured = 13;
  info.send_buffer_actual = 14;
  info.send_buffer_default = 15;
  info.socket_fd = 16;
  plugin_.OnSocketInfo(info);
  const auto events = events_.Of(kMsgTransportEvent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event.evt, kNetEventTransportConnectFailed);
  EXPECT_EQ(events[1].event.evt, kNetEventTransportReload);
  EXPECT_EQ(events[2].event.ToString(),
            "evt=31&trans=udp&server=10.0.0.1,1&port=2&errno=0&inkid=&rbd=12&rbc=10&rbs=11&sbd=15&"
            "sbc=13&sbs=14&ls=16");
  EXPECT_EQ(log.Count("trans event, invalid type=4, ip=10.0.0.1 port=1 err=5"), 1u);
}

}  // namespace
}  // namespace mirel
