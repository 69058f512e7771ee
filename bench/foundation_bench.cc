// Costs of the foundation's hot paths: log statements, the file log, the
// lock, the timestamp aligner and the task-queue monitor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/log/lynx_log_adapter.h"
#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/timestamp_aligner.h"
#include "foundation/task_queue_monitor.h"

namespace {

// Each case times one small operation of the logging, locking, timestamp or task-counting code in
// its own loop. The statement cases turn debug output off first, so console writing does not enter
// the figures. The file-log case measures its own line prefix, writes lines of a known length,
// shuts the log down and then reads the files back, reporting an error if the result does not add
// up. The contended cases run one function on four threads over the globals, so both lock types
// guard the same increment.
void BM_FilteredStreamStatement(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  int i = 0;
  for (auto _ : state) {
    RTC_LOG(LS_VERBOSE) << "filtered " << i++;
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_FilteredStreamStatement);

void BM_LogPrintfFormats(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  int i = 0;
  for (auto _ : state) {
    LogPrintf(rtc::LS_INFO, "audio_device", __FILE__, __LINE__,
              "capture of %d samples at %d Hz, %s", i++, 48000, "stereo");
  }
}
BENCHMARK(BM_LogPrintfFormats);

// Lines of exactly 100 bytes in the file, through the whole file-log chain.
void BM_FileLogLines(benchmark::State& state) {
  // The count is needed before the loop starts, because the part size is derived from it.
  const int64_t lines = state.max_iterations;
  const std::string root = "/dev/shm/lumen_bench_log";
  // Files left by an aborted run would be counted with the new ones.
  std::filesystem::remove_all(root);
  // Four rotations over the run, so no backup is overwritten.
  const int part_kb = static_cast<int>(lines * 100 / 1024 / 4 * 9 / 10);
  // 13 bytes of time, the statement prefix, then padding to 100 bytes.
  rtc::LogMessage::LogThreads(true);
  std::string probe;
  {
    struct Probe : rtc::LogSink {
      std::string* out;
      explicit Probe(std::string* o) : rtc::LogSink(2), out(o) {}
      void OnLogMessage(const std::string& line) override { *out = line; }
    } sink(&probe);
    rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);
    // The temporary dies at the end of the statement, which delivers the line to the sink. File
    // name, line number and severity match the timed statement, so the prefix has the same length.
    rtc::LogMessage("bench.cc", 1, rtc::LS_INFO).stream() << "";
    // The sink lives on this block's stack and has to be unregistered before the block ends.
    rtc::LogMessage::RemoveLogToStream(&sink);
  }
  // The subtraction is unsigned, so the probed prefix must not exceed 87 characters. A prefix of
  // 40 would get 47 characters of padding.
  const std::string pad(100 - 13 - probe.size(), 'p');
  auto& log = LynxLogAdapter::GetInstance();
  // For 1000000 lines the part size is 21972 KB (97656, 24414, 219726, then / 10). The 100000000
  // bytes therefore fill four parts and begin a fifth.
  log.Init(root.c_str(), 3, part_kb);

  for (auto _ : state) {
    rtc::LogMessage("bench.cc", 1, rtc::LS_INFO).stream() << pad;
  }
  log.Uninit();

  int64_t counted = 0;
  int files = 0;
  const std::string dir = root + "/Zeno_LYNX_Log/";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      // getline drops the newline, so 99 characters stand for 100 bytes.
      if (line.size() != 99) {
        state.SkipWithError("a line is not 100 bytes");
        break;
      }
      ++counted;
    }
  }
  if (counted != lines) state.SkipWithError("lines were lost");
  if (files != 5) state.SkipWithError("expected five files");
  state.counters["files"] = files;
  state.counters["lines_counted"] = static_cast<double>(counted);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 100);
  std::filesystem::remove_all(root);
}
// The count is fixed because the check for five files depends on it.
BENCHMARK(BM_FileLogLines)->Iterations(1000000)->Unit(benchmark::kMicrosecond);

void BM_CriticalSectionUncontended(benchmark::State& state) {
  rtc::CriticalSection cs;
  for (auto _ : state) {
    cs.Enter();
    cs.Leave();
  }
}
BENCHMARK(BM_CriticalSectionUncontended);

// The locks are global because all threads of a contended case must meet at the same one.
rtc::CriticalSection g_cs;
std::recursive_mutex g_mutex;
int64_t g_counter = 0;

void BM_CriticalSectionContended(benchmark::State& state) {
  for (auto _ : state) {
    rtc::CritScope lock(&g_cs);
    benchmark::DoNotOptimize(++g_counter);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CriticalSectionContended)->Threads(4)->UseRealTime();

void BM_RecursiveMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    benchmark::DoNotOptimize(++g_counter);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecursiveMutexContended)->Threads(4)->UseRealTime();

void BM_TranslateTimestamp(benchmark::State& state) {
  rtc::TimestampAligner aligner;
  int64_t camera = 0;
  for (auto _ : state) {
    camera += 33333;
    // The second time lags by 5000 plus the low nine bits of the first, so the offset jitters by
    // up to 511. The first frame, 33333, gives 33333 + 5000 + 53 = 38386.
    benchmark::DoNotOptimize(aligner.TranslateTimestamp(camera, camera + 5000 + (camera & 511)));
  }
}
BENCHMARK(BM_TranslateTimestamp);

void BM_MonitorIncrement(benchmark::State& state) {
  avcore::TaskQueueMonitor monitor;
  for (auto _ : state) {
    monitor.IncPosted(avcore::kMonitorVideo);
  }
  benchmark::DoNotOptimize(monitor.GetPendingCount(avcore::kMonitorVideo));
}
BENCHMARK(BM_MonitorIncrement);

}  // namespace
