// The network SDK's message path: Plugin::PostMsg -> dispatcher -> plugin
// thread queue -> OnProcessMsg; the timer of a 15 ms plugin thread; and the
// cost of a log statement whose level is off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

int Discard(void*, int32_t, const char*) { return 0; }

// Keeps the SDK's own lines out of the figures.
struct QuietLog {
  // Declared first in each benchmark, so it is destroyed last and the log stays quiet while the
  // plugins are torn down.
  QuietLog() { mirel::NetsdkLogger::Instance().SetLogParam(nullptr, &Discard, 3, false); }
  // Sets fixed values instead of the ones found on entry, so two of these objects should not
  // overlap.
  ~QuietLog() { mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, 1, true); }
};

// The stamp is taken during construction, so a measured latency includes the PostMsg call itself
// but not the allocation of the message.
class StampMsg : public mirel::Msg {
 public:
  StampMsg() : Msg(5000), posted(Clock::now()) {}
  const Clock::time_point posted;
};

// mu guards handled and latencies, which the handler updates while the benchmark thread waits on
// cv.
class Sink : public mirel::Plugin {
 public:
  Sink() { SetName("Sink"); }
  void OnProcessMsg(mirel::Msg* msg) override {
    // The clock is read before the lock is taken, so waiting for mu does not count as latency. The
    // cast is unchecked: only StampMsg objects may be posted to this plugin.
    const auto latency = Clock::now() - static_cast<StampMsg*>(msg)->posted;
    std::lock_guard<std::mutex> lock(mu);
    if (keep_latency) latencies.push_back(std::chrono::duration<double, std::micro>(latency).count());
    ++handled;
    cv.notify_all();
  }
  // handled is a running total that is not reset, so n must count from the creation of the sink,
  // not from the last wait.
  void WaitHandled(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return handled >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t handled = 0;
  // Set this before the plugin is registered, because the handler reads it. While it is off,
  // latencies does not grow.
  bool keep_latency = false;
  std::vector<double> latencies;
};

class Source : public mirel::Plugin {
 public:
  Source() { SetName("Source"); }
};

// Takes a copy because it sorts. The index is clamped to the last element: with 10000 samples, p =
// 0.5 picks index 5000 and p = 1.0 picks 9999, the maximum.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One producer, as fast as it can: messages handled per second.
void BM_PostToHandleThroughput(benchmark::State& state) {
  QuietLog quiet;
  Source source;
  Sink sink;
  auto& dispatcher = mirel::Dispatcher::Instance();
  // The source gets no thread of its own; it is registered only to post.
  dispatcher.RegPlugin(&source, "", mirel::kPluginNoThread, 0);
  dispatcher.RegPlugin(&sink, "bench_trans_qos", mirel::kPluginTimedThread, 15);
  constexpr int kBatch = 10000;
  uint64_t posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) source.PostMsg(new StampMsg, sink.addr());
    posted += kBatch;
    // Each iteration ends when its whole batch has been handled, so the time covers handling as
    // well as posting, and at most 10000 messages are outstanding.
    sink.WaitHandled(posted);
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  // The plugins are locals, so both are unregistered before they go out of scope.
  dispatcher.UnregPlugin(&sink);
  dispatcher.UnregPlugin(&source);
}
// Wall time is needed because the handling runs on another thread, which the CPU time of the
// benchmark thread would miss.
BENCHMARK(BM_PostToHandleThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two producers at 2500 messages per second each: post-to-handle latency.
void BM_PostToHandleLatency(benchmark::State& state) {
  QuietLog quiet;
  Source source;
  Sink sink;
  sink.keep_latency = true;
  auto& dispatcher = mirel::Dispatcher::Instance();
  dispatcher.RegPlugin(&source, "", mirel::kPluginNoThread, 0);
  dispatcher.RegPlugin(&sink, "bench_engine_sig", mirel::kPluginTimedThread, 15);
  constexpr int kPerProducer = 5000;  // 2 s at 2500/s
  for (auto _ : state) {
    auto produce = [&] {
      const auto start = Clock::now();
      for (int i = 0; i < kPerProducer; ++i) {
        // Deadlines are computed from start, so one late wake-up does not shift the later ones.
        // Message 2500 is due 1 s after start, however late the earlier ones were.
        std::this_thread::sleep_until(start + std::chrono::microseconds(400) * i);
        source.PostMsg(new StampMsg, sink.addr());
      }
    };
    std::thread a(produce), b(produce);
    a.join();
    b.join();
    // This is the total for one iteration. Because handled keeps growing, a second iteration would
    // find the count already reached, so the benchmark is registered with Iterations(1).
    sink.WaitHandled(2 * kPerProducer);
  }
  dispatcher.UnregPlugin(&sink);
  dispatcher.UnregPlugin(&source);
  // latencies is read without the lock, which is possible because all messages have been handled
  // and the sink is unregistered.
  state.counters["p50_us"] = Percentile(sink.latencies, 0.50);
  state.counters["p99_us"] = Percentile(sink.latencies, 0.99);
  state.counters["max_us"] = Percentile(sink.latencies, 1.0);
}
BENCHMARK(BM_PostToHandleLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class Ticker : public mirel::Plugin {
 public:
  Ticker() { SetName("Ticker"); }
  void OnTime() override {
    std::lock_guard<std::mutex> lock(mu);
    ticks.push_back(Clock::now());
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> ticks;
};

// A 15 ms thread: how far each tick lands from its place on the grid.
void BM_TimerJitter15ms(benchmark::State& state) {
  QuietLog quiet;
  constexpr size_t kTicks = 200;  // 3 s
  std::vector<double> deviation_ms;
  for (auto _ : state) {
    Ticker ticker;
    mirel::Dispatcher::Instance().RegPlugin(&ticker, "bench_timer", mirel::kPluginTimedThread, 15);
    {
      std::unique_lock<std::mutex> lock(ticker.mu);
      // One tick more than kTicks is needed, since the first serves only as the origin of the
      // grid.
      ticker.cv.wait(lock, [&] { return ticker.ticks.size() >= kTicks + 1; });
    }
    // After this the ticks are read without the lock, and the ticker is destroyed at the end of
    // the iteration, so it has to be unregistered first.
    mirel::Dispatcher::Instance().UnregPlugin(&ticker);
    const auto first = ticker.ticks[0];
    for (size_t k = 1; k <= kTicks; ++k) {
      // The grid is fixed to the first tick, so drift adds up instead of being hidden: a tenth
      // tick 152 ms after the first is due at 150 ms and counts as 2 ms off.
      const auto due = first + std::chrono::milliseconds(15 * static_cast<int64_t>(k));
      deviation_ms.push_back(
          std::abs(std::chrono::duration<double, std::milli>(ticker.ticks[k] - due).count()));
    }
  }
  state.counters["p50_ms"] = Percentile(deviation_ms, 0.50);
  state.counters["p99_ms"] = Percentile(deviation_ms, 0.99);
  state.counters["max_ms"] = Percentile(deviation_ms, 1.0);
}
BENCHMARK(BM_TimerJitter15ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A DEBUG statement while the minimum level is WARN.
void BM_DisabledLogStatement(benchmark::State& state) {
  QuietLog quiet;
  int value = 42;
  const std::string text = "per-packet";
  for (auto _ : state) {
    // Makes the compiler treat value as used and possibly changed, so it cannot fold the constant
    // 42 into the statement.
    benchmark::DoNotOptimize(value);
    NETSDK_LOGD("tag", "packet seq=%d text=%s", value, text.c_str());
  }
}
BENCHMARK(BM_DisabledLogStatement);

}  // namespace
