#pragma once
// What the facade uses of the diagnostics subsystem: the event reporter, its
// device and application properties, and the floating debug window. The
// default binding reaches the event reporter, its report parameters and the
// process's floating debug window.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

class TovaLivePusher;
class ZenoLiveEventReportUtil;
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
  // Most debug lines kept; the oldest go first.
  static constexpr size_t kMaxDebugLines = 1000;

  // Reports go to `reporter` (not owned), or to the process's reporter when
  // it is null.
  explicit DefaultDiagnosticsServices(ZenoLiveEventReportUtil* reporter = nullptr);
  ~DefaultDiagnosticsServices() override;

  void setLivePusher(const std::weak_ptr<TovaLivePusher>& pusher) override;
  void setLivePusherMode(int64_t mode) override;
  void setPushId(const std::string& push_id) override;
  void commitMonitorWithGroupType(int64_t group, const ReportParams& params) override;
  std::map<std::string, std::string> getCommomProperties() override;
  std::string getDeviceModel() override;

  // Window half: the process's floating debug window, driven on the main
  // queue (at once on its thread, queued from others). The window reads the
  // snapshot block through this binding.
  void addDebugLog(const std::string& line) override;
  void show() override;
  // Hides the window and drops the block.
  void remove() override;
  void startUpdateDebugData(DebugDataBlock block) override;
  void stopUpdateDebugData() override;
  // Fires one refresh tick of the window and returns the record the block
  // gave it; null without a block or while the window is hidden.
  std::shared_ptr<TovaPushDebugInfo> refreshOnce();
  bool hasDebugDataBlock() const;
  bool shown() const;
  std::vector<std::string> debugLines() const;

 private:
  ZenoLiveEventReportUtil& reporter();

  // What the window's block reaches; outlives the binding if the window
  // still holds it.
  struct Feed {
    std::mutex lock;
    DebugDataBlock block;
    std::shared_ptr<TovaPushDebugInfo> last;
  };

  ZenoLiveEventReportUtil* reporter_;
  mutable std::mutex lock_;
  bool shown_ = false;
  std::vector<std::string> lines_;
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
};

// The binding in use.
DiagnosticsServices& Diagnostics();
// Replaces it (not owned); null restores the default.
void SetDiagnostics(DiagnosticsServices* services);

}  // namespace api
