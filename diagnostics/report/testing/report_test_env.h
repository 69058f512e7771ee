#pragma once
// Test support for the event reports: a private HOME, a time zone, a fake
// pusher and a scheduler whose ticks the test fires.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/report/report_scheduler.h"
#include "diagnostics/report/zeno_live_event_report_pusher.h"
#include "platform/fs/fs.h"

namespace diagnostics::testing {

// Points HOME and XDG_DATA_HOME into a new temporary directory, sets the
// application identity (`bundle_id`, display name "Report Tests", version
// "1.0") and restores everything (and removes the directory) at destruction.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& bundle_id = "com.example.reports");
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  plat::AppInfo old_app_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// Sets TZ (a POSIX zone text such as "XST-8") and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();

 private:
  std::optional<std::string> old_;
};

class FakePusher : public ZenoLiveEventReportPusher {
 public:
  std::optional<std::string> getPushURL() override;
  bool isPushing() override;
  std::string getTraceId() override;
  std::optional<ZenoLiveEventReportPusherConfig> getLivePusherConfig() override;

  void SetPushURL(std::optional<std::string> url);
  void SetPushing(bool pushing);
  void SetTraceId(std::string trace_id);
  void SetConfig(std::optional<ZenoLiveEventReportPusherConfig> config);
  // Runs before each getter, with the getter's name.
  void SetOnRead(std::function<void(const char*)> on_read);

 private:
  void Read(const char* what);
  std::mutex lock_;
  std::optional<std::string> url_;
  bool pushing_ = false;
  std::string trace_id_;
  std::optional<ZenoLiveEventReportPusherConfig> config_;
  std::function<void(const char*)> on_read_;
};

// Timers on a clock of the test's own: Advance() fires what falls due.
class ManualScheduler : public ReportScheduler {
 public:
  std::unique_ptr<ReportTimer> ScheduleRepeating(int64_t first_ns, int64_t interval_ns,
                                                 std::function<void()> tick) override;
  // Moves the clock on by `ns` and fires every tick that falls due, in order.
  void Advance(int64_t ns);
  // Timers made and not cancelled.
  int active() const;

 private:
  struct Entry {
    int64_t next = 0;
    int64_t interval = 0;
    std::function<void()> tick;
    std::shared_ptr<bool> cancelled;
  };
  int64_t now_ = 0;
  std::vector<Entry> timers_;
};

}  // namespace diagnostics::testing
