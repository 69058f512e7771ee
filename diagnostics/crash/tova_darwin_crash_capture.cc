/*
 * Records a crash of the process as a file, doing as much work as possible before any crash.
 * UpdateCrashContext gathers provider data, images and thread names into an immutable Snapshot and
 * publishes it through an atomic pointer. At crash time the frame collectors and RecordCrash read
 * that snapshot and fixed static buffers, without taking this code's mutexes. Init has to come
 * before Install, which sets up four sub-captures or none, and a crash is recorded only once a
 * context is published. The claim functions let one thread handle a crash while others wait for
 * it.
 */
#include "diagnostics/crash/tova_darwin_crash_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "diagnostics/crash/tova_crash_darwin_utils.h"
#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"
#include "platform/crash/crash.h"
#include "platform/device/application.h"
#include "platform/thread/thread.h"

#define TOVA_CRASH_LOG_FILE "tova_darwin_crash_capture"

namespace avbase::crash {
namespace {

// ---- Crash context ----------------------------------------------------------------

struct ImageRange {
  // FindImage takes both bounds as inclusive: with start 100 and end 199, addresses 100 and 199
  // match and 200 does not.
  uint64_t start;
  uint64_t end;
  size_t name;  // index into Snapshot::imageNames
};

// Everything the handler needs from the live process, immutable once
// published.
struct Snapshot {
  // The serialized CrashContext, built in advance so that RecordCrash copies bytes instead of
  // building strings inside a handler.
  std::string blob;
  // The order is a priority: PickModule tries the first entry against every frame before it looks
  // at the second.
  std::vector<std::string> modules;
  std::vector<std::string> imageNames;
  std::vector<ImageRange> images;  // by end address
  std::string crashDir;
  // Parallel to names, index by index. Threads without a name are left out, so a missing tid sends
  // ThreadNameFor to its fallback.
  std::vector<pid_t> nameTids;
  std::vector<std::string> names;  // full names of nameTids
};

// Does not own its target; g_snapshots does. The release store in UpdateCrashContext pairs with
// acquire loads here, so a handler that sees the pointer also sees a finished Snapshot.
std::atomic<const Snapshot*> g_context{nullptr};
// Guards g_snapshots and the freeing of its entries. RecordCrash must not take it, because the
// crashed thread could already hold it.
std::mutex g_snapshots_mutex;
// Older entries stay because a handler may still be reading one. Growth of the vector moves the
// unique_ptrs, not the Snapshots, so g_context stays valid.
std::vector<std::unique_ptr<Snapshot>> g_snapshots;  // every published one, freed after Uninstall

// ---- Crash-time storage, allocated before any crash ------------------------------------

constexpr size_t kMaxThreads = 1024;
constexpr size_t kMaxLogLines = 16;
constexpr size_t kLogLineBytes = 512;

// This array, g_threads and g_write_buffer are filled by RecordCrash without a lock, so two
// crashes must not be recorded at the same time.
pid_t g_tids[kMaxThreads];
plat::crash::ThreadFrames g_threads[kMaxThreads];
char g_log_lines[kMaxLogLines][kLogLineBytes];
// Can pass kMaxLogLines for a moment while AddCrashLogLine turns a line away, so readers clamp it.
std::atomic<size_t> g_log_count{0};
uint8_t g_write_buffer[16384];

std::atomic<testing::RecordCrashHook> g_record_hook{nullptr};

// Substring search over explicit lengths, with no allocation. For 9 bytes of hay and a 3-byte
// needle it tries offsets 0 to 6; an empty needle matches everything.
bool ContainsText(const char* hay, size_t hayLength, const char* needle, size_t needleLength) {
  if (needleLength == 0) return true;
  if (needleLength > hayLength) return false;
  for (size_t i = 0; i + needleLength <= hayLength; ++i) {
    if (memcmp(hay + i, needle, needleLength) == 0) return true;
  }
  return false;
}

// Binary search that needs images in ascending, non-overlapping order. With ranges 100-199 and
// 300-399, address 250 lands on the second range, whose start is above it, so the result is null.
const ImageRange* FindImage(const Snapshot& s, uint64_t address) {
  size_t lo = 0;
  size_t hi = s.images.size();
  while (lo < hi) {  // first image whose end is not below the address
    const size_t mid = lo + (hi - lo) / 2;
    if (s.images[mid].end < address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < s.images.size() && s.images[lo].start <= address) return &s.images[lo];
  return nullptr;
}

// The first filter module found in the frames' image names (modules in
// order, frames in order); null when none.
const std::string* PickModule(const Snapshot& s, const uint64_t* frames, size_t count) {
  // Module order beats frame order: if frame 0 lies in the second module and frame 3 in the first,
  // the first module is returned.
  for (const std::string& module : s.modules) {
    for (size_t i = 0; i < count; ++i) {
      const ImageRange* image = FindImage(s, frames[i]);
      const std::string* name = image ? &s.imageNames[image->name] : nullptr;
      // A frame outside the known images counts as an empty name. An empty module matches the
      // first frame examined and ends the search with null, so it must not stand before real
      // modules.
      if (ContainsText(name ? name->data() : "", name ? name->size() : 0, module.data(),
                       module.size()))
        return module.empty() ? nullptr : &module;
    }
  }
  return nullptr;
}

// Output callback of RecordStream; target points to the int descriptor. It loops because write may
// take part of the data: if 4 of 10 bytes go out, the next call starts at byte 4 with 6 left.
bool WriteAll(void* target, const uint8_t* data, size_t size) {
  const int fd = *static_cast<int*>(target);
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    // An interrupted write has transferred nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Formats into the caller's buffer so that a handler can use it. Directory /tmp/c and pid 42 give
// /tmp/c/, the prefix and 42, plus .tmp for the temporary file.
void FormatRecordPath(char* out, size_t size, const std::string& dir, bool temporary) {
  plat::crash::FixedText path(out, size);
  path.Add(dir.c_str(), dir.size());
  // The empty test comes first because back() is undefined on an empty string.
  if (dir.empty() || dir.back() != '/') path.Add("/");
  path.Add(kCrashRecordPrefix).AddInt(getpid());
  if (temporary) path.Add(".tmp");
}

// Prefers the full name saved in the snapshot and reads the live name for threads it does not
// list, such as ones started later. The result may point into scratch, so scratch must outlive its
// use.
const char* ThreadNameFor(const Snapshot& s, pid_t tid, char* scratch, size_t size) {
  for (size_t i = 0; i < s.nameTids.size(); ++i) {
    if (s.nameTids[i] == tid) return s.names[i].c_str();
  }
  plat::crash::ReadThreadName(tid, scratch, size);
  return scratch;
}

std::shared_ptr<DarwinCrashCapture>& Instance() {
  // Built on the first call, which allocates. CreateCrashCapture makes that call in normal code,
  // before handlers need the instance.
  static std::shared_ptr<DarwinCrashCapture> instance = std::make_shared<DarwinCrashCapture>();
  return instance;
}

// Zero until the first claim; it keeps the last claimant's tid after handling is done.
std::atomic<pid_t> g_claim_tid{0};
std::atomic<bool> g_handling_done{false};

}  // namespace

// ---- Framework ------------------------------------------------------------------------

void CrashCapture::Init(std::shared_ptr<CrashDumpInfoProvider> givenProvider,
                        std::shared_ptr<CrashFileDescriptor> descriptor, CrashCallback given) {
  // Later calls are ignored and their arguments dropped, so handlers keep seeing one provider,
  // descriptor and callback.
  if (initialized) return;
  provider = std::move(givenProvider);
  fileDescriptor = std::move(descriptor);
  callback = std::move(given);
  initialized = true;
}

void CrashCapture::ResetForTesting() {
  // Must run while initialized is still true, since Uninstall does nothing otherwise.
  Uninstall();
  initialized = false;
  provider.reset();
  fileDescriptor.reset();
  callback = nullptr;
  ClearCrashHappened();
  // No handler is installed: the contexts can go.
  std::lock_guard<std::mutex> lock(g_snapshots_mutex);
  // Cleared before the snapshots are freed, so the pointer does not outlive its target.
  g_context.store(nullptr);
  g_snapshots.clear();
}

bool CrashCapture::Install() { return initialized ? DoInstall() : false; }

void CrashCapture::Uninstall() {
  if (initialized) DoUninstall();
}

DarwinCrashCapture::~DarwinCrashCapture() { subCaptures.clear(); }

bool DarwinCrashCapture::DoInstall() {
  // A second Install succeeds without creating anything.
  if (installed.load()) return true;
  for (CrashType type : {kCrashTypeMachException, kCrashTypeNSException, kCrashTypeSignal,
                         kCrashTypeNewError}) {
    std::string error;
    std::shared_ptr<DarwinCrashSubCapture> capture = CreateSubCapture(type, &error);
    if (!capture) {
      TOVA_CRASH_LOG(4, "Create capture for %d error!! %s", static_cast<int>(type), error.c_str());
      // Releases the sub-captures already made in this loop, so a failure at the third type does
      // not leave the first two in the map.
      subCaptures.clear();
      return false;
    }
    subCaptures[type] = std::move(capture);
  }
  // Set only after all four exist; until then DoUninstall would do nothing.
  installed.exchange(true);
  return true;
}

void DarwinCrashCapture::DoUninstall() {
  if (!installed.load()) return;
  // Sub-captures go first: a handler still installed could be reading an old snapshot that is
  // freed below.
  subCaptures.clear();
  installed.exchange(false);
  // No handler is installed any more: earlier contexts can go.
  std::lock_guard<std::mutex> lock(g_snapshots_mutex);
  // The published snapshot is kept, so the context survives an uninstall and a later Install can
  // use it at once.
  const Snapshot* current = g_context.load();
  g_snapshots.erase(std::remove_if(g_snapshots.begin(), g_snapshots.end(),
                                   [current](const std::unique_ptr<Snapshot>& s) {
                                     return s.get() != current;
                                   }),
                    g_snapshots.end());
}

std::shared_ptr<DarwinCrashCapture> GetDarwinCrashCapture() { return Instance(); }

std::shared_ptr<CrashCapture> CreateCrashCapture(std::shared_ptr<CrashDumpInfoProvider> provider,
                                                 std::shared_ptr<CrashFileDescriptor> descriptor,
                                                 CrashCallback callback) {
  std::shared_ptr<DarwinCrashCapture> capture = GetDarwinCrashCapture();
  // The instance is shared by the whole process, so on a second call Init changes nothing and the
  // caller gets the capture with the first values.
  capture->Init(std::move(provider), std::move(descriptor), std::move(callback));
  return capture;
}

// The handlers reach the instance without counting references: they may run
// in signal context, where the reference count's atomics are safe but the
// last release (a free) would not be.
bool TryMarkCrashHappened() {
  // The exchange succeeds only from false to true, so among racing threads one gets true and the
  // rest get false until ClearCrashHappened.
  bool expected = false;
  return Instance()->crashHappened.compare_exchange_strong(expected, true);
}
void ClearCrashHappened() { Instance()->crashHappened.store(false); }
std::shared_ptr<CrashDumpInfoProvider> GetDumpInfoProvider() { return Instance()->provider; }
std::shared_ptr<CrashFileDescriptor> GetCrashFileDescriptor() {
  return Instance()->fileDescriptor;
}
CrashCallback GetCrashCallback() { return Instance()->callback; }
void SetExceptionType(int32_t type) { Instance()->exceptionType = type; }
int32_t GetExceptionType() { return Instance()->exceptionType; }
void SetExceptionCode(int64_t code) { Instance()->exceptionCode = code; }
int64_t GetExceptionCode() { return Instance()->exceptionCode; }
void SetExceptionSubcode(int64_t subcode) { Instance()->exceptionSubcode = subcode; }
int64_t GetExceptionSubcode() { return Instance()->exceptionSubcode; }

// ---- Claim bookkeeping for the handlers -------------------------------------------------

void NoteCrashClaimed() {
  // The tid is stored last, so a thread that reads the new claimant also sees the done flag and
  // the log count already reset.
  g_handling_done.store(false);
  g_log_count.store(0);
  g_claim_tid.store(plat::crash::CurrentTid());
}

void NoteCrashHandled() { g_handling_done.store(true); }

pid_t CrashClaimThread() { return g_claim_tid.load(); }

void WaitForCrashHandled(int64_t limitMs) {
  // Polls rather than blocking on a lock or condition. It returns when handling is done or the
  // limit has passed and does not tell the caller which.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (g_handling_done.load()) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still sums correctly: from 10.9 s to 12.1 s is 2000
    // - 800 = 1200 ms.
    const int64_t elapsed =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= limitMs) return;
    // One millisecond between polls, so the wait can overrun the limit slightly.
    struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void AddCrashLogLine(const char* text) {
  // fetch_add gives each caller its own slot, so two threads do not write the same line.
  const size_t i = g_log_count.fetch_add(1);
  if (i >= kMaxLogLines) {
    // Pulls the counter back after an overflow. Lines after the sixteenth are dropped and the
    // earliest ones stay.
    g_log_count.store(kMaxLogLines);
    return;
  }
  plat::crash::FixedText(g_log_lines[i], kLogLineBytes).Add(text);
}

// ---- Frames ----------------------------------------------------------------------------

namespace {

// Together with kMaxCandidates this bounds the stack search, so a damaged stack cannot keep the
// handler busy without end.
constexpr size_t kStackSearchSpan = 64 * 1024;
constexpr int kMaxCandidates = 256;
// Holds trial walks, so the caller's frames stay intact until a better walk is accepted.
uint64_t g_recovered[plat::crash::kMaxCurrentFrames];

bool IsKnownCode(uint64_t address) {
  // Without a published context no address counts as known, and Recover then accepts no walk.
  const Snapshot* s = g_context.load(std::memory_order_acquire);
  return s && FindImage(*s, address) != nullptr;
}

bool ReachesModule(const uint64_t* frames, size_t count) {
  const Snapshot* s = g_context.load(std::memory_order_acquire);
  return s && PickModule(*s, frames, count) != nullptr;
}

// Every return address of a walk lies in an image (a last 0 or 1 ends it).
bool AllKnownCode(const uint64_t* frames, size_t count) {
  // Starts at 1 because entry 0 is the instruction pointer, which may be 0 or wild after a bad
  // jump.
  for (size_t i = 1; i < count; ++i) {
    if (i + 1 == count && frames[i] < 2) break;
    if (!IsKnownCode(frames[i])) return false;
  }
  return true;
}

// Walks again from each frame record found above `sp` in turn; keeps the
// first walk that stays in known code and reaches a filter module, when
// the given one did not.
size_t Recover(uintptr_t ip, uintptr_t sp, uint64_t* out, size_t count, size_t max) {
  // A walk that already reaches a filter module is kept, which also skips the costly search.
  if (count > 0 && ReachesModule(out, count)) return count;
  if (sp == 0) return count;
  // Respects both the caller's array and g_recovered, so the copy below fits in out.
  const size_t limit = max < plat::crash::kMaxCurrentFrames ? max : plat::crash::kMaxCurrentFrames;
  const uintptr_t end = sp + kStackSearchSpan;
  uintptr_t from = sp;
  for (int candidates = 0; candidates < kMaxCandidates; ++candidates) {
    const uintptr_t record = plat::crash::FindFrameRecord(from, end, &IsKnownCode);
    if (record == 0) break;
    const size_t n = plat::crash::WalkFramePointers(ip, record, g_recovered, limit);
    if (n > 0 && AllKnownCode(g_recovered, n) && ReachesModule(g_recovered, n)) {
      memcpy(out, g_recovered, n * sizeof(uint64_t));
      return n;
    }
    // Moves one 8-byte slot past the record just tried; searching from the same address would find
    // it again.
    from = record + 8;
  }
  return count;
}

}  // namespace

size_t CollectContextFrames(const void* context, uint64_t* out, size_t max) {
  const size_t n = plat::crash::WalkContext(context, out, max);
  return Recover(plat::crash::ContextInstructionPointer(context),
                 plat::crash::ContextStackPointer(context), out, n, max);
}

__attribute__((noinline)) size_t CollectCurrentFrames(uint64_t* out, size_t max, size_t skip) {
  // The extra 1 drops this function's own frame, which is why it must not be inlined.
  const size_t n = plat::crash::CurrentBacktrace(out, max, skip + 1);
  if (n > 0 && ReachesModule(out, n)) return n;
  // The address of a local marks the current stack position, from which Recover searches upwards.
  uint64_t here = 0;
  const size_t recovered = Recover(0, reinterpret_cast<uintptr_t>(&here), out, n, max);
  if (recovered == n) return n;
  // The instruction pointer slot of the recovered walk is not a frame.
  memmove(out, out + 1, (recovered - 1) * sizeof(uint64_t));
  return recovered - 1;
}

// ---- Context --------------------------------------------------------------------------

void UpdateCrashContext() {
  // Covers the whole rebuild, so a slow older update cannot publish over a newer one.
  // g_snapshots_mutex is held just for the publishing step.
  static std::mutex update_mutex;
  std::lock_guard<std::mutex> update(update_mutex);
  std::shared_ptr<CrashDumpInfoProvider> provider = GetDumpInfoProvider();
  // Without a provider the context published earlier, if there is one, stays in place.
  if (!provider) return;
  CrashContext context;
  context.filterModules = provider->GetFilterModules();
  for (const auto& entry : provider->GetBusinessInfo()) context.businessInfo.push_back(entry);
  context.sdkInfo = provider->GetSDKInfo();
  // The returned value is not used; the call is made for what it leaves in this copy of sdkInfo
  // before it is serialized.
  context.sdkInfo.getUploadVersion();
  context.config = provider->GetSDKConfig();
  context.launchTime = provider->GetLaunchTime();
  const ProcessInfo& process = GetProcessInfo();
  // Collected now because building these strings allocates, which a crash handler must not do.
  context.facts = {
      {"Incident Identifier", GetIncidentIdentifier()},
      {"CrashReporter Key", GetDeviceId()},
      {"Hardware Model", GetHardwareModel()},
      {"Process", GetProcessDescription()},
      {"Path", GetExecutablePath()},
      {"Identifier", GetBundleIdentifier()},
      {"Version", GetAppVersion() + " (" + GetBundleVersion() + ")"},
      {"Code Type", GetCodeType()},
      {"Parent Process", std::to_string(process.parentPid)},
      {"Launch Time", FormatLaunchTime("yyyy-MM-dd HH:mm:ss.SSS Z")},
      {"OS Version", GetOSVersionText()},
      {"AppVersion", GetAppVersion()},
      {"BundleVersion", GetBundleVersion()},
      {"Process Start", std::to_string(process.startTimeMicros)},
  };
  const std::string bundle = GetBundlePath();
  const size_t slash = bundle.rfind('/');
  // Keeps the slash: /apps/Demo.app gives /Demo.app. A path without a slash is used whole.
  context.bundleKey = slash == std::string::npos ? bundle : bundle.substr(slash);

  auto snapshot = std::make_unique<Snapshot>();
  const DarwinCrashInfo images = DarwinCrashInfo::Create();
  for (const auto& image : images.GetBinaryImages()) {
    context.images.push_back(*image);
    // Takes the size before the name is pushed below, so the third image gets index 2, where its
    // name then lands.
    snapshot->images.push_back({image->startAddress, image->endAddress,
                                snapshot->imageNames.size()});
    snapshot->imageNames.push_back(image->name);
  }
  snapshot->modules = context.filterModules;
  snapshot->crashDir = context.config.crashDir;
  // Has to follow the last change to context, since handlers write this blob and not the fields.
  snapshot->blob = SerializeCrashContext(context);
  std::vector<pid_t> tids(kMaxThreads);
  tids.resize(plat::crash::ListThreads(tids.data(), tids.size()));
  for (pid_t tid : tids) {
    std::string name = plat::ThreadNameOf(tid);
    if (name.empty()) continue;
    snapshot->nameTids.push_back(tid);
    snapshot->names.push_back(std::move(name));
  }
  std::lock_guard<std::mutex> lock(g_snapshots_mutex);
  // Uses get() before the move below empties the pointer.
  g_context.store(snapshot.get(), std::memory_order_release);
  g_snapshots.push_back(std::move(snapshot));
}

bool PublishedCrashContext(CrashContext* out) {
  // Held through parsing, so an uninstall or reset cannot free the snapshot while its blob is
  // read.
  std::lock_guard<std::mutex> lock(g_snapshots_mutex);
  const Snapshot* s = g_context.load(std::memory_order_acquire);
  return s && ParseCrashContext(s->blob, out);
}

std::string CrashRecordPath(const std::string& crashDir) {
  char path[4096];
  FormatRecordPath(path, sizeof(path), crashDir, false);
  return path;
}

// ---- The record ------------------------------------------------------------------------

bool RecordCrash(CrashType type, const uint64_t* frames, size_t count, const char* appText) {
  const Snapshot* s = g_context.load(std::memory_order_acquire);
  if (!s) return false;
  if (testing::RecordCrashHook hook = g_record_hook.load()) hook();
  // Decided before threads are captured or a file is opened, so a crash outside the filter modules
  // leaves nothing on disk.
  const std::string* module = PickModule(*s, frames, count);
  if (!module) return false;

  const pid_t self = plat::crash::CurrentTid();
  size_t threadCount = plat::crash::ListThreads(g_tids, kMaxThreads);
  for (size_t i = 0; i < threadCount; ++i) g_threads[i].tid = g_tids[i];
  plat::crash::CaptureThreads(g_threads, threadCount, 1);
  // Stays 0 if the crashing thread is not in the list.
  uint32_t crashedIndex = 0;
  for (size_t i = 0; i < threadCount; ++i) {
    if (g_threads[i].tid != self) continue;
    crashedIndex = static_cast<uint32_t>(i);
    // The crashing thread's captured walk is replaced by the frames passed in, which describe the
    // crash rather than this function. This copy is capped, while the separate frame list below
    // writes the full count.
    const size_t n = count < plat::crash::kMaxWalkAddresses ? count : plat::crash::kMaxWalkAddresses;
    memcpy(g_threads[i].frames, frames, n * sizeof(uint64_t));
    g_threads[i].count = n;
    g_threads[i].error = 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);

  char temporary[4096];
  char final_path[4096];
  FormatRecordPath(temporary, sizeof(temporary), s->crashDir, true);
  FormatRecordPath(final_path, sizeof(final_path), s->crashDir, false);
  // O_TRUNC discards a leftover from an earlier process with the same pid; mode 0600 keeps the
  // record private to the user.
  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;

  RecordStream out(g_write_buffer, sizeof(g_write_buffer), &WriteAll, &fd);
  // The order of the writes from here on is the file layout, so a reader must take the fields in
  // the same sequence.
  out.BeginBody();
  out.Text(s->blob);
  out.I32(type);
  out.Text(*module);
  out.I32(GetExceptionType());
  out.I64(GetExceptionCode());
  out.I64(GetExceptionSubcode());
  out.I64(now.tv_sec);
  out.I64(now.tv_nsec);
  out.U8(plat::ApplicationState() == 0 ? 1 : 0);
  out.Text(appText ? appText : "", appText ? strlen(appText) : 0);
  out.U32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) out.U64(frames[i]);
  out.U32(static_cast<uint32_t>(threadCount));
  for (size_t i = 0; i < threadCount; ++i) {
    const plat::crash::ThreadFrames& t = g_threads[i];
    out.I32(t.tid);
    char scratch[64];
    const char* name = ThreadNameFor(*s, t.tid, scratch, sizeof(scratch));
    out.Text(name, strlen(name));
    char error[64];
    plat::crash::FixedText text(error, sizeof(error));
    // An error wins over an empty walk: error 110 gives "Fail to get information about thread:
    // 110". A thread with frames and no error gets an empty text.
    if (t.error != 0) {
      text.Add("Fail to get information about thread: ").AddInt(t.error);
    } else if (t.count == 0) {
      text.Add("Fail to get frame pointer");
    }
    out.Text(text.c_str(), text.size());
    out.U32(static_cast<uint32_t>(t.count));
    for (size_t f = 0; f < t.count; ++f) out.U64(t.frames[f]);
  }
  out.U32(crashedIndex);
  // The counter may briefly read 17 while a line is being rejected, and there are only 16 slots.
  const size_t lines = std::min(g_log_count.load(), kMaxLogLines);
  out.U32(static_cast<uint32_t>(lines));
  for (size_t i = 0; i < lines; ++i) out.Text(g_log_lines[i], strlen(g_log_lines[i]));
  const bool written = out.Finish();
  // Runs before the rename, so the final name appears only after the data has been handed to the
  // disk.
  const bool synced = fsync(fd) == 0;
  close(fd);
  // Rename replaces the target in one step, so a reader of the final path does not meet a
  // half-written record. On failure the temporary file is removed.
  if (!written || !synced || rename(temporary, final_path) != 0) {
    unlink(temporary);
    return false;
  }
  return true;
}

namespace testing {
void SetRecordCrashHook(RecordCrashHook hook) { g_record_hook.store(hook); }
}  // namespace testing

}  // namespace avbase::crash
