/*
 * Runs the process-wide cloud configuration manager against a local test server. The fixture
 * starts the server, sets the answer it gives and points the manager at its port; InitAndFetch
 * then loads the cache file from a temporary directory and starts the fetch. The manager is a
 * singleton that fetches once until it is reset, so tests that play a second process start call
 * ResetForTesting between runs. A fetch may outlive the call that began it, so tests wait for its
 * end before they check final values, and tell waiting from not waiting by elapsed time and
 * captured log lines.
 */
#include "engine/cloud_config_manager_impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/http_sync_request.h"
#include "foundation/json/json.h"
#include "foundation/rtc_base/logging.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"
#include "testing/process_threads.h"

namespace avcore {
namespace {

using plat::testing::TestServer;

// Collects the printf-form log lines written while it exists.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back(line);
  }
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};
using Clock = std::chrono::steady_clock;

// Wraps a device_config object in an answer the manager accepts: code 0, a msg and a config
// object. The sdk_config member is what LookUpsByType reads back as module "crash", key
// "sdk_enabled".
std::string Answer(const std::string& device_config) {
  return "{\"code\":0,\"msg\":\"ok\",\"config\":{\"device_config\":" + device_config +
         ",\"sdk_config\":{\"crash_sdk_enabled\":true}}}";
}

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The manager outlives the fixture, so both ends of a test must leave no fetch running and no
// state behind.
class CloudConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.WaitForFetchForTesting(15000));
    manager_.ResetForTesting();
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    char dir_template[] = "/tmp/lumen_cloud_config_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    cache_dir_ = std::string(dir_template) + "/";
  }
  void TearDown() override {
    // The order matters: the fetch ends first, then the server stops, because its handler uses
    // this fixture's members. The manager, hosts and files are cleared last, so that a late answer
    // can't bring the cache file back.
    EXPECT_TRUE(manager_.WaitForFetchForTesting(15000));
    if (server_) server_->Stop();
    manager_.ResetForTesting();
    CloudConfigManagerImpl::SetServiceHosts("", "");
    plat::SetHttpCaFile("");
    std::filesystem::remove_all(cache_dir_);
  }

  void StartServer(TestServer::Kind kind = TestServer::Kind::kHttps) {
    server_ = std::make_unique<TestServer>(kind);
    server_->server().Post(CloudConfigManagerImpl::kServicePath,
                           [this](const httplib::Request& req, httplib::Response& res) {
                             std::unique_lock<std::mutex> lock(lock_);
                             ++requests_;
                             bodies_.push_back(req.body);
                             // Names are kept from the latest request alone, while bodies_ grows
                             // with each. cpp-httplib adds its own REMOTE_ADDR, REMOTE_PORT and
                             // similar entries on the server side, which the client did not send,
                             // so they are skipped.
                             header_names_.clear();
                             for (const auto& [name, value] : req.headers) {
                               if (name.find("_ADDR") == std::string::npos &&
                                   name.find("_PORT") == std::string::npos) {
                                 header_names_.insert(name);
                               }
                             }
                             // The delay is copied and the lock released for the sleep, so
                             // requests() and SetAnswer() don't block meanwhile. Status and body
                             // are read after it, so an answer set during the delay is the one
                             // sent.
                             const int delay = delay_ms_;
                             lock.unlock();
                             std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                             lock.lock();
                             res.status = status_;
                             res.set_content(answer_, "application/json");
                           });
    server_->Start();
    CloudConfigManagerImpl::SetServiceHosts("127.0.0.1:" + std::to_string(server_->port()), "");
  }

  void SetAnswer(const std::string& answer, int status = 200, int delay_ms = 0) {
    std::lock_guard<std::mutex> lock(lock_);
    answer_ = answer;
    status_ = status;
    delay_ms_ = delay_ms;
  }

  int requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }

  std::string CachePath() const { return cache_dir_ + CloudConfigManagerImpl::kCacheFileName; }

  void WriteCache(const std::string& text) { std::ofstream(CachePath()) << text; }

  std::string ReadCache() const {
    std::ifstream file(CachePath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  timespec CacheMtime() const {
    struct stat status {};
    stat(CachePath().c_str(), &status);
    return status.st_mtim;
  }

  // Init and fetch as the engine does; returns how long the fetch call took,
  // and keeps that less what the machine kept this thread waiting in
  // unexcused_ms_ (what upper bounds judge). The call's work is this
  // thread's: it waits for the fetch's thread no longer than its timeout,
  // however slowly that thread runs.
  int64_t InitAndFetch(int32_t env = 0) {
    // Init must come first: it reads the cache, and whether a cache was accepted decides if
    // FetchConfig waits up to its 300 ms limit.
    manager_.Init(env, cache_dir_);
    CloudConfigRequest request;
    request.sdk_version = "4.4.8";
    const test_support::OwnTimeStopwatch watch;
    const auto start = Clock::now();
    manager_.FetchConfig(request, 300);
    unexcused_ms_ = watch.UnexcusedMs();
    return ElapsedMs(start);
  }
  int64_t unexcused_ms_ = 0;

  CloudConfigManagerImpl& manager_ = CloudConfigManagerImpl::GetInstance();
  std::unique_ptr<TestServer> server_;
  std::string cache_dir_;
  // Guards the members below, which the server's thread writes or reads while the test runs. Tests
  // look at bodies_ and header_names_ without it once the fetch has ended.
  std::mutex lock_;
  int requests_ = 0;
  std::vector<std::string> bodies_;
  std::set<std::string> header_names_;
  std::string answer_;
  int status_ = 200;
  int delay_ms_ = 0;
};

TEST_F(CloudConfigTest, RequestBodyAndHeaders) {
  StartServer();
  SetAnswer(Answer("{}"));
  InitAndFetch();
  ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
  ASSERT_EQ(requests(), 1);
  JSON_Value* root = json_parse_string(bodies_[0].c_str());
  ASSERT_NE(root, nullptr) << bodies_[0];
  JSON_Object* object = json_value_get_object(root);
  std::vector<std::string> names;
  for (size_t i = 0; i < json_object_get_count(object); ++i) {
    names.push_back(json_object_get_name(object, i));
    EXPECT_EQ(json_value_get_type(json_object_get_value_at(object, i)), kJsonString);
  }
  // Compares vectors, so the order of the members counts as well as their names. A new or moved
  // request field must be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "client_appid", "device_id", "session",
                                             "sdk_version", "os_name", "url", "os_version",
                                             "device_name", "brand_name"}));
  EXPECT_TRUE(std::regex_match(json_object_get_string(object, "session"),
                               std::regex("^[0-9a-f]{40}$")));
  EXPECT_STREQ(json_object_get_string(object, "sdk_version"), "4.4.8");
  EXPECT_STREQ(json_object_get_string(object, "os_name"), "ios");
  EXPECT_STREQ(json_object_get_string(object, "brand_name"), "apple");
  EXPECT_STREQ(json_object_get_string(object, "client_appid"), "");
  json_value_free(root);
  EXPECT_EQ(header_names_,
            (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
}

TEST(CloudConfigRequestTest, SessionsDiffer) {
  const std::string a = MakeCloudConfigSession();
  EXPECT_TRUE(std::regex_match(a, std::regex("^[0-9a-f]{40}$")));
  EXPECT_NE(a, MakeCloudConfigSession());
}

TEST_F(CloudConfigTest, WaitsOnlyWithoutAcceptedCache) {
  StartServer();
  // The answer takes 2000 ms and the wait ends at 300 ms, so FetchConfig returns while the request
  // is still open. The look-up gives the default 3 then, and 5 once the fetch ends.
  SetAnswer(Answer("{\"audioMode\":5}"), 200, 2000);
  {
    LogCapture log;
    const int64_t took = InitAndFetch();
    // 250 leaves slack under the 300 ms wait; 1500 stays below the 2000 ms delay, so passing both
    // shows a wait that gave up before the answer came.
    EXPECT_GE(took, 250);
    EXPECT_LT(unexcused_ms_, 1500) << took;
    EXPECT_TRUE(log.Contains("wait for fetch config result: 1"));
    EXPECT_TRUE(log.Contains("fetch config return"));
    EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 3);
    ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
    EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 5);
  }
  const std::string saved = ReadCache();
  EXPECT_EQ(saved, Answer("{\"audioMode\":5}"));
  const timespec mtime = CacheMtime();

  // Next process start: the cache is accepted, nothing waits, and the same
  // answer again leaves the file alone.
  manager_.ResetForTesting();
  SetAnswer(Answer("{\"audioMode\":5}"));
  // Lets the clock move on, so that a rewrite of the file would show as a changed modification
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  LogCapture log;
  const int64_t took = InitAndFetch();
  EXPECT_TRUE(manager_.cache_loaded());
  EXPECT_LT(unexcused_ms_, 200) << took;
  EXPECT_FALSE(log.Contains("wait for fetch config result"));
  EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 5);
  ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(CacheMtime().tv_sec, mtime.tv_sec);
  EXPECT_EQ(CacheMtime().tv_nsec, mtime.tv_nsec);
}

TEST_F(CloudConfigTest, OneFetchPerProcess) {
  StartServer();
  // The 1000 ms delay outlasts the first call's 300 ms wait, so the second call finds the fetch
  // still running. A second wait would take about 300 ms and break the 100 ms bound.
  SetAnswer(Answer("{}"), 200, 1000);
  InitAndFetch();
  // A second engine: no request, no wait.
  const int64_t took = InitAndFetch();
  EXPECT_LT(unexcused_ms_, 100) << took;
  ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
  EXPECT_EQ(requests(), 1);
}

TEST_F(CloudConfigTest, LookUpsByType) {
  StartServer();
  // The values sit at the edges of the conversions: numbers lose their fraction toward zero
  // (44100.9 gives 44100, -7.9 gives -7) and 1e12 is capped at the int32 maximum. A number is not
  // taken as a bool, nor a bool as a number; the default is returned instead.
  SetAnswer(Answer("{\"useHardwareAEC\":1,\"audioSampleRate\":44100.9,\"manualConfigAEC\":true,"
                   "\"big\":1e12,\"negative\":-7.9}"));
  InitAndFetch();
  ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
  LogCapture log;
  EXPECT_FALSE(GetDeviceConfigBool("useHardwareAEC", false));
  EXPECT_TRUE(log.Contains("invalid data type for module[device_config] key[useHardwareAEC]"));
  EXPECT_EQ(GetDeviceConfigInt32("audioSampleRate", 16000), 44100);
  EXPECT_EQ(GetDeviceConfigInt32("negative", 0), -7);
  EXPECT_EQ(GetDeviceConfigInt32("big", 0), 2147483647);
  EXPECT_TRUE(GetDeviceConfigBool("manualConfigAEC", false));
  EXPECT_EQ(GetDeviceConfigInt32("manualConfigAEC", 9), 9);
  EXPECT_EQ(GetDeviceConfigInt32("missing", 4), 4);
  EXPECT_TRUE(GetCloudConfigBool("crash", "sdk_enabled", false));
  // A module the answer does not hold: the default without a log line.
  EXPECT_EQ(manager_.GetInt32("network_config", "x", 6), 6);
  EXPECT_FALSE(log.Contains("module[network_config]"));
}

TEST_F(CloudConfigTest, AnswerSizeLimit) {
  StartServer();
  // The limit itself is refused and one byte less is accepted. The refused size must run first: an
  // accepted answer is saved to the cache file, and the next Init would load audioMode 5 from it
  // where 3 is expected.
  for (const size_t size : {CloudConfigManagerImpl::kMaxAnswerBytes,
                            CloudConfigManagerImpl::kMaxAnswerBytes - 1}) {
    SCOPED_TRACE(size);
    manager_.ResetForTesting();
    std::string answer = "{\"code\":0,\"msg\":\"\",\"config\":{\"device_config\":"
                         "{\"audioMode\":5}},\"pad\":\"";
    // The padding leaves room for the two closing characters, so the text is exactly size bytes
    // long.
    answer += std::string(size - answer.size() - 2, 'x') + "\"}";
    ASSERT_EQ(answer.size(), size);
    SetAnswer(answer);
    LogCapture log;
    InitAndFetch();
    ASSERT_TRUE(manager_.WaitForFetchForTesting(10000));
    const bool too_big = size == CloudConfigManagerImpl::kMaxAnswerBytes;
    EXPECT_EQ(log.Contains("config file size is so big, ignore this data, size=10485760"), too_big);
    EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), too_big ? 3 : 5);
  }
}

TEST_F(CloudConfigTest, UnknownEnvironmentSendsNothing) {
  StartServer();
  SetAnswer(Answer("{\"audioMode\":5}"));
  // Environment 2 has no service URL even though a host is set, so there is neither a request nor
  // the 300 ms wait; the 250 ms bound would catch a wait.
  const int64_t took = InitAndFetch(2);
  EXPECT_EQ(manager_.service_url(), "");
  EXPECT_LT(unexcused_ms_, 250) << took;
  ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 3);
  const HttpResult result = HttpSyncRequest(manager_.service_url(), 1, {}, "{}");
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body, "bad request, invalid url");
}

TEST_F(CloudConfigTest, NoHostSetSendsNothing) {
  CloudConfigManagerImpl::SetServiceHosts("", "");
  const int64_t took = InitAndFetch(0);
  EXPECT_EQ(manager_.service_url(), "");
  EXPECT_LT(unexcused_ms_, 250) << took;
  EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 3);
}

// Failed or refused answers keep the last accepted configuration and its file.
TEST_F(CloudConfigTest, FailedAnswersKeepCachedConfiguration) {
  struct Case {
    const char* name;
    TestServer::Kind kind;
    int status;
    std::string answer;
    const char* log;
  };
  // The bad answers that carry a device_config offer audioMode 9 against the cached 5, so the
  // value shows which configuration won. The first two bodies would be accepted on their own: the
  // status or the certificate alone makes them fail, and both end in the parse message.
  const std::vector<Case> cases = {
      {"status 500", TestServer::Kind::kHttps, 500, Answer("{\"audioMode\":9}"),
       "parse json failed, data="},
      {"untrusted certificate", TestServer::Kind::kHttpsUntrusted, 200,
       Answer("{\"audioMode\":9}"), "parse json failed, data="},
      {"code as text", TestServer::Kind::kHttps, 200,
       "{\"code\":\"1\",\"msg\":\"\",\"config\":{\"device_config\":{\"audioMode\":9}}}",
       "invalid config"},
      {"code 1", TestServer::Kind::kHttps, 200,
       "{\"code\":1,\"msg\":\"x\",\"config\":{\"device_config\":{\"audioMode\":9}}}",
       "invalid config, code=1, error=x"},
      {"no msg", TestServer::Kind::kHttps, 200, "{\"code\":0,\"config\":{}}",
       "invalid config, not found 'code' or 'msg' item"},
      {"no config", TestServer::Kind::kHttps, 200, "{\"code\":0,\"msg\":1}",
       "invalid config, can't find 'config' item"},
  };
  const std::string cached = Answer("{\"audioMode\":5}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.ResetForTesting();
    // The old server stops before StartServer replaces it, and the cache is written before Init
    // reads it. Resetting the manager first lets it fetch again in each round.
    if (server_) server_->Stop();
    WriteCache(cached);
    StartServer(c.kind);
    SetAnswer(c.answer, c.status);
    LogCapture log;
    InitAndFetch();
    ASSERT_TRUE(manager_.cache_loaded());
    ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 5);
    EXPECT_EQ(ReadCache(), cached);
  }
}

TEST_F(CloudConfigTest, AnswerWithSpacesIsReloadedWhole) {
  StartServer();
  const std::string answer =
      "{ \"code\": 0, \"msg\": \"all good\", \"config\": { \"device_config\": "
      "{ \"audioMode\": 6 } } }\n";
  SetAnswer(answer);
  InitAndFetch();
  ASSERT_TRUE(manager_.WaitForFetchForTesting(5000));
  // The file holds the answer byte for byte, spaces and final newline included, not a
  // re-serialized form.
  EXPECT_EQ(ReadCache(), answer);

  manager_.ResetForTesting();
  LogCapture log;
  const int64_t took = InitAndFetch();
  EXPECT_TRUE(manager_.cache_loaded());
  EXPECT_LT(unexcused_ms_, 200) << took;
  EXPECT_FALSE(log.Contains("wait for fetch config result"));
  EXPECT_EQ(GetDeviceConfigInt32("audioMode", 3), 6);
}

TEST_F(CloudConfigTest, CacheFileEdgeCases) {
  for (const char* text : {"", "not json", "[1,2]"}) {
    SCOPED_TRACE(text);
    manager_.ResetForTesting();
    WriteCache(text);
    LogCapture log;
    // The comma operator runs Init first and then yields cache_loaded(). No fetch is started, so
    // the result depends on the file alone.
    EXPECT_FALSE((manager_.Init(0, cache_dir_), manager_.cache_loaded()));
    // An array is valid JSON, so it is refused without the parse message; the empty and the
    // non-JSON text both log it.
    EXPECT_EQ(log.Contains("parse json failed, data="), std::string(text) != "[1,2]");
  }
}

}  // namespace
}  // namespace avcore
