// The reporter against a loopback HTTPS log service, with every query also
// decoded by python3's urllib as an independent reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/report/testing/report_test_env.h"
#include "diagnostics/report/zeno_live_event_report_common_params.h"
#include "diagnostics/report/zeno_live_event_report_util.h"
#include "platform/defaults/defaults.h"
#include "platform/http/http.h"
#include "platform/http/http_resolve.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/keychain/keychain.h"

namespace diagnostics {
namespace {

using plat::testing::TestServer;
using testing::FakePusher;
using testing::ManualScheduler;
using testing::ScopedHome;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The stream key is the last path segment and the auth_key query follows it.
// PusherKeysAndRedaction expects just the first three characters of the key and then "***" to
// reach the log service, with the query gone.
constexpr char kSecretUrl[] = "rtmp://h:1935/app/s3cr3tKey?auth_key=1700000000-0-0-d34db33f";
constexpr char kLogStore[] = "teststore";
constexpr char kTrackPath[] = "/logstores/teststore/track";

// The deployment that sends to `port` of the test host name.
ZenoLiveEventReportDeployment DeploymentFor(int port) {
  const std::string host = plat::testing::kTestHostName;
  // The host is cut at its first dot, so a host "a.b.c" with port 8443 gives project "a" and
  // endpoint "b.c:8443". Joined again by a dot they form the host:port that LogService overrides;
  // changing one side without the other leaves the name unresolved.
  const size_t dot = host.find('.');
  return {host.substr(0, dot), host.substr(dot + 1) + ":" + std::to_string(port), kLogStore};
}

std::string QueryOf(const std::string& target) {
  // The cut is at the first '?', so a later one stays in the query: "/p?k=a?" gives "k=a?". The
  // encoding test depends on this for a value that ends in '?'.
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// python3 -c urllib.parse.parse_qsl(query, keep_blank_values=True)
Pairs DecodeWithPython(const std::string& query) {
  // mkstemp writes the final name over the X's, so this must be a writable array. Passing the
  // query through a file keeps its '&', '*' and quotes away from the shell that popen starts.
  char path[] = "/tmp/lumen_query_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, query.data(), query.size()), static_cast<ssize_t>(query.size()));
  close(fd);
  const std::string command =
      "python3 -c 'import json, sys, urllib.parse; "
      "print(json.dumps(urllib.parse.parse_qsl(open(sys.argv[1]).read(), "
      "keep_blank_values=True)))' " +
      std::string(path);
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  // fread returns 0 at the end of the output, which ends the loop; when popen failed the loop body
  // does not run and the exit check below fails.
  char buffer[4096];
  size_t n = 0;
  while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // A python3 that is absent or raises gives a nonzero exit status here. The -1 makes a failed
  // popen fail the same check.
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  unlink(path);
  rapidjson::Document doc;
  doc.Parse(out.c_str());
  Pairs pairs;
  if (doc.HasParseError() || !doc.IsArray()) {
    ADD_FAILURE() << "python3 gave: " << out;
    return pairs;
  }
  // An element is a [key, value] array. Order and repeated keys survive into the vector, which the
  // "arr[]" checks need.
  for (const auto& pair : doc.GetArray()) {
    pairs.emplace_back(pair[0].GetString(), pair[1].GetString());
  }
  return pairs;
}

std::map<std::string, std::string> AsMap(const Pairs& pairs) {
  // A map keeps one pair per key, so a query that repeats a key must be checked on the Pairs
  // instead.
  return std::map<std::string, std::string>(pairs.begin(), pairs.end());
}

// The raw keys of a query, in their order.
std::vector<std::string> RawKeys(const std::string& query) {
  std::vector<std::string> keys;
  size_t start = 0;
  // The bound includes size() so that an empty last part counts too: "a=1&" gives the keys "a" and
  // "".
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    // For a part without '=' find returns npos and substr takes the whole part, so a bare "nul"
    // has the key "nul". Keys stay percent-encoded, which is the form the sort checks look at.
    keys.push_back(pair.substr(0, pair.find('=')));
    start = end + 1;
  }
  return keys;
}

// A loopback log service that records each request line and answers with
// the status its script gives.
class LogService {
 public:
  explicit LogService(TestServer::Kind kind = TestServer::Kind::kHttps) : server_(kind) {
    // A high limit lets one connection carry the thousand requests of the thread test without the
    // server closing it on the way.
    server_.server().set_keep_alive_max_count(100000);
    // The server's stop waits for idle connections this long.
    server_.server().set_keep_alive_timeout(1);
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The script is copied under the lock but called after it is released. A script may block,
      // as the one for the held resend does, and other requests must still be recorded and
      // answered meanwhile.
      std::function<int(const std::string&)> script;
      {
        std::lock_guard<std::mutex> l(lock_);
        // The line is stored before the answer is chosen, so the list shows what arrived,
        // including requests that are then answered with 500.
        lines_.push_back(req.method + " " + req.target + " " + req.version);
        script = script_;
        changed_.notify_all();
      }
      res.status = script ? script(req.target) : 200;
    });
    server_.Start();
    // The override is keyed by host and port, so requests still carry the test host name, which
    // TLS sees, while the connection goes to loopback.
    plat::SetHttpResolveOverride(host_port(), "127.0.0.1");
  }
  ~LogService() {
    // The handler captures this, and server_ is declared first, so it would be destroyed after the
    // lock and the script the handler uses. Stopping it here ends the handlers while those members
    // still exist.
    server_.Stop();
    plat::SetHttpResolveOverride(host_port(), "");
  }

  void SetScript(std::function<int(const std::string& target)> script) {
    std::lock_guard<std::mutex> l(lock_);
    script_ = std::move(script);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(lock_);
    // The caller gets a copy and can walk it without the lock while more requests arrive.
    return lines_;
  }
  // The targets, in order of arrival.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const std::string& line : Lines()) {
      // The first and last spaces bound the target: in "GET /a?b=1 HTTP/1.1" they are at 3 and 10,
      // so six characters from position 4 are taken, "/a?b=1".
      const size_t a = line.find(' ');
      const size_t b = line.rfind(' ');
      targets.push_back(line.substr(a + 1, b - a - 1));
    }
    return targets;
  }
  bool WaitForLines(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }
  int port() const { return server_.port(); }
  std::string host_port() const {
    return std::string(plat::testing::kTestHostName) + ":" + std::to_string(port());
  }

 private:
  TestServer server_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::function<int(const std::string&)> script_;
};

// Runs one reporter against one loopback service. TearDown waits for the reporter to go idle and
// destroys it before the service goes, so no request is left running against a stopped server.
class ReportIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA file is a process-wide setting, so TearDown clears it again for the tests that
    // follow. It has to be in place before the first commit, or the service's certificate fails
    // the check.
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    // Fills the shared common parameters that the reports carry, among them the session id that
    // the empty-commit test compares with.
    ZenoLiveEventReportCommonParams::shared().setupCommonParamDic();
    reporter_ = std::make_unique<ZenoLiveEventReportUtil>(std::make_shared<ManualScheduler>());
    reporter_->setDeployment(DeploymentFor(service_.port()));
  }
  void TearDown() override {
    EXPECT_TRUE(reporter_->waitUntilIdleForTesting(30000));
    reporter_.reset();
    plat::SetHttpCaFile("");
  }

  // A failed ASSERT leaves just this helper and not the test that called it; the test goes on and
  // its own checks then report the difference.
  void Settle() { ASSERT_TRUE(reporter_->waitUntilIdleForTesting(30000)); }
  // Commits one report and returns its request target.
  std::string Send(int64_t group, ReportDict params = {}) {
    // The count taken before the commit shows that exactly one request followed. A success while a
    // report is cached also brings a resend, so tests that expect one commit directly and call
    // Settle instead of using Send.
    const size_t before = service_.Lines().size();
    reporter_->commitMonitorWithGroupType(group, std::move(params));
    Settle();
    const auto targets = service_.Targets();
    EXPECT_EQ(targets.size(), before + 1);
    return targets.empty() ? std::string() : targets.back();
  }
  std::map<std::string, std::string> SendAndDecode(int64_t group, ReportDict params = {}) {
    return AsMap(DecodeWithPython(QueryOf(Send(group, std::move(params)))));
  }

  LogService service_;
  std::unique_ptr<ZenoLiveEventReportUtil> reporter_;
};

TEST_F(ReportIntegrationTest, EmptyCommitIsOneGetToTheTrackPath) {
  reporter_->commitMonitorWithGroupType(ZenoLiveEventReportGroupTypeAction);
  Settle();
  const auto lines = service_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match at the start alone, so this is a prefix check: path first,
  // then APIVersion as the first parameter.
  EXPECT_EQ(lines[0].rfind(std::string("GET ") + kTrackPath + "?APIVersion=0.6.0&", 0), 0u)
      << lines[0];
  const std::string query = QueryOf(service_.Targets()[0]);
  std::vector<std::string> keys = RawKeys(query);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "APIVersion");
  // APIVersion has its fixed place in front, so it is taken out before the order of the others is
  // checked.
  keys.erase(keys.begin());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << query;

  const auto fields = AsMap(DecodeWithPython(query));
  std::set<std::string> names;
  for (const auto& [key, value] : fields) names.insert(key);
  // The comparison covers the exact set, so an added key fails as well as a lost one. With no
  // pusher and no push id, keys such as "pushurl" and "pushid" are absent, not sent empty.
  EXPECT_EQ(names, (std::set<std::string>{"APIVersion", "topic",  "livesdkv", "lv",   "tt",
                                          "den",        "osn",    "osv",      "duuid", "app_id",
                                          "app_n",      "sesid",  "zone",     "module", "time",
                                          "isPush",     "extern", "audioonly", "videoonly",
                                          "openbeauty", "liveMode"}));
  EXPECT_EQ(fields.at("APIVersion"), "0.6.0");
  EXPECT_EQ(fields.at("topic"), "action");
  for (const char* flag : {"isPush", "extern", "audioonly", "videoonly"}) {
    EXPECT_EQ(fields.at(flag), "false") << flag;
  }
  EXPECT_EQ(fields.at("openbeauty"), "Off");
  EXPECT_EQ(fields.at("liveMode"), "basic");
  EXPECT_EQ(fields.at("module"), "ZenoLiveSDK");
  EXPECT_EQ(fields.at("sesid"), ZenoLiveEventReportCommonParams::shared().sessionId());
  // The value changes from run to run, so its form is checked instead, as in "2024-01-02
  // 03:04:05.678".
  EXPECT_TRUE(std::regex_match(fields.at("time"),
                               std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)")));
}

TEST_F(ReportIntegrationTest, FilteringAndOverwritesOnTheWire) {
  // A case holds its commit as a function because some go through commitMonitorWithGroupType and
  // one through sendEvent. Its expected map lists the keys of interest; other keys in the query
  // are not looked at.
  struct Case {
    const char* name;
    std::function<void()> commit;
    std::map<std::string, std::optional<std::string>> expected;  // std::nullopt: absent
  };
  const std::vector<Case> cases = {
      {"empty value and empty key",
       [&] { reporter_->commitMonitorWithGroupType(1, {{"a", ""}, {"", "x"}, {"b", "y"}}); },
       {{"a", std::nullopt}, {"", std::nullopt}, {"b", "y"}}},
      {"number in decimal",
       [&] { reporter_->commitMonitorWithGroupType(3, {{"errCode", 42}, {"ratio", 0.25}}); },
       {{"errCode", "42"}, {"ratio", "0.25"}, {"topic", "error"}}},
      {"reporter's values win",
       [&] {
         // The caller's "time" is replaced as well. It has no fixed expected value, so the loop
         // checks it separately with "then".
         reporter_->commitMonitorWithGroupType(
             2, {{"time", "then"}, {"module", "mine"}, {"isPush", "true"}, {"topic", "mine"}});
       },
       {{"module", "ZenoLiveSDK"}, {"isPush", "false"}, {"topic", "event"}}},
      {"event without topic",
       [&] { reporter_->sendEvent(6001, std::nullopt, {{"value", "once"}}); },
       {{"eventId", "6001"}, {"topic", std::nullopt}, {"value", "once"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service, so the request of a case is found as the one line added since
    // this count.
    const size_t before = service_.Lines().size();
    c.commit();
    Settle();
    const auto targets = service_.Targets();
    ASSERT_EQ(targets.size(), before + 1);
    const auto fields = AsMap(DecodeWithPython(QueryOf(targets.back())));
    for (const auto& [key, value] : c.expected) {
      if (value) {
        ASSERT_EQ(fields.count(key), 1u) << key;
        EXPECT_EQ(fields.at(key), *value) << key;
      } else {
        EXPECT_EQ(fields.count(key), 0u) << key;
      }
    }
    // Applied to the cases without their own "time" too, where at() also proves that the key is
    // present, since it throws when the key is missing.
    EXPECT_NE(fields.at("time"), "then");
  }
}

TEST_F(ReportIntegrationTest, EncodingOnTheWire) {
  // The values cover the different encodings: a nested map becomes k[a] and k[b], sorted although
  // "b" is given first, an array repeats "arr[]" for its elements, and a null leaves a bare key
  // with no '='.
  const std::string target = Send(
      1, {{"sp", "a b&c"},
          {"res", ":#[]@!$'()*+,;="},
          {"cjk", "\xe4\xb8\xad\xe6\x96\x87"},
          // Sorts last: the test server refuses a '?' with more query after it.
          {"zz_keep", "-._~/?"},
          {"k", ReportDict{{"b", "2"}, {"a", "1"}}},
          {"arr", ReportArray{"x", "y"}},
          {"nul", nullptr}});
  const std::string query = QueryOf(target);
  // Fragments carry '&' on both sides so that a match covers the whole parameter and not part of a
  // longer one. "-._~/?" must come through unescaped, while brackets are escaped in keys as well
  // as in values.
  for (const char* raw : {"&sp=a%20b%26c&", "&res=%3A%23%5B%5D%40%21%24%27%28%29%2A%2B%2C%3B%3D&",
                          "&cjk=%E4%B8%AD%E6%96%87&", "&zz_keep=-._~/?&", "&k%5Ba%5D=1&k%5Bb%5D=2&",
                          "&arr%5B%5D=x&arr%5B%5D=y&"}) {
    // The '&' added at both ends lets a parameter at the start or end of the query match too.
    EXPECT_NE(("&" + query + "&").find(raw), std::string::npos) << raw << " in " << query;
  }
  // The pattern allows no '=' after the name. Python's reader turns such a bare key into an empty
  // value, hence the check for "nul" with "" further down.
  EXPECT_TRUE(std::regex_search(query, std::regex("(^|&)nul(&|$)"))) << query;
  const Pairs pairs = DecodeWithPython(query);
  const auto has = [&](const std::string& k, const std::string& v) {
    // The count must be exactly one, so a parameter that was sent twice fails as well. The two
    // "arr[]" entries differ in their values and are counted apart.
    return std::count(pairs.begin(), pairs.end(), std::make_pair(k, v)) == 1;
  };
  EXPECT_TRUE(has("sp", "a b&c"));
  EXPECT_TRUE(has("res", ":#[]@!$'()*+,;="));
  EXPECT_TRUE(has("cjk", "\xe4\xb8\xad\xe6\x96\x87"));
  EXPECT_TRUE(has("zz_keep", "-._~/?"));
  EXPECT_TRUE(has("k[a]", "1"));
  EXPECT_TRUE(has("k[b]", "2"));
  EXPECT_TRUE(has("arr[]", "x"));
  EXPECT_TRUE(has("arr[]", "y"));
  EXPECT_TRUE(has("nul", ""));
  std::vector<std::string> keys = RawKeys(query);
  keys.erase(keys.begin());
  // is_sorted accepts equal neighbours, so the repeated array key does not break the order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << query;
}

TEST_F(ReportIntegrationTest, PusherKeysAndRedaction) {
  auto pusher = std::make_shared<FakePusher>();
  pusher->SetPushURL(std::string(kSecretUrl));
  pusher->SetPushing(true);
  pusher->SetTraceId("trace-9");
  ZenoLiveEventReportPusherConfig config;
  // The config's "traceId" is sent as "extra", while the pusher's own trace id is sent as
  // "traceid". Putting the URL in the middle of free text here tests redaction outside the push
  // URL field.
  config.businessInfo = {{"traceId", std::string("biz ") + kSecretUrl}};
  pusher->SetConfig(config);
  reporter_->setLivePusher(pusher);
  reporter_->setPushId("push-9");

  const std::string target =
      Send(3, {{"errMsg", std::string("connect ") + kSecretUrl + " failed"}, {"errCode", -7}});
  // Both secrets consist of letters and digits, which percent-encoding leaves as they are, so
  // searching the raw target finds them in whichever parameter they might sit.
  EXPECT_EQ(target.find("s3cr3tKey"), std::string::npos) << target;
  EXPECT_EQ(target.find("d34db33f"), std::string::npos) << target;
  auto fields = AsMap(DecodeWithPython(QueryOf(target)));
  EXPECT_EQ(fields.at("pushurl"), "rtmp://h:1935/app/s3c***");
  EXPECT_EQ(fields.at("pushprotocol"), "rtmp");
  EXPECT_EQ(fields.at("errMsg"), "connect rtmp://h:1935/app/s3c*** failed");
  EXPECT_EQ(fields.at("extra"), "biz rtmp://h:1935/app/s3c***");
  EXPECT_EQ(fields.at("traceid"), "trace-9");
  EXPECT_EQ(fields.at("pushid"), "push-9");
  EXPECT_EQ(fields.at("isPush"), "true");
  EXPECT_EQ(fields.at("errCode"), "-7");

  // (An old URL left in "extra" would keep its '?', which the test server refuses.)
  config.businessInfo = {{"traceId", "biz"}};
  pusher->SetConfig(config);
  // The auth value must be absent for this scheme too, and "bolt" is reported under the protocol
  // name "lynx".
  pusher->SetPushURL(std::string("bolt://h/app/stream?auth_key=1-0-0-feedface"));
  const std::string bolt = Send(1);
  EXPECT_EQ(bolt.find("feedface"), std::string::npos);
  EXPECT_EQ(AsMap(DecodeWithPython(QueryOf(bolt))).at("pushprotocol"), "lynx");

  reporter_->setLivePusherMode(2);
  reporter_->setBeautyStatus(false);
  reporter_->setBeautyLevel(true);
  // Mode 2 reads as "basic", and the level set to true has no effect on "openbeauty" while the
  // beauty status is off.
  fields = SendAndDecode(1);
  EXPECT_EQ(fields.at("liveMode"), "basic");
  EXPECT_EQ(fields.at("openbeauty"), "Off");

  // This drops the last strong reference. The reporter does not keep the pusher alive, so keys
  // read from it vanish from the next report, while the push id is the reporter's own state and
  // stays.
  pusher.reset();
  fields = SendAndDecode(1);
  for (const char* gone : {"pushurl", "pushprotocol", "traceid", "extra"}) {
    EXPECT_EQ(fields.count(gone), 0u) << gone;
  }
  EXPECT_EQ(fields.at("isPush"), "false");
  EXPECT_EQ(fields.at("pushid"), "push-9");
}

// "value=<name>" of a target, or "".
std::string ValueOf(const std::string& target) {
  std::smatch m;
  // The leading [?&] keeps a longer key that ends in "value" from matching. The result is still
  // percent-encoded and works for full URLs as well as targets.
  return std::regex_search(target, m, std::regex("[?&]value=([^&]*)")) ? m[1].str() : "";
}

bool IsResend(const std::string& target) {
  // "&cache=true" is 11 characters long. The size check comes first because a shorter target would
  // make size() - 11 wrap round and compare throw.
  return target.size() >= 11 && target.compare(target.size() - 11, 11, "&cache=true") == 0;
}

TEST_F(ReportIntegrationTest, ASuccessResendsAFailedReport) {
  service_.SetScript([](const std::string& target) {
    // The first attempt gets 500 and the marked resend gets 200, so the same report fails once and
    // then succeeds.
    return ValueOf(target) == "first" && !IsResend(target) ? 500 : 200;
  });
  const std::string first = Send(1, {{"value", "first"}});
  ASSERT_EQ(reporter_->cachedRequests().size(), 1u);
  // The success of "second" triggers the resend of "first", which makes two requests from one
  // commit: three in total, with the resend last.
  reporter_->commitMonitorWithGroupType(1, {{"value", "second"}});
  Settle();
  const auto targets = service_.Targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(ValueOf(targets[1]), "second");
  // The resend is the original target, byte for byte, with the mark appended; the report is not
  // built again, so its "time" stays that of the first attempt.
  EXPECT_EQ(targets[2], first + "&cache=true");
  EXPECT_TRUE(reporter_->cachedRequests().empty());
}

TEST_F(ReportIntegrationTest, ThreeFailuresLeaveNothingCached) {
  service_.SetScript([](const std::string& target) { return ValueOf(target) == "doomed" ? 500 : 200; });
  Send(1, {{"value", "doomed"}});
  // The second member of an entry counts its failures. It is 1 after the first attempt, 2 after
  // the resend that "ok1" triggers, and the third failure, after "ok2", removes the entry.
  EXPECT_EQ(reporter_->cachedRequests().at(0).second, 1);
  reporter_->commitMonitorWithGroupType(1, {{"value", "ok1"}});
  Settle();
  EXPECT_EQ(reporter_->cachedRequests().at(0).second, 2);
  reporter_->commitMonitorWithGroupType(1, {{"value", "ok2"}});
  Settle();
  EXPECT_TRUE(reporter_->cachedRequests().empty());
  int doomed = 0;
  for (const std::string& t : service_.Targets()) doomed += ValueOf(t) == "doomed";
  EXPECT_EQ(doomed, 3);
  // Nothing more is resent after further successes.
  reporter_->commitMonitorWithGroupType(1, {{"value", "ok3"}});
  Settle();
  // Three attempts of "doomed" plus "ok1", "ok2" and "ok3" make six; a fourth attempt would make
  // it seven.
  EXPECT_EQ(service_.Targets().size(), 6u);
}

TEST_F(ReportIntegrationTest, ACachedRequestInFlightIsNotPickedAgain) {
  // These locals are shared by the test, the server's handler and the reporter's callback, which
  // hold them by reference. The Settle near the end lets the outstanding requests finish before
  // they go out of scope.
  std::mutex lock;
  std::condition_variable changed;
  bool held_arrived = false;
  bool release = false;
  service_.SetScript([&](const std::string& target) {
    if (ValueOf(target) != "held") return 200;
    // The first attempt fails at once and fills the cache. The resend then blocks below until the
    // test sets release, which keeps it in flight for as long as the test needs.
    if (!IsResend(target)) return 500;
    std::unique_lock<std::mutex> l(lock);
    held_arrived = true;
    changed.notify_all();
    changed.wait(l, [&] { return release; });
    return 200;
  });
  std::set<std::string> done;
  ZenoLiveEventReportUtil::TestHooks hooks;
  // Records finished requests by their "value", so the test can wait for "ok2" to finish without
  // waiting for the reporter to be idle, which the held resend prevents.
  hooks.on_request_done = [&](const std::string& url, bool) {
    std::lock_guard<std::mutex> l(lock);
    done.insert(ValueOf(url));
    changed.notify_all();
  };
  reporter_->setTestHooks(hooks);

  // Send fits here because the report fails, and a failure starts no resend.
  Send(1, {{"value", "held"}});
  reporter_->commitMonitorWithGroupType(1, {{"value", "ok1"}});
  {
    std::unique_lock<std::mutex> l(lock);
    // Committing "ok2" before the resend has reached the server would not test the case: the entry
    // has to be in flight first.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return held_arrived; }));
  }
  // Another success while the resend is held: nothing to pick.
  reporter_->commitMonitorWithGroupType(1, {{"value", "ok2"}});
  {
    std::unique_lock<std::mutex> l(lock);
    // "ok2" must finish while the resend is still held. Only then is it released, so a second pick
    // of the same entry would show up as a second resend in the count below.
    ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return done.count("ok2") > 0; }));
    release = true;
    changed.notify_all();
  }
  Settle();
  int resends = 0;
  for (const std::string& t : service_.Targets()) resends += ValueOf(t) == "held" && IsResend(t);
  EXPECT_EQ(resends, 1);
  EXPECT_TRUE(reporter_->cachedRequests().empty());
}

TEST(ReportTlsIntegrationTest, AServerOfAnotherCaIsAFailure) {
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  // This server's certificate comes from a CA other than the one set above. The service is
  // declared before the reporter, so the reporter is destroyed first.
  LogService untrusted(TestServer::Kind::kHttpsUntrusted);
  ZenoLiveEventReportUtil reporter(std::make_shared<ManualScheduler>());
  reporter.setDeployment(DeploymentFor(untrusted.port()));
  // Starts as true so that the later false can come only from the callback.
  bool success = true;
  ZenoLiveEventReportUtil::TestHooks hooks;
  hooks.on_request_done = [&](const std::string&, bool ok) { success = ok; };
  reporter.setTestHooks(hooks);
  reporter.commitMonitorWithGroupType(1, {{"value", "tls"}});
  ASSERT_TRUE(reporter.waitUntilIdleForTesting(30000));
  EXPECT_FALSE(success);
  // A failed handshake is treated like a 500: the report is cached with one failure. The service
  // has no line because the request was not sent over the refused connection.
  ASSERT_EQ(reporter.cachedRequests().size(), 1u);
  EXPECT_EQ(reporter.cachedRequests()[0].second, 1);
  EXPECT_TRUE(untrusted.Lines().empty());
  plat::SetHttpCaFile("");
}

TEST(ReportDeploymentIntegrationTest, AnEmptyValueMeansNoConnectionAtAll) {
  // A listener whose backlog shows any connection attempt.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back after the
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes connections into the backlog without an accept call, so the test needs no
  // server thread to notice one.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  const std::string host_port = std::string(plat::testing::kTestHostName) + ":" + std::to_string(port);
  // The name resolves to the listener, so an attempt would really arrive there and not be lost in
  // a failed lookup.
  plat::SetHttpResolveOverride(host_port, "127.0.0.1");

  const ZenoLiveEventReportDeployment full = DeploymentFor(port);
  int started = 0;
  for (int missing = 0; missing < 3; ++missing) {
    // One field is cleared per pass: project for 0, endpoint for 1 and logstore for 2. The other
    // two stay valid, which shows that a single empty value is enough to stop sending.
    ZenoLiveEventReportDeployment partial = full;
    (missing == 0 ? partial.project : missing == 1 ? partial.endpoint : partial.logstore).clear();
    ZenoLiveEventReportUtil reporter(std::make_shared<ManualScheduler>());
    reporter.setDeployment(partial);
    ZenoLiveEventReportUtil::TestHooks hooks;
    hooks.on_request_start = [&](const std::string&) { ++started; };
    reporter.setTestHooks(hooks);
    reporter.commitMonitorWithGroupType(1, {{"value", "quiet"}});
    ASSERT_TRUE(reporter.waitUntilIdleForTesting(30000));
    // The report is dropped and not treated as a failure, so nothing waits in the cache for a
    // later resend.
    EXPECT_TRUE(reporter.cachedRequests().empty());
    EXPECT_EQ(reporter.requestURL(ReportDict{{"a", "b"}}), "");
  }
  EXPECT_EQ(started, 0);
  pollfd pending{fd, POLLIN, 0};
  // A waiting connection would make the listening socket readable. With a timeout of 0, poll
  // returns at once, and 0 means that none is pending.
  EXPECT_EQ(poll(&pending, 1, 0), 0);
  close(fd);
  plat::SetHttpResolveOverride(host_port, "");
  // The environment supplies the default deployment; this one has none.
  EXPECT_FALSE(ZenoLiveEventReportDeployment{}.complete());
}

TEST_F(ReportIntegrationTest, EightThreadsCommitAThousandReports) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  std::mutex lock;
  std::map<int, std::vector<int>> started;  // thread -> seq in start order
  ZenoLiveEventReportUtil::TestHooks hooks;
  // The committed numbers appear in the URL as decimal text, so the thread and its sequence number
  // can be read back from it. The lock guards the map between the hook and the test.
  hooks.on_request_start = [&](const std::string& url) {
    std::smatch t, s;
    if (std::regex_search(url, t, std::regex("[?&]thread=(\\d+)")) &&
        std::regex_search(url, s, std::regex("[?&]seq=(\\d+)"))) {
      std::lock_guard<std::mutex> l(lock);
      started[std::stoi(t[1])].push_back(std::stoi(s[1]));
    }
  };
  reporter_->setTestHooks(hooks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A thread commits its numbers in ascending order, and the requests must start in that
        // order within the thread. Nothing is required of the order between threads.
        reporter_->commitMonitorWithGroupType(2, {{"thread", t}, {"seq", i}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Settle();
  // 8 threads with 125 reports make 1000 lines; a lost report or a resend would change the count.
  EXPECT_EQ(service_.Lines().size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(reporter_->cachedRequests().empty());
  std::lock_guard<std::mutex> l(lock);
  ASSERT_EQ(started.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread, seqs] : started) {
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kPerThread)) << thread;
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seqs[i], i) << "thread " << thread;
  }
}

TEST(ReportCacheIntegrationTest, FailuresKeepTheNewestHundred) {
  // Nothing listens on this port, so the requests fail and none succeeds to trigger a resend.
  const int port = plat::testing::UnusedLoopbackPort();
  const std::string host_port = std::string(plat::testing::kTestHostName) + ":" + std::to_string(port);
  plat::SetHttpResolveOverride(host_port, "127.0.0.1");
  ZenoLiveEventReportUtil reporter(std::make_shared<ManualScheduler>());
  reporter.setDeployment(DeploymentFor(port));
  for (int i = 0; i < 150; ++i) {
    reporter.commitMonitorWithGroupType(1, {{"n", i}});
    // Waiting after each commit puts the failures into the cache in commit order, which the index
    // check below depends on.
    ASSERT_TRUE(reporter.waitUntilIdleForTesting(30000));
  }
  const auto cached = reporter.cachedRequests();
  ASSERT_EQ(cached.size(), ZenoLiveEventReportUtil::kMaxCachedRequests);
  for (size_t i = 0; i < cached.size(); ++i) {
    // Of the reports 0 to 149 the oldest 50 are dropped, so index 0 holds n=50 and index 99 holds
    // n=149. The '&' on both sides makes the number match as a whole.
    EXPECT_NE(cached[i].first.find("&n=" + std::to_string(50 + i) + "&"), std::string::npos)
        << cached[i].first;
    EXPECT_EQ(cached[i].second, 1);
  }
  plat::SetHttpResolveOverride(host_port, "");
}

// Reports keep nothing on disk: after 100 of them the only files under HOME
// are the defaults and the keychain that hold the device id.
TEST(ReportFilesIntegrationTest, NoFileButTheDeviceIdStores) {
  // HOME is redirected before the common parameters are set up, so that the device id stores are
  // created under the temporary directory.
  ScopedHome home("com.example.files");
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  ZenoLiveEventReportCommonParams::shared().setupCommonParamDic();
  {
    // The inner block destroys the reporter and then the service before the directory is listed,
    // so a file written while they shut down would be seen as well.
    LogService service;
    ZenoLiveEventReportUtil reporter(std::make_shared<ManualScheduler>());
    reporter.setDeployment(DeploymentFor(service.port()));
    for (int i = 0; i < 100; ++i) reporter.commitMonitorWithGroupType(2, {{"i", i}});
    ASSERT_TRUE(reporter.waitUntilIdleForTesting(30000));
    EXPECT_EQ(service.Lines().size(), 100u);
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    // Directories are skipped and the comparison is exact, so one more file anywhere below HOME
    // fails the test.
    if (!entry.is_directory()) files.insert(entry.path().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{plat::DefaultsFilePath(), plat::KeychainFilePath()}));
  plat::SetHttpCaFile("");
}

}  // namespace
}  // namespace diagnostics
