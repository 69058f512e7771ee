/*
 * Exercises the shared suites, the directory watcher, the named notifications and the choice of
 * group root on real files, within one process and against a forked writer or a Python peer. The
 * fixture points the group root into a fresh temporary directory, so containers made by its tests
 * vanish with it. Callbacks arrive on other threads, so results are gathered in atomics or under a
 * mutex, and a test polls or waits with a deadline before it checks them. Observers are registered
 * before the write or post they are meant to see.
 */
#include "platform/defaults/shared_defaults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/dir_watcher.h"
#include "platform/fs/fs.h"
#include "platform/notify/system_notify.h"

namespace plat {
namespace {

// Polls about once a millisecond and gives up after ten seconds. No lock is held around done(), so
// a predicate that reads shared data has to take its own.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SharedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/lumen_groups_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    // The root itself does not exist yet; asking for a container has to create both levels, whose
    // modes are checked below.
    root_ = std::string(tmpl) + "/root";
    SetAppGroupRootForTesting(root_);
  }
  void TearDown() override {
    // Dropped before the directory goes, so that later tests do not inherit a deleted root.
    SetAppGroupRootForTesting(std::nullopt);
    std::error_code ec;
    // The parent is the mkdtemp directory one level above root_. The error_code overload reports
    // failure without throwing.
    std::filesystem::remove_all(std::filesystem::path(root_).parent_path(), ec);
  }
  std::string root_;
};

TEST_F(SharedRootTest, ContainersArePrivateDirectoriesOfPlainNames) {
  const std::string path = ContainerPathForAppGroup("group.a");
  EXPECT_EQ(path, root_ + "/group.a");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // These names would mean the root itself, its parent, or a path with more than one component.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(ContainerPathForAppGroup(bad), "") << bad;
  }
  // The explicit length keeps the NUL byte in the string; built from a plain literal it would end
  // there and test the name "a".
  EXPECT_EQ(ContainerPathForAppGroup(std::string("a\0b", 3)), "");
}

// Adds one variable at a time, from the weakest to the strongest: each new one must win while the
// weaker ones are still set.
TEST(AppGroupRootTest, EnvironmentChoosesTheRoot) {
  const char* saved[] = {getenv("LUMEN_SHARED_ROOT"), getenv("XDG_RUNTIME_DIR"), getenv("HOME")};
  // Copies are needed because a later setenv may invalidate what getenv returned; the saved
  // pointers then serve just to tell unset from empty.
  const std::string keep[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "",
                              saved[2] ? saved[2] : ""};
  setenv("HOME", "/home/u", 1);
  unsetenv("LUMEN_SHARED_ROOT");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(AppGroupRoot(), "/home/u/.cache/lumen-appgroups");
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(AppGroupRoot(), "/run/user/7/lumen-appgroups");
  setenv("LUMEN_SHARED_ROOT", "/tmp/shared", 1);
  EXPECT_EQ(AppGroupRoot(), "/tmp/shared");
  const char* names[] = {"LUMEN_SHARED_ROOT", "XDG_RUNTIME_DIR", "HOME"};
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(names[i], keep[i].c_str(), 1);
    else unsetenv(names[i]);
  }
}

// Two objects on one suite play two group members: what b writes must reach both a's reads and a's
// observer.
TEST_F(SharedRootTest, SuiteValuesAndObservers) {
  auto a = SharedDefaults::initWithSuiteName("group.s");
  auto b = SharedDefaults::initWithSuiteName("group.s");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(SharedDefaults::initWithSuiteName("a/b"), nullptr);
  std::mutex m;
  std::vector<std::string> seen;
  a->addObserver("Key", [&](const std::string& key, const PlistValue& v) {
    std::lock_guard<std::mutex> l(m);
    seen.push_back(key + "=" + std::to_string(v.intValue()) + (v.isNone() ? " none" : ""));
  });
  ASSERT_TRUE(b->setObject(PlistValue::Integer(5), "Key"));
  // The second write must keep "Key", since both values live in one rewritten file.
  ASSERT_TRUE(b->setObject(PlistValue::Integer(6), "Other"));
  EXPECT_EQ(a->objectForKey("Key").intValue(), 5);
  EXPECT_EQ(a->objectForKey("Other").intValue(), 6);
  // Waits for the 5 before removing the key; changes in quick succession may be coalesced, and the
  // first value could then go unreported.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(m);
    return !seen.empty();
  }));
  ASSERT_TRUE(b->removeObjectForKey("Key"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(m);
    // seen cannot be empty after the first wait, so back() is valid. A none value reads as 0,
    // hence "Key=0 none".
    return seen.back() == "Key=0 none";
  }));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(seen.front(), "Key=5");
  EXPECT_TRUE(a->synchronize());
}

TEST_F(SharedRootTest, WatcherStopsFromOutsideAndFromItsOwnThread) {
  const std::string dir = ContainerPathForAppGroup("group.w");
  std::atomic<int> calls{0};
  std::unique_ptr<DirectoryWatcher> self_stopping;
  std::atomic<bool> stopped_inside{false};
  // The lambda reaches the watcher through the captured pointer, which is assigned before the file
  // that triggers the call is written.
  self_stopping = DirectoryWatcher::Create(dir, "w1", [&](const std::string&) {
    ++calls;
    self_stopping->Stop();  // no join from inside
    stopped_inside = true;
  });
  ASSERT_TRUE(self_stopping);
  ASSERT_TRUE(WriteFileAtomically(dir + "/f", "1", 0600));
  ASSERT_TRUE(WaitFor([&] { return stopped_inside.load(); }));
  self_stopping.reset();

  std::atomic<int> outside{0};
  auto watcher = DirectoryWatcher::Create(dir, "w2", [&](const std::string&) { ++outside; });
  ASSERT_TRUE(WriteFileAtomically(dir + "/g", "1", 0600));
  // At least one call is asked for, not exactly one, because a single atomic write may be reported
  // more than once.
  ASSERT_TRUE(WaitFor([&] { return outside.load() >= 1; }));
  watcher->Stop();
  // Taken after Stop() has returned, so a call made for "h" would show as a difference.
  const int after = outside.load();
  ASSERT_TRUE(WriteFileAtomically(dir + "/h", "1", 0600));
  watcher.reset();
  EXPECT_EQ(outside.load(), after);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SharedRootTest, SystemNotificationsReachObserversOfTheName) {
  auto& center = SystemNotificationCenter::Get();
  std::atomic<int> pings{0}, pongs{0};
  const auto a = center.AddObserver("Ping", [&](const std::string&) { ++pings; });
  // Registered as a control: a post of "Ping" must leave its counter at 0.
  const auto b = center.AddObserver("Pong", [&](const std::string&) { ++pongs; });
  ASSERT_NE(a, 0u);
  EXPECT_EQ(center.AddObserver("a/b", [](const std::string&) {}), 0u);
  EXPECT_FALSE(center.Post("../x"));
  ASSERT_TRUE(center.Post("Ping"));
  ASSERT_TRUE(WaitFor([&] { return pings.load() >= 1; }));
  EXPECT_EQ(pongs.load(), 0);
  center.RemoveObserver(a);
  center.RemoveObserver(b);
  // The centre is shared by the whole process, so zero also means that no observer was left behind
  // elsewhere.
  EXPECT_EQ(center.ObserverCount(), 0u);
}

// A writer stopped (and then killed) in the middle of its writes never
// leaves a partial suite file under the suite's name.
TEST_F(SharedRootTest, StoppedWriterLeavesNoPartialFile) {
  auto suite = SharedDefaults::initWithSuiteName("group.k");
  ASSERT_TRUE(suite);
  std::atomic<int> changes{0};
  suite->addObserver("Blob", [&](const std::string&, const PlistValue&) { ++changes; });
  // fork copies just the calling thread, so the child has no running watcher and opens the suite
  // anew.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = SharedDefaults::initWithSuiteName("group.k");
    for (int i = 0;; ++i) {
      // Each write carries 2 MiB of one letter, and the letter moves on each round, so successive
      // files differ.
      writer->setObject(PlistValue::Data(std::string(2 << 20, static_cast<char>('a' + i % 26))),
                        "Blob");
    }
  }
  ASSERT_TRUE(WaitFor([&] { return changes.load() >= 3; }));
  kill(child, SIGSTOP);
  std::string bytes;
  // Reads the raw file without the suite's lock, which the stopped child may still be holding.
  ASSERT_TRUE(ReadFileAtMost(suite->filePath(), kMaxPropertyListBytes, &bytes));
  std::optional<PlistValue> value = ParsePropertyList(bytes.data(), bytes.size());
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["Blob"].dataValue().size(), 2u << 20);
  kill(child, SIGKILL);
  // The kernel drops a dead process's file locks, so after this the suite can be read in the
  // ordinary way.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(suite->objectForKey("Blob").dataValue().size(), 2u << 20);
}

// The other process of the group: a Python program that follows the same
// conventions (atomic replacement, the suite lock, counter files).
constexpr char kPeer[] = R"PY(
import fcntl, os, plistlib, sys, time
root, group = sys.argv[1], sys.argv[2]
suite = os.path.join(root, group, group + '.plist')
notify = os.path.join(root, 'notify')
def atomic(path, data):
    tmp = path + '.tmp%d' % os.getpid()
    with open(tmp, 'wb') as f:
        f.write(data)
    os.rename(tmp, path)
def count(name):
    try:
        return int(open(os.path.join(notify, name)).read().strip() or 0)
    except (OSError, ValueError):
        return 0
def post(name):
    atomic(os.path.join(notify, name), b'%d\n' % (count(name) + 1))
def set_key(key, value):
    with open(suite + '.lock', 'a+') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            values = plistlib.load(open(suite, 'rb'))
        except (OSError, plistlib.InvalidFileException):
            values = {}
        values[key] = value
        atomic(suite, plistlib.dumps(values, fmt=plistlib.FMT_BINARY))
start = count('Ping')
post('Ready')
for i in range(3):
    while count('Ping') <= start + i:
        time.sleep(0.0005)
    seen = time.monotonic()
    asked = plistlib.load(open(suite, 'rb')).get('FromParent', -1)
    set_key('FromChild', {'echo': asked, 'seen': seen, 'sent': time.monotonic()})
    post('Pong')
)PY";

// Seconds as a double, the unit of Python's time.monotonic(), so that stamps from both sides can
// be subtracted.
double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Real time: measured against the monotonic clock both processes share.
class SharedRootSerialIntegrationTest : public SharedRootTest {};

TEST_F(SharedRootSerialIntegrationTest, TwoProcessesSeeEachOtherWithin100ms) {
  auto suite = SharedDefaults::initWithSuiteName("group.two");
  ASSERT_TRUE(suite);
  // Puts a readable file in place before the peer starts. The -1 matches no round number, so an
  // echo of a stale value fails the check.
  ASSERT_TRUE(suite->setObject(PlistValue::Integer(-1), "FromParent"));
  auto& center = SystemNotificationCenter::Get();
  std::mutex m;
  std::condition_variable cv;
  int ready = 0, pongs = 0;
  std::vector<PlistValue> replies;
  std::vector<double> received;
  const auto t1 = center.AddObserver("Ready", [&](const std::string&) {
    std::lock_guard<std::mutex> l(m);
    ++ready;
    cv.notify_all();
  });
  const auto t2 = center.AddObserver("Pong", [&](const std::string&) {
    // Stamped before taking the lock, so that waiting for the mutex does not count as delivery
    // time.
    const double now = MonotonicSeconds();
    std::lock_guard<std::mutex> l(m);
    ++pongs;
    received.push_back(now);
    cv.notify_all();
  });
  const auto t3 = suite->addObserver("FromChild", [&](const std::string&, const PlistValue& v) {
    std::lock_guard<std::mutex> l(m);
    replies.push_back(v);
    cv.notify_all();
  });
  ASSERT_NE(t3, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // execlp returns only on failure. _exit then ends the child without running the exit handlers
    // it inherited from the test process.
    execlp("python3", "python3", "-c", kPeer, root_.c_str(), "group.two", nullptr);
    _exit(127);
  }
  // The predicate runs with m held, so it reads the counters directly and must not lock m itself.
  auto wait = [&](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), done);
  };
  // The peer notes its starting "Ping" count before it posts "Ready"; a ping sent from here on
  // cannot be mistaken for an old one.
  ASSERT_TRUE(wait([&] { return ready >= 1; }));
  for (int i = 0; i < 3; ++i) {
    // The value goes in before the ping, because the peer reads it as soon as the count moves.
    ASSERT_TRUE(suite->setObject(PlistValue::Integer(i), "FromParent"));
    const double posted = MonotonicSeconds();
    ASSERT_TRUE(center.Post("Ping"));
    // The reply and the "Pong" come by separate observers in either order, so both are awaited. In
    // round 1 that means two of each; the peer writes nothing more until the next ping, so replies
    // are not merged.
    ASSERT_TRUE(wait([&] { return pongs > i && static_cast<int>(replies.size()) > i; }));
    std::lock_guard<std::mutex> l(m);
    const PlistValue& reply = replies[static_cast<size_t>(i)];
    EXPECT_EQ(reply["echo"].intValue(), i);
    EXPECT_LT(reply["seen"].doubleValue() - posted, 0.1);
    EXPECT_LT(received[static_cast<size_t>(i)] - reply["sent"].doubleValue(), 0.1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // These callbacks capture locals of this test, while the centre outlives it.
  center.RemoveObserver(t1);
  center.RemoveObserver(t2);
}

}  // namespace
}  // namespace plat
