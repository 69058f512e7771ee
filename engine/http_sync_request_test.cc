/*
 * Runs HttpSyncRequest against a local HTTPS server and checks both sides: the result the caller
 * gets and the request the server saw. The handlers store what they received in the fixture, and
 * the tests read it after the call has returned.
 */
#include "engine/http_sync_request.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"

namespace avcore {
namespace {

using plat::testing::TestServer;

class HttpSyncRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's certificate comes from the test PKI, so its CA has to be set before any request
    // is made.
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      method_ = req.method;
      body_ = req.body;
      header_ = req.get_header_value("X-Token");
      res.set_content("ok:" + req.body, "text/plain");
    };
    server_.server().Get("/echo", echo);
    server_.server().Post("/echo", echo);
    server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 302);
    });
    server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    server_.Start();
  }
  void TearDown() override { plat::SetHttpCaFile(""); }

  TestServer server_{TestServer::Kind::kHttps};
  std::string method_, body_, header_;
};

TEST_F(HttpSyncRequestTest, MethodOnePostsOthersGet) {
  struct Case {
    int32_t method;
    const char* seen;
  };
  // Method 7 stands for the values with no meaning of their own, which must fall back to GET.
  for (const Case& c : {Case{1, "POST"}, Case{0, "GET"}, Case{7, "GET"}}) {
    SCOPED_TRACE(c.method);
    const std::string body = c.method == 1 ? "payload" : "";
    const HttpResult result =
        HttpSyncRequest(server_.BaseUrl() + "/echo", c.method, {{"X-Token", "t1"}}, body);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "ok:" + body);
    EXPECT_EQ(method_, c.seen);
    EXPECT_EQ(header_, "t1");
    EXPECT_EQ(body_, body);
  }
}

TEST_F(HttpSyncRequestTest, RedirectErrorStatusAndFailures) {
  // The redirect is followed, so the caller sees the echo's 200 and body, not the 302.
  HttpResult result = HttpSyncRequest(server_.BaseUrl() + "/moved", 0, {}, "");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "ok:");

  result = HttpSyncRequest(server_.BaseUrl() + "/missing", 0, {}, "");
  EXPECT_EQ(result.status, 404);
  // The server did send "gone", but a body is kept just for status 200.
  EXPECT_EQ(result.body, "");

  // Nothing listens on this port, so the URL passes the check and the connection itself fails.
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(plat::testing::UnusedLoopbackPort()) + "/x";
  result = HttpSyncRequest(refused, 1, {}, "x");
  EXPECT_EQ(result.status, 400);
  EXPECT_EQ(result.body, "callfailed, error != nil");

  for (const char* url : {"", "127.0.0.1/x", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    result = HttpSyncRequest(url, 1, {}, "x");
    EXPECT_EQ(result.status, 400);
    // The text tells this refusal from the transport failure above, which has the same status 400.
    EXPECT_EQ(result.body, "bad request, invalid url");
  }
  // Upper-case schemes pass the check.
  result = HttpSyncRequest("HTTPS://127.0.0.1:" + std::to_string(server_.port()) + "/echo", 0, {},
                           "");
  EXPECT_EQ(result.status, 200);
}

}  // namespace
}  // namespace avcore
