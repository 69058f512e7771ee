// Timed program, run by hand on an idle machine: a module asking for Process
// every 5 ms on the module process thread, for 5 s of real time. Reports how
// late each call came after its due time (p50, p99, max, in ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/rtp_rtcp/process_thread_impl.h"

namespace webrtc_qos {
namespace {

class FiveMsModule : public Module {
 public:
  int64_t TimeUntilNextProcess() override {
    return due_us_ < 0 ? 0 : (due_us_ - rtc::TimeMicros() + 999) / 1000;
  }
  void Process() override {
    const int64_t now = rtc::TimeMicros();
    if (due_us_ >= 0) lateness_us.push_back(std::max<int64_t>(0, now - due_us_));
    due_us_ = now + 5000;
  }
  std::vector<int64_t> lateness_us;

 private:
  int64_t due_us_ = -1;
};

void BM_ProcessThreadLateness(benchmark::State& state) {
  for (auto _ : state) {
    ProcessThreadImpl thread("ZIDU_ModuleProcessThread");
    FiveMsModule module;
    thread.RegisterModule(&module, RTC_FROM_HERE);
    thread.Start();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [] { return false; });
    thread.Stop();
    thread.DeRegisterModule(&module);
    std::vector<int64_t> l = module.lateness_us;
    std::sort(l.begin(), l.end());
    if (l.empty()) continue;
    state.counters["calls"] = static_cast<double>(l.size());
    state.counters["p50_ms"] = l[l.size() / 2] / 1000.0;
    state.counters["p99_ms"] = l[l.size() * 99 / 100] / 1000.0;
    state.counters["max_ms"] = l.back() / 1000.0;
  }
}

BENCHMARK(BM_ProcessThreadLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace webrtc_qos
