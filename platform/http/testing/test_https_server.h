#pragma once
// Loopback HTTP and HTTPS servers for tests, with certificates made at test
// time by the openssl command: a test CA with a server certificate for
// 127.0.0.1, localhost and kTestHostName and one for kOtherHostName only, and
// a second, unrelated CA with its own.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plat::testing {

// A host name the server certificates carry. It is never looked up: tests
// point it at 127.0.0.1 with SetHttpResolveOverride (platform/http/http_resolve.h).
inline constexpr char kTestHostName[] = "lumen.logs.test";
// The only name of the other-host certificate.
inline constexpr char kOtherHostName[] = "elsewhere.lumen.test";

struct TestPki {
  std::string dir;
  std::string ca_file;         // the CA clients are given
  std::string cert_file;       // server certificate signed by that CA
  std::string key_file;
  std::string other_cert_file;  // signed by a CA the clients do not know
  std::string other_key_file;
  std::string other_host_cert_file;  // signed by the clients' CA, for kOtherHostName
  std::string other_host_key_file;
};

// Made once per process; fatal test failure when openssl fails.
const TestPki& GetTestPki();

class TestServer {
 public:
  // kHttpsOtherHost: a certificate the clients' CA signed for another host.
  enum class Kind { kHttp, kHttps, kHttpsUntrusted, kHttpsOtherHost };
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

// A body served in full up to `stall_at` bytes, after which the answer sends
// nothing more until Release() or the destructor: a server that stops
// sending mid-file. Declare it after the server it serves on, so that it
// releases a stalled answer before the server stops.
class StallingBody {
 public:
  // As `stall_at`: the answer stalls before its headers; released, it is a
  // 503 without a body, resumed, the whole body.
  static constexpr size_t kBeforeHeaders = SIZE_MAX;

  StallingBody(std::vector<uint8_t> body, size_t stall_at);
  ~StallingBody();
  StallingBody(const StallingBody&) = delete;
  StallingBody& operator=(const StallingBody&) = delete;

  // Serves GET `path` on `server` (before it starts).
  void Serve(httplib::Server& server, const std::string& path);
  // Waits until `answers` answers have stalled, at most `seconds`; true
  // when they have.
  bool WaitStalled(double seconds, int answers = 1);
  // Lets stalled answers end, short.
  void Release();
  // Lets stalled answers, and later ones, go on with the rest of the body.
  void Resume();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An answer that trickles, from a loopback HTTP server of its own: every GET,
// whatever its path, gets a 200 with `body`, sent at once up to where it
// trickles and from there one byte a second, until Release() (the answer
// ends there) or Resume() (the rest at once). A server that keeps each wait
// for bytes short and never lets an open finish.
class TricklingServer {
 public:
  // As `from`: the answer trickles from just after its status line.
  static constexpr size_t kInTheHeaders = SIZE_MAX;

  // Trickles from byte `from` of `body` (0: right after the headers).
  TricklingServer(std::vector<uint8_t> body, size_t from);
  // Ends the answers and joins the server's threads.
  ~TricklingServer();
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseUrl() const;
  // Waits until `answers` answers trickle, at most `seconds`; true when they do.
  bool WaitTrickling(double seconds, int answers = 1);
  void Release();
  void Resume();

 private:
  struct State;
  void Answer(int fd);
  std::shared_ptr<State> state_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::thread accept_thread_;
};

// A loopback port on which nothing listens.
int UnusedLoopbackPort();

}  // namespace plat::testing
