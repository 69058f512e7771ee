/*
 * Exercises the asynchronous client, and in places HttpPerform beside it, against local test
 * servers, and checks the entries produced by the resolve overrides. Completions arrive on the
 * worker thread and handlers run on server threads, so whatever they share with the test body is
 * guarded by a mutex. Completions gathers results for the test to wait on, and Gate holds a server
 * handler still while the test looks at what happens meanwhile. Most objects are captured by
 * reference, so a test has to wait for its transfers before it leaves the scope.
 */
#include "platform/http/http_async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/http_resolve.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/thread/thread.h"

namespace plat {
namespace {

using testing::TestServer;

// Collects completions and lets the test wait for them.
class Completions {
 public:
  // The callback holds a pointer to this object, which must outlive the transfer. It notifies
  // under the lock, so a waiter cannot return and destroy the condition variable while notify_all
  // is still running.
  HttpGetCompletion Callback() {
    return [this](const HttpGetResult& result) {
      std::lock_guard<std::mutex> l(lock_);
      results_.push_back(result);
      threads_.push_back(CurrentThreadName());
      changed_.notify_all();
    };
  }
  // The first `n` results; fails the test when they do not come in 30 s.
  std::vector<HttpGetResult> Wait(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    EXPECT_TRUE(changed_.wait_for(l, std::chrono::seconds(30), [&] { return results_.size() >= n; }))
        << "got " << results_.size() << " of " << n;
    // Returns all results so far, which may be more than n, or fewer after a time-out.
    return results_;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(lock_);
    return results_.size();
  }
  // Holds one name per result, in the same order as the results.
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> l(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<HttpGetResult> results_;
  std::vector<std::string> threads_;
};

// A one-shot gate the server's handler waits on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Has no time limit: a handler stays here until the test calls Open.
  void WaitOpen() {
    std::unique_lock<std::mutex> l(lock_);
    changed_.wait(l, [&] { return open_; });
  }
  void MarkEntered() {
    std::lock_guard<std::mutex> l(lock_);
    entered_ = true;
    changed_.notify_all();
  }
  // Returns false after 30 s, so that a request which never reaches the handler fails the test
  // instead of hanging it.
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::seconds(30), [&] { return entered_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

// The CA file and the overrides are process-wide, so each test puts them back for whichever test
// runs next.
class HttpAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHttpCaFile(testing::GetTestPki().ca_file); }
  void TearDown() override {
    SetHttpCaFile("");
    ClearHttpResolveOverrides();
  }
};

TEST_F(HttpAsyncTest, StatusAndErrorsReachTheCompletionOnTheWorker) {
  TestServer server(TestServer::Kind::kHttps);
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    // 1 << 20 is 1048576 bytes, far above the 65536 that are read, so this answer is cut as well
    // and must still report 200 without an error.
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  server.server().Get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
  });
  // Without the cut this answer would run until the time-out.
  server.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  server.Start();
  TestServer untrusted(TestServer::Kind::kHttpsUntrusted);
  untrusted.Start();
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/ok";

  // A status of 0 stands for no HTTP answer; error tells whether an error text is expected. A 500
  // is a completed transfer and has none.
  struct Case {
    std::string url;
    int status;
    bool error;
  };
  const std::vector<Case> cases = {{server.BaseUrl() + "/ok", 200, false},
                                   {server.BaseUrl() + "/fail", 500, false},
                                   {server.BaseUrl() + "/endless", 200, false},
                                   {refused, 0, true},
                                   {untrusted.BaseUrl() + "/ok", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Completions done;
    // The 120 s time-out is longer than the 30 s that Wait allows, so the endless answer passes
    // only if the body limit ends it.
    HttpGetAsync(c.url, 120000, done.Callback());
    const auto results = done.Wait(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.status);
    EXPECT_EQ(results[0].error.empty(), !c.error) << results[0].error;
    EXPECT_EQ(done.threads()[0], "http_async");
  }
}

TEST_F(HttpAsyncTest, StartReturnsBeforeTheAnswerAndCompletionsMayStartRequests) {
  TestServer server(TestServer::Kind::kHttps);
  Gate gate;
  server.server().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    gate.MarkEntered();
    gate.WaitOpen();
    res.status = 200;
  });
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.Start();

  Completions held;
  HttpGetAsync(server.BaseUrl() + "/held", 60000, held.Callback());
  // Once the handler has been entered, the request is known to be under way, so a count of 0
  // afterwards shows that the call returned without waiting for the answer.
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(held.count(), 0u);

  // While one transfer is held, another one runs and chains a third from its
  // completion.
  Completions chained;
  const std::string next = server.BaseUrl() + "/ok";
  // Starting a request inside a completion would deadlock if the worker held its lock while
  // running it.
  HttpGetAsync(next, 60000, [&](const HttpGetResult& first) {
    EXPECT_EQ(first.status, 204);
    HttpGetAsync(next, 60000, chained.Callback());
  });
  EXPECT_EQ(chained.Wait(1)[0].status, 204);
  // The held transfer is still open after two others have finished, so transfers do not run one
  // after another.
  EXPECT_EQ(held.count(), 0u);

  gate.Open();
  EXPECT_EQ(held.Wait(1)[0].status, 200);
}

TEST_F(HttpAsyncTest, HttpsFollowsHttpsRedirectsOnly) {
  TestServer plain(TestServer::Kind::kHttp);
  plain.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
  });
  plain.Start();
  TestServer secure(TestServer::Kind::kHttps);
  secure.server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.BaseUrl() + "/target", 302);
  });
  secure.server().Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.BaseUrl() + "/target", 302);
  });
  secure.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
  });
  secure.Start();

  Completions done;
  HttpGetAsync(secure.BaseUrl() + "/to-secure", 60000, done.Callback());
  HttpGetAsync(secure.BaseUrl() + "/to-plain", 60000, done.Callback());
  HttpGetAsync(plain.BaseUrl() + "/target", 60000, done.Callback());
  HttpGetAsync("HTTPS" + secure.BaseUrl().substr(5) + "/to-plain", 60000, done.Callback());
  const auto results = done.Wait(4);
  // Completions may come in any order, so outcomes are counted by status: 202 comes only from the
  // secure target and 200 only from the plain one. Had either redirect to http been followed,
  // plain_ok would exceed 1.
  int followed = 0, refused = 0, plain_ok = 0;
  for (const HttpGetResult& r : results) {
    if (r.status == 202) ++followed;
    if (r.status == 0 && !r.error.empty()) ++refused;
    if (r.status == 200) ++plain_ok;
  }
  EXPECT_EQ(followed, 1);
  // The lower-case and the upper-case https request to /to-plain. Their status is 0, not 302,
  // because a plain GET does not keep the status of a failed transfer.
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(plain_ok, 1);
}

TEST_F(HttpAsyncTest, ResolveOverrideServesTheTestHostNameToBothClients) {
  TestServer server(TestServer::Kind::kHttps);
  std::mutex lock;
  std::vector<std::string> hosts;
  server.server().Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(lock);
    hosts.push_back(req.get_header_value("Host"));
    res.status = 200;
  });
  server.Start();
  const std::string host_port =
      std::string(testing::kTestHostName) + ":" + std::to_string(server.port());
  // Only the address to connect to changes; the URL, and with it the Host field and the name
  // checked by TLS, keeps the host name.
  SetHttpResolveOverride(host_port, "127.0.0.1");
  const std::string url = "https://" + host_port + "/who";

  Completions done;
  HttpGetAsync(url, 60000, done.Callback());
  EXPECT_EQ(done.Wait(1)[0].status, 200);
  HttpRequest request;
  request.url = url;
  const HttpResponse response = HttpPerform(request);
  EXPECT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 200);
  std::lock_guard<std::mutex> l(lock);
  // One entry from each client, both with the original name and port and not the loopback address.
  EXPECT_EQ(hosts, (std::vector<std::string>{host_port, host_port}));
}

TEST(HttpResolveTest, EntriesAddAndForget) {
  // Other tests of the process may have left removals behind.
  const auto has = [](const std::string& entry) {
    const std::vector<std::string> entries = HttpResolveEntries();
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  };
  SetHttpResolveOverride("a.test:1", "127.0.0.1");
  SetHttpResolveOverride("b.test:2", "[::1]");
  EXPECT_TRUE(has("a.test:1:127.0.0.1"));
  EXPECT_TRUE(has("b.test:2:[::1]"));
  EXPECT_FALSE(has("-a.test:1"));
  // An empty address withdraws the override, which leaves a removal entry with a leading minus.
  SetHttpResolveOverride("a.test:1", "");
  EXPECT_TRUE(has("-a.test:1"));
  EXPECT_FALSE(has("a.test:1:127.0.0.1"));
  // Setting the name again must also cancel its removal, or both entries would be handed to
  // libcurl.
  SetHttpResolveOverride("a.test:1", "127.0.0.2");
  EXPECT_TRUE(has("a.test:1:127.0.0.2"));
  EXPECT_FALSE(has("-a.test:1"));
  // Clearing turns each active override into a removal; it does not just empty the list.
  ClearHttpResolveOverrides();
  EXPECT_TRUE(has("-a.test:1"));
  EXPECT_TRUE(has("-b.test:2"));
  EXPECT_FALSE(has("b.test:2:[::1]"));
}

// A server that sets a cookie and allows caching gets every request, and
// never a cookie back, from either client.
TEST_F(HttpAsyncTest, NoCookieIsKeptAndNothingIsCached) {
  TestServer server(TestServer::Kind::kHttps);
  std::mutex lock;
  int requests = 0;
  std::vector<std::string> cookies;
  server.server().Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(lock);
    ++requests;
    if (req.has_header("Cookie")) cookies.push_back(req.get_header_value("Cookie"));
    // Valid for an hour, like the caching allowed below, so a client that kept either would show
    // it in the second round.
    res.set_header("Set-Cookie", "session=s3cr3t; Path=/; Max-Age=3600");
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_header("ETag", "\"v1\"");
    res.set_content("cacheable", "text/plain");
  });
  server.Start();
  const std::string url = server.BaseUrl() + "/page";
  for (int i = 0; i < 2; ++i) {
    Completions done;
    HttpGetAsync(url, 60000, done.Callback());
    EXPECT_EQ(done.Wait(1)[0].status, 200);
    HttpRequest request;
    request.url = url;
    EXPECT_EQ(HttpPerform(request).status, 200);
  }
  std::lock_guard<std::mutex> l(lock);
  // Two rounds with two clients each; an answer served from a cache would make this fewer.
  EXPECT_EQ(requests, 4);
  EXPECT_TRUE(cookies.empty()) << cookies.front();
}

TEST_F(HttpAsyncTest, SendCarriesMethodHeadersAndBodyAndReturnsTheAnswer) {
  TestServer server(TestServer::Kind::kHttps);
  std::mutex lock;
  std::string method, body, type, expect_header;
  // Starts as true so that the final check passes only if the handler ran and found no such field.
  bool has_expect = true;
  server.server().Post("/in", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(lock);
    method = req.method;
    body = req.body;
    type = req.get_header_value("X-Kind");
    has_expect = req.has_header("Expect");
    res.status = 202;
    res.set_content("taken", "text/plain");
  });
  server.Start();
  // Large enough for libcurl to ask for 100-continue unless told not to.
  std::string payload(2 << 20, 'p');
  // A body measured as a C string would stop after 7 bytes, so this checks that the explicit size
  // is used.
  payload[7] = '\0';
  HttpRequest request;
  request.method = HttpRequest::Method::kPost;
  request.url = server.BaseUrl() + "/in";
  request.headers = {{"Content-Type", "application/octet-stream"}, {"X-Kind", "crash"}};
  request.body = payload;

  // Separate from the handler's lock, since the completion runs on the worker thread and the
  // handler on a server thread.
  std::mutex done_lock;
  std::condition_variable done_cv;
  std::vector<HttpSendResult> results;
  std::string thread;
  HttpSendAsync(request, [&](const HttpSendResult& r) {
    std::lock_guard<std::mutex> l(done_lock);
    results.push_back(r);
    thread = CurrentThreadName();
    done_cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(done_lock);
    ASSERT_TRUE(done_cv.wait_for(l, std::chrono::seconds(30), [&] { return !results.empty(); }));
    EXPECT_EQ(results[0].status, 202);
    EXPECT_EQ(results[0].error, "");
    EXPECT_EQ(results[0].body, "taken");
    EXPECT_EQ(thread, "http_async");
  }
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(method, "POST");
  // Compared as a bool so that a mismatch prints the size and not 2 MiB of payload.
  EXPECT_TRUE(body == payload) << body.size();
  EXPECT_EQ(type, "crash");
  EXPECT_FALSE(has_expect);
}

}  // namespace
}  // namespace plat
