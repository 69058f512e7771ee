/*
 * Drives the process-wide CrashSDK through its proxies: the one-time start, the capture that comes
 * and goes with the registry, the merged context, the callbacks after a crash and the upload at
 * the next start. That state outlives a test, so the base fixture resets it before and after each
 * one, and the first proxy a test makes initialises the SDK again. The handler tests call
 * OnCrashCaptured directly instead of raising a signal, and the integration fixture adds a local
 * HTTPS server that records the file names it receives.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "diagnostics/crash/testing/crash_test_support.h"
#include "diagnostics/crash/tova_crash_md5.h"
#include "diagnostics/crash/tova_crash_pending_upload.h"
#include "diagnostics/crash/tova_crash_record.h"
#include "diagnostics/crash/tova_crash_sdk_impl.h"
#include "diagnostics/crash/tova_crash_uploader.h"
#include "diagnostics/crash/tova_darwin_crash_capture.h"
#include "diagnostics/crash/tova_signal_interrupt_capture.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"

namespace avbase::crash {
namespace {

namespace fs = std::filesystem;
using testing::CrashLogCapture;

struct sigaction SegvAction() {
  struct sigaction a {};
  sigaction(SIGSEGV, nullptr, &a);
  return a;
}

bool OurSegvHandler() {
  const struct sigaction a = SegvAction();
  // The flag is tested first because sa_sigaction may share storage with sa_handler and has a
  // meaning only when SA_SIGINFO is set.
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &TovaSignalHandler;
}

size_t CountTexts(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

class CrashSDKTest : public ::testing::Test {
 protected:
  // The order matters: the reset drops what an earlier test left, and only then is the SIGSEGV
  // action taken, so before_ is the action without this capture. No proxy of this test exists yet,
  // so the values set here are what its first Make() starts with.
  void SetUp() override {
    const char* home = getenv("HOME");
    old_home_ = home ? home : "";
    setenv("HOME", dir_.path().c_str(), 1);
    CrashSDK::GetInstance()->ResetForTesting();
    SetCrashUploadUrl("");
    before_ = SegvAction();
    config_.crashDir = dir_.path();
    info_.appPkgName = "com.example.app";
    info_.appVersion = "2.0";
    info_.uid = "device-1";
  }
  void TearDown() override {
    // Resetting first removes the capture, so the comparison below shows that the earlier SIGSEGV
    // handler was put back.
    CrashSDK::GetInstance()->ResetForTesting();
    // The observers in the tests refer to local variables that are gone by now, so one left in
    // place would write to dead memory at the next start.
    testing::SetInitStepObserver(nullptr);
    testing::SetFailingSubCaptureType(-1);
    SetCrashUploadUrl("");
    const struct sigaction after = SegvAction();
    EXPECT_EQ(after.sa_handler, before_.sa_handler);
    setenv("HOME", old_home_.c_str(), 1);
  }
  std::shared_ptr<CrashSDKProxy> Make() { return CreateCrashSDKProxy(config_, info_); }
  size_t RegistrySize() {
    auto sdk = CrashSDK::GetInstance();
    std::lock_guard<std::mutex> lock(sdk->proxyMutex);
    return sdk->proxies.size();
  }
  // The proxies ordered by address, as the registry orders them.
  static std::vector<std::shared_ptr<CrashSDKProxy>> ByAddress(
      std::vector<std::shared_ptr<CrashSDKProxy>> proxies) {
    // The order in which proxies are made says nothing about their addresses, so tests that expect
    // one proxy before another sort them first.
    std::sort(proxies.begin(), proxies.end(), std::less<std::shared_ptr<CrashSDKProxy>>());
    return proxies;
  }

  testing::TempDir dir_;
  CrashSDKConfig config_;
  CrashSDKInfo info_;
  struct sigaction before_ {};
  std::string old_home_;
};

TEST_F(CrashSDKTest, FirstConfigurationWinsAndInitialisesOnce) {
  std::map<std::string, int> steps;
  testing::SetInitStepObserver([&steps](const std::string& step) { ++steps[step]; });
  auto first = Make();
  CrashSDKConfig other;
  other.crashDir = dir_.path() + "/other";
  other.uploadCrash = false;
  CrashSDKInfo otherInfo;
  otherInfo.appPkgName = "other";
  auto second = CreateCrashSDKProxy(other, otherInfo);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->registered);
  auto sdk = CrashSDK::GetInstance();
  EXPECT_EQ(sdk->config.crashDir, dir_.path());
  // An uploader exists although the second configuration asks for none, so that one had no effect.
  EXPECT_NE(sdk->uploader, nullptr);
  EXPECT_EQ(sdk->sdkInfo.appPkgName, "com.example.app");
  EXPECT_EQ(sdk->sdkInfo.appId, "vovovezavu-vid");
  EXPECT_EQ(sdk->sdkInfo.sdkVersion, "1.6.0");
  EXPECT_EQ(sdk->sdkInfo.sdkSubVer, "live_pusher");
  EXPECT_EQ(sdk->sdkInfo.sdkBuildId, "27322518");
  EXPECT_EQ(sdk->sdkInfo.sdkBuildTime, "221202110028");
  EXPECT_EQ(sdk->sdkInfo.sdkType, "Lumen");
  EXPECT_EQ(sdk->sdkInfo.getUploadVersion(), "1.6.0-Lumen");
  EXPECT_EQ(sdk->launchTime.size(), 14u);
  EXPECT_EQ(first->GetFilterModules(), (std::set<std::string>{"lumen"}));
  EXPECT_EQ(steps, (std::map<std::string, int>{{"capture", 1},
                                               {"uploader", 1},
                                               {"finalize", 1},
                                               {"parseCrashDescInfo", 1},
                                               {"checkUploadCrash", 1}}));
  EXPECT_FALSE(OurSegvHandler());  // nothing installed before a registration
}

TEST_F(CrashSDKTest, EightThreadsMakingTheFirstProxyInitialiseOnce) {
  std::mutex lock;
  std::map<std::string, int> steps;
  testing::SetInitStepObserver([&](const std::string& step) {
    std::lock_guard<std::mutex> l(lock);
    ++steps[step];
  });
  std::atomic<bool> go{false};
  std::vector<std::shared_ptr<CrashSDKProxy>> made(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // The threads wait for `go` so that their first calls overlap, and each brings a different
      // configuration; whichever wins, each step still has to run once.
      CrashSDKConfig config = config_;
      config.maxUploadCount = i;
      made[i] = CreateCrashSDKProxy(config, info_);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& p : made) EXPECT_NE(p, nullptr);
  EXPECT_EQ(steps, (std::map<std::string, int>{{"capture", 1},
                                               {"uploader", 1},
                                               {"finalize", 1},
                                               {"parseCrashDescInfo", 1},
                                               {"checkUploadCrash", 1}}));
}

TEST_F(CrashSDKTest, RegistrationsFromThreadsWhileTheContextIsUpdated) {
  CrashLogCapture log;  // installed before any thread logs
  auto anchor = Make();
  // Stays registered throughout, so the registry does not empty and the capture remains installed
  // during the 80 registrations of the other proxies.
  ASSERT_TRUE(anchor->Register());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      auto proxy = Make();
      proxy->AddFilterModule("module" + std::to_string(i));
      proxy->AddBusinessInfo("key" + std::to_string(i), "v");
      for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(proxy->Register());
        proxy->Unregister();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(RegistrySize(), 1u);
  EXPECT_TRUE(OurSegvHandler());
  CrashContext context;
  ASSERT_TRUE(PublishedCrashContext(&context));
  // Only the anchor's module may be left. An update built from an older registry but published
  // last would leave a "module" name or a key behind.
  EXPECT_EQ(context.filterModules, (std::vector<std::string>{"lumen"}));
  EXPECT_TRUE(context.businessInfo.empty());
}

TEST_F(CrashSDKTest, RegisterTwiceInsertsAndInstallsOnce) {
  CrashLogCapture log;
  auto proxy = Make();
  EXPECT_TRUE(proxy->Register());
  EXPECT_TRUE(proxy->Register());
  EXPECT_TRUE(proxy->registered);
  EXPECT_EQ(RegistrySize(), 1u);
  EXPECT_EQ(CountTexts(log.texts(), "Create capture for crash type:0 SUCCESS"), 1u);
}

TEST_F(CrashSDKTest, CaptureFollowsTheRegistry) {
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(a->Register());
  EXPECT_TRUE(OurSegvHandler());
  ASSERT_TRUE(b->Register());
  a->Unregister();
  EXPECT_TRUE(OurSegvHandler());
  EXPECT_EQ(RegistrySize(), 1u);
  b->Unregister();
  EXPECT_FALSE(OurSegvHandler());
  EXPECT_EQ(SegvAction().sa_handler, before_.sa_handler);
  EXPECT_EQ(RegistrySize(), 0u);
  ASSERT_TRUE(a->Register());
  EXPECT_TRUE(OurSegvHandler());
}

TEST_F(CrashSDKTest, FailedInstallLeavesTheProxyOut) {
  auto proxy = Make();
  testing::SetFailingSubCaptureType(kCrashTypeSignal);
  EXPECT_FALSE(proxy->Register());
  EXPECT_FALSE(proxy->registered);
  // A proxy left in the registry would keep the retry below from counting as the first
  // registration, the one that installs.
  EXPECT_EQ(RegistrySize(), 0u);
  EXPECT_FALSE(OurSegvHandler());
  testing::SetFailingSubCaptureType(-1);
  EXPECT_TRUE(proxy->Register());  // a later registration tries again
  EXPECT_TRUE(OurSegvHandler());
}

TEST_F(CrashSDKTest, UnregisterThenCloseUnregistersOnce) {
  CrashLogCapture log(1);
  // Keeps the capture installed, so the last check can tell that closing the others did not remove
  // it.
  auto kept = Make();
  auto proxy = Make();
  ASSERT_TRUE(kept->Register());
  ASSERT_TRUE(proxy->Register());
  log.clear();
  proxy->Unregister();
  proxy->Close();
  // Each registry change republishes the context once, merging once.
  EXPECT_EQ(CountTexts(log.texts(), "GetFilterModules"), 1u);
  EXPECT_EQ(RegistrySize(), 1u);
  auto never = Make();
  log.clear();
  never->Close();
  never->Unregister();
  EXPECT_EQ(CountTexts(log.texts(), "GetFilterModules"), 0u);
  EXPECT_EQ(RegistrySize(), 1u);
  EXPECT_TRUE(OurSegvHandler());
}

TEST_F(CrashSDKTest, BusinessInfoAndFilterModules) {
  auto proxy = Make();
  const struct {
    const char* key;
    const char* value;
    bool accepted;
  } kCases[] = {{"", "v", false}, {"k", "", false}, {"k", "first", true}, {"k", "second", false}};
  // The cases share one proxy and depend on their order: "first" is stored by the third, so the
  // fourth finds the key taken and leaves the value.
  for (const auto& c : kCases) EXPECT_EQ(proxy->AddBusinessInfo(c.key, c.value), c.accepted) << c.key;
  EXPECT_EQ(proxy->businessInfo, (std::map<std::string, std::string>{{"k", "first"}}));
  EXPECT_EQ(proxy->AddFilterModule(""), proxy);
  EXPECT_EQ(proxy->AddFilterModule("lumen"), proxy);
  EXPECT_EQ(proxy->GetFilterModules(), (std::set<std::string>{"lumen"}));
}

TEST_F(CrashSDKTest, MergesNameEachModuleOnceAndLowerAddressWins) {
  auto proxies = ByAddress({Make(), Make()});
  proxies[0]->AddFilterModule("M");
  proxies[1]->AddFilterModule("M");
  proxies[1]->AddFilterModule("A");
  proxies[0]->AddBusinessInfo("shared", "low");
  proxies[1]->AddBusinessInfo("shared", "high");
  proxies[1]->AddBusinessInfo("own", "x");
  // The higher address registers first, so the results below can come only from the address order
  // and not from the order of registration.
  ASSERT_TRUE(proxies[1]->Register());
  ASSERT_TRUE(proxies[0]->Register());
  CrashLogCapture log(1);
  auto sdk = CrashSDK::GetInstance();
  // The lower proxy holds {"M", "lumen"} and comes first; the higher holds {"A", "M", "lumen"}, of
  // which only "A" is new and goes to the end. Capitals sort before small letters.
  EXPECT_EQ(sdk->GetFilterModules(), (std::vector<std::string>{"M", "lumen", "A"}));
  EXPECT_EQ(CountTexts(log.texts(), "proxy's module is added: M"), 1u);
  EXPECT_EQ(CountTexts(log.texts(), "add proxy's module: M"), 1u);
  EXPECT_EQ(CountTexts(log.texts(), "GetFilterModules end, size=3"), 1u);
  EXPECT_EQ(sdk->GetBusinessInfo(),
            (std::map<std::string, std::string>{{"own", "x"}, {"shared", "low"}}));
  EXPECT_EQ(CountTexts(log.texts(), "GetBusinessInfo end, size=2"), 1u);

  // The published context is the merge after the last registration.
  CrashContext context;
  ASSERT_TRUE(PublishedCrashContext(&context));
  EXPECT_EQ(context.filterModules, (std::vector<std::string>{"M", "lumen", "A"}));
  EXPECT_EQ(context.businessInfo,
            (TextPairs{{"own", "x"}, {"shared", "low"}}));
}

TEST_F(CrashSDKTest, LastCrashAfterACleanRunHasDefaults) {
  Make();
  const CrashDescInfo& last = GetLastCrashDescInfo();
  EXPECT_TRUE(last.crashModule.empty());
  EXPECT_TRUE(last.crashFileName.empty());
  EXPECT_TRUE(last.crashId.empty());
  // -1 stands for no crash; 0 would read as a signal crash captured with success.
  EXPECT_EQ(last.crashType, -1);
  EXPECT_EQ(last.captureResult, -1);
  EXPECT_EQ(last.crashStackInfo.appFirstIndex, -1);
  EXPECT_EQ(last.crashStackInfo.stackDeep, 0);
}

// ---- The handler -------------------------------------------------------------------------

class CrashHandlerTest : public CrashSDKTest {
 protected:
  // A descriptor named as a crash at `when`.
  std::shared_ptr<CrashFileDescriptor> Descriptor(time_t when = 1765591200) {
    auto d = std::make_shared<CrashFileDescriptor>(dir_.path());
    d->generateFileName(when, CrashSDK::GetInstance(), "");
    return d;
  }
  void Capture(std::string module, CaptureResult result, CrashStackInfo stack,
               std::shared_ptr<CrashFileDescriptor> d = nullptr) {
    // Runs the capture callback on the calling thread, so the description is written and the
    // proxies have been told when this returns.
    CrashSDK::GetInstance()->OnCrashCaptured(module, kCrashTypeSignal, result, stack,
                                            d ? d : Descriptor());
  }
  std::shared_ptr<CrashSDKProxy> Listening(const std::string& module, const std::string& name) {
    auto proxy = Make();
    proxy->AddFilterModule(module);
    // The callback refers to the fixture and can run on another thread, hence the lock around
    // heard_. The proxy is handed back unregistered, so the caller has to register it before it
    // hears anything.
    proxy->SetCrashDescCallback([this, name](const CrashDescInfo& info) {
      std::lock_guard<std::mutex> l(lock_);
      heard_.push_back({name, info});
    });
    return proxy;
  }
  std::vector<std::pair<std::string, CrashDescInfo>> Heard() {
    std::lock_guard<std::mutex> l(lock_);
    return heard_;
  }
  bool DescFileExists() { return fs::exists(dir_.path() + "/.crash_desc_info"); }

  std::mutex lock_;
  std::vector<std::pair<std::string, CrashDescInfo>> heard_;
};

TEST_F(CrashHandlerTest, StackIds) {
  CrashStackInfo given;
  given.stackId = "given-id";
  CrashStackInfo summary;
  summary.appFirstIndex = 3;
  summary.moduleFirstIndex = 5;
  summary.stackDeep = 20;
  summary.crashTag = "ab";
  // A given stack id is kept. Without one it is the MD5 of the stack's values joined by commas:
  // indexes 3 and 5, depth 20 and the tag "ab" give "3,5,20,ab,,", and an untouched record gives
  // "-1,-1,0,,,".
  const struct {
    CrashStackInfo stack;
    CaptureResult result;
    std::string id;
  } kCases[] = {{CrashStackInfo{}, kCaptureResultFailure, md5Hex("-1,-1,0,,,")},
                {summary, kCaptureResultSuccess, md5Hex("3,5,20,ab,,")},
                {given, kCaptureResultSuccess, "given-id"}};
  auto proxy = Listening("lumen", "p");
  ASSERT_TRUE(proxy->Register());
  for (const auto& c : kCases) {
    CrashStackInfo stack = c.stack;
    Capture("lumen", c.result, stack);
    EXPECT_EQ(stack.stackId, c.stack.stackId);  // the caller's record stays
    // Each read deletes the file, so the next case meets only its own description.
    CrashDescInfo read;
    ReadCrashDescInfo(dir_.path(), read);
    EXPECT_EQ(read.crashStackInfo.stackId, c.id);
    EXPECT_EQ(read.captureResult, c.result);
  }
  const auto heard = Heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].second.crashStackInfo.stackId, md5Hex("-1,-1,0,,,"));
  EXPECT_EQ(heard[0].second.captureResult, 1);
  EXPECT_EQ(heard[2].second.crashStackInfo.stackId, "given-id");
}

TEST_F(CrashHandlerTest, CallbacksOfTheProxiesNamingTheModule) {
  auto pair = ByAddress({Make(), Make()});
  const char* kNames[] = {"low", "high"};
  for (int i = 0; i < 2; ++i) {
    pair[i]->AddFilterModule("M");
    pair[i]->SetCrashDescCallback([this, name = kNames[i]](const CrashDescInfo& info) {
      std::lock_guard<std::mutex> l(lock_);
      heard_.push_back({name, info});
    });
  }
  // "M2" begins with "M", so this proxy would be called too if names were compared by prefix.
  auto longer = Listening("M2", "longer");
  for (auto& p : {pair[1], longer, pair[0]}) ASSERT_TRUE(p->Register());
  Capture("M", kCaptureResultSuccess, CrashStackInfo{});
  const auto heard = Heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, "low");
  EXPECT_EQ(heard[1].first, "high");
  EXPECT_EQ(heard[0].second.crashModule, "M");
  EXPECT_FALSE(heard[0].second.crashFileName.empty());
  EXPECT_FALSE(heard[0].second.crashId.empty());
}

TEST_F(CrashHandlerTest, EmptyModuleSavesNothingAndCallsNobody) {
  // The empty name is not added, so the proxy names just "lumen" and no registered name can equal
  // the empty module.
  auto proxy = Listening("", "p");
  ASSERT_TRUE(proxy->Register());
  Capture("", kCaptureResultSuccess, CrashStackInfo{});
  EXPECT_FALSE(DescFileExists());
  EXPECT_TRUE(Heard().empty());
}

// A registered proxy's fields change on the caller's thread while the
// registry merges them and a capture looks for the callbacks (a race without
// the proxy's lock; ThreadSanitizer tells).
TEST_F(CrashHandlerTest, FieldsChangeWhileTheRegistryReadsThem) {
  auto proxy = Make();
  ASSERT_TRUE(proxy->Register());
  auto sdk = CrashSDK::GetInstance();
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      sdk->GetFilterModules();
      sdk->GetBusinessInfo();
      Capture("M", kCaptureResultSuccess, CrashStackInfo{});
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  constexpr int kChanges = 50;
  for (int i = 0; i < kChanges; ++i) {
    // The first change adds "M", the module the reader captures, so a callback can be reached from
    // then on. In the end there are "M" and "m1" to "m49", 50 names, and "lumen" makes 51.
    proxy->AddFilterModule(i == 0 ? "M" : "m" + std::to_string(i));
    proxy->AddBusinessInfo("k" + std::to_string(i), "v");
    proxy->SetCrashDescCallback([this, i](const CrashDescInfo&) {
      std::lock_guard<std::mutex> l(lock_);
      heard_.push_back({std::to_string(i), CrashDescInfo{}});
    });
  }
  // The round under way may have picked an older callback. Two more finished rounds guarantee one
  // that began after the last change, so the last entry heard has to be "49".
  const int after = reads.load();
  while (reads.load() < after + 2) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(sdk->GetFilterModules().size(), static_cast<size_t>(kChanges) + 1);  // and "lumen"
  EXPECT_EQ(sdk->GetBusinessInfo().size(), static_cast<size_t>(kChanges));
  const auto heard = Heard();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().first, std::to_string(kChanges - 1));
}

class CrashHandlerIntegrationTest : public CrashHandlerTest {
 protected:
  // The base goes first because it clears the upload URL that is set at the end. The CA file lets
  // the client accept the test server's certificate, and the route is in place before the server
  // starts.
  void SetUp() override {
    CrashHandlerTest::SetUp();
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    // Runs on a server thread, so the list is locked; each upload is answered with 200 and leaves
    // its file name.
    server_.server().Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(lock_);
      received_.push_back(req.get_file_value("file").filename);
      res.status = 200;
    });
    server_.Start();
    SetCrashUploadUrl(server_.BaseUrl() + "/upload");
  }
  void TearDown() override {
    // The SDK is reset while the CA file is still set and the server still exists, so an upload
    // under way does not meet a changed set-up.
    CrashHandlerTest::TearDown();
    plat::SetHttpCaFile("");
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> l(lock_);
    return received_;
  }

  plat::testing::TestServer server_{plat::testing::TestServer::Kind::kHttps};
  std::vector<std::string> received_;
};

TEST_F(CrashHandlerIntegrationTest, HandlerSendsNothingAndTheNextStartDoes) {
  auto other = Listening("elsewhere", "other");
  ASSERT_TRUE(other->Register());
  auto d = Descriptor(time(nullptr) - 60);
  // The temporary stream closes at the end of the statement, so the report is complete on disk
  // before the capture.
  std::ofstream(d->getFilePath()) << "report text";
  Capture("M", kCaptureResultSuccess, CrashStackInfo{}, d);
  EXPECT_TRUE(Heard().empty());  // nobody names the module
  EXPECT_TRUE(DescFileExists());

  // The worker runs uploads in order: once this one is answered, one the
  // handler had queued would have been too.
  const std::string sentinel = dir_.path() + "/sentinel";
  std::ofstream(sentinel) << "x";
  const auto answer = CrashSDK::GetInstance()->uploader->UploadFileSync(
      CrashUploadUrl(), "sentinel", sentinel, 10000);
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(Received(), (std::vector<std::string>{"sentinel"}));
  EXPECT_TRUE(fs::exists(d->getFilePath()));

  // The next start reads the description and sends the report.
  other.reset();
  // Stands for the end of the process: the SDK's state goes while the report and the description
  // stay on disk for the next Make().
  CrashSDK::GetInstance()->ResetForTesting();
  Make();
  // The upload runs on the worker, so the received names and the deleted report can be checked
  // only after this; the description was already read by Make().
  EXPECT_TRUE(CrashSDK::GetInstance()->WaitForPendingUploads(std::chrono::seconds(10)));
  EXPECT_EQ(GetLastCrashDescInfo().crashFileName, d->getFileName());
  EXPECT_FALSE(DescFileExists());
  EXPECT_EQ(Received(), (std::vector<std::string>{"sentinel", d->getFileName()}));
  EXPECT_FALSE(fs::exists(d->getFilePath()));
}

TEST_F(CrashHandlerIntegrationTest, WithoutUploadingThereIsNoUploader) {
  config_.uploadCrash = false;
  Make();
  auto d = Descriptor(time(nullptr) - 60);
  // The report is written after Make(), so the start has not seen it and only the capture could
  // send it.
  std::ofstream(d->getFilePath()) << "report text";
  EXPECT_EQ(CrashSDK::GetInstance()->uploader, nullptr);
  // Nothing was queued, so even a limit of zero gives true.
  EXPECT_TRUE(CrashSDK::GetInstance()->WaitForPendingUploads(std::chrono::milliseconds(0)));
  Capture("lumen", kCaptureResultSuccess, CrashStackInfo{}, d);
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(fs::exists(d->getFilePath()));
}

}  // namespace
}  // namespace avbase::crash
