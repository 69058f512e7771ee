// Task queue, invoke, link and dispatcher costs. Run on one core:
//   taskset -c 3 build/bench/framework_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/serial_task_queue.h"
#include "platform/thread/thread.h"

namespace {

using avcore::CoreTask;
using avcore::SerialTaskQueue;

// Measures what it costs to hand work to another thread: posting in batches, waking an idle queue,
// invoking synchronously, sending along a plugin link and running a periodic looper. The benchmark
// thread produces and a queue's own thread consumes; where the producer has to wait, a Counter
// shared by both tells it when the work is done. Latency cases collect a sample per iteration and
// report percentiles, while throughput cases relate the items to the CPU time of the whole
// process. The tasks refer to locals of the benchmark function, so each case waits for its work
// and stops its queues before returning.
std::shared_ptr<SerialTaskQueue> MakeQueue(const char* name) {
  return std::make_shared<SerialTaskQueue>(SerialTaskQueue::kOwnThread, name,
                                           nullptr, nullptr);
}

// Waits for a count reached on another thread.
class Counter {
 public:
  // fetch_add returns the old value, so adding 1 gives the new one. Notification starts only when
  // the target is reached, which spares the waiter a wake-up per item. Until the next WaitFor
  // raises the target, further additions notify as well, at the cost of a needless call.
  void Add() {
    if (value_.fetch_add(1) + 1 >= target_.load()) value_.notify_all();
  }
  void WaitFor(int64_t target) {
    // The target must be stored before the count is read. Both are sequentially consistent, so a
    // racing Add either sees the new target and notifies, or its addition is already visible to
    // the loop. In the reverse order the last Add could go unnoticed and the waiter would sleep
    // on.
    target_.store(target);
    // wait(v) returns at once if the count has moved on from v. The loop then reads it again,
    // since a change alone does not mean that the target is reached.
    for (int64_t v = value_.load(); v < target; v = value_.load()) value_.wait(v);
  }
  int64_t value() const { return value_.load(); }

 private:
  // Never reset, so callers pass running totals as targets: 1000 for the first batch, 2000 for the
  // second.
  std::atomic<int64_t> value_{0};
  std::atomic<int64_t> target_{0};
};

// CPU time of the whole process (every thread) in ns.
int64_t ProcessCpuNanos() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& tv) {
    // Seconds and microseconds are both brought to ns: 2 s and 500 us give 2000500000.
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + tv.tv_usec * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Items per second of CPU spent by producer and consumer together: on a
// shared machine this is steadier than items per wall-clock second.
void SetItemsPerCpuSecond(benchmark::State& state, int64_t items,
                          int64_t cpu_ns) {
  // 1000 items in 2000000 ns of CPU give 500000 per second. Without a measured CPU time the
  // counter is 0 instead of a division by zero.
  state.counters["items_per_cpu_s"] = cpu_ns > 0 ? items * 1e9 / cpu_ns : 0;
}

// Takes a copy, so sorting leaves the caller's samples in order. With 5000 samples, p = 0.50 picks
// index 2500; p = 1.0 would give index 5000 and is held at 4999, the maximum. No samples give 0.
int64_t Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Producer posts batches of commands; the queue's runner drains them.
void BM_PostTask(benchmark::State& state) {
  auto queue = MakeQueue("bench_post");
  Counter done;
  const int batch = static_cast<int>(state.range(0));
  int64_t total = 0;
  const int64_t cpu0 = ProcessCpuNanos();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      queue->PostTask(CoreTask::create(RTC_FROM_HERE, "bench",
                                       avcore::kCoreTaskInvoke,
                                       [&done] { done.Add(); }));
    }
    total += batch;
    // Waiting after every batch keeps the backlog at one batch at most, so the queue's length does
    // not grow with the number of iterations.
    done.WaitFor(total);
  }
  state.SetItemsProcessed(total);
  SetItemsPerCpuSecond(state, total, ProcessCpuNanos() - cpu0);
  queue->Stop();
}
BENCHMARK(BM_PostTask)->Arg(1000)->UseRealTime();

// Time from the post to an idle queue until its task starts.
void BM_WakeLatency(benchmark::State& state) {
  auto queue = MakeQueue("bench_wake");
  std::vector<int64_t> samples;
  Counter done;
  int64_t total = 0;
  for (auto _ : state) {
    const int64_t posted = rtc::TimeMicros() * 1000;
    int64_t started = 0;
    const int64_t t0 = rtc::SystemTimeNanos();
    queue->PostTask(CoreTask::create(RTC_FROM_HERE, "wake", avcore::kCoreTaskInvoke,
                                     [&] {
                                       // The time is taken before Add, because the waiter reads it
                                       // as soon as the count arrives. The atomic count also makes
                                       // this plain write visible to the waiting thread.
                                       started = rtc::SystemTimeNanos();
                                       done.Add();
                                     }));
    done.WaitFor(++total);
    samples.push_back(started - t0);
    (void)posted;
    // Let the runner go back to its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["p50_us"] = Percentile(samples, 0.50) / 1000.0;
  state.counters["p99_us"] = Percentile(samples, 0.99) / 1000.0;
  queue->Stop();
}
// The time per iteration includes the 200 us pause, at least 1 s over 5000 iterations, so the
// latency has to be read from the percentile counters.
BENCHMARK(BM_WakeLatency)->Iterations(5000)->UseRealTime();

// Synchronous invocation of a queue from another thread.
void BM_InvokeInternal(benchmark::State& state) {
  auto queue = MakeQueue("bench_invoke");
  std::vector<int64_t> samples;
  int x = 0;
  for (auto _ : state) {
    const int64_t t0 = rtc::SystemTimeNanos();
    // The call returns only after the lambda has run, so x needs no atomic and the sample covers
    // the way there and back.
    queue->InvokeInternal(RTC_FROM_HERE, [&] { ++x; });
    samples.push_back(rtc::SystemTimeNanos() - t0);
  }
  benchmark::DoNotOptimize(x);
  state.counters["p50_us"] = Percentile(samples, 0.50) / 1000.0;
  state.counters["p99_us"] = Percentile(samples, 0.99) / 1000.0;
  queue->Stop();
}
BENCHMARK(BM_InvokeInternal)->Iterations(20000)->UseRealTime();

class Item : public avcore::PluginData {
 public:
  Item() : PluginData(avcore::kPluginDataRawVideo) {}
};

// A link endpoint that does no work of its own: the link hooks just return 0, and arriving data is
// counted if there is a counter. What remains to be measured is the transport.
class BenchPlugin : public avcore::PluginInterface {
 public:
  BenchPlugin(avcore::MicroCoreHandler* owner, uint32_t id, Counter* counter)
      : PluginInterface(owner, id, "BenchPlugin", "bp", nullptr,
                        SerialTaskQueue::kOwnThread),
        counter_(counter) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData>,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    if (counter_) counter_->Add();
    return 0;
  }

 private:
  // Not owned, and null for the sending end. It has to outlive the plugin, whose queue thread
  // calls it.
  Counter* counter_;
};

// Items along one link, counted in both monitors, in batches below the data
// capacity so that nothing is dropped.
void BM_LinkSendData(benchmark::State& state) {
  // The core and the counter are declared before the plugins that point to them, so they are
  // destroyed after them.
  avcore::MicroCoreHandler core;
  Counter done;
  auto src = std::make_shared<BenchPlugin>(&core, 4, nullptr);
  auto dst = std::make_shared<BenchPlugin>(&core, 6, &done);
  auto link = std::make_shared<avcore::PluginLinkInfo>(src, dst, nullptr);
  auto item = std::make_shared<Item>();
  const int batch = 200;
  int64_t total = 0, dropped = 0;
  const int64_t cpu0 = ProcessCpuNanos();
  for (auto _ : state) {
    // The comparison adds 1 for each refused item.
    for (int i = 0; i < batch; ++i) dropped += link->SendData(item) != 0;
    total += batch;
    // A refused item never reaches DataProcess, so waiting for the plain total would hang. With 3
    // of 200 refused the target is 197.
    done.WaitFor(total - dropped);
  }
  state.SetItemsProcessed(total);
  SetItemsPerCpuSecond(state, total, ProcessCpuNanos() - cpu0);
  state.counters["dropped"] = static_cast<double>(dropped);
  src->GetTaskQueue()->Stop();
  dst->GetTaskQueue()->Stop();
}
BENCHMARK(BM_LinkSendData)->UseRealTime();

// CPU time of a thread in ns, from the scheduler's statistics.
int64_t ThreadCpuNanos(pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  // Stays -1 if the file can be opened but holds no number, the same result as for a thread that
  // is gone.
  long long ns = -1;
  if (fscanf(f, "%lld", &ns) != 1) ns = -1;
  fclose(f);
  return ns;
}

// Returns 0 if no thread has the name, which the caller uses to keep polling. If several have it,
// the last one listed wins.
pid_t ThreadNamed(const std::string& name) {
  pid_t found = 0;
  DIR* dir = opendir("/proc/self/task");
  // A failed opendir yields a null entry here, so the loop is skipped.
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
    if (plat::ThreadNameOf(tid) == name) found = tid;
  }
  if (dir) closedir(dir);
  return found;
}

// Period jitter of a 10 ms looper and the dispatcher thread's CPU share.
void BM_Dispatcher10ms(benchmark::State& state) {
  avcore::MicroCoreHandler core;
  auto queue = MakeQueue("bench_looper");
  std::mutex lock;
  std::vector<int64_t> runs;
  for (auto _ : state) {
    pid_t tid = 0;
    while (!(tid = ThreadNamed("task_base_dispatcher")))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto id = queue->StartLooperTask(10, [&] {
      // The looper body runs on the queue's thread, while the samples are read on the benchmark
      // thread.
      std::lock_guard<std::mutex> guard(lock);
      runs.push_back(rtc::SystemTimeNanos());
    });
    const int64_t cpu0 = ThreadCpuNanos(tid);
    const int64_t wall0 = rtc::SystemTimeNanos();
    // Five seconds at 10 ms make about 500 runs, enough samples for a 99th percentile.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t cpu1 = ThreadCpuNanos(tid);
    const int64_t wall1 = rtc::SystemTimeNanos();
    queue->StopLooperTask(id);
    // 5 ms of CPU over the 5 s would show as 0.1 percent.
    state.counters["cpu_pct"] = 100.0 * (cpu1 - cpu0) / (wall1 - wall0);
  }
  std::vector<int64_t> deviation;
  {
    std::lock_guard<std::mutex> guard(lock);
    // n runs give n - 1 intervals, hence the start at 1. Runs 10.3 ms apart and runs 9.7 ms apart
    // both count as a deviation of 0.3 ms.
    for (size_t i = 1; i < runs.size(); ++i)
      deviation.push_back(std::llabs(runs[i] - runs[i - 1] - 10000000));
  }
  state.counters["runs"] = static_cast<double>(runs.size());
  state.counters["jitter_p50_ms"] = Percentile(deviation, 0.50) / 1e6;
  state.counters["jitter_p99_ms"] = Percentile(deviation, 0.99) / 1e6;
  state.counters["jitter_max_ms"] = Percentile(deviation, 1.0) / 1e6;
  queue->Stop();
}
// One iteration only: the body times itself, and the runs are not cleared between iterations, so a
// second pass would add the gap between the two as a false deviation.
BENCHMARK(BM_Dispatcher10ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
