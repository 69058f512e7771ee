#include "platform/http/testing/test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace plat::testing {
namespace {

void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA in `dir`/`name`-ca.* and a server certificate it signs in `name`.*.
void MakeCaAndServer(const std::string& dir, const std::string& name) {
  const std::string p = dir + "/" + name;
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Lumen test CA " + name + "' -keyout " + p + "-ca.key -out " + p + "-ca.pem");
  {
    std::ofstream ext(p + ".ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" << kTestHostName << "\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -subj '/CN=localhost' -keyout " + p + ".key -out " + p + ".csr");
  Run("openssl x509 -req -days 2 -in " + p + ".csr -CA " + p + "-ca.pem -CAkey " + p +
      "-ca.key -CAcreateserial -extfile " + p + ".ext -out " + p + ".pem");
}

TestPki MakePki() {
  char dir_template[] = "/tmp/lumen_test_pki_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  TestPki pki;
  pki.dir = dir;
  MakeCaAndServer(pki.dir, "trusted");
  MakeCaAndServer(pki.dir, "other");
  pki.ca_file = pki.dir + "/trusted-ca.pem";
  pki.cert_file = pki.dir + "/trusted.pem";
  pki.key_file = pki.dir + "/trusted.key";
  pki.other_cert_file = pki.dir + "/other.pem";
  pki.other_key_file = pki.dir + "/other.key";
  return pki;
}

}  // namespace

const TestPki& GetTestPki() {
  // The files go with the process.
  struct Owner {
    TestPki pki = MakePki();
    ~Owner() {
      std::error_code ignored;
      std::filesystem::remove_all(pki.dir, ignored);
    }
  };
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
  }
  if (!server_->is_valid()) throw std::runtime_error("test server not valid");
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::BaseUrl() const {
  return std::string(kind_ == Kind::kHttp ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(port_);
}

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
