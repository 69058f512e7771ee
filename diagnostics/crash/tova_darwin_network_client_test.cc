/*
 * Runs the uploader against HTTP servers started by the tests. Transfers answer on another thread,
 * so Outcomes and Recorder collect results under a lock and let a test wait for a count.
 * RawHttpServer keeps the request bytes as sent, for the exact body check, while the fixture's
 * HTTPS server parses the form and also serves an error status. Two plain tests at the end cover
 * the answer filter and the boundary without a network.
 */
#include "diagnostics/crash/tova_darwin_network_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/crash/testing/crash_log_capture.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/thread/thread.h"

namespace avbase::crash {
namespace {

using plat::testing::TestServer;
using testing::CrashLogCapture;

struct Outcome {
  long long code;
  std::string text;
  std::string thread;
};

// Collects callback outcomes; Wait fails the test after 30 s.
class Outcomes {
 public:
  // The returned function keeps a pointer to this object, so an Outcomes must live until its
  // upload has answered.
  INetworkClient::Callback Callback() {
    return [this](long long code, const std::string& text) {
      std::lock_guard<std::mutex> l(lock_);
      outcomes_.push_back({code, text, plat::CurrentThreadName()});
      cv_.notify_all();
    };
  }
  // Returns a copy taken under the lock. After a timeout it holds fewer than n outcomes, since
  // EXPECT_TRUE lets the test go on.
  std::vector<Outcome> Wait(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return outcomes_.size() >= n; }));
    return outcomes_;
  }
  // Does not wait, so it shows only what was delivered before the call; this is how a synchronous
  // answer is proved.
  std::vector<Outcome> Now() {
    std::lock_guard<std::mutex> l(lock_);
    return outcomes_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// What the server saw of each request.
struct Seen {
  std::string body;
  std::string content_type;
  bool expect = false;
};

// Hands what server threads saw to the test thread. Entries pile up in arrival order and are not
// removed by Wait.
class Recorder {
 public:
  void Add(Seen seen) {
    std::lock_guard<std::mutex> l(lock_);
    seen_.push_back(std::move(seen));
    cv_.notify_all();
  }
  std::vector<Seen> Wait(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return seen_.size() >= n; }));
    return seen_;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(lock_);
    return seen_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A plain HTTP listener on loopback that keeps the exact bytes of each
// request (header block and body) and answers 200 "ok".
class RawHttpServer {
 public:
  RawHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 from the zeroed addr lets the kernel pick a free port; getsockname then reads it back
    // for url().
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 8);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawHttpServer() {
    // Shutting the socket down wakes a thread blocked in accept, which then fails and ends the
    // loop, so the join below need not wait for requests that never came.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  // Serves `n` requests, one connection each, on a thread of its own.
  void Serve(size_t n) {
    thread_ = std::thread([this, n] {
      for (size_t i = 0; i < n; ++i) {
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::string data;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
          const ssize_t got = read(conn, buf, sizeof(buf));
          if (got <= 0) break;
          data.append(buf, static_cast<size_t>(got));
          const size_t end = data.find("\r\n\r\n");
          // Done once, at the first blank line, which ends the headers; the multipart body has a
          // blank line of its own.
          if (need == std::string::npos && end != std::string::npos) {
            std::smatch m;
            const std::string head = data.substr(0, end);
            static const std::regex length_re("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)");
            // With the blank line at offset 200 and a length of 50, need is 200 + 4 + 50 = 254;
            // with no length header the request ends at 204.
            need = end + 4 + (std::regex_search(head, m, length_re) ? std::stoul(m[1]) : 0);
          }
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)write(conn, answer.data(), answer.size());
        close(conn);
        const size_t end = data.find("\r\n\r\n");
        // The header block is cut at end + 2 to keep the line break of its last header, so a
        // pattern with a line break on both sides can match that header too.
        requests_.Add({end == std::string::npos ? data : data.substr(end + 4),
                       end == std::string::npos ? "" : data.substr(0, end + 2), false});
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  // body: the body bytes; content_type: the whole header block.
  Recorder& requests() { return requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Recorder requests_;
};

class DarwinNetworkClientIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    // The handler runs on a server thread, so its entry reaches the test through raw_ and its
    // lock.
    server_.server().Post("/raw", [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen;
      if (req.has_file("file")) seen.body = req.get_file_value("file").content;
      seen.content_type = req.get_header_value("Content-Type");
      seen.expect = req.has_header("Expect");
      raw_.Add(seen);
      res.set_content("ok", "text/plain");
    });
    server_.server().Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("try later", "text/plain");
    });
    server_.Start();
  }
  void TearDown() override { plat::SetHttpCaFile(""); }

  static bool HasLineStarting(CrashLogCapture& log, const std::string& prefix) {
    for (const std::string& t : log.texts()) {
      // With position 0, rfind can match only at the start, which makes this a prefix test.
      if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Declared before server_ and so destroyed after it, because the /raw handler writes to raw_.
  Recorder raw_;
  TestServer server_{TestServer::Kind::kHttps};
};

// Compares the body byte for byte, using the boundary found in the header. The second content ends
// in a line break, which must stay in front of the one that opens the closing delimiter.
TEST_F(DarwinNetworkClientIntegrationTest, SendsTheExactMultipartBody) {
  CrashLogCapture log(0);
  RawHttpServer raw;
  const std::vector<std::string> contents = {"Incident Identifier: X\nline two\n",
                                             "ends in its own line break\r\n"};
  raw.Serve(contents.size());
  const std::regex type_re("\r\nContent-Type: multipart/form-data; boundary=(TovaBoundary\\+[0-9A-F]{16})\r\n");
  std::vector<std::string> boundaries;
  DarwinNetworkClient client;
  for (size_t i = 0; i < contents.size(); ++i) {
    Outcomes outcomes;
    client.Upload(raw.url(), "a_b.crash", contents[i], outcomes.Callback());
    const auto done = outcomes.Wait(1);
    EXPECT_EQ(done[0].code, 200);
    EXPECT_EQ(done[0].text, "");
    EXPECT_EQ(done[0].thread, "http_async");
    // The listener records after it answers, so the callback may come first and the test must
    // wait. The recorder serves both rounds, hence i + 1 entries and index i.
    const Seen seen = raw.requests().Wait(i + 1).at(i);
    const std::string& head = seen.content_type;
    EXPECT_EQ(head.rfind("POST /upload HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("\r\nExpect:"), std::string::npos) << head;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, type_re)) << head;
    const std::string b = m[1];
    boundaries.push_back(b);
    const std::string expected = "--" + b +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; "
                                 "filename=\"a_b.crash\"\r\nContent-Type: text/plain\r\n\r\n" +
                                 contents[i] + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(seen.body, expected);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);
  EXPECT_TRUE(HasLineStarting(log, "start upload for file: a_b.crash"));
  EXPECT_TRUE(HasLineStarting(log, "upload success with result: ok"));
}

// A separate parser must get the file name, content and type back; the quotes and backslash in the
// report show that content is sent without escaping.
TEST_F(DarwinNetworkClientIntegrationTest, FormParserSeesTheFileField) {
  Recorder form;
  std::string name, content, type;  // outlive the server
  TestServer server(TestServer::Kind::kHttps);
  server.server().Post("/form", [&](const httplib::Request& req, httplib::Response&) {
    if (req.has_file("file")) {
      const auto file = req.get_file_value("file");
      name = file.filename;
      content = file.content;
      type = file.content_type;
    }
    form.Add({});
  });
  server.Start();
  Outcomes outcomes;
  const std::string report = "Process: x [1]\n\"quoted\" \\ done\n";
  DarwinNetworkClient().Upload(server.BaseUrl() + "/form", "r_1.crash", report, outcomes.Callback());
  ASSERT_EQ(outcomes.Wait(1).at(0).code, 200);
  // The handler adds its entry after filling the three strings, and the recorder's lock makes
  // those writes visible before they are read here.
  form.Wait(1);
  EXPECT_EQ(name, "r_1.crash");
  EXPECT_EQ(content, report);
  EXPECT_EQ(type, "text/plain");
}

// Each bad input is answered within Upload, on the calling thread. An empty url gives 400, not
// 404, because the empty checks come before the URL check.
TEST_F(DarwinNetworkClientIntegrationTest, LocalFailuresAnswerAtOnceWithoutRequest) {
  CrashLogCapture log(0);
  const std::string url = server_.BaseUrl() + "/raw";
  struct Case {
    std::string url, name, content;
    long long code;
    std::string text;
  };
  const std::vector<Case> cases = {{"", "f.crash", "x", 400, "Param error"},
                                   {url, "", "x", 400, "Param error"},
                                   {url, "f.crash", "", 400, "Param error"},
                                   {"ht tp://x", "f.crash", "x", 404, "Url error"},
                                   {"ftp://127.0.0.1/upload", "f.crash", "x", 404, "Url error"}};
  const std::string caller = plat::CurrentThreadName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.name + "|" + c.content);
    Outcomes outcomes;
    DarwinNetworkClient().Upload(c.url, c.name, c.content, outcomes.Callback());
    const auto now = outcomes.Now();  // already delivered, on this thread
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].code, c.code);
    EXPECT_EQ(now[0].text, c.text);
    EXPECT_EQ(now[0].thread, caller);
  }
  // The start line is logged only after both checks, so a refused upload leaves no log line.
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(raw_.count(), 0u);
}

// An HTTP error status still counts as an answer: code 500 with empty text. A transfer without an
// answer gives code 0 and an error text.
TEST_F(DarwinNetworkClientIntegrationTest, AnswersAndTransportFailures) {
  CrashLogCapture log(0);
  Outcomes server_error;
  DarwinNetworkClient().Upload(server_.BaseUrl() + "/fail", "f.crash", "x", server_error.Callback());
  const auto got = server_error.Wait(1);
  EXPECT_EQ(got[0].code, 500);
  EXPECT_EQ(got[0].text, "");
  EXPECT_TRUE(HasLineStarting(log, "upload success with result: try later"));

  // A listener that reads the request and closes without answering.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread closer([listener] {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[512];
    (void)read(conn, buf, sizeof(buf));
    close(conn);
  });
  TestServer untrusted(TestServer::Kind::kHttpsUntrusted);
  untrusted.Start();
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/upload",
      untrusted.BaseUrl() + "/upload"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // Drops the lines of the round before. The error is logged before the callback runs, so after
    // Wait the last message is this URL's.
    log.clear();
    Outcomes outcomes;
    DarwinNetworkClient().Upload(url, "f.crash", "x", outcomes.Callback());
    const auto o = outcomes.Wait(1);
    EXPECT_EQ(o[0].code, 0);
    EXPECT_FALSE(o[0].text.empty());
    EXPECT_EQ(o[0].thread, "http_async");
    const auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().level, 4);
    EXPECT_EQ(messages.back().text, "upload error: " + o[0].text);
  }
  // The thread uses listener, so the descriptor is closed only after the join.
  closer.join();
  close(listener);
}

// With no callback, only the server's record can show that the request went out. The client made
// here is gone after its statement, while the transfer may still be running.
TEST_F(DarwinNetworkClientIntegrationTest, EmptyCallbackStillSends) {
  CreateNetworkClient()->Upload(server_.BaseUrl() + "/raw", "f.crash", "content", nullptr);
  const auto seen = raw_.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "content");
}

// The refused bodies break different rules: an overlong form, the surrogate 0xD800 from ED A0 80,
// a three-byte character with two bytes left, 0x110000 from F4 90 80 80, and FF, which is no lead
// byte.
TEST(UploadAnswerTextTest, KeepsOnlyValidUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {"{\"ok\":1}", true}, {"r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"cut \xE2\x82", false},
      {"\xF4\x90\x80\x80", false}, {"\xFF", false}};
  for (const auto& [body, kept] : cases) EXPECT_EQ(UploadAnswerText(body), kept ? body : "") << body;
}

// Zero padding keeps 16 digits even for small random words. Two boundaries of 64 random bits match
// by chance once in 2^64.
TEST(UploadBoundaryTest, FreshAndWellFormed) {
  const std::regex re("^TovaBoundary\\+[0-9A-F]{16}$");
  const std::string a = MakeUploadBoundary(), b = MakeUploadBoundary();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace avbase::crash
