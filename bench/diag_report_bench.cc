// Event reports: the caller's cost of a commit, building one report on the
// reporter's queue, scrubbing a report's text, and the hardware report's CPU
// reading.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/report/report_redaction.h"
#include "diagnostics/report/zeno_live_event_report_common_params.h"
#include "diagnostics/report/zeno_live_event_report_hardware_info.h"
#include "diagnostics/report/zeno_live_event_report_util.h"
#include "platform/fs/fs.h"

namespace {

using diagnostics::ReportDict;

// The device id is made once, under a HOME of the benchmark's own.
struct PrivateHome {
  PrivateHome() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/lumen_report_bench_XXXXXX";
    if (mkdtemp(tmpl)) {
      path = tmpl;
      setenv("HOME", path.c_str(), 1);
      setenv("XDG_DATA_HOME", (path + "/.local/share").c_str(), 1);
      // Comes after both setenv calls, so that directories are worked out from the new values.
      plat::ResetFileSystemForTesting();
    }
  }
  ~PrivateHome() {
    // The error_code overload keeps a failed removal from throwing out of a destructor. path stays
    // empty when mkdtemp failed, and then nothing is removed.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};
// An object at namespace scope, so HOME is already changed when main starts and the directory is
// removed at exit.
PrivateHome g_home;

// Gives fixed answers to the reporter's questions. ErrorFields repeats this push URL inside
// errMsg, so the error text holds the pusher's own stream key and auth_key.
class BenchPusher : public ZenoLiveEventReportPusher {
 public:
  std::optional<std::string> getPushURL() override {
    return std::string("rtmp://push.example.test:1935/live/s3cr3tStreamKey?auth_key=1700000000-0-0-d34db33f");
  }
  bool isPushing() override { return true; }
  std::string getTraceId() override { return "8c1f0a2e-trace"; }
  std::optional<ZenoLiveEventReportPusherConfig> getLivePusherConfig() override {
    ZenoLiveEventReportPusherConfig config;
    config.businessInfo = {{"traceId", "biz-trace-1"}};
    return config;
  }
};

// A typical error report of the pusher.
ReportDict ErrorFields() {
  return ReportDict{{"value", "startPushFailed"},
                    {"errCode", -1003},
                    {"errMsg", "connect rtmp://push.example.test:1935/live/s3cr3tStreamKey?"
                               "auth_key=1700000000-0-0-d34db33f failed: timed out"},
                    {"retry", 2}};
}

void BM_CommitOnCallerThread(benchmark::State& state) {
  ZenoLiveEventReportUtil reporter;
  reporter.setDeployment({});  // built on the queue, never sent
  const ReportDict fields = ErrorFields();
  int64_t n = 0;
  for (auto _ : state) {
    reporter.commitMonitorWithGroupType(ZenoLiveEventReportGroupTypeError, fields);
    // Let the queue catch up now and then, outside the measurement.
    if (++n % 256 == 0) {
      state.PauseTiming();
      reporter.waitUntilIdleForTesting(60000);
      state.ResumeTiming();
    }
  }
  // Up to 255 commits can remain since the last pause; they are waited for before the reporter
  // goes out of scope.
  reporter.waitUntilIdleForTesting(60000);
}
// UseRealTime bases the iteration count and the rates on wall time instead of this thread's CPU
// time.
BENCHMARK(BM_CommitOnCallerThread)->UseRealTime();

void BM_BuildReportOnQueue(benchmark::State& state) {
  ZenoLiveEventReportUtil reporter;
  reporter.setDeployment({"lumen", "logs.example.test", "store"});
  auto pusher = std::make_shared<BenchPusher>();
  reporter.setLivePusher(pusher);
  reporter.setPushId("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ZenoLiveEventReportCommonParams::shared().getCommonParamsDic();  // facts gathered once
  const ReportDict fields = ErrorFields();
  size_t bytes = 0;
  for (auto _ : state) {
    // parseParam takes its argument by move, so each iteration needs a fresh copy, and that copy
    // is part of the figure.
    ReportDict committed = fields;
    committed.Set("topic", "error");
    // Called directly on this thread, so the hand-over to the queue is not measured.
    const ReportDict report = reporter.parseParam(std::move(committed));
    const std::string url = reporter.requestURL(report);
    bytes += url.size();
    benchmark::DoNotOptimize(url.data());
  }
  state.counters["url_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BuildReportOnQueue)->UseRealTime();

// A typical error message under a push URL of three parameters (0), and
// 85 KB of text under one of 5,000 (1).
void BM_ScrubReportText(benchmark::State& state) {
  // The URL holds sign percent-encoded, while the text below has it decoded and with JSON's
  // escaped slash: ab%2Fcd here is ab\/cd there. A plain search for the URL's own spelling would
  // not find it.
  std::string url =
      "rtmp://push.example.test:1935/live/s3cr3tStreamKey?auth_key=1700000000-0-0-d34db33f"
      "&sign=ab%2Fcd%2Bef%3D%3D&expires=4102444800";
  std::string text =
      R"({"errMsg":"connect rtmp:\/\/push.example.test:1935\/live\/s3cr3tStreamKey failed:)"
      R"(\ntimed out, sign ab\/cd+ef== expires 4102444800","retry":2})";
  if (state.range(0) != 0) {
    // Parameter i gets the value i * 7919, so p17 is v134623, the very pair that the filler text
    // below repeats.
    for (int i = 0; i < 5000; ++i) url += "&p" + std::to_string(i) + "=v" + std::to_string(i * 7919);
    while (text.size() < 85000) {
      text += R"( frames delivered\n to the live server at 1500 kbps, p17=v134623 %25ab)";
    }
  }
  // Built once outside the loop, so taking the URL apart, 5,000 parameters in the large case, is
  // not timed.
  const diagnostics::ReportScrubber scrubber(url);
  for (auto _ : state) {
    const std::string out = scrubber.Scrub(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubReportText)->Arg(0)->Arg(1)->UseRealTime();

void BM_GetCurrentCpuWith50Threads(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable release;
  bool done = false;
  std::vector<std::thread> idle;
  // 49 waiting threads and the benchmark's own make the 50.
  for (int i = 0; i < 49; ++i) {
    idle.emplace_back([&] {
      std::unique_lock<std::mutex> l(lock);
      // The predicate handles spurious wake-ups and also a thread that gets here only after done
      // was set, which then does not wait at all.
      release.wait(l, [&] { return done; });
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(ZenoLiveEventReportHardwareInfo::getCurrentCPU());
  {
    std::lock_guard<std::mutex> l(lock);
    // Changed under the lock, so a worker cannot check the old value and then miss the
    // notification before it sleeps.
    done = true;
  }
  release.notify_all();
  // The workers use lock, release and done by reference, so they must have ended before these
  // locals go away.
  for (auto& t : idle) t.join();
}
BENCHMARK(BM_GetCurrentCpuWith50Threads)->UseRealTime();

}  // namespace
