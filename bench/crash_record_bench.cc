// Timed program: in a child with N idle named threads, the time from a
// fault to the renamed crash record, the time to capture every thread's
// frames, and the record's size; then, in this process, the time to turn
// the record into its report (symbols for every frame, report written) and
// the report's size. Runs with 30 and with 200 threads.
//   crash_record_bench [runs]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash/testing/crash_fixture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_finalize.h"
#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_darwin_crash_capture.h"
#include "diagnostics/crash/tova_signal_interrupt_capture.h"
#include "platform/crash/crash.h"
#include "platform/thread/thread.h"

namespace {

using namespace avbase::crash;

// Starts its own executable again as a child for each run, because the measured fault kills the
// process. The child starts its threads, times a thread capture and then faults on purpose;
// globals carry the pipe descriptor and the times to AfterRecord, which writes them to the pipe.
// RunChild reads them, checks that the child died of SIGSEGV and left a record, and times turning
// that record into a report. main repeats this for both thread counts, stops at the first failed
// run and prints medians and maxima.
int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int g_fd = -1;
int64_t g_fault_ns = 0;
int64_t g_capture_ns = 0;

// After the record was renamed: report both times.
void AfterRecord(int) {
  // This runs while the fault is being handled, so the text is built in a stack buffer and sent
  // with write, which is async-signal-safe, instead of stdio. Two 64-bit numbers and a space need
  // at most 41 characters.
  char text[96];
  plat::crash::FixedText(text, sizeof(text))
      .AddInt(NowNs() - g_fault_ns)
      .Add(" ")
      .AddInt(g_capture_ns);
  (void)!write(g_fd, text, strlen(text));
}

// Returning at all means failure, 3 when the handlers were not installed and 4 when the fault did
// not end the process: the parent expects death by SIGSEGV.
int Child(const std::string& dir, int threads, int fd) {
  g_fd = fd;
  auto provider = std::make_shared<testing::ModuleProvider>(dir);
  CreateCrashCapture(provider, std::make_shared<CrashFileDescriptor>(dir), nullptr);
  if (!GetDarwinCrashCapture()->Install()) return 3;
  std::atomic<int> ready{0};
  for (int i = 0; i < threads; ++i) {
    std::thread([i, &ready] {
      // The name is set before the count goes up, so once the wait below ends every worker has its
      // name and no longer touches ready, which lives on this stack.
      plat::SetCurrentThreadName("bench_worker_" + std::to_string(i));
      ready.fetch_add(1);
      for (;;) pause();
    }).detach();
  }
  while (ready.load() < threads) std::this_thread::yield();
  UpdateCrashContext();
  // The thread capture alone, as the handler runs it.
  std::vector<pid_t> tids(4096);
  // At most 4096 threads are listed, and the result cuts the vector to those found: at least 201
  // with 200 workers, as the main thread counts too.
  tids.resize(plat::crash::ListThreads(tids.data(), tids.size()));
  std::vector<plat::crash::ThreadFrames> frames(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) frames[i].tid = tids[i];
  const int64_t start = NowNs();
  plat::crash::CaptureThreads(frames.data(), frames.size(), 0);
  g_capture_ns = NowNs() - start;
  testing::SetAfterRestoreHook(&AfterRecord);
  // Read last, right before the faulting store, so that the setup and the separate capture above
  // stay out of the fault time.
  g_fault_ns = NowNs();
  fixture_a(kFixtureNullStore, nullptr, nullptr);
  return 4;
}

struct Run {
  double faultToRecordMs = 0;
  double captureMs = 0;
  long long recordBytes = 0;
  double finalizeMs = 0;
  long long reportBytes = 0;
  // Set only at the very end of RunChild, so an early return at any step leaves it false.
  bool ok = false;
};

Run RunChild(const std::string& self, int threads) {
  Run run;
  testing::TempDir dir;
  int fds[2];
  if (pipe(fds) != 0) return run;
  std::string count = std::to_string(threads);
  // The child gets the descriptor as a number in its arguments. Descriptors from pipe() are not
  // close-on-exec, so the same number is still open there.
  std::string fd = std::to_string(fds[1]);
  std::string path = dir.path();
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                             path.data(), count.data(), fd.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return run;
  // The parent has to close its copy of the write end, or the read loop below would never see end
  // of file after the child is gone.
  close(fds[1]);
  std::string text;
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long fault = 0;
  long long capture = 0;
  if (sscanf(text.c_str(), "%lld %lld", &fault, &capture) != 2) return run;
  struct stat st {};
  const std::string record = path + "/" + kCrashRecordPrefix + std::to_string(pid);
  if (stat(record.c_str(), &st) != 0) return run;
  run.faultToRecordMs = static_cast<double>(fault) / 1e6;
  run.captureMs = static_cast<double>(capture) / 1e6;
  run.recordBytes = static_cast<long long>(st.st_size);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return run;

  const int64_t start = NowNs();
  const size_t written = FinalizeCrashRecords(path, nullptr);
  run.finalizeMs = static_cast<double>(NowNs() - start) / 1e6;
  // The directory was made for this run and one child crashed in it, so exactly one record is
  // expected.
  if (written != 1) return run;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (stat((path + "/" + e->d_name).c_str(), &st) == 0) run.reportBytes = st.st_size;
    }
    closedir(d);
  }
  run.ok = run.reportBytes > 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0)
    return Child(argv[2], atoi(argv[3]), atoi(argv[4]));
  char self[4096];
  // posix_spawn does not search PATH, so the child is started from a resolved absolute path.
  if (!realpath(argv[0], self)) return 1;
  // atoi gives 0 for text that is not a number, and max raises that to one run.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  printf("threads  fault->record ms (median, max)  capture ms (median, max)  record bytes"
         "  finalize ms (median, max)  report bytes\n");
  for (int threads : {30, 200}) {
    std::vector<double> fault;
    std::vector<double> capture;
    std::vector<double> finalize;
    long long bytes = 0;
    long long reportBytes = 0;
    for (int i = 0; i < runs; ++i) {
      const Run r = RunChild(self, threads);
      if (!r.ok) {
        fprintf(stderr, "run %d with %d threads failed\n", i, threads);
        return 1;
      }
      fault.push_back(r.faultToRecordMs);
      capture.push_back(r.captureMs);
      bytes = r.recordBytes;
      finalize.push_back(r.finalizeMs);
      reportBytes = r.reportBytes;
    }
    std::sort(fault.begin(), fault.end());
    std::sort(capture.begin(), capture.end());
    std::sort(finalize.begin(), finalize.end());
    // The vectors are sorted, so back() is the maximum and size() / 2 the upper median: with 10
    // runs, index 5, the sixth smallest. The byte counts are those of the last run.
    printf("%7d  %14.2f %8.2f  %16.2f %8.2f  %12lld  %15.2f %8.2f  %12lld\n", threads,
           fault[fault.size() / 2], fault.back(), capture[capture.size() / 2], capture.back(),
           bytes, finalize[finalize.size() / 2], finalize.back(), reportBytes);
  }
  return 0;
}
