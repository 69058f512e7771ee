/*
 * Sends real requests through HttpPerform to loopback servers and checks both ends: what the
 * server received and what the caller got back. The fixture installs the test CA, and Serve()
 * registers handlers that copy an /echo request into seen_ on a server thread. The copy is made
 * before the answer goes out, so a test reads seen_ only after HttpPerform has returned. Tests
 * that need special answers register their own handlers, which has to happen before Start().
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing/test_https_server.h"

namespace plat {
namespace {

using testing::TestServer;

// What the server saw of the last request.
struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

// httplib adds the peer and local addresses to the header map.
bool IsPseudoHeader(const std::string& name) {
  // Counting these as sent fields would break the exact comparison of header names in
  // PostWithoutHeadersCarriesOnlyLibcurlFields.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Installs the test CA before each test and clears the setting afterwards. A test body owns its
// server as a local, so the server has stopped before the fixture goes away with seen_, which the
// handlers write to.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHttpCaFile(testing::GetTestPki().ca_file); }
  void TearDown() override { SetHttpCaFile(""); }

  void Serve(TestServer& server) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      seen_.method = req.method;
      seen_.path = req.path;
      seen_.body = req.body;
      // The map outlives a request, so a field left from an earlier case could satisfy a later
      // check.
      seen_.headers.clear();
      for (const auto& [name, value] : req.headers) {
        if (!IsPseudoHeader(name)) seen_.headers[name] = value;
      }
      // The prefix keeps the answer non-empty even for an empty body, so a lost answer cannot pass
      // for a correct one.
      res.set_content("answer:" + req.body, "text/plain");
    };
    server.server().Get("/echo", record);
    server.server().Post("/echo", record);
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 302);
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server.Start();
  }

  Seen seen_;
};

TEST_F(HttpTest, MethodHeadersAndBodyReachTheServer) {
  TestServer server(TestServer::Kind::kHttps);
  Serve(server);
  struct Case {
    HttpRequest::Method method;
    const char* method_name;
    std::string body;
  };
  for (const Case& c : {Case{HttpRequest::Method::kPost, "POST", "{\"a\":1}"},
                        Case{HttpRequest::Method::kGet, "GET", ""},
                        Case{HttpRequest::Method::kPost, "POST", ""}}) {
    SCOPED_TRACE(c.method_name + std::string(" body=") + c.body);
    HttpRequest request;
    request.method = c.method;
    request.url = server.BaseUrl() + "/echo";
    request.headers = {{"X-First", "one"}, {"X-Second", "two"}};
    request.body = c.body;
    const HttpResponse response = HttpPerform(request);
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "answer:" + c.body);
    EXPECT_EQ(seen_.method, c.method_name);
    EXPECT_EQ(seen_.body, c.body);
    EXPECT_EQ(seen_.headers["X-First"], "one");
    EXPECT_EQ(seen_.headers["X-Second"], "two");
  }
}

TEST_F(HttpTest, PostWithoutHeadersCarriesOnlyLibcurlFields) {
  TestServer server(TestServer::Kind::kHttps);
  Serve(server);
  HttpRequest request;
  request.method = HttpRequest::Method::kPost;
  request.url = server.BaseUrl() + "/echo";
  request.body = "{}";
  ASSERT_TRUE(HttpPerform(request).ok);
  std::set<std::string> names;
  for (const auto& [name, value] : seen_.headers) names.insert(name);
  // Compares the whole set, so an added field such as User-Agent fails the test just as a missing
  // one does.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
}

TEST_F(HttpTest, RedirectIsFollowedAndErrorStatusKeepsItsCode) {
  TestServer server(TestServer::Kind::kHttp);
  Serve(server);
  HttpRequest request;
  request.url = server.BaseUrl() + "/moved";
  HttpResponse response = HttpPerform(request);
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 200);
  // The /moved handler does not record, so this path can only come from the request made after the
  // redirect.
  EXPECT_EQ(seen_.path, "/echo");

  request.url = server.BaseUrl() + "/missing";
  response = HttpPerform(request);
  // ok tells that an answer arrived, whatever its status; the 404 is left for the caller to judge.
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(response.status, 404);
}

// Covers three ways to get no answer: a port where nothing listens, a certificate from an unknown
// CA, and a scheme that is not HTTP.
TEST_F(HttpTest, TransportFailures) {
  TestServer untrusted(TestServer::Kind::kHttpsUntrusted);
  Serve(untrusted);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort());
  for (const std::string& url :
       {refused + "/echo", untrusted.BaseUrl() + "/echo", std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    HttpRequest request;
    request.url = url;
    const HttpResponse response = HttpPerform(request);
    EXPECT_FALSE(response.ok);
    EXPECT_FALSE(response.error.empty());
    EXPECT_TRUE(response.body.empty());
  }
}

TEST_F(HttpTest, TestCaIsNeededToReachTheTestServer) {
  TestServer server(TestServer::Kind::kHttps);
  Serve(server);
  HttpRequest request;
  request.url = server.BaseUrl() + "/echo";
  // The server keeps running while the CA changes, so the setting has to take effect on the very
  // next request.
  SetHttpCaFile("");
  EXPECT_FALSE(HttpPerform(request).ok);
  SetHttpCaFile(testing::GetTestPki().ca_file);
  EXPECT_TRUE(HttpPerform(request).ok);
  // The certificate names 127.0.0.1 and localhost, nothing else.
  request.url = "https://localhost:" + std::to_string(server.port()) + "/echo";
  EXPECT_TRUE(HttpPerform(request).ok);
}

TEST_F(HttpTest, AnswerLongerThanTheLimitEndsTheTransfer) {
  TestServer server(TestServer::Kind::kHttps);
  // Without the limit this answer would run until the request's time-out.
  server.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // Chunked encoding carries no total length, so the client can refuse this answer only by
    // counting bytes as they come. Once it hangs up, the write fails and the returned false ends
    // the handler.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  server.server().Get("/fixed", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'y'), "text/plain");
  });
  server.Start();
  // The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999. A limit of 0
  // means no limit. The endless answer has no exact size, so it only has to exceed 1048576.
  struct Case {
    std::string path;
    size_t limit;
    bool too_large;
    uint64_t size;  // reported for a refused answer (0: any)
  } cases[] = {
      {"/endless", 1 << 20, true, 0},
      {"/fixed?n=5000", 4999, true, 5000},
      {"/fixed?n=5000", 5000, false, 0},
      {"/fixed?n=5000", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    HttpRequest request;
    request.url = server.BaseUrl() + c.path;
    request.timeout_ms = 30000;
    request.max_body_bytes = c.limit;
    const HttpResponse response = HttpPerform(request);
    EXPECT_EQ(response.too_large, c.too_large);
    EXPECT_EQ(response.ok, !c.too_large) << response.error;
    if (c.too_large) {
      EXPECT_TRUE(response.body.empty());
      EXPECT_GT(response.body_size, c.limit);
      if (c.size) {
        EXPECT_EQ(response.body_size, c.size);
      }
    } else {
      EXPECT_EQ(response.body.size(), 5000u);
    }
  }
}

// Runs the four redirects between a plain and a TLS server; only the step from https to http has
// to be refused.
TEST_F(HttpTest, HttpsFollowsOnlyHttpsRedirects) {
  TestServer plain(TestServer::Kind::kHttp);
  TestServer secure(TestServer::Kind::kHttps);
  std::string to_plain;
  std::string to_secure;
  for (TestServer* server : {&plain, &secure}) {
    // Captured by reference: the ports, and so the targets, are known only after both servers have
    // started, when the handlers are already registered.
    server->server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(to_plain, 302);
    });
    server->server().Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(to_secure, 302);
    });
  }
  plain.server().Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
    seen_.path = req.path;
    res.set_content("plain", "text/plain");
  });
  secure.server().Get("/echo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  plain.Start();
  secure.Start();
  to_plain = plain.BaseUrl() + "/echo";
  to_secure = secure.BaseUrl() + "/echo";
  struct Case {
    std::string url;
    bool followed;
  } cases[] = {
      {secure.BaseUrl() + "/to-plain", false},
      {secure.BaseUrl() + "/to-secure", true},
      {plain.BaseUrl() + "/to-secure", true},
      {plain.BaseUrl() + "/to-plain", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Keeps the cases independent of their order: a path left by an earlier one would look like a
    // visit to the plain server.
    seen_ = Seen();
    HttpRequest request;
    request.url = c.url;
    const HttpResponse response = HttpPerform(request);
    EXPECT_EQ(response.ok, c.followed) << response.error;
    if (c.followed) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, c.url.find("to-plain") != std::string::npos ? "plain" : "secure");
    } else {
      EXPECT_TRUE(seen_.path.empty()) << "the plain server was reached";
    }
  }
}

TEST(HttpUrlTest, AcceptsOnlyParsableHttpAndHttpsUrls) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://127.0.0.1:8443/upload", true}, {"HTTP://host/x", true}, {"http://host", true},
      {"ht tp://x", false}, {"ftp://host/x", false}, {"file:///etc/passwd", false},
      {"", false}, {"/upload", false}, {"https://", false}};
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsHttpUrl(url), ok) << url;
}

}  // namespace
}  // namespace plat
