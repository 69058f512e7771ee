/*
 * Answers SNTP requests over UDP with a chosen clock offset, round trip and fault, and provides a
 * temporary directory holding an ntp.hosts file. One thread polls the socket and a wake pipe: an
 * arriving request is recorded and queued with a copy of the current reply settings, and the reply
 * is built and sent once its delay has passed. The mutex guards requests, queue, settings and the
 * stop flag, while the sockets are set up before the thread starts and closed after it has ended.
 */
#include "api/testing/sntp_fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace api_testing {
namespace {

// Uses the realtime clock because the kernel's arrival stamps do too; the two are mixed in one
// reply.
int64_t WallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void PutStamp(uint8_t* p, int64_t unix_us) {
  // Rounds down for times before 1970 so that the rest stays within 0 to 999999: -1500000 gives -2
  // seconds and a rest of 500000, which becomes the fraction 0x80000000.
  const int64_t secs = unix_us >= 0 ? unix_us / 1000000 : -((-unix_us + 999999) / 1000000);
  const int64_t rest = unix_us - secs * 1000000;
  // NTP counts seconds from 1900, hence the constant added to Unix time. The cast keeps the low 32
  // bits, so the count wraps in 2036 as NTP eras do.
  const uint32_t whole = static_cast<uint32_t>(secs + 2208988800LL);
  const uint32_t fract = static_cast<uint32_t>((static_cast<uint64_t>(rest) << 32) / 1000000u);
  const uint32_t be_whole = htonl(whole), be_fract = htonl(fract);
  std::memcpy(p, &be_whole, 4);
  std::memcpy(p + 4, &be_fract, 4);
}

void PutFixed(uint8_t* p, double seconds) {
  // Signed 16.16 fixed point in network order: 0.5 becomes 0x00008000 and -0.5 becomes 0xFFFF8000.
  const uint32_t v = htonl(static_cast<uint32_t>(static_cast<int32_t>(std::lround(seconds * 65536.0))));
  std::memcpy(p, &v, 4);
}

// Takes a numeric IPv4 address, not a host name. The caller owns the descriptor; -1 means nothing
// was left open. Port 0 lets the kernel choose.
int BoundSocket(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SntpFixtureServer::SntpFixtureServer(const std::string& address, int port) : address_(address) {
  fd_ = BoundSocket(address, port);
  if (fd_ < 0) return;
  const int one = 1;
  // Asks for the kernel's arrival time, so a delay in waking the thread does not count as travel
  // time.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  // Read back because the caller may have asked for port 0.
  port_ = ntohs(bound.sin_port);
  other_port_fd_ = BoundSocket(address, 0);
  in_addr a{};
  inet_pton(AF_INET, address.c_str(), &a);
  const uint32_t host = ntohl(a.s_addr);
  const uint32_t other = (host & 0xFF) == 1 ? host + 1 : (host & 0xFFFFFF00u) | 1u;
  in_addr o{};
  o.s_addr = htonl(other);
  char other_text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &o, other_text, sizeof(other_text));
  other_address_fd_ = BoundSocket(other_text, port_);
  // The same port is tried first so that the address alone differs; if it is taken there, any port
  // will do.
  if (other_address_fd_ < 0) other_address_fd_ = BoundSocket(other_text, 0);
  if (pipe(wake_) != 0) {
    close(fd_);
    // Marked as closed so that the destructor does not close the descriptor a second time.
    fd_ = -1;
    return;
  }
  // Started last, because Run reads the descriptors without a lock.
  thread_ = std::thread([this] { Run(); });
}

SntpFixtureServer::~SntpFixtureServer() {
  // The thread must have ended before the descriptors it polls are closed.
  Stop();
  for (int fd : {fd_, other_port_fd_, other_address_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void SntpFixtureServer::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Lets the destructor follow an explicit Stop() without joining twice.
    if (stopping_) return;
    stopping_ = true;
  }
  if (wake_[1] >= 0) {
    // The poll may be waiting without a time limit, so the flag alone would not be noticed; a byte
    // in the pipe ends the wait.
    const char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
  // Not joinable when the constructor gave up early. The lock is already released, since the
  // thread needs it to finish its pass.
  if (thread_.joinable()) thread_.join();
}

std::string SntpFixtureServer::HostsLine() const {
  return address_ + ":" + std::to_string(port_);
}

void SntpFixtureServer::SetReply(const Reply& reply) {
  std::lock_guard<std::mutex> l(mu_);
  // Applies to requests handled from now on; replies already queued keep the settings they were
  // queued with.
  reply_ = reply;
}

std::vector<SntpFixtureServer::Request> SntpFixtureServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t SntpFixtureServer::RequestCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

bool SntpFixtureServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // The count is the total on record, not the number of new arrivals.
  return cv_.wait_for(l, limit, [&] { return requests_.size() >= count; });
}

void SntpFixtureServer::Run() {
  for (;;) {
    // Without queued replies the poll waits indefinitely; otherwise it waits for the earliest one.
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
      const auto now = std::chrono::steady_clock::now();
      for (const Pending& p : pending_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
        // The conversion cuts off fractions, so one is added: with 2.7 ms left it waits 3 ms
        // rather than waking early and polling in a tight loop.
        const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    // An interrupted poll lands here and the wait is worked out afresh.
    if (n < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      uint8_t buf[512];
      sockaddr_in peer{};
      iovec iov{buf, sizeof(buf)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &peer;
      msg.msg_namelen = sizeof(peer);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t got = recvmsg(fd_, &msg, 0);
      // Fallback for when the kernel attached no stamp.
      int64_t arrived = WallMicros();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          arrived = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        }
      }
      if (got > 0) Answer(buf, static_cast<size_t>(got), arrived, &peer);
    }
    // Runs after timeouts and arrivals alike, so a reply with a round trip of 0 leaves in the same
    // pass as its request.
    SendDue();
  }
}

void SntpFixtureServer::Answer(const uint8_t* data, size_t size, int64_t local_us,
                               const void* peer) {
  const auto* from = static_cast<const sockaddr_in*>(peer);
  char from_text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from->sin_addr, from_text, sizeof(from_text));
  std::lock_guard<std::mutex> l(mu_);
  // Recorded ahead of the checks below, so requests that get no answer still show up and wake
  // WaitForRequests.
  requests_.push_back({std::vector<uint8_t>(data, data + size), local_us,
                       std::chrono::steady_clock::now(),
                       std::string(from_text) + ":" + std::to_string(ntohs(from->sin_port))});
  cv_.notify_all();
  const Reply r = reply_;
  // 48 bytes is the SNTP header; a shorter request has no complete transmit stamp at offset 40 to
  // echo.
  if (r.fault == Fault::kSilent || size < 48) return;
  Pending p;
  // The whole simulated round trip is spent waiting here; the stamps later split it into two
  // halves.
  p.due = std::chrono::steady_clock::now() +
          std::chrono::microseconds(std::llround(r.round_trip * 1e6));
  p.arrived_us = local_us;
  std::memcpy(p.originate, data + 40, 8);
  p.reply = r;
  p.peer.assign(reinterpret_cast<const uint8_t*>(peer),
                reinterpret_cast<const uint8_t*>(peer) + sizeof(sockaddr_in));
  pending_.push_back(std::move(p));
}

void SntpFixtureServer::SendDue() {
  // Due replies are moved out under the lock and sent without it, so test threads are not held up
  // by the sending.
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Pending& p : due) {
    const Reply& r = p.reply;
    std::vector<uint8_t> out(48, 0);
    // Leap indicator 0, version 4 and the mode in the low three bits: mode 4 gives 0x24.
    out[0] = static_cast<uint8_t>((0 << 6) | (4 << 3) | (r.mode & 7));
    out[1] = static_cast<uint8_t>(r.stratum);
    out[2] = 4;
    out[3] = static_cast<uint8_t>(-20);
    PutFixed(&out[4], r.root_delay);
    PutFixed(&out[8], r.root_dispersion);
    std::memcpy(&out[12], "LOCL", 4);
    // The request travelled half the round trip, the reply travels the other
    // half; time spent here beyond it is the server's holding time.
    const int64_t half_us = std::llround(r.round_trip * 0.5e6);
    const int64_t offset_us = std::llround(r.offset * 1e6);
    // A positive offset makes the client's clock look ahead. With a request at T, a round trip of
    // 100 ms and an offset of 2 s, this is T + 50 ms - 2 s. Sent at T + 100 ms, the transmit stamp
    // is the same, so the client computes a delay of 100 ms and a server 2 s behind it.
    const int64_t receive_us = p.arrived_us + half_us - offset_us;
    std::memcpy(&out[24], p.originate, 8);
    // Flips the lowest bit of the echoed stamp, so it no longer equals what the client sent.
    if (r.fault == Fault::kWrongOriginate) out[31] ^= 0x01;
    PutStamp(&out[32], receive_us);
    const int64_t transmit_us = WallMicros() - half_us - offset_us;
    PutStamp(&out[40], transmit_us);
    PutStamp(&out[16], transmit_us - std::llround(r.reference_age * 1e6));
    // One byte short of the header; the fields before it stay as built.
    if (r.fault == Fault::kShortDatagram) out.resize(47);
    const int fd = SideSocket(r.fault);
    // The second address may not have been available; then no reply goes out at all.
    if (fd < 0) continue;
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(p.peer.data()),
           static_cast<socklen_t>(p.peer.size()));
  }
}

// The source of the datagram is set by the socket it leaves from. The remaining faults alter the
// content and use the address the client asked.
int SntpFixtureServer::SideSocket(Fault fault) {
  if (fault == Fault::kFromOtherPort) return other_port_fd_;
  if (fault == Fault::kFromOtherAddress) return other_address_fd_;
  return fd_;
}

NtpHostsDirectory::NtpHostsDirectory(const std::vector<std::string>& lines) {
  char tmpl[] = "/tmp/lumen_ntp_hosts_XXXXXX";
  // On failure the path stays empty, which tells the destructor there is nothing to remove. On
  // success mkdtemp has replaced the X's in place.
  if (!mkdtemp(tmpl)) return;
  path_ = tmpl;
  std::ofstream file(path_ + "/ntp.hosts", std::ios::binary);
  // Newlines go between the lines, with none after the last: two entries a and b are written as a,
  // newline, b.
  for (size_t i = 0; i < lines.size(); ++i) file << lines[i] << (i + 1 < lines.size() ? "\n" : "");
}

NtpHostsDirectory::~NtpHostsDirectory() {
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace api_testing
