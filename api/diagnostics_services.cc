#include "api/diagnostics_services.h"

#include <atomic>
#include <utility>

#include "api/tova_live_pusher.h"
#include "diagnostics/report/report_value.h"
#include "diagnostics/report/tova_push_debug_info.h"
#include "diagnostics/report/zeno_live_event_report_info_utils.h"
#include "diagnostics/report/zeno_live_event_report_util.h"

namespace api {
namespace {

std::atomic<DiagnosticsServices*> g_override{nullptr};

}  // namespace

DefaultDiagnosticsServices::DefaultDiagnosticsServices(ZenoLiveEventReportUtil* reporter)
    : reporter_(reporter) {}

ZenoLiveEventReportUtil& DefaultDiagnosticsServices::reporter() {
  return reporter_ ? *reporter_ : ZenoLiveEventReportUtil::sharedInstance();
}

void DefaultDiagnosticsServices::setLivePusher(const std::weak_ptr<TovaLivePusher>& pusher) {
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
  std::lock_guard<std::mutex> l(lock_);
  if (lines_.size() >= kMaxDebugLines) lines_.erase(lines_.begin());
  lines_.push_back(line);
}

void DefaultDiagnosticsServices::show() {
  std::lock_guard<std::mutex> l(lock_);
  shown_ = true;
}

// A block may hold the last reference of a pusher: the old one is released
// outside the lock.
void DefaultDiagnosticsServices::remove() {
  DebugDataBlock old;
  {
    std::lock_guard<std::mutex> l(lock_);
    shown_ = false;
    old.swap(block_);
  }
}

void DefaultDiagnosticsServices::startUpdateDebugData(DebugDataBlock block) {
  // Released before the new block is in place: a pusher it frees stops its
  // feed, which must not take the new one with it.
  stopUpdateDebugData();
  std::lock_guard<std::mutex> l(lock_);
  block_ = std::move(block);
}

void DefaultDiagnosticsServices::stopUpdateDebugData() {
  DebugDataBlock old;
  {
    std::lock_guard<std::mutex> l(lock_);
    old.swap(block_);
  }
}

std::shared_ptr<TovaPushDebugInfo> DefaultDiagnosticsServices::refreshOnce() {
  DebugDataBlock block;
  {
    std::lock_guard<std::mutex> l(lock_);
    block = block_;
  }
  return block ? block() : nullptr;
}

bool DefaultDiagnosticsServices::hasDebugDataBlock() const {
  std::lock_guard<std::mutex> l(lock_);
  return static_cast<bool>(block_);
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
  static DefaultDiagnosticsServices* fallback = new DefaultDiagnosticsServices();
  DiagnosticsServices* chosen = g_override.load();
  return chosen ? *chosen : *fallback;
}

void SetDiagnostics(DiagnosticsServices* services) { g_override.store(services); }

}  // namespace api
