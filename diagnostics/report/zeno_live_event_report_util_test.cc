/*
 * Checks reports as finished dictionaries, before they become requests, and then the retry cache
 * and the hardware timer. In the fixture a commit goes through the reporter to the on_report hook,
 * which stores a copy under a lock; helpers wait until the reporter is idle before they read the
 * list. Hardware reports run on a ManualScheduler whose clock the test advances, so long periods
 * pass at once. The cache test calls the cache methods directly with made-up URLs. The last tests
 * use the real main queue, which the test thread itself has to serve.
 */
#include "diagnostics/report/zeno_live_event_report_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/report/testing/report_test_env.h"
#include "diagnostics/report/zeno_live_event_report_common_params.h"
#include "platform/dispatch/dispatch.h"

namespace diagnostics {
namespace {

using testing::FakePusher;
using testing::ManualScheduler;

constexpr char kSecretUrl[] = "rtmp://h:1935/app/s3cr3tKey?auth_key=1700000000-0-0-d34db33f";
// Scheduler times are in nanoseconds, so the ten-second period is 10 * kSecond.
constexpr int64_t kSecond = 1'000'000'000;

// A missing key and a value that is not a string both give the marker text, so a comparison fails
// with the key's name in the message and no null pointer is read. The number 42 therefore also
// reads as missing.
std::string TextOf(const ReportDict& dict, const std::string& key) {
  const ReportValue* value = dict.Find(key);
  return value && value->string() ? *value->string() : "<missing " + key + ">";
}

// The keys that come from the common parameters. The empty-commit test joins them with the
// reporter's own keys and compares the exact set.
const std::vector<std::string> kCommonKeys = {"livesdkv", "lv",    "tt",     "den",    "osn",
                                              "osv",      "duuid", "app_id", "app_n",  "sesid",
                                              "zone",     "module", "time"};

// A reporter with no deployment (nothing is sent) whose finished reports the
// test collects.
class ReportBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The common parameters from this process's facts, whatever ran before.
    ZenoLiveEventReportCommonParams::shared().setupCommonParamDic();
    // The fixture keeps its own reference to the scheduler so that tests can advance the clock and
    // count active timers.
    reporter_ = std::make_unique<ZenoLiveEventReportUtil>(scheduler_);
    reporter_->setDeployment({});
    ZenoLiveEventReportUtil::TestHooks hooks;
    // The hook gets a reference, so the report is copied to outlive the call. The lock is needed
    // because the hook may run on another thread than the test.
    hooks.on_report = [this](const ReportDict& report) {
      std::lock_guard<std::mutex> l(lock_);
      reports_.push_back(report);
    };
    reporter_->setTestHooks(hooks);
  }

  std::vector<ReportDict> Reports() {
    // The wait comes before the lock: the hook needs lock_ to store a report, so waiting for the
    // reporter with the lock held would block both.
    EXPECT_TRUE(reporter_->waitUntilIdleForTesting(30000));
    std::lock_guard<std::mutex> l(lock_);
    return reports_;
  }
  // The report of one commit.
  ReportDict Commit(int64_t group, ReportDict params = {}) {
    // Reports() also waits for earlier work, so a late report cannot be counted as the one this
    // commit produces.
    const size_t before = Reports().size();
    reporter_->commitMonitorWithGroupType(group, std::move(params));
    const auto all = Reports();
    EXPECT_EQ(all.size(), before + 1);
    return all.empty() ? ReportDict() : all.back();
  }

  std::shared_ptr<ManualScheduler> scheduler_ = std::make_shared<ManualScheduler>();
  std::unique_ptr<ZenoLiveEventReportUtil> reporter_;
  std::mutex lock_;
  std::vector<ReportDict> reports_;
};

TEST_F(ReportBuildTest, EmptyCommitCarriesTopicCommonParametersAndNoPusherKeys) {
  const ReportDict report = Commit(ZenoLiveEventReportGroupTypeAction);
  std::set<std::string> keys;
  for (const std::string& key : report.Keys()) keys.insert(key);
  std::set<std::string> expected(kCommonKeys.begin(), kCommonKeys.end());
  // These keys are present without a pusher and carry default values. "pushid" is absent because
  // none was set.
  expected.insert({"topic", "isPush", "extern", "audioonly", "videoonly", "openbeauty", "liveMode"});
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(TextOf(report, "topic"), "action");
  for (const char* flag : {"isPush", "extern", "audioonly", "videoonly"}) {
    EXPECT_EQ(TextOf(report, flag), "false") << flag;
  }
  EXPECT_EQ(TextOf(report, "openbeauty"), "Off");
  EXPECT_EQ(TextOf(report, "liveMode"), "basic");
}

TEST_F(ReportBuildTest, FilteringTopicsAndOverwrites) {
  // A case commits one report and looks at one key of it. Values keep their type at this stage: 42
  // stays a number and a map stays a map, and turning them into text is left to the building of
  // the URL.
  struct Case {
    const char* name;
    int64_t group;
    ReportDict params;
    const char* key;
    std::optional<ReportValue> expected;  // std::nullopt: absent
  };
  const std::vector<Case> cases = {
      {"empty value dropped", 1, {{"a", ""}, {"b", "kept"}}, "a", std::nullopt},
      {"other value kept", 1, {{"a", ""}, {"b", "kept"}}, "b", ReportValue("kept")},
      {"empty key dropped", 1, {{"", "x"}}, "", std::nullopt},
      {"number passes", 3, {{"errCode", 42}}, "errCode", ReportValue(42)},
      {"map passes", 1, {{"m", ReportDict{{"k", "v"}}}}, "m", ReportValue(ReportDict{{"k", "v"}})},
      {"module overwritten", 1, {{"module", "mine"}}, "module", ReportValue("ZenoLiveSDK")},
      {"isPush overwritten", 1, {{"isPush", "true"}}, "isPush", ReportValue("false")},
      {"topic replaced", 3, {{"topic", "mine"}}, "topic", ReportValue("error")},
      {"group 2", 2, {}, "topic", ReportValue("event")},
      {"group 4", 4, {}, "topic", ReportValue("ruzuzur")},
      {"group 5", 5, {}, "topic", ReportValue("biz")},
      {"group 0", 0, {}, "topic", ReportValue("none")},
      {"unknown group", 99, {}, "topic", ReportValue("none")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReportDict report = Commit(c.group, c.params);
    const ReportValue* got = report.Find(c.key);
    // Find returns null for an absent key, which is how a dropped empty value or empty key shows.
    if (!c.expected) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.expected);
    }
  }
  // "time" is tested apart from the table because its new value is not known in advance, just its
  // form.
  const ReportDict timed = Commit(1, {{"time", "yesterday"}});
  EXPECT_TRUE(std::regex_match(TextOf(timed, "time"),
                               std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)")));

  // sendEvent: "eventId" as a number; no topic when none is given.
  reporter_->sendEvent(6001, std::nullopt, {{"value", "once"}});
  reporter_->sendEvent(6002, std::string("custom"), {});
  const auto all = Reports();
  // Stops the test before size() - 2 below could wrap round. The two events are the last two
  // reports, in the order they were sent.
  ASSERT_GE(all.size(), 2u);
  const ReportDict& no_topic = all[all.size() - 2];
  EXPECT_EQ(*no_topic.Find("eventId"), ReportValue(6001));
  EXPECT_EQ(no_topic.Find("topic"), nullptr);
  EXPECT_EQ(TextOf(no_topic, "value"), "once");
  EXPECT_EQ(TextOf(all.back(), "topic"), "custom");
}

TEST_F(ReportBuildTest, PushKeysDescribeThePusher) {
  auto pusher = std::make_shared<FakePusher>();
  pusher->SetPushURL(std::string(kSecretUrl));
  pusher->SetPushing(true);
  pusher->SetTraceId("trace-1");
  ZenoLiveEventReportPusherConfig config;
  // "traceId" from this map appears as "extra"; the pusher's own trace id appears as "traceid".
  // The two have different values here so that a mix-up would show.
  config.businessInfo = {{"traceId", "biz-trace"}, {"other", "x"}};
  config.externMainStream = true;
  config.audioOnly = true;
  pusher->SetConfig(config);
  reporter_->setLivePusher(pusher);
  reporter_->setPushId("push-1");
  reporter_->setLivePusherMode(1);
  reporter_->setBeautyStatus(true);
  // "openbeauty" combines two settings: status and level both on give "Advance", status on with
  // level off gives "Basic", and status off gives "Off" whatever the level.
  reporter_->setBeautyLevel(true);

  // The same URL is both the push URL and part of a message, and the redacted form must be the
  // same in both: three characters of the stream key, then "***".
  ReportDict report = Commit(2, {{"errMsg", std::string("open ") + kSecretUrl + " failed"}});
  EXPECT_EQ(TextOf(report, "pushurl"), "rtmp://h:1935/app/s3c***");
  EXPECT_EQ(TextOf(report, "pushprotocol"), "rtmp");
  EXPECT_EQ(TextOf(report, "errMsg"), "open rtmp://h:1935/app/s3c*** failed");
  // The same URL without its query keeps no stream key either.
  const ReportDict bare = Commit(3, {{"errMsg", "connect rtmp://h:1935/app/s3cr3tKey failed"}});
  EXPECT_EQ(TextOf(bare, "errMsg"), "connect rtmp://h:1935/app/s3c*** failed");
  EXPECT_EQ(TextOf(report, "pushid"), "push-1");
  EXPECT_EQ(TextOf(report, "traceid"), "trace-1");
  EXPECT_EQ(TextOf(report, "extra"), "biz-trace");
  EXPECT_EQ(TextOf(report, "isPush"), "true");
  EXPECT_EQ(TextOf(report, "extern"), "true");
  EXPECT_EQ(TextOf(report, "audioonly"), "true");
  EXPECT_EQ(TextOf(report, "videoonly"), "false");
  EXPECT_EQ(TextOf(report, "openbeauty"), "Advance");
  EXPECT_EQ(TextOf(report, "liveMode"), "interactive");

  struct UrlCase {
    std::optional<std::string> url;
    const char* protocol;  // null: no "pushurl" and no "pushprotocol"
  };
  // "bolt" and "boltx" are reported as "lynx", while "rtmps" and "srt" are reported as "rtmp". An
  // empty URL counts as no URL, and then both keys are left out.
  const UrlCase urls[] = {{std::string("bolt://h/app/stream"), "lynx"},
                          {std::string("boltx://h/app/stream"), "lynx"},
                          {std::string("rtmps://h/app/stream"), "rtmp"},
                          {std::string("srt://h/app/stream"), "rtmp"},
                          {std::string(""), nullptr},
                          {std::nullopt, nullptr}};
  for (const UrlCase& c : urls) {
    SCOPED_TRACE(c.url.value_or("<none>"));
    // The pusher is the one already set; changing its URL is enough, because the URL is read when
    // a report is built and not when the pusher is set.
    pusher->SetPushURL(c.url);
    report = Commit(1);
    if (c.protocol) {
      EXPECT_EQ(TextOf(report, "pushprotocol"), c.protocol);
    } else {
      EXPECT_FALSE(report.Contains("pushprotocol"));
      EXPECT_FALSE(report.Contains("pushurl"));
    }
  }

  // Mode 2 is basic; a level set while beauty is off still reads "Off".
  reporter_->setLivePusherMode(2);
  reporter_->setBeautyStatus(false);
  reporter_->setBeautyLevel(true);
  report = Commit(1);
  EXPECT_EQ(TextOf(report, "liveMode"), "basic");
  EXPECT_EQ(TextOf(report, "openbeauty"), "Off");
  reporter_->setBeautyStatus(true);
  reporter_->setBeautyLevel(false);
  EXPECT_EQ(TextOf(Commit(1), "openbeauty"), "Basic");

  // No configuration, no trace ids.
  pusher->SetConfig(std::nullopt);
  pusher->SetTraceId("");
  report = Commit(1);
  EXPECT_FALSE(report.Contains("extra"));
  EXPECT_FALSE(report.Contains("traceid"));
  EXPECT_EQ(TextOf(report, "extern"), "false");
  EXPECT_EQ(TextOf(report, "isPush"), "true");

  // Released: the no-pusher form, the push id stays.
  pusher.reset();
  report = Commit(1);
  EXPECT_EQ(TextOf(report, "isPush"), "false");
  EXPECT_FALSE(report.Contains("pushurl"));
  EXPECT_EQ(TextOf(report, "pushid"), "push-1");
  EXPECT_EQ(reporter_->livePusher(), nullptr);
}

TEST_F(ReportBuildTest, APusherGoingAwayMidBuildLeavesTheLaterKeysWithoutIt) {
  std::mutex holder_lock;
  // This is the last strong reference to the pusher, since the reporter does not keep it alive
  // between reports.
  auto holder = std::make_shared<FakePusher>();
  holder->SetPushURL(std::string("rtmp://h/app/stream1"));
  holder->SetPushing(true);
  holder->SetTraceId("trace-2");
  ZenoLiveEventReportPusherConfig config;
  config.businessInfo = {{"traceId", "biz"}};
  config.videoOnly = true;
  holder->SetConfig(config);
  reporter_->setLivePusher(holder);
  // The last outside reference goes while the trace id is read.
  FakePusher* raw = holder.get();
  raw->SetOnRead([&](const char* what) {
    // The hook is called with the getter's name and drops the pusher in the middle of a build.
    // That getter must still return "trace-2", so the reporter has to hold a reference of its own
    // for the duration of the read.
    if (std::string(what) == "getTraceId") {
      std::lock_guard<std::mutex> l(holder_lock);
      holder.reset();
    }
  });
  const ReportDict report = Commit(1);
  // "extra" was read before the pusher went and "traceid" during it, so both have values. The URL
  // and the flags are read afterwards and take the no-pusher form, although the pusher was pushing
  // and had videoOnly set.
  EXPECT_EQ(TextOf(report, "extra"), "biz");
  EXPECT_EQ(TextOf(report, "traceid"), "trace-2");
  EXPECT_FALSE(report.Contains("pushurl"));
  EXPECT_EQ(TextOf(report, "isPush"), "false");
  EXPECT_EQ(TextOf(report, "videoonly"), "false");
}

TEST_F(ReportBuildTest, HardwareReportAtStartAndEveryTenSeconds) {
  reporter_->cyclistHarewareInfoEvent();
  EXPECT_EQ(scheduler_->active(), 1);
  // Moving the clock by 0 runs what is already due: the first report comes at the start and not
  // after ten seconds.
  scheduler_->Advance(0);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(TextOf(reports[0], "value"), "hardwareInfo");
  EXPECT_EQ(TextOf(reports[0], "topic"), "event");
  for (const char* key : {"cpu", "mem", "ele"}) {
    // Values are text with six decimals and may be negative, as in "-1.000000".
    EXPECT_TRUE(std::regex_match(TextOf(reports[0], key), std::regex(R"(^-?\d+\.\d{6}$)"))) << key;
  }
  // One nanosecond short of the period gives no report, and the next one completes it. The further
  // 20 seconds cover the ticks at 20 s and 30 s, which makes four.
  scheduler_->Advance(10 * kSecond - 1);
  EXPECT_EQ(Reports().size(), 1u);
  scheduler_->Advance(1);
  EXPECT_EQ(Reports().size(), 2u);
  scheduler_->Advance(20 * kSecond);
  EXPECT_EQ(Reports().size(), 4u);

  reporter_->stopHarewareInfoEvent();
  EXPECT_EQ(scheduler_->active(), 0);
  scheduler_->Advance(60 * kSecond);
  // A call to timerAction after the stop adds no report either, so a tick that was already on its
  // way at the stop does no harm.
  reporter_->timerAction();
  EXPECT_EQ(Reports().size(), 4u);

  // Started twice: one timer; started again after a stop: it runs.
  reporter_->cyclistHarewareInfoEvent();
  reporter_->cyclistHarewareInfoEvent();
  // The second start must not add a timer, or the reports would come twice per period. The single
  // report at once and the single one after ten seconds confirm it.
  EXPECT_EQ(scheduler_->active(), 1);
  scheduler_->Advance(0);
  EXPECT_EQ(Reports().size(), 5u);
  scheduler_->Advance(10 * kSecond);
  EXPECT_EQ(Reports().size(), 6u);

  // Stopped right after a start: no tick.
  reporter_->stopHarewareInfoEvent();
  reporter_->cyclistHarewareInfoEvent();
  // The stop comes before the clock moves, so the first tick, though due at once, is not delivered
  // and the count stays at 6.
  reporter_->stopHarewareInfoEvent();
  scheduler_->Advance(30 * kSecond);
  EXPECT_EQ(Reports().size(), 6u);
}

TEST(ReportRetryCacheTest, ThreeFailuresDropAReportAndTheCacheKeepsTheNewest) {
  ZenoLiveEventReportUtil reporter(std::make_shared<ManualScheduler>());
  reporter.setDeployment({});
  // The first failure stores the URL with "&cache=true" appended and a count of 1. Passing the
  // marked URL again finds the same entry and does not append a second mark; the count goes to 2,
  // and the third failure removes the entry.
  reporter.addRequestToCache("https://x/a?q=1");
  EXPECT_EQ(reporter.cachedRequests(),
            (std::vector<std::pair<std::string, int>>{{"https://x/a?q=1&cache=true", 1}}));
  reporter.addRequestToCache("https://x/a?q=1&cache=true");
  EXPECT_EQ(reporter.cachedRequests(),
            (std::vector<std::pair<std::string, int>>{{"https://x/a?q=1&cache=true", 2}}));
  reporter.addRequestToCache("https://x/a?q=1&cache=true");
  EXPECT_TRUE(reporter.cachedRequests().empty());

  // Of u0 to u149 the first 50 are pushed out, so index 0 holds u50 and index 99 holds u149.
  for (int i = 0; i < 150; ++i) reporter.addRequestToCache("u" + std::to_string(i));
  const auto cached = reporter.cachedRequests();
  ASSERT_EQ(cached.size(), ZenoLiveEventReportUtil::kMaxCachedRequests);
  for (size_t i = 0; i < cached.size(); ++i) {
    EXPECT_EQ(cached[i].first, "u" + std::to_string(50 + i) + "&cache=true");
  }

  // A success clears its own entry and resends the oldest one.
  std::vector<std::string> started;
  ZenoLiveEventReportUtil::TestHooks hooks;
  // Set after the cache is filled, so the list holds just the requests that the call below starts.
  hooks.on_request_start = [&started](const std::string& url) { started.push_back(url); };
  reporter.setTestHooks(hooks);
  // The URL must carry the mark, because that is the form the entries have. Its entry is removed,
  // and then a single resend starts with u50 at the front.
  reporter.checkCacheRequestWithSuccessUrl("u60&cache=true");
  ASSERT_TRUE(reporter.waitUntilIdleForTesting(30000));
  EXPECT_EQ(started, std::vector<std::string>{"u50&cache=true"});
  const auto after = reporter.cachedRequests();
  // 100 entries less u60 leave 99. u50 is still among them because a resend leaves its entry in
  // place until the outcome is known.
  ASSERT_EQ(after.size(), 99u);
  // "u50..." is no URL: its resend failed and counts a second time.
  EXPECT_EQ(after.front(), (std::pair<std::string, int>{"u50&cache=true", 2}));
  for (const auto& [url, count] : after) EXPECT_NE(url, "u60&cache=true");
}

TEST(ReportSchedulerTest, MainQueueTimerFiresAtOnceOnTheMainThread) {
  int ticks = 0;
  bool on_main = false;
  // A delay of 0 makes the first firing due at once, and the interval of an hour keeps a second
  // one out of the test, so exactly one tick is expected.
  auto timer = MainQueueReportScheduler()->ScheduleRepeating(0, 3600 * kSecond, [&] {
    ++ticks;
    on_main = plat::DispatchQueue::IsMainThread();
  });
  // The test thread serves the main queue in this binary; the first firing
  // is due at once.
  for (int i = 0; i < 3000 && ticks == 0; ++i) plat::DispatchQueue::RunFor(10);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(on_main);
  // The callback holds the two locals by reference, so the timer is cancelled before they go out
  // of scope.
  timer->Cancel();
}

// A reporter may go while its hardware timer fires on the main queue.
TEST(ReportSchedulerTest, DestroyingAReporterWithARunningTimerIsSafe) {
  for (int i = 0; i < 20; ++i) {
    // Built without a ManualScheduler, so its timer runs outside the control of a test clock.
    auto reporter = std::make_unique<ZenoLiveEventReportUtil>();
    reporter->setDeployment({});
    reporter->cyclistHarewareInfoEvent();
    // Odd rounds stop the timer just before the destruction and even rounds destroy the reporter
    // with the timer still active, so both ways of ending are covered.
    if (i % 2) reporter->stopHarewareInfoEvent();
    reporter.reset();
  }
  // Whatever was posted to the main queue has run (the test thread serves it
  // in this binary).
  if (!plat::DispatchQueue::RunFor(0)) plat::DispatchQueue::Main()->Sync([] {});
}

}  // namespace
}  // namespace diagnostics
