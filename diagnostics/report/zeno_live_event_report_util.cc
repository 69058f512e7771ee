/*
 * Merges each committed event with common and pusher facts on a serial queue, then sends it as an
 * HTTP GET whose query holds the fields. Completions arrive on the HTTP worker and update a retry
 * cache in Core, where a success also restarts the oldest waiting failure. Settings are guarded by
 * state_lock_, requests and cache by Core's own lock, and the repeating hardware report by
 * timer_lock_ and TickState. Core and TickState are shared with pending callbacks, so these can
 * outlast the reporter.
 */
#include "diagnostics/report/zeno_live_event_report_util.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <unordered_map>

#include "diagnostics/report/report_query.h"
#include "diagnostics/report/report_redaction.h"
#include "diagnostics/report/zeno_live_event_report_common_params.h"
#include "platform/dispatch/dispatch.h"
#include "platform/http/http_async.h"

using diagnostics::ReportDict;
using diagnostics::ReportValue;

namespace {

constexpr char kQueueLabel[] = "rid.edavazad.erizarovide.rarivi";

// An unset variable reads as empty text, which leaves the deployment incomplete and so keeps
// requests from starting.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// Flags are sent as text; "false" is not empty, so parseParam's filter for empty texts keeps it.
const char* Flag(bool on) { return on ? "true" : "false"; }

}  // namespace

// What requests and their completions share. Completions keep it alive, so a
// reporter may go while its requests are in flight.
struct ZenoLiveEventReportUtil::Core : std::enable_shared_from_this<Core> {
  // Recursive because CheckCache holds it while calling Get, which locks it again.
  std::recursive_mutex lock;
  // The retry cache: failures counted per URL, and the URLs oldest first.
  std::list<std::string> order;
  // Each entry holds its position in `order`, so it can be removed without a search; list
  // iterators stay valid when other elements go. Both containers must change together under the
  // lock.
  std::unordered_map<std::string, std::pair<int, std::list<std::string>::iterator>> cache;
  // URLs in flight, with their number of requests.
  std::unordered_map<std::string, int> requesting;
  // Requests started whose completion has not finished.
  int outstanding = 0;
  // The _any variant is needed because std::condition_variable accepts only std::mutex.
  std::condition_variable_any idle;
  TestHooks hooks;

  void Get(const std::string& url, Callback callback) {
    std::lock_guard<std::recursive_mutex> l(lock);
    // Both counts rise before the request starts, so its completion finds them in place however
    // soon it runs.
    ++requesting[url];
    ++outstanding;
    if (hooks.on_request_start) hooks.on_request_start(url);
    // Returns at once; the completion comes on the HTTP worker.
    std::shared_ptr<Core> self = shared_from_this();
    plat::HttpGetAsync(url, kRequestTimeoutMs,
                       [self, url, callback = std::move(callback)](const plat::HttpGetResult& r) {
                         self->Complete(url, r, callback);
                       });
  }

  // Runs once per finished request: the in-flight count first, then the cache, then the callback
  // and hook, and the outstanding count last. The caller's callback runs without the lock held
  // here.
  void Complete(const std::string& url, const plat::HttpGetResult& result, const Callback& callback) {
    {
      std::lock_guard<std::recursive_mutex> l(lock);
      auto it = requesting.find(url);
      // The same URL may be in flight more than once; its entry goes only with the last of them.
      if (it != requesting.end() && --it->second == 0) requesting.erase(it);
    }
    // Only status 200 counts, so a 204 is cached for a retry like a transport error.
    const bool success = result.status == 200 && result.error.empty();
    if (success) {
      CheckCache(url);
    } else {
      AddToCache(url);
    }
    if (callback) callback(result.status, result.error);
    std::function<void(const std::string&, bool)> done;
    {
      std::lock_guard<std::recursive_mutex> l(lock);
      // Copied out so that the hook runs without the lock.
      done = hooks.on_request_done;
    }
    if (done) done(url, success);
    std::lock_guard<std::recursive_mutex> l(lock);
    // Lowered last: a resend started by CheckCache has already raised the count, so a waiter
    // cannot see zero between a request and its resend.
    --outstanding;
    idle.notify_all();
  }

  void AddToCache(const std::string& url) {
    std::lock_guard<std::recursive_mutex> l(lock);
    // The marker tells a resend from a first attempt and is added once: "u?a=1" is stored as
    // "u?a=1&cache=true", and when that URL fails it maps to the same key.
    const std::string key =
        url.find("cache=true") == std::string::npos ? url + "&cache=true" : url;
    auto it = cache.find(key);
    if (it == cache.end()) {
      // A full cache drops its oldest entry first, so the size stays within the limit.
      if (cache.size() >= kMaxCachedRequests) {
        cache.erase(order.front());
        order.pop_front();
      }
      order.push_back(key);
      cache.emplace(key, std::make_pair(1, std::prev(order.end())));
    } else if (it->second.first == 2) {
      // The third failure gives the URL up. The first stores a count of 1, the second raises it to
      // 2, and the next one finds 2 and removes the entry.
      order.erase(it->second.second);
      cache.erase(it);
    } else {
      ++it->second.first;
    }
  }

  void CheckCache(const std::string& url) {
    std::lock_guard<std::recursive_mutex> l(lock);
    // Matches the exact URL, so a successful resend removes its entry, while an unmarked first
    // attempt matches none and only triggers the resend below.
    auto it = cache.find(url);
    if (it != cache.end()) {
      order.erase(it->second.second);
      cache.erase(it);
    }
    // Restarts one entry per success, the oldest not already in flight. The entry stays cached
    // meanwhile: its success removes it and prompts the next resend, its failure raises its count.
    for (const std::string& key : order) {
      if (requesting.count(key) == 0) {
        // Started under the lock; starting never waits for a completion.
        Get(key, nullptr);
        break;
      }
    }
  }
};

// The link between the timer's block and the reporter. The block holds this state rather than the
// reporter, and a null `owner` turns a late tick into a no-op. The lock is held for the whole
// tick.
struct ZenoLiveEventReportUtil::TickState {
  std::mutex lock;
  ZenoLiveEventReportUtil* owner = nullptr;
};

ZenoLiveEventReportDeployment ZenoLiveEventReportDeployment::FromEnvironment() {
  return {Env("LUMEN_EVENT_REPORT_PROJECT"), Env("LUMEN_EVENT_REPORT_ENDPOINT"),
          Env("LUMEN_EVENT_REPORT_LOGSTORE")};
}

ZenoLiveEventReportUtil& ZenoLiveEventReportUtil::sharedInstance() {
  // Never deleted, so it remains valid for threads still running while the process exits.
  static ZenoLiveEventReportUtil* instance = new ZenoLiveEventReportUtil();
  return *instance;
}

ZenoLiveEventReportUtil::ZenoLiveEventReportUtil(
    std::shared_ptr<diagnostics::ReportScheduler> scheduler)
    : scheduler_(std::move(scheduler)),
      core_(std::make_shared<Core>()),
      deployment_(ZenoLiveEventReportDeployment::FromEnvironment()),
      tick_state_(std::make_shared<TickState>()),
      queue_(std::make_unique<plat::DispatchQueue>(kQueueLabel)) {
  tick_state_->owner = this;
}

ZenoLiveEventReportUtil::~ZenoLiveEventReportUtil() {
  {
    // Waits for a tick that is running.
    std::lock_guard<std::mutex> l(tick_state_->lock);
    // Cleared before the queue goes, so no later tick can post to a destroyed queue.
    tick_state_->owner = nullptr;
  }
  stopHarewareInfoEvent();
  // Queued blocks use this object through a raw pointer, so the queue is torn down while the other
  // members still exist.
  queue_.reset();
}

void ZenoLiveEventReportUtil::setDeployment(const ZenoLiveEventReportDeployment& deployment) {
  std::lock_guard<std::mutex> l(state_lock_);
  deployment_ = deployment;
}

ZenoLiveEventReportDeployment ZenoLiveEventReportUtil::deployment() {
  std::lock_guard<std::mutex> l(state_lock_);
  return deployment_;
}

void ZenoLiveEventReportUtil::setLivePusher(std::weak_ptr<ZenoLiveEventReportPusher> pusher) {
  std::lock_guard<std::mutex> l(state_lock_);
  pusher_ = std::move(pusher);
}

std::shared_ptr<ZenoLiveEventReportPusher> ZenoLiveEventReportUtil::livePusher() {
  std::lock_guard<std::mutex> l(state_lock_);
  return pusher_.lock();
}

void ZenoLiveEventReportUtil::setLivePusherMode(int64_t mode) {
  std::lock_guard<std::mutex> l(state_lock_);
  live_mode_ = mode == 1 ? "interactive" : "basic";
}

void ZenoLiveEventReportUtil::setPushId(const std::string& push_id) {
  std::lock_guard<std::mutex> l(state_lock_);
  push_id_ = push_id;
}

void ZenoLiveEventReportUtil::setBeautyStatus(bool open) {
  std::lock_guard<std::mutex> l(state_lock_);
  beauty_open_ = open;
}

void ZenoLiveEventReportUtil::setBeautyLevel(bool advance) {
  std::lock_guard<std::mutex> l(state_lock_);
  beauty_advance_ = advance;
}

const std::map<int64_t, std::string>& ZenoLiveEventReportUtil::stringsOfGroupTypes() {
  static const std::map<int64_t, std::string>* table = new std::map<int64_t, std::string>{
      {0, "none"}, {1, "action"}, {2, "event"}, {3, "error"}, {4, "ruzuzur"}, {5, "biz"}};
  return *table;
}

std::string ZenoLiveEventReportUtil::topicFor(int64_t group) const {
  const auto& table = stringsOfGroupTypes();
  const auto it = table.find(group);
  // An unknown group, such as 9, is reported as "none" rather than refused.
  return it == table.end() ? "none" : it->second;
}

void ZenoLiveEventReportUtil::post(ReportDict params) {
  // The block is mutable so that the fields can be moved on into parseParam instead of copied.
  queue_->Async([this, params = std::move(params)]() mutable {
    ReportDict report = parseParam(std::move(params));
    std::function<void(const ReportDict&)> on_report;
    {
      std::lock_guard<std::recursive_mutex> l(core_->lock);
      on_report = core_->hooks.on_report;
    }
    if (on_report) on_report(report);
    sendLog(report);
  });
}

void ZenoLiveEventReportUtil::commitMonitorWithGroupType(int64_t group, ReportDict params) {
  // Overwrites any "topic" the caller put in the fields.
  params.Set("topic", topicFor(group));
  post(std::move(params));
}

void ZenoLiveEventReportUtil::sendEvent(int32_t event_id, const std::optional<std::string>& topic,
                                        ReportDict params) {
  params.Set("eventId", static_cast<int64_t>(event_id));
  params.Set("topic", topic ? *topic : std::string());
  post(std::move(params));
}

ReportDict ZenoLiveEventReportUtil::pushKeys(std::string* url) {
  ReportDict keys;
  url->clear();
  // The pusher is looked up anew for each key: one that goes away meanwhile
  // leaves the later keys in their no-pusher form.
  if (auto pusher = livePusher()) {
    const std::optional<std::string> push_url = pusher->getPushURL();
    if (push_url && !push_url->empty()) {
      *url = *push_url;
      keys.Set("pushurl", diagnostics::ReportScrubber(*push_url).masked_url());
      // rfind with position 0 tests the prefix only: a URL starting with "bolt" gives "lynx", any
      // other gives "rtmp". Without a URL both keys are left out.
      keys.Set("pushprotocol", push_url->rfind("bolt", 0) == 0 ? "lynx" : "rtmp");
    }
  }
  std::string push_id;
  bool beauty_open = false;
  bool beauty_advance = false;
  std::string live_mode;
  {
    // One lock for all four values, so they belong to the same moment.
    std::lock_guard<std::mutex> l(state_lock_);
    push_id = push_id_;
    beauty_open = beauty_open_;
    beauty_advance = beauty_advance_;
    live_mode = live_mode_;
  }
  if (!push_id.empty()) keys.Set("pushid", push_id);
  {
    auto pusher = livePusher();
    keys.Set("isPush", Flag(pusher && pusher->isPushing()));
  }
  // Reads one flag of the current configuration, chosen by member pointer; a missing pusher or
  // configuration counts as false.
  const auto config_flag = [this](bool ZenoLiveEventReportPusherConfig::*field) {
    auto pusher = livePusher();
    if (!pusher) return false;
    const auto config = pusher->getLivePusherConfig();
    return config && (*config).*field;
  };
  keys.Set("extern", Flag(config_flag(&ZenoLiveEventReportPusherConfig::externMainStream)));
  keys.Set("audioonly", Flag(config_flag(&ZenoLiveEventReportPusherConfig::audioOnly)));
  keys.Set("videoonly", Flag(config_flag(&ZenoLiveEventReportPusherConfig::videoOnly)));
  // The level matters only while beauty is on: closed with the advanced level set still reports
  // "Off".
  keys.Set("openbeauty", !beauty_open ? "Off" : beauty_advance ? "Advance" : "Basic");
  keys.Set("liveMode", live_mode);
  return keys;
}

ReportDict ZenoLiveEventReportUtil::addPushLiveKey() {
  std::string url;
  return pushKeys(&url);
}

ReportDict ZenoLiveEventReportUtil::parseParam(ReportDict committed) {
  ReportDict report = std::move(committed);
  // Common parameters replace committed fields of the same name.
  for (const auto& [key, value] : ZenoLiveEventReportCommonParams::shared().getCommonParamsDic()) {
    report.Set(key, value);
  }
  if (auto pusher = livePusher()) {
    if (const auto config = pusher->getLivePusherConfig()) {
      const auto it = config->businessInfo.find("traceId");
      if (it != config->businessInfo.end() && !it->second.empty()) report.Set("extra", it->second);
    }
  }
  if (auto pusher = livePusher()) {
    const std::string trace_id = pusher->getTraceId();
    if (!trace_id.empty()) report.Set("traceid", trace_id);
  }
  std::string url;
  const ReportDict keys = pushKeys(&url);

  // Everything but the push keys may hold the push URL or an "auth_key".
  const diagnostics::ReportScrubber scrubber(url);
  ReportDict finished;
  // The final filter: drops empty keys and empty texts, while values that are not text pass, a
  // number 0 included.
  const auto keep = [&finished](const std::string& key, ReportValue value) {
    if (key.empty()) return;
    if (const std::string* text = value.string(); text && text->empty()) return;
    finished.Set(key, std::move(value));
  };
  for (const auto& [key, value] : report) {
    // The push keys win over committed fields of the same name, which are skipped here and added
    // below without scrubbing, since the URL among them is already masked.
    if (keys.Contains(key)) continue;
    ReportValue scrubbed = value;
    scrubber.ScrubValue(&scrubbed);
    keep(key, std::move(scrubbed));
  }
  for (const auto& [key, value] : keys) keep(key, value);
  return finished;
}

std::string ZenoLiveEventReportUtil::requestURL(const ReportDict& report) {
  // Taken as one copy, so a concurrent setDeployment cannot mix parts of two deployments.
  const ZenoLiveEventReportDeployment where = deployment();
  if (!where.complete()) return std::string();
  return "https://" + where.project + "." + where.endpoint + "/logstores/" + where.logstore +
         "/track?APIVersion=0.6.0&" + diagnostics::EncodeReportQuery(report);
}

void ZenoLiveEventReportUtil::sendLog(const ReportDict& report) {
  const std::string url = requestURL(report);
  if (url.empty()) return;
  GET(url, nullptr);
}

void ZenoLiveEventReportUtil::GET(const std::string& url, Callback callback) {
  core_->Get(url, std::move(callback));
}

void ZenoLiveEventReportUtil::addRequestToCache(const std::string& url) { core_->AddToCache(url); }

void ZenoLiveEventReportUtil::checkCacheRequestWithSuccessUrl(const std::string& url) {
  core_->CheckCache(url);
}

std::vector<std::pair<std::string, int>> ZenoLiveEventReportUtil::cachedRequests() {
  std::lock_guard<std::recursive_mutex> l(core_->lock);
  std::vector<std::pair<std::string, int>> out;
  for (const std::string& key : core_->order) out.emplace_back(key, core_->cache.at(key).first);
  return out;
}

void ZenoLiveEventReportUtil::cyclistHarewareInfoEvent() {
  // Cleared before scheduling, because the first tick is due at once and would send nothing if it
  // still saw the stop flag.
  stopped_cyclist_.store(false);
  std::lock_guard<std::mutex> l(timer_lock_);
  // A repeated call replaces the running timer, so the reports do not double.
  if (timer_) timer_->Cancel();
  std::shared_ptr<TickState> state = tick_state_;
  timer_ = scheduler_->ScheduleRepeating(0, kHardwareIntervalNs, [state] {
    std::lock_guard<std::mutex> tick(state->lock);
    if (state->owner) state->owner->timerAction();
  });
}

void ZenoLiveEventReportUtil::timerAction() {
  if (!stopped_cyclist_.load()) sendCyclistEvent();
}

void ZenoLiveEventReportUtil::stopHarewareInfoEvent() {
  // Set before the timer is cancelled, so a tick that reaches timerAction in between sends
  // nothing.
  stopped_cyclist_.store(true);
  std::unique_ptr<diagnostics::ReportTimer> timer;
  {
    std::lock_guard<std::mutex> l(timer_lock_);
    // Taken out under the lock but cancelled after its release, so timer_lock_ is not held during
    // the cancel.
    timer.swap(timer_);
  }
  if (timer) timer->Cancel();
}

void ZenoLiveEventReportUtil::sendCyclistEvent() {
  // The hardware facts travel the same path as any other commit, under the topic "event".
  ReportDict params = ZenoLiveEventReportCommonParams::shared().getCommonCyclistParamDic();
  params.Set("value", "hardwareInfo");
  commitMonitorWithGroupType(ZenoLiveEventReportGroupTypeEvent, std::move(params));
}

void ZenoLiveEventReportUtil::setTestHooks(TestHooks hooks) {
  std::lock_guard<std::recursive_mutex> l(core_->lock);
  core_->hooks = std::move(hooks);
}

bool ZenoLiveEventReportUtil::waitUntilIdleForTesting(int64_t timeout_ms) {
  // An empty block on the serial queue acts as a barrier: earlier commits have been built and
  // their requests counted before `outstanding` is examined.
  queue_->Sync([] {});
  std::unique_lock<std::recursive_mutex> l(core_->lock);
  // The wait releases one level of the recursive lock, so the caller must not already hold it, or
  // completions could not get in.
  return core_->idle.wait_for(l, std::chrono::milliseconds(timeout_ms),
                              [this] { return core_->outstanding == 0; });
}
