/*
 * Runs repeating ticks on the main dispatch queue. Each request creates its own timer source and
 * hands it back in a wrapper that cancels it; one stateless scheduler serves every caller.
 */
#include "diagnostics/report/report_scheduler.h"

#include <utility>

#include "platform/dispatch/dispatch.h"

namespace diagnostics {
namespace {

class SourceTimer : public ReportTimer {
 public:
  explicit SourceTimer(std::shared_ptr<plat::TimerSource> source) : source_(std::move(source)) {}
  // Dropping the timer also stops its ticks, so the caller must keep it as long as it wants them.
  ~SourceTimer() override { source_->Cancel(); }
  void Cancel() override { source_->Cancel(); }

 private:
  std::shared_ptr<plat::TimerSource> source_;
};

class MainQueueScheduler : public ReportScheduler {
 public:
  std::unique_ptr<ReportTimer> ScheduleRepeating(int64_t first_ns, int64_t interval_ns,
                                                 std::function<void()> tick) override {
    auto source = plat::TimerSource::Create(plat::DispatchQueue::Main());
    source->SetTimer(first_ns, interval_ns, interval_ns / 10);
    source->SetEventHandler(std::move(tick));
    // Resumed last, once times and handler are set.
    source->Resume();
    return std::make_unique<SourceTimer>(std::move(source));
  }
};

}  // namespace

std::shared_ptr<ReportScheduler> MainQueueReportScheduler() {
  static const std::shared_ptr<ReportScheduler> scheduler = std::make_shared<MainQueueScheduler>();
  return scheduler;
}

}  // namespace diagnostics
