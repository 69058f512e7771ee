// Thread and backtrace collection of DarwinCrashInfo, over the platform
// layer's frame-pointer walks and thread capture.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"
#include "platform/crash/crash.h"
#include "platform/thread/thread.h"

#define TOVA_CRASH_LOG_FILE "tova_darwin_crash_info"

namespace avbase::crash {
namespace {

// Shared by the context walk and the per-thread captures; ThreadInfo::BacktraceToString prints it
// when there are no frames.
constexpr char kNoFramePointer[] = "Fail to get frame pointer";

const char* ExceptionName(uint32_t type) {
  switch (type) {
    case 1: return "EXC_BAD_ACCESS";
    case 2: return "EXC_BAD_INSTRUCTION";
    case 3: return "EXC_ARITHMETIC";
    case 4: return "EXC_EMULATION";
    case 5: return "EXC_SOFTWARE";
    case 6: return "EXC_BREAKPOINT";
    case 7: return "EXC_SYSCALL";
    case 8: return "EXC_MACH_SYSCALL";
    case 9: return "EXC_RPC_ALERT";
    case 10: return "EXC_CRASH";
    case 11: return "EXC_RESOURCE";
    case 12: return "EXC_GUARD";
    case 13: return "EXC_CORPSE_NOTIFY";
    case 256: return "EXC_CORPSE_VARIANT_BIT";
    default: return "???";
  }
}

// Indexed by Darwin's signal numbers, which differ from those of Linux: here 10 is SIGBUS and 7 is
// SIGEMT, while Linux on x86 uses 7 for SIGBUS. A Linux number has to be translated before it gets
// here.
const char* SignalName(int64_t number) {
  static const char* const kNames[] = {
      nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGEMT",
      "SIGFPE",  "SIGKILL", "SIGBUS",    "SIGSEGV", "SIGSYS",  "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGURG",  "SIGSTOP", "SIGTSTP",   "SIGCONT", "SIGCHLD", "SIGTTIN", "SIGTTOU", "SIGIO",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGINFO", "SIGUSR1", "SIGUSR2"};
  // The table has 32 entries and slot 0 is null, so the range check also keeps a null pointer out
  // of the caller's "%s".
  if (number <= 0 || number >= 32) return "???";
  return kNames[number];
}

std::string LastComponent(const char* path) {
  // dladdr's file name comes straight here, and a std::string must not be built from null.
  if (!path) return "???";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// Must stay a real frame of its own: were it inlined, the extra frame skipped below would be one
// of the caller's.
__attribute__((noinline)) std::vector<std::string> DarwinCrashInfo::GetCurrentBacktrace(
    uint64_t skip) {
  uint64_t frames[plat::crash::kMaxCurrentFrames];
  // The platform walk's first address lies in this function: its own frame.
  const uint64_t s = skip + 1;
  // Skipping the whole buffer or more leaves nothing to report, so the walk is not started.
  if (s >= plat::crash::kMaxCurrentFrames) return {};
  const size_t n = plat::crash::CurrentBacktrace(frames, plat::crash::kMaxCurrentFrames, s);
  return SymbolizeAddresses(std::vector<uint64_t>(frames, frames + n));
}

std::vector<std::string> DarwinCrashInfo::GetSignalBacktrace(const void* context, uint64_t skip) {
  // One more is skipped because this function now stands between GetCurrentBacktrace and the
  // caller. `skip` applies to the fallbacks alone; a walk of the context is returned whole,
  // starting at the interrupted instruction.
  if (!context) return GetCurrentBacktrace(skip + 1);
  std::string error;
  const std::vector<uint64_t> addresses = WalkFramePointers(context, error);
  if (addresses.empty()) {
    TOVA_CRASH_LOG(4, "got signal crash backtrace error: %s", error.c_str());
    return GetCurrentBacktrace(skip + 1);
  }
  return SymbolizeAddresses(addresses);
}

// `error` is written on failure only, so a caller that reuses the string has to go by the empty
// result.
std::vector<uint64_t> DarwinCrashInfo::WalkFramePointers(const void* context, std::string& error) {
  uint64_t frames[plat::crash::kMaxWalkAddresses];
  const size_t n = plat::crash::WalkContext(context, frames, plat::crash::kMaxWalkAddresses);
  if (n == 0) {
    error = kNoFramePointer;
    return {};
  }
  return std::vector<uint64_t>(frames, frames + n);
}

std::vector<std::string> DarwinCrashInfo::SymbolizeAddresses(
    const std::vector<uint64_t>& addresses) {
  std::vector<std::string> lines;
  lines.reserve(addresses.size());
  int index = 0;
  for (uint64_t address : addresses) {
    // Three levels of detail. With a symbol, the line ends in its name and the distance from its
    // start. With just an image, the load base replaces the name: base 0x7f0000000000 and address
    // 0x7f0000001234 give "0x7f0000000000 + 4660". If dladdr finds nothing, "0x0" plus the address
    // itself keeps the sum right.
    Dl_info info{};
    std::string image = "???";
    std::string symbol = "0x0";
    uint64_t offset = address;
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0) {
      image = LastComponent(info.dli_fname);
      if (info.dli_sname && info.dli_saddr) {
        symbol = info.dli_sname;
        offset = address - reinterpret_cast<uint64_t>(info.dli_saddr);
      } else {
        char base[32];
        snprintf(base, sizeof(base), "0x%llx",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
        symbol = base;
        offset = address - reinterpret_cast<uint64_t>(info.dli_fbase);
      }
    }
    // The index counts lines of this result, so numbering starts at 0 however many frames were
    // skipped earlier.
    lines.push_back(FormatSymbolLine(index++, image, address, symbol, offset));
  }
  return lines;
}

std::vector<std::shared_ptr<DarwinCrashInfo::ThreadInfo>> DarwinCrashInfo::GetAllThreads(
    uint64_t* crashedIndex) {
  std::vector<std::shared_ptr<ThreadInfo>> result;
  // The capacity passed to ListThreads; up to 4096 thread ids fit.
  std::vector<pid_t> tids(4096);
  const size_t n = plat::crash::ListThreads(tids.data(), tids.size());
  if (n == 0) return result;
  // A capture signal of 0 is taken as not yet installed, so the setup runs before the first
  // capture and is not repeated once a signal is set.
  if (plat::crash::ThreadCaptureSignal() == 0) plat::crash::InstallThreadCapture();
  std::vector<plat::crash::ThreadFrames> frames(n);
  // The thread ids are the input of the capture below, so they have to be in place first; errors
  // and frames are read back from the same entries.
  for (size_t i = 0; i < n; ++i) frames[i].tid = tids[i];
  plat::crash::CaptureThreads(frames.data(), n, 1);
  const pid_t self = plat::crash::CurrentTid();
  for (size_t i = 0; i < n; ++i) {
    auto thread = std::make_shared<ThreadInfo>();
    thread->index = static_cast<uint32_t>(i);
    thread->crashed = frames[i].tid == self;
    thread->name = GetThreadName(frames[i].tid);
    // A capture error outranks an empty stack. In both cases backtraces stays empty, which is what
    // makes BacktraceToString print the error.
    if (frames[i].error != 0) {
      thread->error = "Fail to get information about thread: " + std::to_string(frames[i].error);
    } else if (frames[i].count == 0) {
      thread->error = kNoFramePointer;
    } else {
      for (const std::string& line : SymbolizeAddresses(std::vector<uint64_t>(
               frames[i].frames, frames[i].frames + frames[i].count)))
        thread->backtraces.push_back(std::make_shared<BacktraceInfo>(line));
    }
    // The position equals thread->index. `crashedIndex` may be null, and it is left untouched if
    // the calling thread is not in the list, so the caller should set it beforehand.
    if (thread->crashed && crashedIndex) *crashedIndex = i;
    result.push_back(std::move(thread));
  }
  return result;
}

std::shared_ptr<DarwinCrashInfo::ThreadInfo> DarwinCrashInfo::CreateThreadInfo(pid_t tid,
                                                                                uint32_t index) {
  auto thread = std::make_shared<ThreadInfo>();
  thread->crashed = tid == plat::crash::CurrentTid();
  thread->index = index;
  thread->name = GetThreadName(tid);
  // A failure writes straight into thread->error and returns no addresses, so the loop adds no
  // frames and the two never appear together.
  const std::vector<uint64_t> addresses = GetThreadBacktrace(tid, thread->error);
  for (const std::string& line : SymbolizeAddresses(addresses))
    thread->backtraces.push_back(std::make_shared<BacktraceInfo>(line));
  return thread;
}

std::string DarwinCrashInfo::GetThreadName(pid_t tid) {
  std::string full = plat::ThreadNameOf(tid);
  if (!full.empty()) return full;
  // Used when no full name is recorded; the kernel's version may be cut short.
  char name[256];
  plat::crash::ReadThreadName(tid, name, sizeof(name));
  return name;
}

// The single-thread counterpart of GetAllThreads, with the same setup step and the same two error
// texts, so both paths report alike.
std::vector<uint64_t> DarwinCrashInfo::GetThreadBacktrace(pid_t tid, std::string& error) {
  if (plat::crash::ThreadCaptureSignal() == 0) plat::crash::InstallThreadCapture();
  plat::crash::ThreadFrames frames;
  frames.tid = tid;
  plat::crash::CaptureThreads(&frames, 1, 1);
  if (frames.error != 0) {
    error = "Fail to get information about thread: " + std::to_string(frames.error);
    return {};
  }
  if (frames.count == 0) {
    error = kNoFramePointer;
    return {};
  }
  return std::vector<uint64_t>(frames.frames, frames.frames + frames.count);
}

std::vector<std::string> DarwinCrashInfo::GetExceptionDescription(uint32_t type, uint64_t code,
                                                                  uint64_t subcode) {
  char typeValue[128];
  snprintf(typeValue, sizeof(typeValue), "%s (%s)", ExceptionName(type),
           SignalName(static_cast<int64_t>(code)));
  // Two values of 18 characters and the separator take 38, plus the terminating zero, well within
  // 64.
  char codes[64];
  snprintf(codes, sizeof(codes), "0x%016llx, 0x%016llx", static_cast<unsigned long long>(code),
           static_cast<unsigned long long>(subcode));
  return {"Exception Type", typeValue, "Exception Codes", codes};
}

}  // namespace avbase::crash
