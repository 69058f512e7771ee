// The link shaper's rules on a clock the test steps, and two real-time runs
// through the server that check only bounds.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tools/rt-test-server/link_shaper.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/testing/test_peers.h"

namespace rtts {
namespace {

// Checks the packets a LinkShaper lets through and the times it stamps on them. The shaper tests
// submit zero-filled packets on a ManualClock, so nothing moves until AdvanceUs, and then take
// packets back with PopDue or PopAll and compare times in microseconds. The two integration tests
// start a Server with uplink settings, feed it from SendPaced over a real socket, and read results
// through the delivery observer or Stats.
Datagram Packet(size_t size) {
  Datagram d;
  d.data.assign(size, 0);
  return d;
}

TEST(LinkShaperTest, FixedDelayAddsExactlyItsTime) {
  ManualClock clock(1000000);
  LinkShaper link(&clock, 1);
  LinkSettings s;
  s.delay_ms = 50;
  link.Set(s);
  ASSERT_TRUE(link.Submit(Packet(1200)));
  std::vector<Datagram> out;
  // Stops one microsecond short of the 50 ms, so both sides of the boundary are tested: nothing at
  // 49999, the packet at 50000.
  clock.AdvanceUs(49999);
  link.PopDue(&out);
  EXPECT_TRUE(out.empty());
  clock.AdvanceUs(1);
  link.PopDue(&out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].deliver_us - out[0].sent_us, 50000);
}

TEST(LinkShaperTest, RateStepAppliesFromTheNextPacket) {
  ManualClock clock(1000000);
  LinkShaper link(&clock, 1);
  LinkSettings s;
  s.rate_kbps = 3000;
  // A bound of 1000 ms is far above the 16 ms these three packets take, so none is dropped.
  s.queue_ms = 1000;
  link.Set(s);
  // 1200 bytes take 3.2 ms at 3000 kbit/s and 9.6 ms at 1000 kbit/s.
  ASSERT_TRUE(link.Submit(Packet(1200)));
  ASSERT_TRUE(link.Submit(Packet(1200)));
  s.rate_kbps = 1000;
  link.Set(s);
  ASSERT_TRUE(link.Submit(Packet(1200)));
  std::vector<Datagram> out;
  // The clock has not moved since the first Submit, so the packets are still in the future and
  // PopDue would not do here.
  link.PopAll(&out);
  ASSERT_EQ(out.size(), 3u);
  // The packets queue behind one another: 1000000 + 3200, then + 3200, then + 9600 at the new
  // rate. The two already queued keep their old times.
  EXPECT_EQ(out[0].deliver_us, 1003200);
  EXPECT_EQ(out[1].deliver_us, 1006400);
  EXPECT_EQ(out[2].deliver_us, 1016000);
}

TEST(LinkShaperTest, QueueDropsAtItsTailAndStaysWithinItsBound) {
  ManualClock clock(1000000);
  LinkShaper link(&clock, 1);
  LinkSettings s;
  s.rate_kbps = 1000;
  s.queue_ms = 100;
  link.Set(s);
  // 2000 kbit/s offered for one second: about half gets through.
  int accepted = 0;
  // A 1250-byte packet takes 10 ms at 1000 kbit/s but one arrives each 5 ms, so the backlog grows
  // 5 ms per packet and reaches 100 ms after about 20. From then on roughly every second packet is
  // refused.
  for (int i = 0; i < 200; ++i) {
    accepted += link.Submit(Packet(1250));
    clock.AdvanceUs(5000);
  }
  EXPECT_LE(link.counters().max_queue_us, 100000);
  EXPECT_GT(link.counters().dropped_queue, 80u);
  EXPECT_NEAR(accepted, 110, 12);  // 1 s of link plus the 100 ms queue
}

TEST(LinkShaperTest, SeededLossDropsTheSamePacketsOnEveryRun) {
  // Clock and link are built anew inside the lambda, so the seed is the one thing that differs
  // between runs.
  auto run = [](uint64_t seed) {
    ManualClock clock;
    LinkShaper link(&clock, seed);
    LinkSettings s;
    s.loss = 0.10;
    link.Set(s);
    std::vector<int> dropped;
    for (int i = 0; i < 10000; ++i)
      if (!link.Submit(Packet(100))) dropped.push_back(i);
    return dropped;
  };
  std::vector<int> a = run(42), b = run(42), c = run(43);
  // The expected count is 1000 with a standard deviation of 30, so the bounds lie five deviations
  // away.
  EXPECT_GE(a.size(), 850u);
  EXPECT_LE(a.size(), 1150u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(LinkShaperTest, JitterKeepsOrderAndReorderingHoldsPacketsBack) {
  ManualClock clock(1000000);
  LinkShaper link(&clock, 7);
  LinkSettings s;
  s.delay_ms = 20;
  s.jitter_ms = 30;
  link.Set(s);
  // Packets 1 ms apart with up to 30 ms of jitter would often overtake one another if their delays
  // were independent.
  for (int i = 0; i < 500; ++i) {
    link.Submit(Packet(100));
    clock.AdvanceUs(1000);
  }
  std::vector<Datagram> out;
  link.PopAll(&out);
  ASSERT_EQ(out.size(), 500u);
  for (size_t i = 1; i < out.size(); ++i) ASSERT_GT(out[i].index, out[i - 1].index);
  for (const Datagram& d : out) {
    EXPECT_GE(d.deliver_us - d.sent_us, 20000);
    // Delay plus the largest jitter make 50 ms; the bound leaves 30 ms on top.
    EXPECT_LE(d.deliver_us - d.sent_us, 50001 + 30000);
  }
  // With jitter off, only the held-back packets can change the order.
  s.jitter_ms = 0;
  s.reorder = 0.2;
  s.reorder_ms = 10;
  link.Set(s);
  for (int i = 0; i < 500; ++i) {
    link.Submit(Packet(100));
    clock.AdvanceUs(1000);
  }
  out.clear();
  link.PopAll(&out);
  int overtaken = 0;
  // Counts drops between neighbours, not each overtaking: the order 2, 3, 1 counts once. About 100
  // of the 500 packets are held back.
  for (size_t i = 1; i < out.size(); ++i) overtaken += out[i].index < out[i - 1].index;
  EXPECT_GT(overtaken, 40);
}

// Sends RTP-looking datagrams from its own thread at a steady pace.
void SendPaced(int port, int packets, int size, std::chrono::microseconds gap) {
  testing::UdpClient c;
  // The size must be at least 4, because the header bytes below are written without a check.
  Bytes b(static_cast<size_t>(size), 0);
  b[0] = 0x80;
  b[1] = 120;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < packets; ++i) {
    b[2] = static_cast<uint8_t>(i >> 8);
    b[3] = static_cast<uint8_t>(i);
    c.Send(b, port);
    // The next time is computed from the last planned one, so a late wakeup does not slow the
    // overall pace.
    next += gap;
    std::this_thread::sleep_until(next);
  }
}

TEST(ShapingSerialIntegrationTest, DelayAddsAtLeastItsTime) {
  ServerOptions o;
  o.uplink.delay_ms = 50;
  Server server(o);
  ASSERT_TRUE(server.Start());
  std::mutex mu;
  std::vector<int64_t> one_way;
  // The observer and the waiting predicate share one_way, so both take mu.
  server.SetDeliveryObserver([&](const Datagram& d, int64_t processed_us) {
    std::lock_guard<std::mutex> lock(mu);
    one_way.push_back(processed_us - d.sent_us);
  });
  SendPaced(server.port(), 200, 200, std::chrono::microseconds(5000));
  ASSERT_TRUE(server.WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return one_way.size() >= 200;
      },
      std::chrono::seconds(10)));
  server.Stop();
  std::sort(one_way.begin(), one_way.end());
  EXPECT_GE(one_way.front(), 50000);
  // The median, unlike the maximum, is not upset by a few packets that the scheduler delayed.
  EXPECT_LT(one_way[one_way.size() / 2], 80000);
}

TEST(ShapingSerialIntegrationTest, RateLimitDeliversItsRate) {
  ServerOptions o;
  o.uplink.rate_kbps = 1000;
  o.uplink.queue_ms = 200;
  Server server(o);
  ASSERT_TRUE(server.Start());
  // 2000 kbit/s for 10 s: 1250-byte packets every 5 ms.
  auto start = std::chrono::steady_clock::now();
  std::thread sender(SendPaced, server.port(), 2000, 1250, std::chrono::microseconds(5000));
  std::this_thread::sleep_until(start + std::chrono::seconds(5));
  // The first reading waits until 5 s because the 200 ms queue fills within about 0.2 s; after
  // that the link is the bottleneck and delivered bytes follow its rate.
  uint64_t bytes5 = server.Stats().uplink.delivered_bytes;
  auto t5 = std::chrono::steady_clock::now();
  sender.join();
  uint64_t bytes10 = server.Stats().uplink.delivered_bytes;
  auto t10 = std::chrono::steady_clock::now();
  ServerStats s = server.Stats();
  server.Stop();
  double seconds = std::chrono::duration<double>(t10 - t5).count();
  // For example, 625000 bytes in 5 s are 1000 kbit/s.
  double kbps = static_cast<double>(bytes10 - bytes5) * 8 / 1000 / seconds;
  EXPECT_GE(kbps, 950);
  EXPECT_LE(kbps, 1050);
  EXPECT_LE(s.uplink.max_queue_us, 200000);
  EXPECT_GT(s.uplink.dropped_queue, 0u);
}

}  // namespace
}  // namespace rtts
