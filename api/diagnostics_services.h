#pragma once
// What the facade uses of the diagnostics subsystem: the event reporter, its
// device and application properties, and the floating debug window. The
// default binding answers the properties from the platform and drops reports
// and window calls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

class TovaLivePusher;
struct TovaPushDebugInfo;

namespace api {

using ReportValue = std::variant<int64_t, uint64_t, double, std::string>;
using ReportParams = std::map<std::string, ReportValue>;
using DebugDataBlock = std::function<std::shared_ptr<TovaPushDebugInfo>()>;

class DiagnosticsServices {
 public:
  virtual ~DiagnosticsServices() = default;

  // Event reporter.
  virtual void setLivePusher(const std::weak_ptr<TovaLivePusher>& pusher) = 0;
  virtual void setLivePusherMode(int64_t mode) = 0;
  virtual void setPushId(const std::string& push_id) = 0;
  virtual void commitMonitorWithGroupType(int64_t group, const ReportParams& params) = 0;
  // Properties: "unique_id", "device_id", "app_id", "app_n", "app_v", "osn",
  // "osv", "brand", "den".
  virtual std::map<std::string, std::string> getCommomProperties() = 0;
  virtual std::string getDeviceModel() = 0;
  // Floating debug window.
  virtual void addDebugLog(const std::string& line) = 0;
  virtual void show() = 0;
  virtual void remove() = 0;
  virtual void startUpdateDebugData(DebugDataBlock block) = 0;
  virtual void stopUpdateDebugData() = 0;
};

class DefaultDiagnosticsServices : public DiagnosticsServices {
 public:
  void setLivePusher(const std::weak_ptr<TovaLivePusher>&) override {}
  void setLivePusherMode(int64_t) override {}
  void setPushId(const std::string&) override {}
  void commitMonitorWithGroupType(int64_t, const ReportParams&) override {}
  std::map<std::string, std::string> getCommomProperties() override;
  std::string getDeviceModel() override;
  void addDebugLog(const std::string&) override {}
  void show() override {}
  void remove() override {}
  void startUpdateDebugData(DebugDataBlock) override {}
  void stopUpdateDebugData() override {}
};

// The binding in use.
DiagnosticsServices& Diagnostics();
// Replaces it (not owned); null restores the default.
void SetDiagnostics(DiagnosticsServices* services);

}  // namespace api
