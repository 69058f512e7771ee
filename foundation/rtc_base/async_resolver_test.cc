/*
 * Checks lookup results and the lifetime rules of AsyncResolver, mostly with a replaced lookup so
 * that no test but the localhost one asks the system. Results reach the test thread as posted
 * functors, so a test has to pump messages before it can see one. Slow lookups block on a gate
 * that the test opens, which fixes the order of lookup, Destroy and delivery. A flag set by the
 * probe's destructor shows when deletion really happened.
 */
#include "foundation/rtc_base/async_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/thread.h"

namespace rtc {
namespace {

// Creates the registry during static initialisation, before a test runs; the comma expression then
// yields true. SetUp refuses to go on if the running thread has no rtc::Thread.
const bool kRegistryMadeOnMain = (ThreadRegistry::Instance(), true);

// Tries IPv4 first and falls back to IPv6, so "::1" takes the second path. The text must be a
// valid literal of one of the two.
IPAddress Ip(const char* text) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text, &v4) == 1) return IPAddress(v4);
  inet_pton(AF_INET6, text, &v6);
  return IPAddress(v6);
}

// Sleeping instead would hang the tests, as the result is handled on this very thread. The
// condition is tested before the deadline, so one that already holds succeeds without processing a
// message.
bool Pump(const std::function<bool()>& done, int ms = 5000) {
  Thread* main = Thread::Current();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    main->ProcessMessages(10);
  }
  return true;
}

// Derives from the resolver because its destructor is protected and the tests need to see it run.
// The flag must outlive the object.
class ProbeResolver : public AsyncResolver {
 public:
  explicit ProbeResolver(bool* deleted) : deleted_(deleted) {}
  ~ProbeResolver() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

struct DoneReceiver : sigslot::has_slots<> {
  void OnDone(AsyncResolverInterface* r) {
    ++count;
    if (destroy_inside) r->Destroy(false);
  }
  int count = 0;
  bool destroy_inside = false;
};

class AsyncResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kRegistryMadeOnMain && Thread::Current()); }
  void TearDown() override {
    // Releases a lookup that is still waiting when an assertion ends a test early.
    gate_.Set();
    AsyncResolver::SetLookupForTesting(nullptr);
  }
  // A lookup that answers `ips` once the gate opens.
  void UseSlowLookup(std::vector<IPAddress> ips) {
    // The lambda uses the fixture's members from the queue thread, so the lookup has to end before
    // the fixture goes away.
    AsyncResolver::SetLookupForTesting(
        [this, ips](const std::string&, int, std::vector<IPAddress>* out) {
          gate_.Wait(Event::kForever);
          *out = ips;
          // Atomic because the queue thread writes it and the test thread reads it.
          lookup_returned_ = true;
          return 0;
        });
  }
  Event gate_{true, false};
  std::atomic<bool> lookup_returned_{false};
};

// The expected list comes from the same getaddrinfo call, since the addresses of localhost, their
// order and repeats differ between machines.
TEST_F(AsyncResolverTest, LocalhostMatchesDirectLookupWithTheSameHints) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  std::vector<std::string> expected;
  if (getaddrinfo("localhost", nullptr, &hints, &result) == 0) {
    for (addrinfo* p = result; p; p = p->ai_next) {
      IPAddress ip;
      if (IPFromAddrInfo(p, &ip)) expected.push_back(ip.ToString());
    }
    freeaddrinfo(result);
  }
  bool deleted = false;
  auto* r = new ProbeResolver(&deleted);
  DoneReceiver done;
  r->SignalDone.connect(&done, &DoneReceiver::OnDone);
  r->Start(SocketAddress("localhost", 80));
  ASSERT_TRUE(Pump([&] { return done.count == 1; }));
  std::vector<std::string> got;
  for (const auto& ip : r->addresses()) got.push_back(ip.ToString());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r->GetError(), 0);
  SocketAddress v4;
  ASSERT_TRUE(r->GetResolvedAddress(AF_INET, &v4));
  EXPECT_EQ(v4.ipaddr().ToString(), "127.0.0.1");
  EXPECT_EQ(v4.hostname(), "localhost");
  EXPECT_EQ(v4.port(), 80);
  // The result has been delivered, so nothing is pending and even Destroy(false) deletes at once.
  r->Destroy(false);
  EXPECT_TRUE(deleted);
}

TEST_F(AsyncResolverTest, ResolvedAddressIsTheFirstOfTheFamilyInLookupOrder) {
  struct Case {
    std::vector<const char*> answer;
    int family;
    const char* expected;  // null: no address of that family
  } cases[] = {
      {{"127.0.0.1", "::1", "127.0.0.2", "::2"}, AF_INET, "127.0.0.1"},
      {{"127.0.0.1", "::1", "127.0.0.2", "::2"}, AF_INET6, "::1"},
      {{"127.0.0.1", "127.0.0.2"}, AF_INET6, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<IPAddress> ips;
    for (const char* t : c.answer) ips.push_back(Ip(t));
    // The list is captured by value, as the lambda runs on another thread.
    AsyncResolver::SetLookupForTesting(
        [ips](const std::string&, int, std::vector<IPAddress>* out) {
          *out = ips;
          return 0;
        });
    bool deleted = false;
    auto* r = new ProbeResolver(&deleted);
    DoneReceiver done;
    r->SignalDone.connect(&done, &DoneReceiver::OnDone);
    r->Start(SocketAddress("media.example.test", 443));
    ASSERT_TRUE(Pump([&] { return done.count == 1; }));
    SocketAddress out;
    if (c.expected) {
      ASSERT_TRUE(r->GetResolvedAddress(c.family, &out));
      EXPECT_EQ(out.ipaddr().ToString(), c.expected);
      EXPECT_EQ(out.hostname(), "media.example.test");
      EXPECT_EQ(out.port(), 443);
    } else {
      // The third case answers with IPv4 alone and asks for IPv6: a successful lookup can still
      // have no address to give.
      EXPECT_FALSE(r->GetResolvedAddress(c.family, &out));
    }
    r->Destroy(true);
    EXPECT_TRUE(deleted);
  }
}

TEST_F(AsyncResolverTest, FailedLookupReportsItsError) {
  AsyncResolver::SetLookupForTesting(
      [](const std::string&, int, std::vector<IPAddress>*) { return EAI_NONAME; });
  bool deleted = false;
  auto* r = new ProbeResolver(&deleted);
  DoneReceiver done;
  r->SignalDone.connect(&done, &DoneReceiver::OnDone);
  r->Start(SocketAddress("nothing.invalid", 1));
  // SignalDone fires for a failed lookup too; the listener has to ask GetError.
  ASSERT_TRUE(Pump([&] { return done.count == 1; }));
  EXPECT_EQ(r->GetError(), EAI_NONAME);
  SocketAddress out;
  EXPECT_FALSE(r->GetResolvedAddress(AF_INET, &out));
  r->Destroy(false);
  EXPECT_TRUE(deleted);
}

TEST_F(AsyncResolverTest, NoResultBeforeTheLookupEnds) {
  UseSlowLookup({Ip("127.0.0.1")});
  bool deleted = false;
  auto* r = new ProbeResolver(&deleted);
  r->Start(SocketAddress("slow.example.test", 1));
  SocketAddress out;
  EXPECT_FALSE(r->GetResolvedAddress(AF_INET, &out));
  EXPECT_EQ(r->GetError(), -1);
  // The gate must open before Destroy(true), which blocks this thread until the lookup returns;
  // the other way round would deadlock.
  gate_.Set();
  r->Destroy(true);
  EXPECT_TRUE(deleted);
}

TEST_F(AsyncResolverTest, DestroyWithoutWaitBeforeTheResultDeletesOnArrivalWithoutSignal) {
  UseSlowLookup({Ip("127.0.0.1")});
  bool deleted = false;
  auto* r = new ProbeResolver(&deleted);
  DoneReceiver done;
  r->SignalDone.connect(&done, &DoneReceiver::OnDone);
  r->Start(SocketAddress("slow.example.test", 1));
  r->Destroy(false);
  // Holds whatever the timing, because deletion waits for a message that this thread has not yet
  // processed.
  EXPECT_FALSE(deleted);
  gate_.Set();
  ASSERT_TRUE(Pump([&] { return deleted; }));
  EXPECT_EQ(done.count, 0);
}

TEST_F(AsyncResolverTest, DestroyWithoutWaitInsideTheSignalDeletesAfterIt) {
  UseSlowLookup({Ip("127.0.0.1")});
  bool deleted = false;
  auto* r = new ProbeResolver(&deleted);
  DoneReceiver first, second;
  // The first receiver destroys the resolver while the second has yet to be called. Deleting on
  // the spot would destroy the signal in the middle of its emission.
  first.destroy_inside = true;
  r->SignalDone.connect(&first, &DoneReceiver::OnDone);
  r->SignalDone.connect(&second, &DoneReceiver::OnDone);
  r->Start(SocketAddress("slow.example.test", 1));
  gate_.Set();
  ASSERT_TRUE(Pump([&] { return deleted; }));
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);  // the emission finished first
}

TEST_F(AsyncResolverTest, DestroyWithWaitWaitsForTheLookupAndIgnoresTheResult) {
  UseSlowLookup({Ip("127.0.0.1")});
  bool deleted = false;
  auto* r = new ProbeResolver(&deleted);
  DoneReceiver done;
  r->SignalDone.connect(&done, &DoneReceiver::OnDone);
  r->Start(SocketAddress("slow.example.test", 1));
  // Opened a little later, so that Destroy most likely finds the lookup
  // still running; what is judged does not depend on that delay.
  std::thread opener([&] {
    // A separate thread has to open the gate, because the test thread is blocked inside
    // Destroy(true).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate_.Set();
  });
  r->Destroy(true);
  EXPECT_TRUE(lookup_returned_) << "Destroy(true) returned before the lookup ended";
  EXPECT_TRUE(deleted);
  opener.join();
  Thread::Current()->ProcessMessages(50);  // the queued result finds no resolver
  EXPECT_EQ(done.count, 0);
}

}  // namespace
}  // namespace rtc
