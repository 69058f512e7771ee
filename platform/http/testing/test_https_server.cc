/*
 * Runs the loopback servers that tests talk to, with certificates made on first use by openssl
 * commands in a temporary directory. Plain and TLS servers come from httplib, while the trickling
 * server works on raw sockets so that it can pace single bytes. Stalling and trickling answers
 * share a State with the test thread: a mutex guards its flags and counter, and a condition
 * variable wakes waiters on both sides. Servers join their threads before their members go away.
 */
#include "platform/http/testing/test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace plat::testing {
namespace {

// Runs through the shell, which is why callers quote subjects that contain spaces. The output is
// dropped; a failure shows as an exception that holds the command.
void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A server certificate for `names` (subjectAltName entries) and `cn` in
// `dir`/`name`.*, signed by the CA `dir`/`ca`-ca.*.
void MakeServer(const std::string& dir, const std::string& name, const std::string& ca,
                const std::string& names, const std::string& cn) {
  const std::string p = dir + "/" + name;
  const std::string c = dir + "/" + ca;
  {
    // The block closes the stream, so the whole text is written before openssl reads the file.
    std::ofstream ext(p + ".ext");
    ext << "subjectAltName=" << names << "\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -subj '/CN=" + cn + "' -keyout " + p + ".key -out " + p + ".csr");
  Run("openssl x509 -req -days 2 -in " + p + ".csr -CA " + c + "-ca.pem -CAkey " + c +
      "-ca.key -CAcreateserial -extfile " + p + ".ext -out " + p + ".pem");
}

// A CA in `dir`/`name`-ca.* and a server certificate it signs in `name`.*.
void MakeCaAndServer(const std::string& dir, const std::string& name) {
  const std::string p = dir + "/" + name;
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Lumen test CA " + name + "' -keyout " + p + "-ca.key -out " + p + "-ca.pem");
  MakeServer(dir, name, name,
             std::string("IP:127.0.0.1,DNS:localhost,DNS:") + kTestHostName, "localhost");
}

TestPki MakePki() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/lumen_test_pki_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  TestPki pki;
  pki.dir = dir;
  MakeCaAndServer(pki.dir, "trusted");
  MakeCaAndServer(pki.dir, "other");
  // Signed by the trusted CA, whose files the first call above has to have made.
  MakeServer(pki.dir, "other_host", "trusted", std::string("DNS:") + kOtherHostName,
             kOtherHostName);
  pki.ca_file = pki.dir + "/trusted-ca.pem";
  pki.cert_file = pki.dir + "/trusted.pem";
  pki.key_file = pki.dir + "/trusted.key";
  pki.other_cert_file = pki.dir + "/other.pem";
  pki.other_key_file = pki.dir + "/other.key";
  pki.other_host_cert_file = pki.dir + "/other_host.pem";
  pki.other_host_key_file = pki.dir + "/other_host.key";
  return pki;
}

}  // namespace

const TestPki& GetTestPki() {
  // The files go with the process.
  struct Owner {
    TestPki pki = MakePki();
    ~Owner() {
      std::error_code ignored;
      // The error_code overload reports a failed removal without throwing, which would end the
      // process from a destructor.
      std::filesystem::remove_all(pki.dir, ignored);
    }
  };
  // A function-local static is built once even when several threads call; if MakePki throws, the
  // next call tries again.
  static const Owner owner;
  return owner.pki;
}

TestServer::TestServer(Kind kind) : kind_(kind) {
  switch (kind) {
    case Kind::kHttp:
      server_ = std::make_unique<httplib::Server>();
      break;
    case Kind::kHttps:
      server_ = std::make_unique<httplib::SSLServer>(GetTestPki().cert_file.c_str(),
                                                     GetTestPki().key_file.c_str());
      break;
    case Kind::kHttpsUntrusted:
      server_ = std::make_unique<httplib::SSLServer>(GetTestPki().other_cert_file.c_str(),
                                                     GetTestPki().other_key_file.c_str());
      break;
    case Kind::kHttpsOtherHost:
      server_ = std::make_unique<httplib::SSLServer>(GetTestPki().other_host_cert_file.c_str(),
                                                     GetTestPki().other_host_key_file.c_str());
      break;
  }
  if (!server_->is_valid()) throw std::runtime_error("test server not valid");
}

TestServer::~TestServer() { Stop(); }

// Binds before starting the thread, so port_ is known when this returns, and waits until the
// server runs, so a test can connect at once.
void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::Stop() {
  // False before Start() and after an earlier Stop(), so the destructor may call this again
  // without effect.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::BaseUrl() const {
  return std::string(kind_ == Kind::kHttp ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(port_);
}

// Shared by the StallingBody and its handlers, so an answer still waiting can use it after the
// StallingBody is gone. The constructor sets body and stall_at, which are only read afterwards;
// the mutex guards the rest.
struct StallingBody::State {
  std::vector<uint8_t> body;
  size_t stall_at = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  bool resumed = false;
  int stalled = 0;

  // Counts the stall, then waits for the release or the resume; true when
  // the answer goes on.
  bool Stall() {
    std::unique_lock<std::mutex> lock(mutex);
    // After a resume, answers pass without being counted. After a release alone they are counted,
    // but the wait returns at once and the result is false.
    if (resumed) return true;
    ++stalled;
    cv.notify_all();
    cv.wait(lock, [&] { return released || resumed; });
    return resumed;
  }
};

StallingBody::StallingBody(std::vector<uint8_t> body, size_t stall_at)
    : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
  // kBeforeHeaders has to survive the cut to the body size, since Serve() tests for it.
  state_->stall_at =
      stall_at == kBeforeHeaders ? kBeforeHeaders : std::min(stall_at, state_->body.size());
}

StallingBody::~StallingBody() { Release(); }

void StallingBody::Serve(httplib::Server& server, const std::string& path) {
  // The handlers hold the state and not this object, which is destroyed first when it is declared
  // after the server.
  std::shared_ptr<State> state = state_;
  server.Get(path, [state](const httplib::Request&, httplib::Response& res) {
    if (state->stall_at == kBeforeHeaders && !state->Stall()) {
      res.status = 503;
      return;
    }
    res.set_content_provider(
        state->body.size(), "application/octet-stream",
        [state](size_t offset, size_t length, httplib::DataSink& sink) {
          // With 100 bytes and stall_at 40, the first calls send up to byte 40; at offset 40 the
          // answer stalls, and a resume lets the other 60 go. False makes httplib break off, so
          // the client gets fewer bytes than Content-Length promised.
          if (offset >= state->stall_at && !state->Stall()) return false;
          const size_t until = offset < state->stall_at
                                   ? std::min(state->stall_at, state->body.size())
                                   : state->body.size();
          return sink.write(reinterpret_cast<const char*>(state->body.data()) + offset,
                            std::min(length, until - offset));
        });
  });
}

// The count never goes down, so answers that stalled earlier and have since ended still count.
bool StallingBody::WaitStalled(double seconds, int answers) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return state_->stalled >= answers; });
}

void StallingBody::Release() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
}

void StallingBody::Resume() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->resumed = true;
  }
  state_->cv.notify_all();
}

namespace {

// Sends all `n` bytes; false when the connection is gone.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would by default end
    // the test process.
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

struct TricklingServer::State {
  std::string fast;     // sent at once
  std::string trickle;  // one byte a second
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  bool resumed = false;
  bool stopping = false;
  int trickling = 0;
  std::vector<int> fds;  // connections being answered
  std::vector<std::thread> threads;
};

TricklingServer::TricklingServer(std::vector<uint8_t> body, size_t from)
    : state_(std::make_shared<State>()) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string answer = status + "Content-Type: audio/wav\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             std::string(body.begin(), body.end());
  // Finds where to cut the answer in two. For a 100-byte body and from 30, the cut falls 30 bytes
  // after the headers, leaving 70 to trickle; kInTheHeaders cuts after the 17 bytes of the status
  // line.
  const size_t at = from == kInTheHeaders
                        ? status.size()
                        : answer.size() - body.size() + std::min(from, body.size());
  state_->fast = answer.substr(0, at);
  state_->trickle = answer.substr(at);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("trickling server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Checked under the lock: a connection is either in fds before the destructor shuts those
      // down, or it is closed here.
      if (state_->stopping) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      state_->fds.push_back(fd);
      state_->threads.emplace_back([this, fd] { Answer(fd); });
    }
  });
}

TricklingServer::~TricklingServer() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    // Wakes a thread blocked in recv or send while the descriptor stays valid; Answer() is the one
    // that closes it.
    for (const int fd : state_->fds) shutdown(fd, SHUT_RDWR);
  }
  state_->cv.notify_all();
  // Wakes the accept.
  shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread has ended, nothing adds to threads, so the joins below need no lock. Holding
  // it there would block Answer(), which takes the mutex before it ends.
  accept_thread_.join();
  close(listen_fd_);
  for (auto& t : state_->threads) t.join();
}

void TricklingServer::Answer(int fd) {
  State& s = *state_;
  // The request, up to its blank line.
  std::string request;
  char buf[1024];
  bool asked = false;
  while (!asked && request.size() < 65536) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    // Searches everything read so far, as the blank line may be split between two reads.
    asked = request.find("\r\n\r\n") != std::string::npos;
  }
  if (asked && SendAll(fd, s.fast.data(), s.fast.size())) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.trickling;
    }
    s.cv.notify_all();
    for (size_t at = 0; at < s.trickle.size(); ++at) {
      std::unique_lock<std::mutex> lock(s.mutex);
      // A time-out, the normal case, gives false and lets one more byte go, so the first trickled
      // byte leaves about a second after the fast part.
      if (s.cv.wait_for(lock, std::chrono::seconds(1),
                        [&] { return s.released || s.resumed || s.stopping; })) {
        // Resume wins over Release, and stopping wins over both.
        const bool rest = s.resumed && !s.stopping;
        // Unlocked before sending: a blocked send would otherwise hold the mutex that the
        // destructor needs to shut the connection down.
        lock.unlock();
        if (rest) SendAll(fd, s.trickle.data() + at, s.trickle.size() - at);
        break;
      }
      lock.unlock();
      if (!SendAll(fd, s.trickle.data() + at, 1)) break;
    }
  }
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that is already closed or reused.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fds.erase(std::find(s.fds.begin(), s.fds.end(), fd));
  close(fd);
}

std::string TricklingServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool TricklingServer::WaitTrickling(double seconds, int answers) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return state_->trickling >= answers; });
}

void TricklingServer::Release() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
}

void TricklingServer::Resume() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->resumed = true;
  }
  state_->cv.notify_all();
}

// Port 0 lets the kernel pick a free port and getsockname reads it back. The socket is bound but
// never listens.
int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace plat::testing
