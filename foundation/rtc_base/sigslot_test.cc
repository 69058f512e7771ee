/*
 * Exercises signals and slots: delivery order and arguments, disconnection, and what happens when
 * one end of a connection goes away first, even in the middle of an emission. Most tests connect
 * Receiver objects that append to a log owned by the test, so the log shows who was called and in
 * which order. Other tests use small local receivers where a handler has to disconnect, destroy or
 * count something. The checks at the end run at compile time, so a changed thread policy of those
 * socket signals stops the build.
 */
#include "foundation/rtc_base/sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/rtc_base/async_socket.h"

namespace sigslot {
namespace {

// Records its calls in a shared log under its name.
class Receiver : public has_slots<> {
 public:
  Receiver(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  void OnEvent() { log_->push_back(name_); }
  void OnValue(int v) { log_->push_back(name_ + ":" + std::to_string(v)); }
  void OnPair(const std::string& s, int v) { log_->push_back(name_ + ":" + s + std::to_string(v)); }

  // Disconnects itself from the signal that calls it.
  void OnEventOnce() {
    // Logs before disconnecting, so the emission in which the receiver leaves still shows its
    // call.
    log_->push_back(name_);
    once_signal_->disconnect(this);
  }
  // Not owned. It has to be set before an emission reaches OnEventOnce, which dereferences it.
  signal0<>* once_signal_ = nullptr;

 private:
  std::string name_;
  // Not owned. The tests declare the log before the receivers, so it outlives them.
  std::vector<std::string>* log_;
};

TEST(SigslotTest, EmitsInConnectionOrderWithArguments) {
  std::vector<std::string> log;
  Receiver a("a", &log), b("b", &log);
  signal0<> s0;
  signal1<int> s1;
  signal2<const std::string&, int> s2;
  EXPECT_TRUE(s0.is_empty());
  // b is connected before a, the reverse of their declaration, so the log can start with "b", "a"
  // only if connection order decides.
  s0.connect(&b, &Receiver::OnEvent);
  s0.connect(&a, &Receiver::OnEvent);
  s1.connect(&a, &Receiver::OnValue);
  s2.connect(&b, &Receiver::OnPair);
  s0.emit();
  s1(7);
  s2.emit("x", 3);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "a:7", "b:x3"}));

  log.clear();
  s0.disconnect(&b);
  s0.emit();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(s0.connected(&b));
  EXPECT_TRUE(s0.connected(&a));
  s0.disconnect_all();
  s0.emit();
  // The log still holds the one "a" from the previous emission, so a size of 1 means this emission
  // reached nobody.
  EXPECT_EQ(log.size(), 1u);
}

TEST(SigslotTest, ReceiverDisconnectingItselfDuringEmission) {
  std::vector<std::string> log;
  Receiver a("a", &log), b("b", &log), c("c", &log);
  signal0<> s;
  b.once_signal_ = &s;
  s.connect(&a, &Receiver::OnEvent);
  s.connect(&b, &Receiver::OnEventOnce);
  // c comes right after the receiver that leaves, so its entry in the first round shows that the
  // removal does not make the emission skip a neighbour. The rounds log a, b, c and then a, c.
  s.connect(&c, &Receiver::OnEvent);
  s.emit();
  s.emit();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a", "c"}));
}

TEST(SigslotTest, GuardedReceiverDisconnectingItselfDuringEmission) {
  // The guarded mutex admits a handler that removes itself on the same thread.
  struct Once : has_slots<> {
    signal1<int, mutex_guarded>* signal = nullptr;
    int calls = 0;
    void On(int) {
      ++calls;
      signal->disconnect(this);
    }
  } once;
  signal1<int, mutex_guarded> s;
  once.signal = &s;
  s.connect(&once, &Once::On);
  s.emit(1);
  // The connection went away during the first emission, so this one finds no slot and calls stays
  // at 1.
  s.emit(2);
  EXPECT_EQ(once.calls, 1);
}

TEST(SigslotTest, ReceiverDestroyedFirst) {
  std::vector<std::string> log;
  signal1<int> s;
  Receiver keep("keep", &log);
  {
    auto gone = std::make_unique<Receiver>("gone", &log);
    s.connect(gone.get(), &Receiver::OnValue);
    s.connect(&keep, &Receiver::OnValue);
    // The second connection of the same receiver, with "keep" between the two. Destroying the
    // receiver has to remove both entries and leave the middle one.
    s.connect(gone.get(), &Receiver::OnValue);
  }
  s.emit(1);
  EXPECT_EQ(log, (std::vector<std::string>{"keep:1"}));
}

TEST(SigslotTest, SignalDestroyedFirst) {
  std::vector<std::string> log;
  Receiver r("r", &log);
  auto s = std::make_unique<signal0<>>();
  auto guarded = std::make_unique<signal0<mutex_guarded>>();
  s->connect(&r, &Receiver::OnEvent);
  guarded->connect(&r, &Receiver::OnEvent);
  // One connection to each signal. The count drops to 1 and then to 0 as the signals are
  // destroyed, while the receiver lives on.
  EXPECT_EQ(r.connected_signal_count(), 2u);
  s.reset();
  EXPECT_EQ(r.connected_signal_count(), 1u);
  guarded.reset();
  // The receiver forgot both: its destruction does not reach them.
  EXPECT_EQ(r.connected_signal_count(), 0u);
  // And it still works with another signal.
  signal0<> other;
  other.connect(&r, &Receiver::OnEvent);
  other.emit();
  EXPECT_EQ(log, std::vector<std::string>{"r"});
  EXPECT_EQ(r.connected_signal_count(), 1u);
}

TEST(SigslotTest, ReceiverConnectedTwice) {
  std::vector<std::string> log;
  signal0<> s;
  {
    Receiver r("r", &log);
    s.connect(&r, &Receiver::OnEvent);
    // A repeated connection is not merged with the first, so a single emission logs two entries.
    s.connect(&r, &Receiver::OnEvent);
    s.emit();
    EXPECT_EQ(log.size(), 2u);
  }
  // Destroying r removed both of its connections, so the next emission leaves the log at 2.
  EXPECT_TRUE(s.is_empty());
  s.emit();
  EXPECT_EQ(log.size(), 2u);
}

TEST(SigslotTest, ReceiverDestroyedDuringEmission) {
  std::vector<std::string> log;
  signal0<> s;
  Receiver first("first", &log);
  auto victim = std::make_unique<Receiver>("victim", &log);
  struct Killer : has_slots<> {
    // Points at the test's own unique_ptr, so On can destroy the receiver that pointer holds.
    std::unique_ptr<Receiver>* target;
    void On() { target->reset(); }
  } killer;
  killer.target = &victim;
  s.connect(&first, &Receiver::OnEvent);
  s.connect(&killer, &Killer::On);
  // Connected after the killer, so the victim is still waiting for its turn when it is destroyed.
  // The running emission must pass over it, which leaves "first" as the only entry.
  s.connect(victim.get(), &Receiver::OnEvent);
  s.emit();
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
}

TEST(SigslotTest, CopiedReceiverGetsTheConnections) {
  std::vector<std::string> log;
  signal1<int> s;
  Receiver original("o", &log);
  s.connect(&original, &Receiver::OnValue);
  {
    // The copy has the same name and log as the original, so emit(1) adds "o:1" twice.
    Receiver copy(original);
    s.emit(1);
    EXPECT_EQ(log.size(), 2u);
  }
  log.clear();
  // The copy is gone, and its connection with it. Only the original answers, once.
  s.emit(2);
  EXPECT_EQ(log, (std::vector<std::string>{"o:2"}));
}

TEST(SigslotTest, GuardedSignalEmittedFromManyThreads) {
  struct Counter : has_slots<> {
    int count = 0;  // guarded by the signal's mutex
    // A plain addition with no lock of its own. Updates could be lost if the signal let two
    // threads into the slot at once.
    void On(int v) { count += v; }
  } counter;
  signal1<int, mutex_guarded> s;
  s.connect(&counter, &Counter::On);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s] {
      for (int i = 0; i < 10000; ++i) s.emit(1);
    });
  }
  // Joining before the count is read keeps that read from racing with the slots. The total is 4
  // threads times 10000 emissions of 1.
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.count, 40000);
}

// The socket's readiness signals are the guarded kind, the others not.
static_assert(std::is_same_v<decltype(rtc::AsyncSocket::SignalReadable),
                             signal_with_thread_policy<mutex_guarded, rtc::AsyncSocket*>>);
static_assert(std::is_same_v<decltype(rtc::AsyncSocket::SignalWritable),
                             signal_with_thread_policy<mutex_guarded, rtc::AsyncSocket*>>);
static_assert(std::is_same_v<decltype(rtc::AsyncSocket::SignalConnected),
                             signal_with_thread_policy<single_threaded, rtc::AsyncSocket*>>);
static_assert(std::is_same_v<decltype(rtc::AsyncSocket::SignalClosed),
                             signal_with_thread_policy<single_threaded, rtc::AsyncSocket*, int>>);

}  // namespace
}  // namespace sigslot
