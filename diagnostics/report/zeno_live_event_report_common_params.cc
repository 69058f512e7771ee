/*
 * Assembles the common, once and cyclist dictionaries from the device facts and the hardware
 * measurements. The session id and the zone are fixed when the shared instance is made; the common
 * and once dictionaries are built at first request and kept under one lock, while cyclist values
 * are measured at each call. Getters hand out copies, so a caller's changes do not reach the kept
 * ones.
 */
#include "diagnostics/report/zeno_live_event_report_common_params.h"

#include <cstdio>

#include "diagnostics/report/report_clock.h"
#include "diagnostics/report/zeno_live_event_report_hardware_info.h"
#include "diagnostics/report/zeno_live_event_report_info_utils.h"
#include "foundation/utils/sdk_version.h"
#include "platform/clock/clock.h"
#include "platform/device/device.h"

namespace {

using diagnostics::ReportDict;
using Info = ZenoLiveEventReportInfoUtils;

// Used for facts that may be unknown; keys written with plain Set() stay in the dictionary even
// when their text is empty.
void SetIfPresent(ReportDict* dict, const char* key, const std::string& value) {
  if (!value.empty()) dict->Set(key, value);
}

// The largest float takes 39 digits before the point, so 64 bytes hold any value; 0.5 becomes
// "0.500000".
std::string Fixed(float value) {
  char text[64];
  snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

}  // namespace

ZenoLiveEventReportCommonParams& ZenoLiveEventReportCommonParams::shared() {
  // Allocated and never deleted, so it can still be used while other static objects are being
  // destroyed.
  static ZenoLiveEventReportCommonParams* instance = new ZenoLiveEventReportCommonParams();
  return *instance;
}

ZenoLiveEventReportCommonParams::ZenoLiveEventReportCommonParams()
    : session_id_(createUUID()), zone_(getTimeZone()) {}

std::string ZenoLiveEventReportCommonParams::createUUID() { return plat::NewUUID(); }

std::string ZenoLiveEventReportCommonParams::timeStamp() {
  return plat::FormatLocalTime("yyyy-MM-dd HH:mm:ss.SSS", diagnostics::ReportWallClockMicros());
}

std::string ZenoLiveEventReportCommonParams::getTimeZone() {
  const long offset = plat::LocalUtcOffsetSeconds(diagnostics::ReportWallClockMicros());
  // Dividing the magnitude keeps the sign apart: -12600 s gives 12600, so 3 hours and 1800 / 60 =
  // 30 minutes, and "UTC-3:30".
  const long magnitude = offset < 0 ? -offset : offset;
  const long hours = magnitude / 3600;
  const long minutes = magnitude % 3600 / 60;
  char text[32];
  if (minutes != 0) {
    snprintf(text, sizeof(text), "UTC%c%ld:%02ld", offset < 0 ? '-' : '+', hours, minutes);
  } else {
    snprintf(text, sizeof(text), "UTC%c%ld", offset < 0 ? '-' : '+', hours);
  }
  return text;
}

// Gathers everything before taking the lock, which then covers just the replacement. A rebuild
// reads the device facts again but keeps the session id and zone.
void ZenoLiveEventReportCommonParams::setupCommonParamDic() {
  ReportDict dict;
  dict.Set("livesdkv", kLumenSdkVersion);
  dict.Set("lv", "1.0.0");
  dict.Set("tt", Info::getTerminalType());
  SetIfPresent(&dict, "den", Info::getDeviceModel());
  dict.Set("osn", Info::getSystemName());
  SetIfPresent(&dict, "osv", Info::getSystemVersion());
  dict.Set("duuid", Info::getPhoneUUID());
  SetIfPresent(&dict, "app_id", Info::getBundleId());
  dict.Set("app_n", Info::getAppDisplayName());
  dict.Set("sesid", session_id_);
  dict.Set("zone", zone_);
  dict.Set("module", "ZenoLiveSDK");
  dict.Set("time", timeStamp());
  std::lock_guard<std::mutex> l(lock_);
  common_ = std::move(dict);
}

ReportDict ZenoLiveEventReportCommonParams::getCommonParamsDic() {
  bool built = false;
  {
    // The lock must be released before the setup call, which takes the same non-recursive mutex.
    // Two first callers may both build; the later result replaces the earlier one, and common_ is
    // never emptied again.
    std::lock_guard<std::mutex> l(lock_);
    built = common_.has_value();
  }
  if (!built) setupCommonParamDic();
  const std::string now = timeStamp();
  std::lock_guard<std::mutex> l(lock_);
  common_->Set("time", now);
  return *common_;
}

void ZenoLiveEventReportCommonParams::setupOnceParamDic() {
  ReportDict dict;
  dict.Set("cp", Info::getCPUType());
  dict.Set("ci", "unSupport");
  dict.Set("gi", "unSupport");
  dict.Set("gl_v", Info::getOpenGLVersion());
  SetIfPresent(&dict, "db", Info::getDeviceBrand());
  dict.Set("dma", Info::getDeviceManufactor());
  std::lock_guard<std::mutex> l(lock_);
  once_ = std::move(dict);
}

ReportDict ZenoLiveEventReportCommonParams::getCommonOnceParamDic() {
  bool built = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    built = once_.has_value();
  }
  if (!built) setupOnceParamDic();
  std::lock_guard<std::mutex> l(lock_);
  return *once_;
}

// Nothing is kept here, and reading the CPU starts the window that the next reading will cover.
ReportDict ZenoLiveEventReportCommonParams::getCommonCyclistParamDic() {
  ReportDict dict;
  dict.Set("cpu", Fixed(ZenoLiveEventReportHardwareInfo::getCurrentCPU()));
  dict.Set("mem", Fixed(ZenoLiveEventReportHardwareInfo::getCurrentMemoryUsed()));
  dict.Set("ele", Fixed(ZenoLiveEventReportHardwareInfo::getCurrentElectric()));
  return dict;
}
