/*
 * Gives report tests a controlled world: a throwaway home directory and application identity, a
 * chosen time zone, a pusher with settable answers, and a scheduler whose clock moves only by
 * hand. The scoped helpers save the process-wide state they change and put it back on destruction,
 * so nested ones must end in reverse order. ManualScheduler runs due ticks inside Advance, on the
 * caller's thread.
 */
#include "diagnostics/report/testing/report_test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "platform/fs/fs.h"

namespace diagnostics::testing {
namespace {

// An unset variable stays distinct from an empty one, so PutEnv can restore either.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void PutEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Every test of the binary runs with HOME in a directory of its own, so that
// no test writes into the real one.
class PrivateHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<ScopedHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<ScopedHome> home_;
};

// Registered during static initialization, before RUN_ALL_TESTS; GoogleTest takes ownership and
// deletes it.
[[maybe_unused]] ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment());

}  // namespace

ScopedHome::ScopedHome(const std::string& bundle_id) {
  char tmpl[] = "/tmp/lumen_report_home_XXXXXX";
  const char* made = mkdtemp(tmpl);
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failure is recorded and the
  // code goes on with a fallback path.
  EXPECT_NE(made, nullptr);
  path_ = made ? made : "/nonexistent";
  old_app_ = plat::GetAppInfo();
  old_home_ = GetEnv("HOME");
  old_xdg_ = GetEnv("XDG_DATA_HOME");
  setenv("HOME", path_.c_str(), 1);
  // Set as well, since an inherited value could point outside the new home.
  setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
  plat::ResetFileSystemForTesting();
  plat::AppInfo app;
  app.bundle_id = bundle_id;
  app.display_name = "Report Tests";
  app.short_version = "1.0";
  plat::SetAppInfo(app);
}

ScopedHome::~ScopedHome() {
  PutEnv("HOME", old_home_);
  PutEnv("XDG_DATA_HOME", old_xdg_);
  plat::ResetFileSystemForTesting();
  plat::SetAppInfo(old_app_);
  // With an error code, a file system failure does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) : old_(GetEnv("TZ")) {
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  PutEnv("TZ", old_);
  tzset();
}

// The hook is copied and called with the lock free, so it may call the setters; the getter then
// locks again and returns the changed value.
void FakePusher::Read(const char* what) {
  std::function<void(const char*)> on_read;
  {
    std::lock_guard<std::mutex> l(lock_);
    on_read = on_read_;
  }
  if (on_read) on_read(what);
}

std::optional<std::string> FakePusher::getPushURL() {
  Read("getPushURL");
  std::lock_guard<std::mutex> l(lock_);
  return url_;
}

bool FakePusher::isPushing() {
  Read("isPushing");
  std::lock_guard<std::mutex> l(lock_);
  return pushing_;
}

std::string FakePusher::getTraceId() {
  Read("getTraceId");
  std::lock_guard<std::mutex> l(lock_);
  return trace_id_;
}

std::optional<ZenoLiveEventReportPusherConfig> FakePusher::getLivePusherConfig() {
  Read("getLivePusherConfig");
  std::lock_guard<std::mutex> l(lock_);
  return config_;
}

void FakePusher::SetPushURL(std::optional<std::string> url) {
  std::lock_guard<std::mutex> l(lock_);
  url_ = std::move(url);
}

void FakePusher::SetPushing(bool pushing) {
  std::lock_guard<std::mutex> l(lock_);
  pushing_ = pushing;
}

void FakePusher::SetTraceId(std::string trace_id) {
  std::lock_guard<std::mutex> l(lock_);
  trace_id_ = std::move(trace_id);
}

void FakePusher::SetConfig(std::optional<ZenoLiveEventReportPusherConfig> config) {
  std::lock_guard<std::mutex> l(lock_);
  config_ = std::move(config);
}

void FakePusher::SetOnRead(std::function<void(const char*)> on_read) {
  std::lock_guard<std::mutex> l(lock_);
  on_read_ = std::move(on_read);
}

namespace {

class ManualTimer : public ReportTimer {
 public:
  explicit ManualTimer(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
  void Cancel() override { *cancelled_ = true; }

 private:
  std::shared_ptr<bool> cancelled_;
};

}  // namespace

std::unique_ptr<ReportTimer> ManualScheduler::ScheduleRepeating(int64_t first_ns,
                                                                int64_t interval_ns,
                                                                std::function<void()> tick) {
  auto cancelled = std::make_shared<bool>(false);
  // The flag is shared with the returned timer, which cancels by setting it; the entry stays in
  // the list and is skipped.
  timers_.push_back({now_ + first_ns, interval_ns, std::move(tick), cancelled});
  return std::make_unique<ManualTimer>(cancelled);
}

// Fires ticks in time order, the earliest added first on a tie. From 0, a timer with first 5 and
// interval 10 ticks at 5, 15 and 25 in Advance(30) and is next due at 35.
void ManualScheduler::Advance(int64_t ns) {
  const int64_t until = now_ + ns;
  for (;;) {
    Entry* due = nullptr;
    for (Entry& e : timers_) {
      if (!*e.cancelled && e.next <= until && (!due || e.next < due->next)) due = &e;
    }
    if (!due) break;
    now_ = due->next;
    // Moved on before the tick runs, since a tick may add entries to the list. An interval of zero
    // means one tick: the next is put far out of reach.
    due->next += due->interval > 0 ? due->interval : INT64_MAX / 2;
    // A tick may schedule or cancel timers; copy what it needs first.
    std::function<void()> tick = due->tick;
    tick();
  }
  now_ = until;
}

int ManualScheduler::active() const {
  int n = 0;
  for (const Entry& e : timers_) n += *e.cancelled ? 0 : 1;
  return n;
}

}  // namespace diagnostics::testing
