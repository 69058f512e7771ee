#pragma once
// The parameters every event report carries (device, system, application, a
// per-process session id, the zone and the time), the once and cyclist
// parameters, the short report keys and the event ids.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/report/report_value.h"

class ZenoLiveEventReportCommonParams {
 public:
  // The one instance of the process, made on first use.
  static ZenoLiveEventReportCommonParams& shared();

  // The common parameters: "livesdkv", "lv", "tt", "den", "osn", "osv",
  // "duuid", "app_id", "app_n", "sesid", "zone", "module", "time" in this
  // order, a fact the platform does not give left out. Built at the first
  // call; afterwards only "time" is written anew.
  diagnostics::ReportDict getCommonParamsDic();
  // There is no text form of the parameters.
  std::optional<std::string> getCommonParamsString() { return std::nullopt; }
  // "cp", "ci", "gi", "gl_v", "db", "dma"; built at the first call.
  diagnostics::ReportDict getCommonOnceParamDic();
  // "cpu", "mem", "ele" measured now, each as "%f" text.
  diagnostics::ReportDict getCommonCyclistParamDic();
  // Build the dictionaries anew.
  void setupCommonParamDic();
  void setupOnceParamDic();

  // The current time as "yyyy-MM-dd HH:mm:ss.SSS" in the local zone.
  std::string timeStamp();
  // The local zone as "UTC" and its offset: "UTC+8", "UTC-5", "UTC+5:30",
  // "UTC+0".
  std::string getTimeZone();
  // A new UUID, upper-case with hyphens.
  static std::string createUUID();

  const std::string& sessionId() const { return session_id_; }
  const std::string& zone() const { return zone_; }

  // Short report keys and event ids.
  static std::string getSDKVersionkey() { return "av"; }
  static std::string getSubModuleNamekey() { return "md"; }
  static std::string getSessionIdkey() { return "ri"; }
  static std::string getTraceIdkey() { return "ti"; }
  static std::string getRequestIdkey() { return "reqid"; }
  static std::string getUserIdkey() { return "uid"; }
  static std::string getRoomIdkey() { return "rid"; }
  static std::string getVideoUrlkey() { return "vu"; }
  static std::string getVideoTypekey() { return "vt"; }
  static std::string getEnvironmentTypeKey() { return "se"; }
  static std::string getCorvanAppIdKey() { return "zeno_app_id"; }
  static std::string getRoleKey() { return "role"; }
  static int32_t getOnceEventId() { return 6001; }
  static int32_t getCyclistEventId() { return 6002; }
  static int32_t getCrashEventId() { return 6005; }

  ZenoLiveEventReportCommonParams(const ZenoLiveEventReportCommonParams&) = delete;
  ZenoLiveEventReportCommonParams& operator=(const ZenoLiveEventReportCommonParams&) = delete;

 private:
  ZenoLiveEventReportCommonParams();

  std::mutex lock_;
  std::optional<diagnostics::ReportDict> common_;
  std::optional<diagnostics::ReportDict> once_;
  std::string session_id_;
  std::string zone_;
};
