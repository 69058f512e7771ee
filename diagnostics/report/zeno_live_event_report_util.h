#pragma once
// The event reporter: every reported occurrence of the push library becomes
// one HTTP GET to a log service's web-tracking endpoint, built and started on
// a serial queue. Failed requests wait in a bounded in-memory retry cache and
// are sent again after a later request succeeded.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/report/report_scheduler.h"
#include "diagnostics/report/report_value.h"
#include "diagnostics/report/zeno_live_event_report_pusher.h"

namespace plat {
class DispatchQueue;
}

// Group types of reports, each sent as a "topic".
enum ZenoLiveEventReportGroupType : int64_t {
  ZenoLiveEventReportGroupTypeNone = 0,     // "none"
  ZenoLiveEventReportGroupTypeAction = 1,   // "action"
  ZenoLiveEventReportGroupTypeEvent = 2,    // "event"
  ZenoLiveEventReportGroupTypeError = 3,    // "error"
  ZenoLiveEventReportGroupTypeRuzuzur = 4,  // "ruzuzur"
  ZenoLiveEventReportGroupTypeBiz = 5,      // "biz"
};

// Where reports go: "https://<project>.<endpoint>/logstores/<logstore>/track".
// Nothing is sent while any of the three is empty, which is the default.
struct ZenoLiveEventReportDeployment {
  std::string project;   // LUMEN_EVENT_REPORT_PROJECT
  std::string endpoint;  // host, optionally ":port"; LUMEN_EVENT_REPORT_ENDPOINT
  std::string logstore;  // LUMEN_EVENT_REPORT_LOGSTORE
  static ZenoLiveEventReportDeployment FromEnvironment();
  bool complete() const { return !project.empty() && !endpoint.empty() && !logstore.empty(); }
};

class ZenoLiveEventReportUtil {
 public:
  // Most failed requests the retry cache keeps; the oldest goes first.
  static constexpr size_t kMaxCachedRequests = 100;
  static constexpr int64_t kHardwareIntervalNs = 10'000'000'000;
  static constexpr long kRequestTimeoutMs = 60000;

  // The process's reporter, made on first use with the main-queue scheduler
  // and the deployment of the environment.
  static ZenoLiveEventReportUtil& sharedInstance();

  // A reporter of its own (tests); the hardware report's timers come from
  // `scheduler`, the deployment from the environment.
  explicit ZenoLiveEventReportUtil(
      std::shared_ptr<diagnostics::ReportScheduler> scheduler = diagnostics::MainQueueReportScheduler());
  // Builds what was committed, stops the hardware report. Requests in flight
  // complete on their own.
  ~ZenoLiveEventReportUtil();
  ZenoLiveEventReportUtil(const ZenoLiveEventReportUtil&) = delete;
  ZenoLiveEventReportUtil& operator=(const ZenoLiveEventReportUtil&) = delete;

  void setDeployment(const ZenoLiveEventReportDeployment& deployment);
  ZenoLiveEventReportDeployment deployment();

  // The pusher the push keys describe, held weakly.
  void setLivePusher(std::weak_ptr<ZenoLiveEventReportPusher> pusher);
  std::shared_ptr<ZenoLiveEventReportPusher> livePusher();
  // 1: "interactive"; anything else "basic".
  void setLivePusherMode(int64_t mode);
  void setPushId(const std::string& push_id);
  void setBeautyStatus(bool open);
  void setBeautyLevel(bool advance);

  // Reports `params` with the group's "topic". Returns at once: the caller
  // pays one copy and one post to the reporter's queue. Any thread.
  void commitMonitorWithGroupType(int64_t group, diagnostics::ReportDict params = {});
  // Reports with "eventId" set to `event_id` and "topic" to `topic` ("" for
  // none, which the filter then drops).
  void sendEvent(int32_t event_id, const std::optional<std::string>& topic,
                 diagnostics::ReportDict params);

  // Report building: the committed fields, the common parameters, "extra",
  // "traceid", then the push keys, each overwriting the ones before; entries
  // with an empty key or an empty text dropped; every text but "pushurl"
  // scrubbed of the push URL's secrets.
  diagnostics::ReportDict parseParam(diagnostics::ReportDict committed);
  // "pushurl" (masked), "pushprotocol", "pushid", "isPush", "extern",
  // "audioonly", "videoonly", "openbeauty", "liveMode".
  diagnostics::ReportDict addPushLiveKey();
  // Starts the request of a finished report; nothing while the deployment is
  // incomplete.
  void sendLog(const diagnostics::ReportDict& report);
  // The request URL of a finished report; empty while the deployment is
  // incomplete.
  std::string requestURL(const diagnostics::ReportDict& report);

  // One request. `callback` (may be empty) gets the HTTP status (0 for none)
  // and the transport error; success is 200 without error.
  using Callback = std::function<void(int status, const std::string& error)>;
  void GET(const std::string& url, Callback callback);
  void addRequestToCache(const std::string& url);
  void checkCacheRequestWithSuccessUrl(const std::string& url);
  static const std::map<int64_t, std::string>& stringsOfGroupTypes();

  // Periodic hardware report: at once, then every 10 s.
  void cyclistHarewareInfoEvent();
  void timerAction();
  void stopHarewareInfoEvent();
  void sendCyclistEvent();

  // The retry cache, oldest first: URL and failures counted.
  std::vector<std::pair<std::string, int>> cachedRequests();

  // Observation points for tests; each runs on the thread noted.
  struct TestHooks {
    // A finished report, on the reporter's queue, before it is sent.
    std::function<void(const diagnostics::ReportDict&)> on_report;
    // A request about to start, under the reporter's lock.
    std::function<void(const std::string& url)> on_request_start;
    // A request whose completion (cache update, resend) is done.
    std::function<void(const std::string& url, bool success)> on_request_done;
  };
  void setTestHooks(TestHooks hooks);
  // Waits until every commit so far is built and no request or completion is
  // outstanding. False on time-out.
  bool waitUntilIdleForTesting(int64_t timeout_ms);

 private:
  struct Core;
  struct TickState;

  std::string topicFor(int64_t group) const;
  void post(diagnostics::ReportDict params);
  // The push keys, and the full push URL (empty without one) in `url`.
  diagnostics::ReportDict pushKeys(std::string* url);

  std::shared_ptr<diagnostics::ReportScheduler> scheduler_;
  std::shared_ptr<Core> core_;

  std::mutex state_lock_;
  std::weak_ptr<ZenoLiveEventReportPusher> pusher_;
  std::string push_id_;
  bool beauty_open_ = false;
  bool beauty_advance_ = false;
  std::string live_mode_ = "basic";
  ZenoLiveEventReportDeployment deployment_;

  std::mutex timer_lock_;
  std::unique_ptr<diagnostics::ReportTimer> timer_;
  std::shared_ptr<TickState> tick_state_;
  std::atomic<bool> stopped_cyclist_{false};

  // Last, so that it is destroyed first: its pending blocks use the above.
  std::unique_ptr<plat::DispatchQueue> queue_;
};
