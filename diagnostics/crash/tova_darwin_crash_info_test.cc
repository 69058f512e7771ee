/*
 * Checks image lookup, the frame line format and the live snapshot, then the crash fixture itself.
 * The first tests use invented images and lines, so addresses and columns can be verified by hand.
 * CrashSnapshotTest loads the fixture library, parks three threads in it and compares
 * DarwinCrashInfo::Create() with independent sources: /proc/self/maps, readelf and dlsym. The last
 * test runs a separate victim program in child processes and looks at how each one ends.
 */
#include "diagnostics/crash/tova_darwin_crash_info.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "diagnostics/crash/testing/crash_fixture.h"
#include "diagnostics/report/testing/report_test_env.h"
#include "platform/fs/fs.h"

namespace avbase::crash {
namespace {

using Image = DarwinCrashInfo::BinaryImageInfo;
using Frame = DarwinCrashInfo::BacktraceInfo;

// The end is inclusive, as in BinaryImageInfo. Without a path, the image gets "/lib/" plus its
// name.
std::shared_ptr<Image> MakeImage(uint64_t start, uint64_t end, const std::string& name,
                                 const std::string& path = "") {
  auto image = std::make_shared<Image>();
  image->startAddress = start;
  image->endAddress = end;
  image->name = name;
  image->path = path.empty() ? "/lib/" + name : path;
  image->is64Bit = true;
  image->arch = "x86_64";
  return image;
}

std::string Lower(std::string text) {
  // tolower is defined for unsigned char values, so a negative char has to be converted first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Resolves links so that paths from the loader, /proc and the build can be compared as strings. A
// path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : path;
  free(real);
  return out;
}

// Returns the command's standard output; if the pipe cannot be opened the result is empty, and the
// caller notices by what it fails to find.
std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  if (pipe) pclose(pipe);
  return out;
}

struct MapsLine {
  uint64_t start = 0, end = 0;
};

// The r-x mapping of `path` in /proc/self/maps.
bool ExecutableMapping(const std::string& path, MapsLine* found) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start, end;
    char perms[8] = {};
    int name_at = 0;
    // The three stored fields are the ones counted: skipped fields and %n do not add to the
    // result. %n records where the path starts, and name_at stays 0 when scanning stops before it.
    if (sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &name_at) < 3) {
      continue;
    }
    // The permissions read like "r-xp"; the fourth character tells private from shared and is
    // ignored.
    if (name_at > 0 && line.substr(static_cast<size_t>(name_at)) == path &&
        std::string(perms).substr(0, 3) == "r-x") {
      found->start = start;
      found->end = end;
      return true;
    }
  }
  return false;
}

TEST(CrashImagesTest, SortAndLookup) {
  // Given out of order on purpose, so the lookups below depend on the constructor having sorted
  // them. The gap between 0x3000 and 0x5000 supplies addresses that no image holds.
  DarwinCrashInfo info({MakeImage(0x2000, 0x3000, "a"), MakeImage(0x1000, 0x1FFF, "b"),
                        MakeImage(0x5000, 0x5FFF, "c")});
  std::vector<uint64_t> ends;
  for (const auto& image : info.GetBinaryImages()) ends.push_back(image->endAddress);
  EXPECT_EQ(ends, (std::vector<uint64_t>{0x1FFF, 0x3000, 0x5FFF}));

  struct Case {
    uint64_t address;
    const char* name;  // nullptr: nowhere
  } cases[] = {
      {0x1000, "b"}, {0x1FFF, "b"}, {0x2000, "a"},   // b's end + 1 starts a
      {0x3000, "a"}, {0x3001, nullptr},              // a's end + 1 lies nowhere
      {0x5000, "c"}, {0x5FFF, "c"}, {0x6000, nullptr}, {0x0FFF, nullptr}, {0, nullptr},
  };
  for (const Case& c : cases) {
    const auto image = info.FindBinaryImage(c.address);
    if (c.name) {
      ASSERT_TRUE(image) << std::hex << c.address;
      EXPECT_EQ(image->name, c.name) << std::hex << c.address;
    } else {
      EXPECT_FALSE(image) << std::hex << c.address;
    }
  }

  // With no images the search meets the end at once, and the text has no lines at all.
  DarwinCrashInfo empty({});
  EXPECT_FALSE(empty.FindBinaryImage(0x1000));
  EXPECT_EQ(empty.BinaryImagesToString(), "");
}

TEST(CrashImagesTest, ImageLine) {
  // "0x100000000" has 11 characters and is padded with 7 blanks to width 18. The 32-bit form below
  // pads "0x4000" with 4 blanks to width 10.
  auto image = MakeImage(0x100000000, 0x100000000 + 0x4000 - 1, "Demo", "/apps/Demo.app/Demo");
  image->uuid = "ABCDEF";
  EXPECT_EQ(image->ToString(),
            "       0x100000000 -        0x100003fff  Demo x86_64  <ABCDEF> /apps/Demo.app/Demo");
  image->uuid = "";
  image->arch = "arm64";
  EXPECT_EQ(image->ToString(),
            "       0x100000000 -        0x100003fff  Demo arm64  <> /apps/Demo.app/Demo");
  image->is64Bit = false;
  image->startAddress = 0x4000;
  image->endAddress = 0x7fff;
  EXPECT_EQ(image->ToString(), "    0x4000 -     0x7fff  Demo arm64  <> /apps/Demo.app/Demo");
  // The constructor copies the pointer, not the image, so both sides of the comparison print the
  // same object.
  DarwinCrashInfo info({image});
  EXPECT_EQ(info.BinaryImagesToString(), image->ToString() + "\n");
}

TEST(CrashFramesTest, SymbolLines) {
  // The index takes columns 0 to 3, the name 4 to 38, a blank column 39, and the address 40 to 57.
  const std::string line = FormatSymbolLine(3, "libfoo.so", 0x7f0012345678, "foo", 16);
  EXPECT_EQ(line, "3   libfoo.so                           0x00007f0012345678 foo + 16");
  Frame frame(line);
  EXPECT_EQ(frame.GetImageName(), "libfoo.so");
  EXPECT_EQ(frame.GetAddress(), 0x7f0012345678u);

  // 58 characters are the shortest line with a full address. At 57 the last digit is gone and the
  // address is 0, not a number missing its final digit.
  EXPECT_EQ(Frame(line.substr(0, 58)).GetAddress(), 0x7f0012345678u);
  EXPECT_EQ(Frame(line.substr(0, 57)).GetAddress(), 0u);
  EXPECT_EQ(Frame(line.substr(0, 4)).GetImageName(), "");
  // Padding is trimmed from the end only, so the blank inside the name survives. Trailing blanks
  // that belonged to the name cannot be told from padding and go too.
  EXPECT_EQ(Frame(FormatSymbolLine(0, "my lib  ", 1, "f", 0)).GetImageName(), "my lib");
  std::string no_hex = line;
  // Column 40 holds the "0" of "0x"; without that prefix sscanf matches nothing and the address
  // stays 0.
  no_hex[40] = 'x';
  EXPECT_EQ(Frame(no_hex).GetAddress(), 0u);
}

TEST(CrashFramesTest, RewrittenLines) {
  // 35 characters is the longest name that still fits its column, so this frame keeps the original
  // head; the 36-character name below takes the other branch.
  const auto image = MakeImage(0x10000, 0x1FFFF, std::string(35, 'n'));
  const std::string line = FormatSymbolLine(7, "old", 0x11234, "sym", 4);
  Frame frame(line);
  EXPECT_EQ(frame.ToString(), line);  // no image yet
  frame.SetBinaryImage(image);
  EXPECT_EQ(frame.GetImageName(), std::string(35, 'n'));
  // 0x11234 - 0x10000 = 0x1234, which is 4660 in decimal. The head still shows "old" although
  // GetImageName() already returns the new name.
  EXPECT_EQ(frame.ToString(), line.substr(0, 58) + " 4660");
  EXPECT_EQ(frame.GetAddress(), 0x11234u);

  Frame longer(line);
  longer.SetBinaryImage(MakeImage(0x10000, 0x1FFFF, std::string(36, 'n')));
  EXPECT_EQ(longer.ToString(), "7   " + std::string(36, 'n') + " 0x0000000000011234 4660");
  Frame blank(line);
  // A short name with a blank in it also leaves the column layout and is written without padding.
  blank.SetBinaryImage(MakeImage(0x10000, 0x1FFFF, "a b"));
  EXPECT_EQ(blank.ToString(), "7   a b 0x0000000000011234 4660");

  // An image that does not hold the address is not attached.
  Frame outside(line);
  outside.SetBinaryImage(MakeImage(0x20000, 0x2FFFF, "x"));
  outside.SetBinaryImage(nullptr);
  EXPECT_FALSE(outside.GetImage());
  EXPECT_EQ(outside.GetImageName(), "old");
}

TEST(CrashFramesTest, FilterModulesAndBacktraceText) {
  std::vector<std::string> lines;
  // Frame i has address 0x1000 + i; libB is the innermost frame and libA the outermost, with libc
  // between them.
  for (int i = 0; i < 6; ++i) {
    lines.push_back(FormatSymbolLine(i, i == 0 ? "libB.so" : i == 5 ? "libA.so" : "libc.so.6",
                                     0x1000 + i, "f", 0));
  }
  auto thread = DarwinCrashInfo::CreateThreadInfoFromSymbols(lines);
  EXPECT_EQ(thread->GetBacktraces().size(), 6u);
  EXPECT_FALSE(thread->IsCrashed());
  // libA wins although libB sits nearer the top of the stack, because the list is searched in its
  // own order.
  EXPECT_EQ(thread->FindFilterModule({"libA", "libB"}), "libA");
  EXPECT_EQ(thread->FindFilterModule({"libB", "libA"}), "libB");
  // The empty name matches the first frame and ends the search before libA is tried. With no
  // frames, as in the last check, there is nothing to match.
  EXPECT_EQ(thread->FindFilterModule({"", "libA"}), "");
  EXPECT_EQ(thread->FindFilterModule({"libZ"}), "");
  EXPECT_EQ(DarwinCrashInfo::CreateThreadInfoFromSymbols({})->FindFilterModule({""}), "");

  // Start equals end, so each image covers a single byte: `a` holds frame 5 alone and `b` frame 0
  // alone.
  const auto a = MakeImage(0x1005, 0x1005, "libA.so");
  const auto b = MakeImage(0x1000, 0x1000, "libB.so");
  DarwinCrashInfo info({a, b});
  thread->AttachBinaryImages(info);
  // Frame 0 has an image too, but `b` is not in the set, so its line stays as recorded. Frame 5 is
  // rewritten with offset 0x1005 - 0x1005 = 0.
  const std::string text = thread->BacktraceToString({a});
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += lines[static_cast<size_t>(i)] + "\n";
  expected += lines[5].substr(0, 58) + " 0\n";
  EXPECT_EQ(text, expected);

  DarwinCrashInfo::ThreadInfo none;
  // The error text takes the place of missing frames; the line break is written even when the
  // error is empty.
  EXPECT_EQ(none.BacktraceToString({}), "\n");
  none.error = "Fail to get frame pointer";
  EXPECT_EQ(none.BacktraceToString({}), "Fail to get frame pointer\n");
}

// The fixture library loaded, three named threads parked inside it.
class CrashSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(LUMEN_CRASH_FIXTURE, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    call_ = reinterpret_cast<decltype(&fixture_a)>(dlsym(handle_, "fixture_a"));
    release_ = reinterpret_cast<decltype(&fixture_release)>(dlsym(handle_, "fixture_release"));
    rearm_ = reinterpret_cast<decltype(&fixture_rearm)>(dlsym(handle_, "fixture_rearm"));
    fixture_c_ = dlsym(handle_, "fixture_c");
    // Checked before any thread starts, since the threads call through these pointers.
    ASSERT_TRUE(call_ && release_ && rearm_ && fixture_c_);
    rearm_();
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this, i] {
        const std::string name = "crash-test-" + std::to_string(i);
        // Linux allows 15 characters plus the terminating zero; "crash-test-0" uses 12.
        pthread_setname_np(pthread_self(), name.c_str());
        // The library reports back through a plain function pointer, so Arrived is static and gets
        // the test object as its argument.
        call_(kFixtureBlock, &CrashSnapshotTest::Arrived, this);
      });
    }
    std::unique_lock<std::mutex> l(lock_);
    // The predicate covers threads that arrive before the wait begins. Once it holds, all three
    // have called Arrived, so the snapshot is taken with the threads in the fixture.
    arrived_cv_.wait(l, [this] { return arrived_ == 3; });
  }
  // The order matters: joining before the release would wait on parked threads, and closing the
  // library before the join could unmap code they still run. GoogleTest calls this after a failed
  // SetUp as well, hence the null checks.
  void TearDown() override {
    if (release_) release_();
    for (auto& t : threads_) t.join();
    if (handle_) dlclose(handle_);
  }
  static void Arrived(void* self) {
    auto* test = static_cast<CrashSnapshotTest*>(self);
    // Runs on the fixture threads; the lock guards the counter that the waiting test thread reads.
    std::lock_guard<std::mutex> l(test->lock_);
    ++test->arrived_;
    test->arrived_cv_.notify_all();
  }

  void* handle_ = nullptr;
  decltype(&fixture_a) call_ = nullptr;
  decltype(&fixture_release) release_ = nullptr;
  decltype(&fixture_rearm) rearm_ = nullptr;
  void* fixture_c_ = nullptr;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable arrived_cv_;
  int arrived_ = 0;
};

TEST_F(CrashSnapshotTest, ListsProgramAndFixtureAsMapped) {
  // Taken while the library is loaded; the images hold copied names and plain addresses, so
  // reading them later does not touch the library.
  const DarwinCrashInfo info = DarwinCrashInfo::Create();
  const std::string program = RealPath("/proc/self/exe");
  const std::string fixture = RealPath(LUMEN_CRASH_FIXTURE);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  int seen = 0;
  for (const auto& image : info.GetBinaryImages()) {
    EXPECT_EQ(image->name.find("linux-vdso"), std::string::npos);
    EXPECT_EQ(image->name.find("ld-linux"), std::string::npos) << image->path;
    const std::string path = RealPath(image->path);
    if (path != program && path != fixture) continue;
    ++seen;
    MapsLine line;
    ASSERT_TRUE(ExecutableMapping(path, &line)) << path;
    // The segment need not start or end on a page boundary, while mappings do. With 4096-byte
    // pages, a start of 0x1234 rounds down to 0x1000, and a last byte of 0x3010 gives 0x3011,
    // rounded up to 0x4000.
    EXPECT_EQ(image->startAddress / page * page, line.start) << path;
    EXPECT_EQ((image->endAddress + 1 + page - 1) / page * page, line.end) << path;
    EXPECT_TRUE(image->is64Bit);
#if defined(__x86_64__)
    EXPECT_EQ(image->arch, "x86_64");
#endif
    const std::string notes = RunCommand("readelf -n '" + path + "'");
    const size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    // "Build ID: " is 10 characters long; the id runs from there to the end of the line.
    const std::string expected = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    EXPECT_EQ(Lower(image->uuid), Lower(expected)) << path;
    // The comparison above ignores case, so upper case is checked separately: converting the id
    // must not change it.
    EXPECT_EQ(image->uuid, [&] {
      std::string upper = image->uuid;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }());
  }
  // Program and fixture each have to appear exactly once; with neither listed, the loop would have
  // checked nothing about them.
  EXPECT_EQ(seen, 2);
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  // Shows that the missing vDSO entry comes from the filter in AddImage and not from a system
  // without one.
  EXPECT_NE(all.str().find("[vdso]"), std::string::npos) << "the vDSO is mapped, yet not listed";

  auto addresses = reinterpret_cast<decltype(&fixture_function_addresses)>(
      dlsym(handle_, "fixture_function_addresses"));
  ASSERT_NE(addresses, nullptr);
  void* chain[3] = {};
  addresses(chain);
  // Ties the reported addresses to the one dlsym found, so the lookups below are known to concern
  // the fixture.
  EXPECT_EQ(chain[2], fixture_c_);
  for (void* function : chain) {
    const auto found = info.FindBinaryImage(reinterpret_cast<uintptr_t>(function));
    ASSERT_TRUE(found);
    EXPECT_EQ(RealPath(found->path), fixture);
    EXPECT_EQ(found->name, "liblumen_crash_fixture.so");
  }
}

TEST_F(CrashSnapshotTest, InsideOrOutsideTheBundle) {
  diagnostics::testing::ScopedHome home;
  const DarwinCrashInfo info = DarwinCrashInfo::Create();
  std::shared_ptr<Image> libc;
  for (const auto& image : info.GetBinaryImages()) {
    // rfind with position 0 is a prefix test, so a name that merely contains "libc.so" does not
    // match.
    if (image->name.rfind("libc.so", 0) == 0) libc = image;
  }
  ASSERT_TRUE(libc);
  // The address goes through a formatted line and back, so the lookup depends on the parser as
  // well. The other two frames are built the same way.
  Frame in_fixture(FormatSymbolLine(0, "x", reinterpret_cast<uintptr_t>(fixture_c_), "f", 0));
  in_fixture.SetBinaryImage(info.FindBinaryImage(in_fixture.GetAddress()));
  Frame in_libc(FormatSymbolLine(1, "x", libc->startAddress, "f", 0));
  in_libc.SetBinaryImage(info.FindBinaryImage(in_libc.GetAddress()));
  // 0x10 lies below the listed images, so the lookup gives null and the frame stays without one.
  Frame without(FormatSymbolLine(2, "x", 0x10, "f", 0));
  without.SetBinaryImage(info.FindBinaryImage(0x10));

  plat::AppInfo app = plat::GetAppInfo();
  app.resource_directory = LUMEN_CRASH_BUNDLE;
  plat::SetAppInfo(app);
  // The bundle key is worked out on each call and not stored in the frame, so the same frames can
  // be asked again after the application info changes.
  EXPECT_FALSE(in_fixture.IsOutsideAppBundle());
  EXPECT_TRUE(in_libc.IsOutsideAppBundle());
  EXPECT_TRUE(without.IsOutsideAppBundle());

  // An empty bundle path: every frame with an image is inside.
  app.resource_directory = "/";
  plat::SetAppInfo(app);
  EXPECT_FALSE(in_libc.IsOutsideAppBundle());
}

}  // namespace
}  // namespace avbase::crash

namespace avbase::crash {
namespace {

// The bundle's victim dies of the signal each fault raises inside the
// fixture, also in a sanitized build.
TEST(CrashFixtureTest, FaultsRaiseTheirSignals) {
  struct Case {
    const char* action;
    int signal;  // 0: exits normally
  } cases[] = {{"null-store", SIGSEGV}, {"divide-by-zero", SIGFPE}, {"abort", SIGABRT},
               {"return", 0}};
  for (const Case& c : cases) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Sends the victim's standard output to /dev/null, keeping it out of the test log.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(LUMEN_CRASH_VICTIM, LUMEN_CRASH_VICTIM, c.action, static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
      // the parent, and 127 fails both kinds of case: it is neither a signal nor a zero status.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.signal) {
      EXPECT_TRUE(WIFSIGNALED(status)) << c.action << " status " << status;
      // The terminating signal has a meaning only for a process that a signal ended, so it is not
      // read otherwise.
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.action;
      }
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.action;
    }
  }
}

}  // namespace
}  // namespace avbase::crash
