/*
 * Keeps the one file-log adapter behind a mutex that Init, SetLogLevel and Uninit all hold for
 * their whole run, so none of them meets an adapter that another is still building or ending.
 * After Uninit, Init can build a new one.
 */
#include "foundation/log/lynx_log_adapter.h"

#include <string>

#include "foundation/rtc_base/logging.h"

namespace {

constexpr int kOldLogDays = 14;

}  // namespace

LynxLogAdapter& LynxLogAdapter::GetInstance() {
  // Never deleted, so calls made while the process exits still find it.
  static LynxLogAdapter* instance = new LynxLogAdapter;
  return *instance;
}

bool LynxLogAdapter::Init(const char* path, uint32_t level, int part_kb) {
  std::lock_guard<std::mutex> hold(lock_);
  if (adapter_) {
    RTC_LOG(LS_INFO) << "LynxLogAdapter has inited.";
    return true;
  }
  std::string root = path ? path : "";
  if (root.empty() || root.back() != '/') root += '/';

  LogAdapter::DeleteOldLogFiles(
      root + LogAdapter::SubDirectoryOf(LogAdapter::kLogTypeLynx) + "/",
      kOldLogDays);

  auto adapter = std::make_shared<LogAdapter::LogAdapterImpl>();
  // A negative part size is taken as a very large one.
  const uint64_t part_kb_unsigned =
      static_cast<uint64_t>(static_cast<int64_t>(part_kb));
  if (adapter->Init(LogAdapter::kLogTypeLynx, root, "", level,
                    part_kb_unsigned) != 0) {
    return false;
  }
  // Stored only once its Init has succeeded; after a failure adapter_ stays null and a later call
  // can try again.
  adapter_ = std::move(adapter);
  return true;
}

std::shared_ptr<LogAdapter::LogAdapterInterface> LynxLogAdapter::adapter() const {
  std::lock_guard<std::mutex> hold(lock_);
  return adapter_;
}

void LynxLogAdapter::SetLogLevel(int level) {
  std::lock_guard<std::mutex> hold(lock_);
  if (adapter_) adapter_->SetLevel(level);
}

void LynxLogAdapter::SetConsoleEnabled(bool on, int level) {
  rtc::LogMessage::LogToDebug(
      static_cast<rtc::LoggingSeverity>(on ? level : rtc::LS_NONE));
}

void LynxLogAdapter::Uninit() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!adapter_) return;
  // Ended explicitly, since a caller of adapter() may hold a reference that outlives the reset.
  adapter_->Uninit();
  adapter_.reset();
}
