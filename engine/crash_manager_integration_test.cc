// Three runs of an application with the real crash reporter: a crash, the
// start after it (report answered 500) and the start after that (200).
#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/crash/tova_crash_md5.h"
#include "platform/http/testing/test_https_server.h"

// POSIX leaves the declaration of environ to the program. Run() walks this null-terminated array
// to build the child's environment.
extern char** environ;

namespace avcore {
namespace {

namespace fs = std::filesystem;

// What one child run left behind. The status is the raw value from waitpid(), so it has to go
// through WIFEXITED or WIFSIGNALED first; it stays -1 if the child could not be spawned.
struct RunOutput {
  int status = -1;
  std::vector<std::string> log;
  // A repeated event name overwrites the earlier parameters here, so only event_order shows a
  // duplicate.
  std::map<std::string, std::string> events;  // name -> parameter JSON
  std::vector<std::string> event_order;
  bool answered = false;

  bool Logged(const std::string& text) const {
    for (const auto& l : log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Reads one level of JSON. Nested objects travel as JSON text inside a string, which is why the
// test applies this twice to reach crash_info. Members that are not strings are dropped silently,
// so a size check on the result counts string members only.
std::map<std::string, std::string> StringMembers(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  std::map<std::string, std::string> out;
  EXPECT_FALSE(doc.HasParseError()) << text;
  if (doc.HasParseError() || !doc.IsObject()) return out;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    if (it->value.IsString()) out[it->name.GetString()] = it->value.GetString();
  }
  return out;
}

// A directory that cannot be opened gives the same empty list as an empty one. Names with a
// leading dot are kept, because the crash record has one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CrashManagerIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time apart; remove_all() clears what an
    // earlier process with the same pid may have left.
    root_ = fs::temp_directory_path() / ("lumen_crash_runs_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The handler can run on a server thread, hence the lock around received_ and the atomic
    // status_. An upload is recorded before it is answered, so refused ones count too.
    server_.server().Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(lock_);
      const auto file = req.get_file_value("file");
      received_.push_back({file.filename, file.content});
      res.status = status_.load();
    });
    server_.Start();
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(root_);
  }

  std::string CrashDir() const { return (root_ / "crash").string(); }

  // Starts the child program, waits for it and sorts its output file into a RunOutput. root_ is
  // not cleaned between calls: what one run leaves in the crash directory is the input of the
  // next.
  RunOutput Run(const std::string& action) {
    const std::string out_file = (root_ / "out.txt").string();
    // Without this, a child that died before writing would seem to have produced the previous
    // run's lines.
    fs::remove(out_file);
    std::vector<std::string> args = {LUMEN_CRASH_RUN_CHILD, root_.string(),
                                     server_.BaseUrl() + "/upload",
                                     plat::testing::GetTestPki().ca_file, out_file, action};
    // These pointers refer into the strings of args, so args must not change from here until the
    // spawn. The same holds for env and envp below.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // The sanitizers leave the crash signals to the crash reporter.
    std::string asan = "ASAN_OPTIONS=";
    std::string tsan = "TSAN_OPTIONS=";
    for (char** e = environ; *e; ++e) {
      // The sanitizer variables are held back from env and added once after the loop, so the child
      // does not see two entries of the same name.
      if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
        asan = *e;
      } else if (strncmp(*e, "TSAN_OPTIONS=", 13) == 0) {
        tsan = *e;
      } else if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "LUMEN_RESOURCE_DIR=", 19) != 0) {
        // The child's bundle is its own directory, where the fixture lies.
        env.push_back(*e);
      }
    }
    for (std::string* options : {&asan, &tsan}) {
      // With "ASAN_OPTIONS=verbosity=1" a colon is needed before the additions; a bare
      // "ASAN_OPTIONS=" takes them directly. They go last because a later sanitizer setting
      // overrides an earlier one.
      if (options->back() != '=') *options += ":";
      *options += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
                  "allocator_may_return_null=1:detect_leaks=0";
      env.push_back(*options);
    }
    env.push_back("HOME=" + root_.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    RunOutput out;
    pid_t pid = 0;
    // The first argument is used as a path, without a search through PATH. Failure comes back as a
    // nonzero return value.
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "spawn " << args[0];
      return out;
    }
    // Waiting first means the output file is no longer being written when it is read.
    waitpid(pid, &out.status, 0);
    std::ifstream in(out_file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("L ", 0) == 0) out.log.push_back(line.substr(2));
      if (line.rfind("E ", 0) == 0) {
        const size_t tab = line.find('\t');
        // For "E sdkCrashInstalled", a tab and JSON, the tab is at index 19, so the name is the 17
        // characters from index 2.
        const std::string name = line.substr(2, tab - 2);
        out.events[name] = line.substr(tab + 1);
        out.event_order.push_back(name);
      }
      if (line == "W 1") out.answered = true;
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> Received() {
    std::lock_guard<std::mutex> l(lock_);
    return received_;
  }

  fs::path root_;
  plat::testing::TestServer server_{plat::testing::TestServer::Kind::kHttps};
  std::atomic<int> status_{500};
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST_F(CrashManagerIntegrationTest, CrashThenTwoStarts) {
  // 1. Installed, then killed by the fixture's null write: one record.
  const RunOutput first = Run("crash");
  // The reporter must not swallow the signal: the process still has to die of SIGSEGV after the
  // record is written.
  ASSERT_TRUE(WIFSIGNALED(first.status) && WTERMSIG(first.status) == SIGSEGV) << first.status;
  EXPECT_TRUE(first.answered);
  EXPECT_EQ(first.event_order, (std::vector<std::string>{"sdkCrashInstalled"}));
  const auto installed = StringMembers(StringMembers(first.events.at("sdkCrashInstalled")).at("crash_info"));
  EXPECT_EQ(installed.size(), 5u);
  EXPECT_EQ(installed.at("crash_dir"), CrashDir() + "/");
  EXPECT_EQ(installed.at("zuravi_id"), "tova-livepusher-ios");
  EXPECT_EQ(installed.at("upload_crash"), "1");
  EXPECT_TRUE(first.Logged("install crash handler success!"));
  std::vector<std::string> entries = Entries(CrashDir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(".crash_record_", 0), 0u) << entries[0];
  EXPECT_TRUE(Received().empty());

  // 2. The next start writes the report, reports the crash and sends the
  // report, which the service refuses: it stays.
  status_ = 500;
  const RunOutput second = Run("exit");
  ASSERT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.status;
  EXPECT_TRUE(second.answered);
  entries = Entries(CrashDir());
  ASSERT_EQ(entries.size(), 1u) << "record and description gone, report kept";
  const std::string report = entries[0];
  EXPECT_NE(report.find(".crash"), std::string::npos);
  // rfind() with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(report.rfind("vovovezavu-vid_1.6.0-Lumen_221202110028_", 0), 0u) << report;
  EXPECT_EQ(second.event_order,
            (std::vector<std::string>{"sdkCrashInstalled", "sdkLastExitWithCrash"}));
  const auto last = StringMembers(StringMembers(second.events.at("sdkLastExitWithCrash")).at("crash_info"));
  // The five install parameters plus eight values that describe the crash.
  EXPECT_EQ(last.size(), 13u);
  EXPECT_EQ(last.at("crash_file_name"), report);
  EXPECT_EQ(last.at("crash_module"), "lumen");
  EXPECT_EQ(last.at("capture_result"), "0");
  const auto stack = StringMembers(last.at("crash_stack_info"));
  // The stack id is recomputed from five values, each followed by a comma, the last one included.
  const std::string summary = stack.at("app_first_index") + "," + stack.at("module_first_index") +
                              "," + stack.at("stack_deep") + "," + stack.at("crash_tag") + "," +
                              stack.at("crash_msg") + ",";
  EXPECT_EQ(stack.at("stack_id"), avbase::crash::md5Hex(summary));
  EXPECT_NE(stack.at("crash_msg").find("lumen_crash_fixture"), std::string::npos)
      << last.at("crash_stack_info");
  EXPECT_TRUE(second.Logged("exit crash last time! "));
  auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, report);
  // The refused report is still on disk, so the upload can be compared with it byte for byte.
  EXPECT_EQ(received[0].second, ReadAll(CrashDir() + "/" + report));

  // 3. A clean start: the report goes again, is accepted and deleted.
  status_ = 200;
  const RunOutput third = Run("exit");
  ASSERT_TRUE(WIFEXITED(third.status) && WEXITSTATUS(third.status) == 0) << third.status;
  EXPECT_TRUE(third.answered);
  EXPECT_TRUE(third.Logged("exit normally last time"));
  EXPECT_EQ(third.event_order, (std::vector<std::string>{"sdkCrashInstalled"}));
  received = Received();
  // received_ is not cleared between runs: index 0 is the refused attempt, index 1 this one.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].first, report);
  EXPECT_TRUE(Entries(CrashDir()).empty());
}

}  // namespace
}  // namespace avcore
