// Worker-pool hand-off and teardown, allocator and dropped-trace costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/thread_pool.h"
#include "codec/h264/common/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records when Execute starts and lets the queueing thread block until then.
class StampTask : public VaroCommon::IVaroTask {
 public:
  int32_t Execute() override {
    // The clock is read before the lock is taken, so waiting for the mutex does not count as
    // hand-off time.
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    started_ = now;
    done_ = true;
    cv_.notify_one();
    return 0;
  }
  // Has to be called before the task is queued again; otherwise done_ is still set and WaitStarted
  // returns the previous start time at once.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = false;
  }
  Clock::time_point WaitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a task that started before the wait began, as well as spurious
    // wake-ups.
    cv_.wait(lock, [&] { return done_; });
    return started_;
  }

 private:
  // Guards done_ and started_, which the worker writes and the queueing thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Clock::time_point started_;
};

void BM_PoolHandOff(benchmark::State& state) {
  // The thread count is set before the pool is obtained, and the idle check in the loop relies on
  // the same number, 4.
  VaroCommon::CVaroThreadPool::SetThreadNum(4);
  VaroCommon::CVaroThreadPool* pool = VaroCommon::CVaroThreadPool::AddReference();
  StampTask task;
  std::vector<double> micros;
  // Reserved up front so that the vector does not reallocate during the run.
  micros.reserve(200000);
  for (auto _ : state) {
    task.Reset();
    const Clock::time_point t0 = Clock::now();
    pool->QueueTask(&task);
    const Clock::time_point t1 = task.WaitStarted();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Let the worker report back before the next hand-over.
    while (pool->GetIdleThreadNum() != 4) std::this_thread::yield();
  }
  pool->RemoveInstance();
  std::sort(micros.begin(), micros.end());
  // With 20000 sorted samples these are indices 10000 and 19800. At least one sample is needed.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_PoolHandOff)->Iterations(20000)->UseRealTime();

void BM_PoolTeardown4(benchmark::State& state) {
  VaroCommon::CVaroThreadPool::SetThreadNum(4);
  for (auto _ : state) {
    VaroCommon::CVaroThreadPool* pool = VaroCommon::CVaroThreadPool::AddReference();
    const Clock::time_point t0 = Clock::now();
    pool->RemoveInstance();
    // Only the removal is reported. Obtaining the pool happens before t0 and stays out of the
    // manual time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_PoolTeardown4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_MalloczFree4K(benchmark::State& state) {
  VaroCommon::CMemoryAlign memory(64);
  for (auto _ : state) {
    void* p = memory.VaroMallocz(4096, "bench");
    benchmark::DoNotOptimize(p);
    // Freed in the same pass, so memory does not pile up over the run.
    memory.VaroFree(p, "bench");
  }
}
BENCHMARK(BM_MalloczFree4K);

void BM_LogDropped(benchmark::State& state) {
  varoCodecTrace trace;
  trace.SetCodecInstance(&trace);
  for (auto _ : state) VaroLog(&trace.m_sLogCtx, VARO_LOG_DEBUG, "slice %d of frame %d", 3, 42);
}
BENCHMARK(BM_LogDropped);

}  // namespace
