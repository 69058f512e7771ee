#pragma once
// A loopback SNTP server for tests: it answers each request per RFC 4330
// from a clock that is `offset` behind the local wall clock, holds each
// reply for the round trip, and can misbehave on purpose.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace api_testing {

class SntpFixtureServer {
 public:
  enum class Fault {
    kNone,
    kWrongOriginate,    // the originate stamp is not the request's transmit stamp
    kShortDatagram,     // 47 bytes
    kFromOtherPort,     // from the same address, another port
    kFromOtherAddress,  // from another 127.0.0.x, the same port
    kSilent,            // no answer at all
  };
  struct Reply {
    double offset = 0;         // s; the server's clock is this much behind
    double round_trip = 0;     // s; the reply leaves this much after the request came
    int mode = 4;
    int stratum = 2;
    double root_delay = 0.001;       // s
    double root_dispersion = 0.001;  // s
    double reference_age = 16;       // s before the transmit time
    Fault fault = Fault::kNone;
  };
  struct Request {
    std::vector<uint8_t> bytes;
    int64_t local_unix_us = 0;  // local wall clock at arrival
    std::chrono::steady_clock::time_point at;
    std::string from;
  };

  // Binds `address` (a 127.0.0.x) on `port`, or on a free port when 0.
  explicit SntpFixtureServer(const std::string& address = "127.0.0.1", int port = 0);
  ~SntpFixtureServer();
  SntpFixtureServer(const SntpFixtureServer&) = delete;
  SntpFixtureServer& operator=(const SntpFixtureServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "127.0.0.x:<port>", a line of "ntp.hosts".
  std::string HostsLine() const;

  void SetReply(const Reply& reply);
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until `count` requests have come in; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit);
  void Stop();

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int64_t arrived_us;       // local wall clock
    uint8_t originate[8];     // the request's transmit stamp
    Reply reply;
    std::vector<uint8_t> peer;  // sockaddr_in
  };
  void Run();
  void Answer(const uint8_t* data, size_t size, int64_t local_us, const void* peer);
  void SendDue();
  int SideSocket(Fault fault);

  std::string address_;
  int port_ = 0;
  int fd_ = -1;
  int other_port_fd_ = -1;
  int other_address_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;
  std::vector<Request> requests_;
  std::vector<Pending> pending_;
  bool stopping_ = false;
};

// A directory with an "ntp.hosts" of the given lines; removed on destruction.
class NtpHostsDirectory {
 public:
  explicit NtpHostsDirectory(const std::vector<std::string>& lines);
  ~NtpHostsDirectory();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace api_testing
