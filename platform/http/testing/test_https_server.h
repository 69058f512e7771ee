#pragma once
// Loopback HTTP and HTTPS servers for tests, with certificates made at test
// time by the openssl command: a test CA with a server certificate for
// 127.0.0.1, localhost and kTestHostName, and a second, unrelated CA with its
// own.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace plat::testing {

// A host name the server certificates carry. It is never looked up: tests
// point it at 127.0.0.1 with SetHttpResolveOverride (platform/http/http_resolve.h).
inline constexpr char kTestHostName[] = "lumen.logs.test";

struct TestPki {
  std::string dir;
  std::string ca_file;         // the CA clients are given
  std::string cert_file;       // server certificate signed by that CA
  std::string key_file;
  std::string other_cert_file;  // signed by a CA the clients do not know
  std::string other_key_file;
};

// Made once per process; fatal test failure when openssl fails.
const TestPki& GetTestPki();

class TestServer {
 public:
  enum class Kind { kHttp, kHttps, kHttpsUntrusted };
  explicit TestServer(Kind kind);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Add handlers before Start().
  httplib::Server& server() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  void Start();
  void Stop();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http).
  std::string BaseUrl() const;

 private:
  Kind kind_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

// A loopback port on which nothing listens.
int UnusedLoopbackPort();

}  // namespace plat::testing
