/*
 * Checks how CrashManager installs its crash reporter, reports the previous exit and passes on
 * crash descriptions, without a real crash. Access() gives the manager a proxy maker and a source
 * for the last crash, so an installing Init() leaves its traces in configs_, infos_ and proxy_,
 * while EventRecorder collects the business events and LogCapture the log lines. Cloud config,
 * common parameters and the event sink are shared by the whole process, so the fixture resets the
 * first two around each test. The switch and the parameters have to be set before Init(), which
 * reads them.
 */
#include "engine/crash_manager.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/log_capture.h"
#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"
#include "foundation/utils/biz_event.h"

namespace avcore {
namespace {

using avbase::crash::CrashDescInfo;
using avbase::crash::CrashSDKConfig;
using avbase::crash::CrashSDKInfo;
using avbase::crash::CrashSDKProxy;

// Cloud config text that turns the crash reporter on. After ResetForTesting() the switch is off,
// so a test that wants an installation has to parse this first.
constexpr char kCrashOn[] =
    "{\"code\":0,\"msg\":\"\",\"config\":{\"sdk_config\":{\"crash_sdk_enabled\":true}}}";

// Records what the manager asks of its proxy.
class RecordingProxy : public CrashSDKProxy {
 public:
  // The call is recorded and then still forwarded, so the base fills businessInfo. Tests read the
  // order from keys and the values from businessInfo.
  bool AddBusinessInfo(const std::string& key, const std::string& value) override {
    calls.push_back("AddBusinessInfo(" + key + "=" + value + ")");
    keys.push_back(key);
    return CrashSDKProxy::AddBusinessInfo(key, value);
  }
  std::shared_ptr<CrashSDKProxy> AddFilterModule(const std::string& module) override {
    calls.push_back("AddFilterModule(" + module + ")");
    return CrashSDKProxy::AddFilterModule(module);
  }
  // The base has to receive the callback as well: CrashCallbackReportsEveryDescription fires it
  // through proxy_->crashDescCallback.
  void SetCrashDescCallback(avbase::crash::CrashDescCallback callback) override {
    calls.push_back("SetCrashDescCallback");
    CrashSDKProxy::SetCrashDescCallback(std::move(callback));
  }
  // Answers true without calling the base, so the manager takes its success path while the real
  // registration does not run in the test process. Unregister() and Close() stop at the record in
  // the same way.
  bool Register() override {
    calls.push_back("Register");
    return true;
  }
  void Unregister() override { calls.push_back("Unregister"); }
  void Close() override { calls.push_back("Close"); }

  // Holds the calls of all overridden methods in one sequence, which lets a test check order
  // across methods, such as the callback being set before Register.
  std::vector<std::string> calls;
  std::vector<std::string> keys;
};

// The business events that reach the sink.
class EventRecorder {
 public:
  // The message handler is registered before the sink is published, so an event cannot reach
  // handler_ while it has no receiver.
  EventRecorder() {
    handler_.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mu_);
      // The type check is what makes the static cast valid. Other messages are ignored but still
      // answered with 0.
      if (msg && msg->type == kPluginMsgExEvent) {
        events_.push_back(std::static_pointer_cast<const ExEventMsg>(msg));
      }
      return 0;
    });
    SetBizEventSink(&handler_);
  }
  // The sink is cleared while the members still exist; otherwise the process-wide sink would keep
  // a pointer to a destroyed handler_.
  ~EventRecorder() { ClearBizEventSink(&handler_); }
  // Returns a copy made under the lock, so callers can index it while more events arrive. The list
  // only grows, which is why tests compare sizes before and after a step.
  std::vector<std::shared_ptr<const ExEventMsg>> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const ExEventMsg>> events_;
  // Declared last and so destroyed first: its callback uses mu_ and events_, which must outlive
  // it.
  MicroCoreHandler handler_;
};

// A JSON object of string members, in text order.
std::vector<std::pair<std::string, std::string>> Members(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_FALSE(doc.HasParseError()) << text;
  if (doc.HasParseError() || !doc.IsObject()) return out;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    // A member that is not a string fails the test but is kept with an empty value, so the key
    // list stays complete for later checks.
    EXPECT_TRUE(it->value.IsString()) << it->name.GetString();
    out.emplace_back(it->name.GetString(), it->value.IsString() ? it->value.GetString() : "");
  }
  return out;
}

std::vector<std::string> Keys(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> keys;
  for (const auto& m : members) keys.push_back(m.first);
  return keys;
}

// For lookups by name. The text order is lost here, so checks of key order use Keys() on the
// vector instead.
std::map<std::string, std::string> AsMap(
    const std::vector<std::pair<std::string, std::string>>& members) {
  return {members.begin(), members.end()};
}

// An event's "build_info" and "crash_info", each parsed.
struct ParsedEvent {
  std::string name;
  std::vector<std::pair<std::string, std::string>> build;
  std::vector<std::pair<std::string, std::string>> crash;
  // The crash_info text after one level of unescaping, kept because the manager's log lines must
  // contain exactly this text.
  std::string crash_text;
};

// text1 is the event's name and text2 a JSON object whose two members are JSON texts themselves,
// so Members() runs once on the outside and once on each value. The key comparison also fails on
// an extra member or a different order.
ParsedEvent Parse(const ExEventMsg& e) {
  ParsedEvent p;
  p.name = e.text1;
  const auto outer = Members(e.text2);
  EXPECT_EQ(Keys(outer), (std::vector<std::string>{"build_info", "crash_info"}));
  for (const auto& [key, value] : outer) {
    if (key == "build_info") p.build = Members(value);
    if (key == "crash_info") {
      p.crash = Members(value);
      p.crash_text = value;
    }
  }
  return p;
}

// In alphabetical order, as the events carry them; the comparison with Keys() depends on that
// order.
const std::vector<std::string> kBuildKeys = {"build_git_hash",     "build_id",
                                             "build_sdk_type",     "build_timestamp",
                                             "build_version_code", "build_version_name"};

class CrashManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset here as well as in TearDown(), because another test in the same process may have left
    // the singletons filled.
    CloudConfigManagerImpl::GetInstance().ResetForTesting();
    CommonParams::GetInstance()->ResetForTesting();
    dir_ = std::filesystem::temp_directory_path() /
           ("lumen_crash_manager_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    CloudConfigManagerImpl::GetInstance().ResetForTesting();
    CommonParams::GetInstance()->ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  // A failed ASSERT in a helper returns from the helper only; the calling test is marked as failed
  // but goes on.
  void SwitchOn() { ASSERT_TRUE(CloudConfigManagerImpl::GetInstance().ParseConfig(kCrashOn, false)); }
  // Sets everything Init() needs besides the switch. The crash directory is the cache path with
  // "/crash/" appended, so "/proc" leads to "/proc/crash/".
  void Common(const std::string& cache_path) {
    CommonParams::GetInstance()->SetParams({{"app_id", "com.example"}, {"app_v", "2.1"},
                                            {"device_id", "dev-9"}});
    CommonParams::GetInstance()->SetCacheLogPath(cache_path);
  }
  CrashSdkAccess Access(const std::string& version = "") {
    CrashSdkAccess access;
    // Both lambdas capture the fixture, so a manager must not outlive the test body. last_ is read
    // when the manager asks for it, not when Access() is called.
    access.create_proxy = [this](const CrashSDKConfig& config, const CrashSDKInfo& info) {
      configs_.push_back(config);
      infos_.push_back(info);
      // Each installation replaces proxy_, so it refers to the newest one. The fixture's own
      // reference keeps the record readable after the manager is gone.
      proxy_ = std::make_shared<RecordingProxy>();
      return proxy_;
    };
    access.last_crash_desc_info = [this] { return last_; };
    access.sdk_version = version;
    return access;
  }
  // The manager's log lines as "E text" or "I text". The severity is the
  // bracketed field before the location; a "[pid:tid] " field may lead.
  static std::vector<std::string> ManagerLines(const engine_testing::LogCapture& log) {
    std::vector<std::string> out;
    for (std::string line : log.Lines()) {
      const size_t at = line.find("(crash_manager.cc:");
      // Lines from other source files are skipped, so a test can compare the manager's complete
      // output with an exact list.
      if (at == std::string::npos) continue;
      const size_t text = line.find("): ", at);
      const size_t close = line.rfind("] ", at);
      // For "[12:34] [E] (crash_manager.cc:50): hello" the last "] " before the location closes
      // the severity field and the nearest "[" before it opens it, giving "E hello". Without any
      // "] " both positions are npos, which the next check catches.
      const size_t open = close == std::string::npos ? close : line.rfind('[', close);
      if (text == std::string::npos || open == std::string::npos) {
        // A manager line of another shape fails the test; skipping it quietly could hide a missing
        // or extra message.
        ADD_FAILURE() << "unexpected line: " << line;
        continue;
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line.substr(open + 1, close - open - 1) + " " + line.substr(text + 3));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::vector<CrashSDKConfig> configs_;
  std::vector<CrashSDKInfo> infos_;
  std::shared_ptr<RecordingProxy> proxy_;
  CrashDescInfo last_;
  // Installed as the sink when the fixture is constructed, before SetUp(), and destroyed first of
  // the members, being declared last.
  EventRecorder events_;
};

TEST_F(CrashManagerTest, RefusalsLogTheirLineOnly) {
  const std::string dir = dir_.string();
  // Each case spoils one precondition and meets the ones its setup names. The empty cache path is
  // the case that logs two lines: one for the path and one for the directory that cannot be made.
  const struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> lines;
  } kCases[] = {
      {"switch off", [&] { Common(dir); }, {"E cloud config set crash sdk disabled!!!"}},
      {"no common parameters",
       [&] {
         SwitchOn();
         CommonParams::GetInstance()->SetCacheLogPath(dir);
       },
       {"E common instance not initialized!!!"}},
      {"empty cache path",
       [&] {
         SwitchOn();
         Common("");
       },
       {"E crash dir is null!!!", "E create crash log directory failed!!! "}},
      {"under /proc",
       [&] {
         SwitchOn();
         // A directory cannot be created under /proc even by root, so the case works whichever
         // user runs the tests.
         Common("/proc");
       },
       {"E create crash log directory failed!!! /proc/crash/"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp() runs once for the whole test, so without these resets the switch set by one case
    // would still be on in the next.
    CloudConfigManagerImpl::GetInstance().ResetForTesting();
    CommonParams::GetInstance()->ResetForTesting();
    c.setup();
    // Capture starts after the setup and ends after the manager's inner scope. The comparison
    // therefore covers the destructor too: a manager that never installed must not log an
    // uninstall.
    engine_testing::LogCapture log;
    {
      CrashManager manager(Access());
      manager.Init();
      EXPECT_FALSE(manager.installed());
    }
    EXPECT_EQ(ManagerLines(log), c.lines);
    // A refusal comes before any side effect: no proxy is made, no event is sent and no directory
    // appears in the cache path.
    EXPECT_TRUE(configs_.empty());
    EXPECT_TRUE(events_.events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "crash"));
  }
}

TEST_F(CrashManagerTest, InstallsOnceAndUninstallsAtDestruction) {
  SwitchOn();
  Common(dir_.string() + "/");
  ::umask(0077);
  engine_testing::LogCapture log;
  auto manager = std::make_unique<CrashManager>(Access());
  manager->Init();
  ::umask(0022);
  ASSERT_TRUE(manager->installed());
  const std::string crash_dir = dir_.string() + "//crash/";  // the path's own "/" stays
  struct stat status {};
  ASSERT_EQ(stat(crash_dir.c_str(), &status), 0);
  // The umask was 0077 during Init(), under which a plain mkdir with mode 0755 would give 0700.
  // Seeing 0755 shows that the mode does not depend on the umask.
  EXPECT_EQ(status.st_mode & 0777, 0755u);

  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].crashDir, crash_dir);
  EXPECT_TRUE(configs_[0].uploadCrash);
  EXPECT_EQ(configs_[0].maxUploadCount, 10);
  const CrashSDKInfo& info = infos_[0];
  EXPECT_EQ(info.appId, "tova-livepusher-ios");
  EXPECT_EQ(info.sdkVersion, "4.4.8");
  EXPECT_EQ(info.sdkSubVer, "release");
  EXPECT_EQ(info.sdkBuildId, "27322518");
  EXPECT_EQ(info.sdkBuildTime, "221202110028");
  EXPECT_EQ(info.sdkType, "none");
  EXPECT_EQ(info.appPkgName, "com.example");
  EXPECT_EQ(info.appVersion, "2.1");
  EXPECT_EQ(info.uid, "dev-9");
  EXPECT_EQ(info.uploadVersion, "");

  std::string escaped_dir;
  // The JSON writer escapes slashes, so "/tmp/x" is expected as "\/tmp\/x" in the parameter text.
  for (char ch : crash_dir) escaped_dir += ch == '/' ? std::string("\\/") : std::string(1, ch);
  const std::string expected_params = "{\"crash_dir\":\"" + escaped_dir +
                                      "\",\"sdk_type\":\"none\",\"sdk_version\":\"4.4.8\","
                                      "\"upload_crash\":\"1\",\"zuravi_id\":\"tova-livepusher-ios\"}";
  const std::string build = CommonParams::BuildInfoJson();
  // The order of the lines is the order of the steps in Init(): parameters, filter module, build
  // info, registration, last exit.
  EXPECT_EQ(ManagerLines(log),
            (std::vector<std::string>{"I crash params: " + expected_params,
                                      "I AddFilterModule: TovaLivePusher",
                                      "I build info map: " + build,
                                      "I install crash handler success!",
                                      "I exit normally last time"}));
  // Six build values come first, then five crash parameters, each key prefixed with the SDK type
  // "none" and an underscore.
  EXPECT_EQ(proxy_->keys,
            (std::vector<std::string>{"none_build_git_hash", "none_build_id",
                                      "none_build_sdk_type", "none_build_timestamp",
                                      "none_build_version_code", "none_build_version_name",
                                      "none_crash_dir", "none_sdk_type", "none_sdk_version",
                                      "none_upload_crash", "none_zuravi_id"}));
  ASSERT_GE(proxy_->calls.size(), 14u);
  EXPECT_EQ(proxy_->calls.front(), "AddFilterModule(TovaLivePusher)");
  // Call 0 is the filter module and calls 1 to 11 are the eleven business values, so the callback
  // is call 12 and Register call 13. The callback has to be in place before registration.
  EXPECT_EQ(proxy_->calls[12], "SetCrashDescCallback");
  EXPECT_EQ(proxy_->calls[13], "Register");
  // The proxy gets the plain path; the slash escaping belongs to the JSON text only.
  EXPECT_EQ(proxy_->businessInfo.at("none_crash_dir"), crash_dir);

  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->event_id, kBizEventId);
  EXPECT_EQ(events[0]->value, 1u);
  const ParsedEvent installed = Parse(*events[0]);
  EXPECT_EQ(installed.name, "sdkCrashInstalled");
  EXPECT_EQ(Keys(installed.build), kBuildKeys);
  EXPECT_EQ(AsMap(installed.build).at("build_version_name"), "1.6.0-RELEASE-SNAPSHOT");
  EXPECT_EQ(installed.crash_text, expected_params);
  EXPECT_EQ(Keys(installed.crash), (std::vector<std::string>{"crash_dir", "sdk_type",
                                                             "sdk_version", "upload_crash",
                                                             "zuravi_id"}));
  // The crash_info text already holds "\/" for a slash. Embedding it as a string escapes the
  // backslash and the slash once more, which gives "\\\/".
  EXPECT_NE(events[0]->text2.find("\\\\\\/"), std::string::npos);  // "\/" inside a string

  // A second Init, and one after the switch went off, change nothing.
  engine_testing::LogCapture again;
  manager->Init();
  CloudConfigManagerImpl::GetInstance().ResetForTesting();
  manager->Init();
  // The second line shows that the cloud switch is checked before the installed state. Turning the
  // switch off does not remove an installed handler.
  EXPECT_EQ(ManagerLines(again), (std::vector<std::string>{"E already installed crash handler!!!",
                                                           "E cloud config set crash sdk disabled!!!"}));
  EXPECT_TRUE(manager->installed());
  EXPECT_EQ(configs_.size(), 1u);
  EXPECT_EQ(events_.events().size(), 1u);

  std::shared_ptr<RecordingProxy> proxy = proxy_;
  // Marks where the destructor's calls begin, so only those are compared below.
  const size_t before = proxy->calls.size();
  engine_testing::LogCapture end;
  manager.reset();
  EXPECT_EQ(ManagerLines(end), (std::vector<std::string>{"I uninstall crash handler"}));
  EXPECT_EQ(std::vector<std::string>(proxy->calls.begin() + before, proxy->calls.end()),
            (std::vector<std::string>{"Unregister", "Close"}));
}

// The "-dev" product goes with a version suffix in all lower or all upper case; the mixed
// "-Snapshot" does not count.
TEST_F(CrashManagerTest, ProductIdFollowsTheVersion) {
  const struct {
    const char* version;
    const char* product;
  } kCases[] = {{"4.4.8", "tova-livepusher-ios"},
                {"4.4.8-snapshot", "tova-livepusher-ios-dev"},
                {"4.4.8-SNAPSHOT", "tova-livepusher-ios-dev"},
                {"4.4.8-Snapshot", "tova-livepusher-ios"}};
  SwitchOn();
  Common(dir_.string());
  for (const auto& c : kCases) {
    // A new manager for each version, because a second Init() on an installed one is refused. It
    // is destroyed at the end of each pass.
    CrashManager manager(Access(c.version));
    manager.Init();
    ASSERT_FALSE(infos_.empty());
    EXPECT_EQ(infos_.back().appId, c.product) << c.version;
    EXPECT_EQ(infos_.back().sdkVersion, c.version);
    EXPECT_EQ(proxy_->businessInfo.at("none_zuravi_id"), c.product);
  }
}

// Only the two stack indexes and the capture result vary. stackId is a plain marker, not a digest
// of the other fields, so finding it in the event shows that the manager passes it on unchanged.
CrashDescInfo SampleDesc(int32_t app_first, int32_t module_first, int32_t result) {
  CrashDescInfo d;
  d.crashModule = "lumen";
  d.crashTime = "1765591200";
  d.crashType = 0;
  d.crashFileName = "a_b_c.crash";
  d.crashFilePath = "/tmp/x/a_b_c.crash";
  d.captureResult = result;
  d.crashId = "0123456789abcdef0123456789abcdef";
  d.crashStackInfo.appFirstIndex = app_first;
  d.crashStackInfo.moduleFirstIndex = module_first;
  d.crashStackInfo.stackDeep = 12;
  d.crashStackInfo.crashTag = "00007f0000001000";
  d.crashStackInfo.crashMsg = "liblumen.so";
  d.crashStackInfo.stackId = "sid";
  return d;
}

// Checks a crash event's description: thirteen keys, the description's
// values, the crash parameters added.
void ExpectCrashInfo(const ParsedEvent& e, const CrashDescInfo& d, const char* match) {
  EXPECT_EQ(Keys(e.build), kBuildKeys);
  EXPECT_EQ(Keys(e.crash),
            (std::vector<std::string>{"capture_result", "crash_dir", "crash_file_name",
                                      "crash_file_path", "crash_id", "crash_module",
                                      "crash_stack_info", "crash_time", "crash_type", "sdk_type",
                                      "sdk_version", "upload_crash", "zuravi_id"}));
  const auto m = AsMap(e.crash);
  EXPECT_EQ(m.at("crash_module"), d.crashModule);
  EXPECT_EQ(m.at("crash_time"), d.crashTime);
  // Numbers travel as decimal strings, since every member at these levels has to be a JSON string.
  EXPECT_EQ(m.at("crash_type"), std::to_string(d.crashType));
  EXPECT_EQ(m.at("crash_file_name"), d.crashFileName);
  EXPECT_EQ(m.at("crash_file_path"), d.crashFilePath);
  EXPECT_EQ(m.at("capture_result"), std::to_string(d.captureResult));
  EXPECT_EQ(m.at("crash_id"), d.crashId);
  EXPECT_EQ(m.at("sdk_version"), "4.4.8");
  // The stack is a third level of JSON text: event, crash_info, crash_stack_info.
  const auto stack = Members(m.at("crash_stack_info"));
  EXPECT_EQ(Keys(stack), (std::vector<std::string>{"app_first_index", "crash_msg", "crash_tag",
                                                   "module_first_index", "module_match_exactly",
                                                   "stack_deep", "stack_id"}));
  const auto s = AsMap(stack);
  EXPECT_EQ(s.at("app_first_index"), std::to_string(d.crashStackInfo.appFirstIndex));
  EXPECT_EQ(s.at("module_first_index"), std::to_string(d.crashStackInfo.moduleFirstIndex));
  EXPECT_EQ(s.at("stack_deep"), "12");
  EXPECT_EQ(s.at("crash_tag"), d.crashStackInfo.crashTag);
  EXPECT_EQ(s.at("crash_msg"), d.crashStackInfo.crashMsg);
  EXPECT_EQ(s.at("stack_id"), "sid");
  // This key has no counterpart set in SampleDesc(), so the caller states the expected value.
  EXPECT_EQ(s.at("module_match_exactly"), match);
}

// The last exit counts as a crash only when the description has both a file name and a crash id.
// With one of them missing it is logged as a normal exit and no second event is sent.
TEST_F(CrashManagerTest, LastExit) {
  SwitchOn();
  Common(dir_.string());
  const struct {
    const char* name;
    bool has_name;
    bool has_id;
    bool crashed;
  } kCases[] = {{"file name only", true, false, false},
                {"crash id only", false, true, false},
                {"both", true, true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    last_ = SampleDesc(-1, -1, 0);
    if (!c.has_name) last_.crashFileName.clear();
    if (!c.has_id) last_.crashId.clear();
    // Events pile up over the cases. Each installation adds one, so a normal exit ends at before +
    // 1 and a crash at before + 2.
    const size_t before = events_.events().size();
    engine_testing::LogCapture log;
    CrashManager manager(Access());
    manager.Init();
    // Taken while the manager is alive, so the last line is the one about the last exit and not
    // the uninstall line.
    const auto lines = ManagerLines(log);
    const auto events = events_.events();
    if (!c.crashed) {
      EXPECT_EQ(lines.back(), "I exit normally last time");
      EXPECT_EQ(events.size(), before + 1);
      continue;
    }
    ASSERT_EQ(events.size(), before + 2);
    const ParsedEvent e = Parse(*events.back());
    EXPECT_EQ(e.name, "sdkLastExitWithCrash");
    ExpectCrashInfo(e, last_, "1");
    EXPECT_EQ(lines.back(), "E exit crash last time! " + e.crash_text);
  }
}

TEST_F(CrashManagerTest, CrashCallbackReportsEveryDescription) {
  SwitchOn();
  Common(dir_.string());
  CrashManager manager(Access());
  manager.Init();
  // Calling an empty std::function would throw, so the test stops here if the manager set no
  // callback.
  ASSERT_TRUE(proxy_ && proxy_->crashDescCallback);
  // The outcome is "success" only for capture result 0; both -1 and 1 read as "failed". The match
  // is "1" when the two first indexes are equal, as with -1/-1 and 4/4, and "0" for 2/3.
  const struct {
    int32_t app_first, module_first, result;
    const char* outcome;
    const char* match;
  } kCases[] = {{-1, -1, 0, "success", "1"}, {2, 3, -1, "failed", "0"}, {4, 4, 1, "failed", "1"}};
  for (const auto& c : kCases) {
    const CrashDescInfo d = SampleDesc(c.app_first, c.module_first, c.result);
    engine_testing::LogCapture log;
    proxy_->crashDescCallback(d);
    const ParsedEvent e = Parse(*events_.events().back());
    EXPECT_EQ(e.name, "sdkCrashCaptured");
    ExpectCrashInfo(e, d, c.match);
    EXPECT_EQ(ManagerLines(log),
              (std::vector<std::string>{std::string("E find crash ") + c.outcome + "! " +
                                        e.crash_text}));
  }
}

}  // namespace
}  // namespace avcore
