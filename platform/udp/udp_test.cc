/*
 * Exercises address parsing and real sockets on the loopback interface. An Inbox supplies the
 * handler that records each datagram on the socket's queue, and the test thread waits on it with a
 * timeout. After a Close, an empty Sync on the queue lets blocks posted earlier finish, so that
 * the counts checked next are final.
 */
#include "platform/udp/udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
namespace {

struct Received {
  std::string text;
  std::string from_host;
  uint16_t from_port = 0;
  bool on_queue = false;
};

// Collects what a socket's handler receives. The handler keeps a plain pointer to the Inbox, so
// the Inbox has to outlive the handler's calls; the test declares it before the socket for that
// reason.
class Inbox {
 public:
  UdpSocket::Handler Handler(DispatchQueue* queue) {
    return [this, queue](const uint8_t* data, size_t size, const SocketAddr& from,
                         std::chrono::system_clock::time_point received) {
      std::lock_guard<std::mutex> l(mu_);
      // The arrival time must lie in the recent past: a negative age or one of 5 seconds or more
      // would mean a wrongly converted timestamp.
      const auto age = std::chrono::system_clock::now() - received;
      EXPECT_GE(age.count(), 0);
      EXPECT_LT(age, std::chrono::seconds(5));
      items_.push_back({std::string(reinterpret_cast<const char*>(data), size), from.host(),
                        from.port(), queue->IsCurrent()});
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    // Waits until at least n datagrams are in; false after 5 seconds, so a lost datagram fails the
    // test and does not hang it.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return items_.size() >= n; });
  }
  std::vector<Received> Items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> items_;
};

// Names, an octet above 255, empty text and bracketed IPv6 are refused. The comparisons at the end
// change port, host and family one at a time, so each must matter on its own.
TEST(SocketAddrTest, NumericHostsOnly) {
  struct Case {
    const char* host;
    bool ok;
    int family;
    const char* text;
  } cases[] = {{"127.0.0.3", true, AF_INET, "127.0.0.3"},
               {"::1", true, AF_INET6, "::1"},
               {"localhost", false, 0, ""},
               {"127.0.0.256", false, 0, ""},
               {"", false, 0, ""},
               {"[::1]", false, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto addr = SocketAddr::FromNumeric(c.host, 4123);
    ASSERT_EQ(addr.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(addr->family(), c.family);
    EXPECT_EQ(addr->host(), c.text);
    EXPECT_EQ(addr->port(), 4123);
  }
  EXPECT_EQ(*SocketAddr::FromNumeric("127.0.0.1", 5), *SocketAddr::FromNumeric("127.0.0.1", 5));
  EXPECT_NE(*SocketAddr::FromNumeric("127.0.0.1", 5), *SocketAddr::FromNumeric("127.0.0.1", 6));
  EXPECT_NE(*SocketAddr::FromNumeric("127.0.0.1", 5), *SocketAddr::FromNumeric("127.0.0.2", 5));
  EXPECT_NE(*SocketAddr::FromNumeric("127.0.0.1", 5), *SocketAddr::FromNumeric("::1", 5));
}

TEST(UdpSocketTest, DatagramsReachTheQueueWithTheirSender) {
  auto queue = std::make_shared<DispatchQueue>("udp_receiver");
  Inbox inbox;
  // The counter covers the whole process, so the test compares with its value at the start.
  const uint64_t opened = UdpSocket::OpenedCount();
  auto receiver = UdpSocket::Bind(*SocketAddr::FromNumeric("127.0.0.1", 0), queue,
                                  inbox.Handler(queue.get()));
  ASSERT_NE(receiver, nullptr);
  const SocketAddr to = receiver->LocalAddress();
  ASSERT_NE(to.port(), 0);

  auto sender_queue = std::make_shared<DispatchQueue>("udp_sender");
  Inbox replies;
  auto sender = UdpSocket::Open(AF_INET, sender_queue, replies.Handler(sender_queue.get()));
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(UdpSocket::OpenedCount(), opened + 2);
  // 3000 bytes is more than kMaxDatagram, so the third datagram shows the cut to 2048, while the
  // empty second one shows that size 0 is still delivered.
  const std::string big(3000, 'x');
  for (const std::string& text : {std::string("one"), std::string(""), big}) {
    EXPECT_EQ(sender->SendTo(text.data(), text.size(), to), 0);
  }
  ASSERT_TRUE(inbox.WaitFor(3));
  const auto items = inbox.Items();
  EXPECT_EQ(items[0].text, "one");
  EXPECT_EQ(items[1].text, "");
  EXPECT_EQ(items[2].text, big.substr(0, UdpSocket::kMaxDatagram));  // cut, never overrun
  for (const auto& item : items) {
    EXPECT_TRUE(item.on_queue);
    EXPECT_EQ(item.from_host, "127.0.0.1");
    EXPECT_EQ(item.from_port, sender->LocalAddress().port());
  }

  // An answer goes back to the sender's own queue.
  EXPECT_EQ(receiver->SendTo("back", 4, *SocketAddr::FromNumeric("127.0.0.1",
                                                                 sender->LocalAddress().port())),
            0);
  ASSERT_TRUE(replies.WaitFor(1));
  EXPECT_EQ(replies.Items()[0].text, "back");

  // Closed: nothing more is handed on, sending fails.
  receiver->Close();
  // Sending to the closed port still succeeds, as UDP does not wait for a receiver.
  EXPECT_EQ(sender->SendTo("late", 4, to), 0);
  queue->Sync([] {});
  EXPECT_EQ(inbox.Items().size(), 3u);
  EXPECT_NE(receiver->SendTo("x", 1, to), 0);
}

// Close runs inside the handler, where it would deadlock if the socket held its mutex during the
// call.
TEST(UdpSocketTest, SocketClosedFromItsOwnHandlerAndTheIpv6Loopback) {
  auto queue = std::make_shared<DispatchQueue>("udp_v6");
  std::shared_ptr<UdpSocket> socket;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto local = SocketAddr::FromNumeric("::1", 0);
  ASSERT_TRUE(local);
  socket = UdpSocket::Bind(*local, queue, [&](const uint8_t*, size_t, const SocketAddr& from,
                                               std::chrono::system_clock::time_point) {
    std::lock_guard<std::mutex> l(mu);
    ++calls;
    EXPECT_EQ(from.host(), "::1");
    socket->Close();  // from the handler itself
    cv.notify_all();
  });
  if (!socket) GTEST_SKIP() << "no IPv6 loopback here";
  const SocketAddr to = socket->LocalAddress();
  // The sender shares the receiver's queue and has no handler, which is allowed because the posted
  // block tests for an empty function.
  auto sender = UdpSocket::Open(AF_INET6, queue, nullptr);
  ASSERT_NE(sender, nullptr);
  // Several datagrams are sent so that some may already be posted when the first call closes the
  // socket. Their blocks must see the closed flag, which is why the count has to stay at 1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sender->SendTo("a", 1, to), 0);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return calls >= 1; }));
  // The handler needs this mutex, so keeping it locked through the Sync could block the queue for
  // good.
  l.unlock();
  queue->Sync([] {});
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace plat
