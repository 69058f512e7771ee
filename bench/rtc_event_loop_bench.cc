// Message queue throughput, synchronous call round trips, socket-server
// wake-up latency and loopback UDP through the rtc sockets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/message_queue.h"
#include "foundation/rtc_base/physical_socket_server.h"
#include "foundation/rtc_base/socket_address.h"
#include "foundation/rtc_base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The count needs no lock or atomic, because messages are posted and dispatched on the same
// benchmark thread.
struct CountingHandler : rtc::MessageHandler {
  void OnMessage(rtc::Message*) override { ++count; }
  uint64_t count = 0;
};

// One post plus its Get and Dispatch per item.
void BM_MessageQueuePostDispatch(benchmark::State& state) {
  rtc::MessageQueue q(std::make_unique<rtc::PhysicalSocketServer>(), true);
  CountingHandler h;
  const int batch = 256;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) q.Post(RTC_FROM_HERE, &h, 1);
    // All 256 messages are queued before the first is taken, so the queue reaches that depth in
    // each round. A wait of 0 makes Get return false once the queue is empty, which ends the
    // drain.
    rtc::Message msg;
    while (q.Get(&msg, 0)) q.Dispatch(&msg);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MessageQueuePostDispatch);

void BM_InvokeFromThread(benchmark::State& state) {
  rtc::ThreadRegistry::Instance();
  rtc::Thread::Current();  // the caller is the wrapped main thread
  rtc::Thread target;
  target.Start();
  for (auto _ : state) {
    // Invoke blocks until the lambda has run on the target, so an iteration covers the way there
    // and back.
    benchmark::DoNotOptimize(target.Invoke<int>(RTC_FROM_HERE, [] { return 1; }));
  }
}
BENCHMARK(BM_InvokeFromThread)->Unit(benchmark::kMicrosecond);

// The caller has no thread object: every call builds a temporary one.
void BM_InvokeFromPlainThread(benchmark::State& state) {
  rtc::Thread target;
  target.Start();
  const int batch = 200;
  for (auto _ : state) {
    // Timed inside the plain thread to keep its creation and join out of the figure. With 200
    // calls in 2 ms, the iteration is reported as 10 us.
    double seconds = 0;
    std::thread plain([&] {
      auto start = Clock::now();
      for (int i = 0; i < batch; ++i) target.Invoke<int>(RTC_FROM_HERE, [] { return 1; });
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    // The join must come before the read of seconds, a plain double written by the other thread.
    plain.join();
    state.SetIterationTime(seconds / batch);
  }
}
BENCHMARK(BM_InvokeFromPlainThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Time from WakeUp on one thread to the end of Wait on another.
void BM_SocketServerWakeUpLatency(benchmark::State& state) {
  rtc::PhysicalSocketServer ss;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent_at{0};
  // Auto-reset and initially unset: each Set releases one Wait, so every round blocks again.
  rtc::Event woke(false, false);
  std::vector<double> samples;
  std::atomic<int64_t> latency{0};
  std::thread waiter([&] {
    while (!stop) {
      ss.Wait(-1, true);
      int64_t now = Clock::now().time_since_epoch().count();
      // Stored before woke is set, so the main thread reads the latency of the current round.
      latency = now - sent_at.load();
      woke.Set();
    }
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the waiter block
    // Stamped before WakeUp, since the waiter may read it as soon as it wakes.
    sent_at = Clock::now().time_since_epoch().count();
    ss.WakeUp();
    woke.Wait(rtc::Event::kForever);
    double seconds = static_cast<double>(latency.load()) * 1e-9;
    samples.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  // Set before the last WakeUp: the waiter sits in a Wait without timeout and tests stop only
  // after returning from it.
  stop = true;
  ss.WakeUp();
  waiter.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // Indexes into the sorted samples: 200 of them give 100 here and 198 for p99, and the integer
    // division stays below the size.
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
}
BENCHMARK(BM_SocketServerWakeUpLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LoopbackUdp1200(benchmark::State& state) {
  rtc::PhysicalSocketServer ss;
  std::unique_ptr<rtc::Socket> a(ss.CreateSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<rtc::Socket> b(ss.CreateSocket(AF_INET, SOCK_DGRAM));
  a->Bind(rtc::SocketAddress("127.0.0.1", 0));
  b->Bind(rtc::SocketAddress("127.0.0.1", 0));
  // Binding to port 0 lets the system choose, so the destination has to be read back after Bind.
  rtc::SocketAddress to = b->GetLocalAddress();
  std::vector<char> packet(1200, 'p'), buf(2048);
  rtc::SocketAddress from;
  for (auto _ : state) {
    a->SendTo(packet.data(), packet.size(), to);
    benchmark::DoNotOptimize(b->RecvFrom(buf.data(), buf.size(), &from, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackUdp1200);

}  // namespace
