/*
 * Tests the pass over pending reports at three levels. PendingUploadTest gives a test its own
 * directory and reports with chosen times, and checks the switches and deletion limits without a
 * network client. PendingUploadIntegrationTest adds a local HTTPS server and the real client, so
 * that send order, answers and deletions can be compared. The last test runs a separate probe
 * program, because a process reads the address from the environment only once. Uploads finish
 * asynchronously, so the integration tests wait for outcomes before they look at the files.
 */
#include "diagnostics/crash/tova_crash_pending_upload.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"

extern char** environ;

namespace avbase::crash {
namespace {

namespace fs = std::filesystem;
using plat::testing::TestServer;
using testing::CrashLogCapture;

// The real client, reporting each outcome after the uploader's callback ran.
class ObservedClient : public INetworkClient {
 public:
  // Passes the upload to the inner client and records the code under the lock after the wrapped
  // callback. A test woken by Wait can therefore rely on an answered report having been deleted
  // already. The inner callback holds this, so the object must outlive its uploads.
  void Upload(const std::string& url, const std::string& fileName, const std::string& content,
              Callback callback) override {
    inner_->Upload(url, fileName, content, [this, fileName, callback](long long code, const std::string& text) {
      if (callback) callback(code, text);
      std::lock_guard<std::mutex> l(lock_);
      done_[fileName] = code;
      cv_.notify_all();
    });
  }
  // Waits up to 30 seconds until n different file names have an outcome and returns a copy of the
  // map. Outcomes are keyed by name, so a second upload of the same name replaces the first and
  // does not raise the count.
  std::map<std::string, long long> Wait(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return done_.size() >= n; }));
    return done_;
  }

 private:
  std::shared_ptr<INetworkClient> inner_ = CreateNetworkClient();
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::string, long long> done_;
};

// Builds a name that parseFileName accepts. The time stamp is local time with four digits for the
// year and two for each other part, 14 in all.
std::string ReportName(time_t crashTime, const std::string& suffix = ".crash") {
  tm local{};
  localtime_r(&crashTime, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  return std::string("app_1.0-rtc_b1_u7_") + stamp + "_0_release" + suffix;
}

class PendingUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/pending_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted run may have left under the same test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    now_ = time(nullptr);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The address is process-wide and would otherwise carry over into the next test.
    SetCrashUploadUrl("");
  }
  std::string Write(const std::string& name, const std::string& content = "report") {
    // The temporary stream closes at the end of the statement, so the file is complete when Write
    // returns.
    std::ofstream(dir_ + "/" + name) << content;
    return name;
  }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }
  size_t Count() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // Names in the order readdir gives them.
  std::vector<std::string> DirectoryOrder() {
    std::vector<std::string> names;
    // The result includes "." and "..", so callers filter it.
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    return names;
  }

  std::string dir_;
  time_t now_ = 0;
};

TEST_F(PendingUploadTest, SwitchOffOrNoUploaderNeverOpensTheDirectory) {
  Write(ReportName(now_ - 60));
  int listed = 0;
  PendingUploadSeams seams;
  // Reports success with no entries, so calls are counted and nothing is queued.
  seams.listDir = [&](const std::string&, std::vector<CrashDirEntry>*) {
    ++listed;
    return true;
  };
  auto uploader = std::make_shared<CrashUploader>(nullptr, nullptr);
  CrashSDKConfig off;
  off.uploadCrash = false;
  // Each of the first three calls breaks one precondition: the switch, the uploader, the
  // directory. The fourth meets them all and lists once.
  checkUploadCrash(off, uploader, dir_, seams);
  checkUploadCrash(CrashSDKConfig{}, nullptr, dir_, seams);
  checkUploadCrash(CrashSDKConfig{}, uploader, "", seams);
  EXPECT_EQ(listed, 0);
  checkUploadCrash(CrashSDKConfig{}, uploader, dir_, seams);
  EXPECT_EQ(listed, 1);
}

TEST_F(PendingUploadTest, DirectoryIsBoundedByAgeAndCount) {
  CrashSDKConfig config;
  config.maxUploadCount = 0;  // nothing sent; only the bounds act
  auto uploader = std::make_shared<CrashUploader>(nullptr, nullptr);
  // 40 days is past the 30-day limit; the 29 days of the next report are inside it.
  const std::string old_report = Write(ReportName(now_ - 40 * 24 * 3600));
  const std::string recent = Write(ReportName(now_ - 29 * 24 * 3600));
  const std::string other = Write("notes.txt");
  checkUploadCrash(config, uploader, dir_);
  EXPECT_FALSE(Exists(old_report));
  EXPECT_TRUE(Exists(recent));
  EXPECT_TRUE(Exists(other));

  // Leaves exactly 60 reports to face the limit of 50.
  fs::remove(dir_ + "/" + recent);
  std::vector<std::string> names;
  // One minute apart with the newest first, so indexes 0 to 49 stay and 50 to 59 are deleted.
  for (int i = 0; i < 60; ++i) names.push_back(Write(ReportName(now_ - 60 * (i + 1))));
  checkUploadCrash(config, uploader, dir_);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(Exists(names[i]), i < 50) << i;
  EXPECT_TRUE(Exists(other));
}

class PendingUploadIntegrationTest : public PendingUploadTest {
 protected:
  void SetUp() override {
    PendingUploadTest::SetUp();
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    // Answers with the status a test stored for the file name, or 200 when there is none. The
    // handler runs on a server thread, hence the lock.
    server_.server().Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.get_file_value("file").filename;
      std::lock_guard<std::mutex> l(lock_);
      received_.push_back(name);
      const auto it = status_.find(name);
      res.status = it == status_.end() ? 200 : it->second;
    });
    server_.Start();
    SetCrashUploadUrl(server_.BaseUrl() + "/upload");
    uploader_ = std::make_shared<CrashUploader>(client_, nullptr);
  }
  void TearDown() override {
    uploader_.reset();
    plat::SetHttpCaFile("");
    PendingUploadTest::TearDown();
  }
  // Recovers the order in which uploads started from the captured log. The prefix is 23 characters
  // long, and what follows it is the file name.
  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    for (const std::string& t : log_.texts()) {
      if (t.rfind("start upload for file: ", 0) == 0) out.push_back(t.substr(23));
    }
    return out;
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> l(lock_);
    return received_;
  }

  CrashLogCapture log_{0};
  // The server's handler uses this lock and the two containers below. They are declared before the
  // server, so they are destroyed after it.
  std::mutex lock_;
  std::map<std::string, int> status_;
  std::vector<std::string> received_;
  std::shared_ptr<ObservedClient> client_ = std::make_shared<ObservedClient>();
  TestServer server_{TestServer::Kind::kHttps};
  std::shared_ptr<CrashUploader> uploader_;
};

TEST_F(PendingUploadIntegrationTest, MaximumSendsTheLatestFirstAndKeepsTheRest) {
  std::vector<std::string> names;  // latest first
  // One hour apart, so names[0] is the latest.
  for (int i = 0; i < 5; ++i) names.push_back(Write(ReportName(now_ - 3600 * (i + 1))));
  {
    std::lock_guard<std::mutex> l(lock_);
    // The second report is sent but refused, so it must remain on disk.
    status_[names[1]] = 500;
  }
  CrashSDKConfig config;
  config.maxUploadCount = 3;
  checkUploadCrash(config, uploader_, dir_);
  const auto done = client_->Wait(3);
  EXPECT_EQ(done.size(), 3u);
  // Five reports with a maximum of 3 are sorted, and the three latest go out in that order.
  EXPECT_EQ(Starts(), (std::vector<std::string>{names[0], names[1], names[2]}));
  EXPECT_FALSE(Exists(names[0]));
  EXPECT_TRUE(Exists(names[1]));
  EXPECT_FALSE(Exists(names[2]));
  EXPECT_TRUE(Exists(names[3]));
  EXPECT_TRUE(Exists(names[4]));
}

TEST_F(PendingUploadIntegrationTest, NoMaximumSendsAllInDirectoryOrderAndSkipsNonReports) {
  const std::vector<std::string> reports = {Write(ReportName(now_ - 100)), Write(ReportName(now_ - 50)),
                                            Write(ReportName(now_ - 10, ".txt"))};
  // The first two start with a dot and are skipped before parsing; the third fails in
  // parseFileName.
  const std::vector<std::string> ignored = {
      Write("." + ReportName(now_ - 20)), Write(".crash_desc_info"),
      Write("app_1.0_b1_u7_2026121303000_0_release.crash")};  // 13 digits
  // A directory with a valid report name, which only the regular-file check keeps out.
  fs::create_directory(dir_ + "/" + ReportName(now_ - 30));
  std::vector<std::string> expected;
  // Read before the pass, because the uploads delete files from the directory.
  for (const std::string& name : DirectoryOrder()) {
    if (std::find(reports.begin(), reports.end(), name) != reports.end()) expected.push_back(name);
  }
  CrashSDKConfig config;
  config.maxUploadCount = -1;
  checkUploadCrash(config, uploader_, dir_);
  client_->Wait(reports.size());
  EXPECT_EQ(Starts(), expected);
  auto received = Received();
  // Arrivals are compared as a sorted set; the order is checked through Starts.
  std::sort(received.begin(), received.end());
  auto sorted = reports;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(received, sorted);
  for (const std::string& name : reports) EXPECT_FALSE(Exists(name)) << name;
  for (const std::string& name : ignored) EXPECT_TRUE(Exists(name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ + "/" + ReportName(now_ - 30)));
}

TEST_F(PendingUploadIntegrationTest, MaximumZeroSendsNothing) {
  const std::string name = Write(ReportName(now_ - 100));
  CrashSDKConfig config;
  config.maxUploadCount = 0;
  checkUploadCrash(config, uploader_, dir_);
  // A later upload on the same worker runs after anything queued before it.
  const std::string probe = ::testing::TempDir() + "/probe.crash";
  std::ofstream(probe) << "probe";
  EXPECT_EQ(uploader_->UploadFileSync(CrashUploadUrl(), "probe.crash", probe, 30000).code, 200);
  // The client's own note of the outcome follows the uploader's answer.
  EXPECT_EQ(client_->Wait(1).size(), 1u);
  // Only the probe arrived, so the pass queued nothing for the report.
  EXPECT_EQ(Received(), std::vector<std::string>{"probe.crash"});
  EXPECT_TRUE(Exists(name));
}

TEST_F(PendingUploadIntegrationTest, NoAddressKeepsTheReports) {
  const std::string name = Write(ReportName(now_ - 100));
  SetCrashUploadUrl("");
  checkUploadCrash(CrashSDKConfig{}, uploader_, dir_);
  // The outcome still reaches the callback, but as 400, and only 200 deletes a report.
  EXPECT_EQ(client_->Wait(1).at(name), 400);
  EXPECT_TRUE(Exists(name));
  EXPECT_TRUE(Received().empty());
}

}  // namespace
}  // namespace avbase::crash

namespace avbase::crash {
namespace {

// Runs the probe with the test's environment, LUMEN_CRASH_UPLOAD_URL replaced
// by `url` (left out when null), and returns its output.
std::string ProbeUploadUrl(const char* url) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // 23 is the length of the variable's name with its "=", so a longer name with the same
    // beginning is kept.
    if (strncmp(*e, "LUMEN_CRASH_UPLOAD_URL=", 23) != 0) env.push_back(*e);
  }
  if (url) env.push_back(std::string("LUMEN_CRASH_UPLOAD_URL=") + url);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must not change from here until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = LUMEN_CRASH_PROBE;
  std::string mode = "upload-url";
  char* argv[] = {program.data(), mode.data(), nullptr};
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and the child closes the read end it
  // does not use.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end, or the read loop would not see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while (spawned == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Collects the child's exit status; a probe that failed or was killed by a signal fails the
  // check below.
  if (spawned == 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(CrashUploadUrlSetting, EnvironmentIsReadOnceAndTheSetterWins) {
  // "changed" repeats the first address because the value is cached at the first read; "set" shows
  // that the setter replaces it.
  EXPECT_EQ(ProbeUploadUrl("http://127.0.0.1:1/upload"),
            "first=http://127.0.0.1:1/upload\n"
            "changed=http://127.0.0.1:1/upload\n"
            "set=http://127.0.0.1:3/set\n");
  // Unset: empty, and a later environment value is not picked up.
  EXPECT_EQ(ProbeUploadUrl(nullptr),
            "first=\n"
            "changed=\n"
            "set=http://127.0.0.1:3/set\n");
}

}  // namespace
}  // namespace avbase::crash
