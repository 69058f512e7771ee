/*
 * Tests the worker loop and the uploader, first with a client that blocks on demand and then
 * against a local HTTPS server. Gates let the test and the worker wait for each other at exact
 * points, so the order of events does not depend on sleeps. Results collects callback outcomes
 * together with the name of the thread that delivered them. Objects captured by reference have to
 * outlive the worker's use of them, which decides where many of the locals are declared.
 */
#include "diagnostics/crash/tova_crash_uploader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/thread/thread.h"

namespace avbase::crash {
namespace {

using plat::testing::TestServer;
using testing::CrashLogCapture;
using Clock = std::chrono::steady_clock;

// A one-shot signal.
class Gate {
 public:
  // Stays open for good, so a Wait that comes after Open returns at once. Notifying under the lock
  // means a woken waiter cannot return, and perhaps destroy the gate, before the notification is
  // done.
  void Open() {
    std::lock_guard<std::mutex> l(lock_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the limit passes first, so that a broken test fails instead of hanging.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Gathers outcomes from the callbacks it hands out. They keep a plain pointer to this object, so
// it must outlive each upload that was given one.
class Results {
 public:
  CrashUploader::Callback Callback() {
    return [this](const CrashUploader::ResponseData& r) {
      std::lock_guard<std::mutex> l(lock_);
      results_.push_back(r);
      // Pushed under the same lock as the result, so equal indexes in both vectors belong to the
      // same call.
      threads_.push_back(plat::CurrentThreadName());
      cv_.notify_all();
    };
  }
  // Returns a copy of everything received so far, which may be more than `n`. A time-out is
  // recorded as a test failure but does not stop the caller.
  std::vector<CrashUploader::ResponseData> Wait(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return results_.size() >= n; }));
    return results_;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> l(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<CrashUploader::ResponseData> results_;
  std::vector<std::string> threads_;
};

std::string TempFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the path is handed out.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(CrashTaskThreadTest, RunsTasksInOrderAndIgnoresEmptyOnes) {
  auto loop = CreateTaskThread();
  std::mutex lock;
  std::vector<int> order;
  std::string thread;
  Gate done;
  loop->PostTask(std::function<void()>());  // must not reach the worker
  for (int i = 0; i < 5; ++i) {
    // `i` is captured by value because the loop variable has moved on by the time the worker runs
    // the task; the rest is shared by reference.
    loop->PostTask([&, i] {
      std::lock_guard<std::mutex> l(lock);
      order.push_back(i);
      thread = plat::CurrentThreadName();
      if (i == 4) done.Open();
    });
  }
  ASSERT_TRUE(done.Wait());
  // The last task opens the gate while it still holds `lock`, so getting the lock here means its
  // work on the shared variables and the gate is over.
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(thread, "crash_uploader");
}

// Blocks in Upload until released; records the files it was given.
class BlockingClient : public INetworkClient {
 public:
  void Upload(const std::string&, const std::string& fileName, const std::string&,
              Callback callback) override {
    {
      std::lock_guard<std::mutex> l(lock_);
      files_.push_back(fileName);
    }
    // Opened after the name is recorded, so a test that has waited for it knows that this call
    // holds the worker. The wait that follows is bounded, so a test that never opens `release_`
    // still ends.
    entered_.Open();
    release_.Wait(std::chrono::seconds(60));
    if (callback) callback(200, "");
  }
  Gate& entered() { return entered_; }
  Gate& release() { return release_; }
  std::vector<std::string> files() {
    std::lock_guard<std::mutex> l(lock_);
    return files_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> files_;
  Gate entered_, release_;
};

TEST(CrashUploaderTest, DestroyingDropsQueuedUploadsAfterTheRunningOneCompletes) {
  auto client = std::make_shared<BlockingClient>();
  const std::string path = TempFile("queued.crash", "report");
  Results first;
  int late_calls = 0;  // written only by a callback that must never run
  Gate dropped;
  {
    auto uploader = std::make_unique<CrashUploader>(client, nullptr);
    uploader->UploadFile("https://127.0.0.1/upload", "f0", path, first.Callback());
    // Once f0 is inside Upload the worker is busy, so f1 to f3 can only queue up behind it.
    ASSERT_TRUE(client->entered().Wait());
    {
      // The last copy goes when the queued tasks are discarded.
      std::shared_ptr<void> token(nullptr, [&](void*) { dropped.Open(); });
      for (int i = 1; i <= 3; ++i) {
        uploader->UploadFile("https://127.0.0.1/upload", "f" + std::to_string(i), path,
                             [token, &late_calls](const CrashUploader::ResponseData&) { ++late_calls; });
      }
    }
    // f0 is let go only after the queue was cleared. Released earlier, the worker could take f1
    // before the destructor discards it. A second thread is needed because reset() blocks this one
    // until the worker has ended.
    std::thread releaser([&] {
      dropped.Wait();
      client->release().Open();
    });
    uploader.reset();
    releaser.join();
  }
  const auto got = first.Wait(1);
  EXPECT_EQ(got[0].code, 200);
  EXPECT_EQ(late_calls, 0);
  EXPECT_EQ(client->files(), std::vector<std::string>{"f0"});
}

TEST(CrashUploaderTest, UnreadableFileFailsOnTheWorkerWithoutRequest) {
  auto client = std::make_shared<BlockingClient>();
  // Opened in advance, so an upload that wrongly reached the client would show up in files() at
  // the end instead of holding the worker.
  client->release().Open();
  CrashUploader uploader(client, nullptr);
  const std::string empty = TempFile("empty.crash", "");
  for (const std::string& path : {::testing::TempDir() + "/missing.crash", empty}) {
    SCOPED_TRACE(path);
    Results results;
    uploader.UploadFile("https://127.0.0.1/upload", "x.crash", path, results.Callback());
    const auto got = results.Wait(1);
    EXPECT_EQ(got[0].code, 400);
    EXPECT_EQ(got[0].message, "inner error! read file failed!!");
    EXPECT_EQ(results.threads()[0], "crash_uploader");
    // The limit is generous, so the read failure should arrive well before it and give 400, not
    // 408.
    const auto sync = uploader.UploadFileSync("https://127.0.0.1/upload", "x.crash", path, 30000);
    EXPECT_EQ(sync.code, 400);
    EXPECT_EQ(sync.message, "inner error! read file failed!!");
  }
  EXPECT_TRUE(client->files().empty());
}

class CrashUploaderIntegrationTest : public ::testing::Test {
 protected:
  // Gives the HTTP layer the test PKI's CA file for the length of each test, so that the local
  // server's certificate can be checked.
  void SetUp() override { plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file); }
  void TearDown() override { plat::SetHttpCaFile(""); }
};

TEST_F(CrashUploaderIntegrationTest, UploadsStartInCallOrderAndSyncReturnsTheAnswer) {
  CrashLogCapture log(0);
  TestServer server(TestServer::Kind::kHttps);
  std::mutex lock;
  std::vector<std::string> received;
  server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response&) {
    // The handler runs on the server's side, not on the test's thread, so `received` is guarded.
    std::lock_guard<std::mutex> l(lock);
    received.push_back(req.get_file_value("file").content);
  });
  server.Start();
  const std::string url = server.BaseUrl() + "/upload";
  CrashUploader uploader(nullptr, nullptr);
  Results results;
  uploader.UploadFile(url, "one.crash", TempFile("one.crash", "first"), results.Callback());
  uploader.UploadFile(url, "two.crash", TempFile("two.crash", "second"), results.Callback());
  for (const auto& r : results.Wait(2)) EXPECT_EQ(r.code, 200);
  std::vector<std::string> starts;
  for (const std::string& t : log.texts()) {
    // rfind with position 0 matches only at the start of the text, which makes this a prefix test.
    if (t.rfind("start upload for file: ", 0) == 0) starts.push_back(t);
  }
  // Compared before the third upload below, which would add a start line of its own. The order is
  // taken from the log, while for the server's side only the number of files is checked.
  EXPECT_EQ(starts, (std::vector<std::string>{"start upload for file: one.crash",
                                              "start upload for file: two.crash"}));
  const auto sync = uploader.UploadFileSync(url, "three.crash", TempFile("three.crash", "third"), 30000);
  EXPECT_EQ(sync.code, 200);
  EXPECT_EQ(sync.message, "");
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(received.size(), 3u);
}

// Adds nothing to the fixture but a separate suite name, by which its timing-dependent test can be
// selected or left out.
class CrashUploaderSerialIntegrationTest : public CrashUploaderIntegrationTest {};

TEST_F(CrashUploaderSerialIntegrationTest, SyncTimesOutWhileTheUploadGoesOn) {
  const std::string path = TempFile("slow.crash", "slow report");
  // 500 lets the wait run out while the server holds its answer; 0 gives up at once, perhaps
  // before the request has even been sent.
  for (const uint64_t limit_ms : {uint64_t{500}, uint64_t{0}}) {
    SCOPED_TRACE(limit_ms);
    Gate answer;  // the server holds its answer until the test opens this (2 s at most)
    Gate received;
    std::string content;
    TestServer server(TestServer::Kind::kHttps);
    server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response&) {
      content = req.get_file_value("file").content;
      received.Open();
      answer.Wait(std::chrono::seconds(2));
    });
    server.Start();
    // Declared after the server and the gates, so it is destroyed first and its worker has
    // finished the upload before they go.
    CrashUploader uploader(nullptr, nullptr);
    const auto start = Clock::now();
    const auto r = uploader.UploadFileSync(server.BaseUrl() + "/upload", "slow.crash", path, limit_ms);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(r.code, 408);
    EXPECT_EQ(r.message, "Request Timeout");
    EXPECT_GE(elapsed, std::chrono::milliseconds(limit_ms));
    // An UploadFileSync that waited for the held answer would take about 2 s and break these
    // bounds: 2 s for the limit of 500 ms, 1 s for the limit of 0.
    EXPECT_LT(elapsed, std::chrono::seconds(limit_ms ? 2 : 1));
    // The request may arrive only after the time-out was returned, which shows that the upload
    // went on. The handler fills `content` before opening this gate, so it can be read below
    // without a lock of its own.
    ASSERT_TRUE(received.Wait());
    answer.Open();
    EXPECT_EQ(content, "slow report");
  }
}

}  // namespace
}  // namespace avbase::crash
