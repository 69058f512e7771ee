/*
 * Forwards report calls to an event reporter and drives the process's floating debug window.
 * Window data passes through a shared Feed: startUpdateDebugData stores a block there, show gives
 * the window a closure that reaches it, and each tick runs the block and leaves its record for
 * refreshOnce. One mutex guards the shown flag and the kept lines, the feed's own guards the block
 * and the last record. Neither is held while the block runs or the window is called.
 */
#include "api/diagnostics_services.h"

#include <atomic>
#include <utility>

#include "api/tova_live_pusher.h"
#include "diagnostics/overlay/tova_push_floating_window.h"
#include "diagnostics/report/report_value.h"
#include "diagnostics/report/tova_push_debug_info.h"
#include "diagnostics/report/zeno_live_event_report_info_utils.h"
#include "diagnostics/report/zeno_live_event_report_util.h"
#include "platform/dispatch/dispatch.h"

namespace api {
namespace {

std::atomic<DiagnosticsServices*> g_override{nullptr};

// Window work runs on the main queue: at once on its thread, queued from
// others, in the order of the calls.
void OnMain(std::function<void()> work) {
  // Queued work may run after the caller has returned, so a closure passed here must own or weakly
  // hold what it uses.
  if (plat::DispatchQueue::IsMainThread()) {
    work();
  } else {
    plat::DispatchQueue::Main()->Async(std::move(work));
  }
}

}  // namespace

DefaultDiagnosticsServices::DefaultDiagnosticsServices(ZenoLiveEventReportUtil* reporter)
    : reporter_(reporter) {}

DefaultDiagnosticsServices::~DefaultDiagnosticsServices() { stopUpdateDebugData(); }

ZenoLiveEventReportUtil& DefaultDiagnosticsServices::reporter() {
  return reporter_ ? *reporter_ : ZenoLiveEventReportUtil::sharedInstance();
}

void DefaultDiagnosticsServices::setLivePusher(const std::weak_ptr<TovaLivePusher>& pusher) {
  // An expired pusher is still passed on, as an empty weak pointer.
  const std::shared_ptr<TovaLivePusher> strong = pusher.lock();
  reporter().setLivePusher(strong ? std::weak_ptr<ZenoLiveEventReportPusher>(
                                        strong->eventReportPusher())
                                  : std::weak_ptr<ZenoLiveEventReportPusher>());
}

void DefaultDiagnosticsServices::setLivePusherMode(int64_t mode) {
  reporter().setLivePusherMode(mode);
}

void DefaultDiagnosticsServices::setPushId(const std::string& push_id) {
  reporter().setPushId(push_id);
}

void DefaultDiagnosticsServices::commitMonitorWithGroupType(int64_t group,
                                                            const ReportParams& params) {
  diagnostics::ReportDict dict;
  for (const auto& [key, value] : params) {
    dict.Set(key, diagnostics::ReportValue::FromVariant(value));
  }
  reporter().commitMonitorWithGroupType(group, std::move(dict));
}

std::map<std::string, std::string> DefaultDiagnosticsServices::getCommomProperties() {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : ZenoLiveEventReportInfoUtils::getCommomProperties()) {
    out[key] = value.Text();
  }
  return out;
}

std::string DefaultDiagnosticsServices::getDeviceModel() {
  return ZenoLiveEventReportInfoUtils::getDeviceModel();
}

void DefaultDiagnosticsServices::addDebugLog(const std::string& line) {
  bool shown;
  {
    std::lock_guard<std::mutex> l(lock_);
    // With 1000 lines kept, the oldest goes before the new one is added, so the count stays at
    // 1000.
    if (lines_.size() >= kMaxDebugLines) lines_.erase(lines_.begin());
    lines_.push_back(line);
    shown = shown_;
  }
  if (shown) TovaPushFloatingWindow::sharedInstance().addDebugLog(line);
}

void DefaultDiagnosticsServices::show() {
  {
    std::lock_guard<std::mutex> l(lock_);
    shown_ = true;
  }
  // Weak because the window may keep the closure after this binding is gone: lock() then fails and
  // the tick gets null.
  std::weak_ptr<Feed> weak = feed_;
  OnMain([weak] {
    auto& window = TovaPushFloatingWindow::sharedInstance();
    window.show();
    window.startUpdateDebugData([weak]() -> std::shared_ptr<TovaPushDebugInfo> {
      auto feed = weak.lock();
      if (!feed) return nullptr;
      DebugDataBlock block;
      {
        std::lock_guard<std::mutex> l(feed->lock);
        // Copied so that the block runs unlocked: it may start or stop the feed, which takes this
        // same non-recursive mutex.
        block = feed->block;
      }
      auto info = block ? block() : nullptr;
      std::lock_guard<std::mutex> l(feed->lock);
      feed->last = info;
      return info;
    });
  });
}

// A block may hold the last reference of a pusher: the old one is released
// outside the lock.
void DefaultDiagnosticsServices::remove() {
  {
    std::lock_guard<std::mutex> l(lock_);
    shown_ = false;
  }
  stopUpdateDebugData();
  OnMain([] { TovaPushFloatingWindow::sharedInstance().remove(); });
}

void DefaultDiagnosticsServices::startUpdateDebugData(DebugDataBlock block) {
  // Released before the new block is in place: a pusher it frees stops its
  // feed, which must not take the new one with it.
  stopUpdateDebugData();
  std::lock_guard<std::mutex> l(feed_->lock);
  feed_->block = std::move(block);
}

void DefaultDiagnosticsServices::stopUpdateDebugData() {
  // Both locals outlive the locked scope, so the block and the record are destroyed after the
  // unlock. If that frees a pusher which stops its feed, the nested call can take the lock and
  // finds the block already empty.
  DebugDataBlock old;
  std::shared_ptr<TovaPushDebugInfo> last;
  {
    std::lock_guard<std::mutex> l(feed_->lock);
    old.swap(feed_->block);
    last.swap(feed_->last);
  }
}

std::shared_ptr<TovaPushDebugInfo> DefaultDiagnosticsServices::refreshOnce() {
  {
    std::lock_guard<std::mutex> l(feed_->lock);
    // Cleared first, so a tick that yields nothing returns null and not the record of an earlier
    // tick.
    feed_->last.reset();
  }
  auto tick = [] { TovaPushFloatingWindow::sharedInstance().updateTimerAction(); };
  if (plat::DispatchQueue::IsMainThread()) {
    // Called directly, since a Sync from the main thread would wait for the queue that is running
    // this call.
    tick();
  } else {
    plat::DispatchQueue::Main()->Sync(tick);
  }
  std::lock_guard<std::mutex> l(feed_->lock);
  return std::exchange(feed_->last, nullptr);
}

bool DefaultDiagnosticsServices::hasDebugDataBlock() const {
  std::lock_guard<std::mutex> l(feed_->lock);
  return static_cast<bool>(feed_->block);
}

bool DefaultDiagnosticsServices::shown() const {
  std::lock_guard<std::mutex> l(lock_);
  return shown_;
}

std::vector<std::string> DefaultDiagnosticsServices::debugLines() const {
  std::lock_guard<std::mutex> l(lock_);
  return lines_;
}

DiagnosticsServices& Diagnostics() {
  // Never deleted, so the reference returned stays valid while static objects are destroyed at
  // exit.
  static DefaultDiagnosticsServices* fallback = new DefaultDiagnosticsServices();
  DiagnosticsServices* chosen = g_override.load();
  return chosen ? *chosen : *fallback;
}

void SetDiagnostics(DiagnosticsServices* services) { g_override.store(services); }

}  // namespace api
