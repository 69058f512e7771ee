/*
 * Moves datagrams between one UDP socket and one remote IPv4 address, in a mode fixed at Connect.
 * Without the io thread, Send writes to the socket directly and the caller polls Receive. With it,
 * Send queues the packet and wakes IoThread, which reads, hands packets to the receiver and
 * flushes the queue. One mutex covers the remote address and another the send queue; they are not
 * held together, nor during a call to the receiver. DisConnect joins the thread before it takes
 * down what the thread uses, and must come between two successful Connects.
 */
#include "realtime/transport/socket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/thread/thread.h"
#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

// Shared by two separate limits: one for reported socket errors, one for the truncation log.
constexpr int64_t kErrorReportIntervalMs = 5000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
constexpr int32_t kDefaultReceiveBufferSize = 4096;

// These errors mean "not now" rather than a broken socket, so callers do not report them.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A counted buffer holding a copy of `size` bytes.
rtc::scoped_refptr<avbase::Buffer> CopyToBuffer(const uint8_t* bytes, size_t size) {
  // malloc(0) may return null, so at least one byte is asked for.
  auto* data = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(data, bytes, size);
  avbase::Buffer* buffer = avbase::Buffer::CreateOwned(data, static_cast<uint32_t>(size));
  // Takes its reference before the Release below; the other way round the count would reach zero
  // and free the buffer.
  rtc::scoped_refptr<avbase::Buffer> ref(buffer);
  buffer->Release();  // CreateOwned's own reference
  return ref;
}

int GetIntOption(int fd, int option, int* value) {
  socklen_t len = sizeof(*value);
  return getsockopt(fd, SOL_SOCKET, option, value, &len);
}

// `a` passed `b` by more than `interval` (never reported: always).
bool Passed(int64_t now, int64_t last, int64_t interval) {
  // The sentinel is tested first because subtracting the smallest int64 would overflow. The gap
  // must be exceeded: with last 1000 and interval 5000, 6000 is too early and 6001 passes.
  return last == kNever || now - last > interval;
}

}  // namespace

SocketTransport::SocketTransport(MediaReceiver* receiver)
    : receiver_(receiver), last_error_report_ms_(kNever), last_truncation_log_ms_(kNever) {}

SocketTransport::~SocketTransport() {
  NETSDK_LOGI("", "destroy socket, local_port=%d, remote_port=%d", local_port_.load(),
              static_cast<int>(remote_port_));
  // Until the join in here the io thread may still call the receiver, so the receiver has to
  // outlive this object.
  DisConnect("");
}

int SocketTransport::Connect(const std::string& server_ip, uint32_t server_port,
                             const TransConfig& config, const std::string& tag,
                             const std::string& /*url*/) {
  // A live connection is left as it is; DisConnect has to come first.
  if (fd_ >= 0) {
    NETSDK_LOGE(tag.c_str(), "connect is not needed");
    return -1;
  }
  NETSDK_LOGI(tag.c_str(),
              "socket transport connect, ip=%s, port=%d, recv buffer=%d, recv cache=%d, send "
              "cache=%d, io thread=%d",
              server_ip.c_str(), static_cast<int>(server_port), config.max_receive_buffer_size,
              config.max_receive_cache_size, config.max_send_cache_size, config.enable_io_thread);
  config_ = config;
  tag_ = tag;
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    // Stored before SocketInit, which reads it for its failure events. An address that does not
    // parse does not fail Connect; sends then count as 0 bytes.
    SetRemoteLocked(server_ip, server_port);
  }
  local_port_.store(0);
  info_reported_.store(false);
  if (SocketInit(tag) != 0) {
    NETSDK_LOGE(tag.c_str(), "socket init fail");
    return -1;
  }
  // A size that is no size at all falls back to the default.
  recv_buffer_size_ = static_cast<size_t>(
      config.max_receive_buffer_size > 0 ? config.max_receive_buffer_size
                                         : kDefaultReceiveBufferSize);
  // Allocated before the thread starts, since the thread reads into it without a check.
  recv_buffer_.reset(new uint8_t[recv_buffer_size_]);
  NETSDK_LOGI(tag.c_str(), "plugin connect ip, bytes buffer=%p",
              static_cast<void*>(recv_buffer_.get()));
  io_thread_enabled_ = config.enable_io_thread != 0;
  if (!io_thread_enabled_) return 0;

  // The breaker exists before the thread, so that no datagram is queued for a
  // thread that cannot be woken.
  if (!breaker_.Create()) {
    const int error = errno;
    NETSDK_LOGE(tag.c_str(), "io breaker create fail, remote ip=%s port=%d, system error=%d",
                server_ip.c_str(), static_cast<int>(server_port), error);
    receiver_->OnTransportEvent(kTransportSetupFailed, server_ip, server_port, 0, error);
    CloseSocket();
    io_thread_enabled_ = false;
    return -1;
  }
  // Set before the thread exists, or its loop could find false and end at once.
  running_.store(true);
  try {
    // The constructor throws when the system cannot start a thread. The handler undoes the steps
    // above, so a later Connect starts afresh.
    io_thread_ = std::thread(&SocketTransport::IoThread, this);
  } catch (const std::system_error& e) {
    running_.store(false);
    breaker_.Close();
    NETSDK_LOGE(tag.c_str(), "io thread start fail, error=%s", e.what());
    receiver_->OnTransportEvent(kTransportSetupFailed, server_ip, server_port, 0,
                                e.code().value());
    CloseSocket();
    io_thread_enabled_ = false;
    return -1;
  }
  return 0;
}

// Opens the socket and makes it non-blocking. A failure there closes it, reports
// kTransportSetupFailed and returns -1; buffer sizes that cannot be set are only logged.
int SocketTransport::SocketInit(const std::string& tag) {
  std::string ip;
  uint32_t port;
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    ip = remote_ip_;
    port = remote_port_;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    // Saved at once, because logging or closing may overwrite errno.
    const int error = errno;
    NETSDK_LOGE(tag.c_str(), "socket create fail, error=%d", error);
    receiver_->OnTransportEvent(kTransportSetupFailed, ip, port, 0, error);
    return -1;
  }
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) {
    const int error = errno;
    CloseSocket();
    NETSDK_LOGE(tag.c_str(), "socket getfl fail, error=%d", error);
    receiver_->OnTransportEvent(kTransportSetupFailed, ip, port, 0, error);
    return -1;
  }
  if (fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;
    CloseSocket();
    NETSDK_LOGE(tag.c_str(), "socket setfl fail, error=%d", error);
    receiver_->OnTransportEvent(kTransportSetupFailed, ip, port, 0, error);
    return -1;
  }
  // No broken-pipe signal to suppress: a datagram socket raises none.

  // The kernel reports twice the size it grants (the rest is its own
  // bookkeeping) and caps the grant at net.core.rmem_max / wmem_max.
  struct BufferSide {
    int option;
    int32_t requested;
    int32_t* default_size;
    const char* get_default;
    const char* set_fail;
    const char* ok;
    const char* fail;
  };
  // The loop passes fixed arguments to these formats, so their order matters: set_fail takes ret
  // and errno, ok takes size and ret, fail takes errno, ret and size.
  const BufferSide sides[] = {
      {SO_RCVBUF, config_.max_receive_cache_size, &default_recv_buffer_,
       "get default recv buf, ret=%d, size=%d", "Faield to set recvbuf ret=%d error=%d",
       "socket set recvbuf ok, size=%d ret=%d",
       "socket set recvbuf fail, error=%d ret=%d curRcvBufSize=%d"},
      {SO_SNDBUF, config_.max_send_cache_size, &default_send_buffer_,
       "get default send buf, ret=%d, size=%d", "Faield to set sendbuf ret=%d error=%d",
       "socket set sendbuf ok, size=%d ret=%d",
       "socket set sendbuf fail, error=%d ret=%d curSndBufSize=%d"},
  };
  for (const BufferSide& side : sides) {
    // Negative means not yet read. The default has to be read before the first setsockopt changes
    // it, and it is then kept for later connects.
    if (*side.default_size < 0) {
      int size = 0;
      const int ret = GetIntOption(fd_, side.option, &size);
      NETSDK_LOGI(tag.c_str(), side.get_default, ret, size);
      *side.default_size = size;
    }
    const int requested = side.requested;
    int ret = setsockopt(fd_, SOL_SOCKET, side.option, &requested, sizeof(requested));
    if (ret != 0) NETSDK_LOGE(tag.c_str(), side.set_fail, ret, errno);
    int current = 0;
    ret = GetIntOption(fd_, side.option, &current);
    // A request for 100000 that is granted reads back as 200000; capped at 80000 it reads 160000
    // and is logged as a failure, yet the socket is used. The 64-bit product keeps a large request
    // from overflowing.
    if (ret == 0 && static_cast<int64_t>(current) == 2 * static_cast<int64_t>(requested)) {
      NETSDK_LOGI(tag.c_str(), side.ok, current, ret);
    } else {
      NETSDK_LOGE(tag.c_str(), side.fail, errno, ret, current);
    }
  }
  return 0;
}

void SocketTransport::CloseSocket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Can be repeated: each step copes with what is already closed or empty. It must not run on the io
// thread, which cannot join itself.
void SocketTransport::DisConnect(const std::string& tag) {
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    NETSDK_LOGI(tag.c_str(),
                "Socket transport disconnect, local_port=%d, server=[%s:%d], buffer=%p, io "
                "thread=%d, running flag=%d",
                local_port_.load(), remote_ip_.c_str(), static_cast<int>(remote_port_),
                static_cast<void*>(recv_buffer_.get()), io_thread_enabled_ ? 1 : 0,
                running_.load() ? 1 : 0);
  }
  if (io_thread_.joinable()) {
    // The flag goes down before the wake-up, so the woken thread sees it. Without the Break, poll
    // would wait on with no timeout.
    running_.store(false);
    breaker_.Break();
    // On its way out the thread still sends queued disconnect packets. The socket, address and
    // queue are therefore cleared only after this join.
    io_thread_.join();
  }
  breaker_.Close();
  CloseSocket();
  recv_buffer_.reset();
  recv_buffer_size_ = 0;
  config_ = TransConfig();
  io_thread_enabled_ = false;
  local_port_.store(0);
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    SetRemoteLocked("", 0);
  }
  info_reported_.store(false);
  std::lock_guard<std::mutex> lock(send_mu_);
  send_queue_.clear();
}

void SocketTransport::ChangeRemoteAddr(const std::string& ip, uint32_t port) {
  std::lock_guard<std::mutex> lock(addr_mu_);
  SetRemoteLocked(ip, port);
  // The next accepted datagram then reports the socket again, with the new server.
  info_reported_.store(false);
  NETSDK_LOGI("", "change server=%s:%d", ip.c_str(), static_cast<int>(port));
}

void SocketTransport::SetRemoteLocked(const std::string& ip, uint32_t port) {
  remote_ip_ = ip;
  remote_port_ = port;
  in_addr parsed{};
  remote_valid_ = !ip.empty() && port < 65536 && inet_pton(AF_INET, ip.c_str(), &parsed) == 1;
  // Kept in network byte order, as sockaddr_in holds it, so it can be copied and compared without
  // conversion.
  remote_addr_ = remote_valid_ ? parsed.s_addr : 0;
}

// Copies the address out so that the caller can send without the lock. The ip and port are filled
// in even when the result is false.
bool SocketTransport::RemoteAddr(sockaddr_in* addr, std::string* ip, uint32_t* port) {
  std::lock_guard<std::mutex> lock(addr_mu_);
  *ip = remote_ip_;
  *port = remote_port_;
  if (!remote_valid_) return false;
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(remote_port_));
  addr->sin_addr.s_addr = remote_addr_;
  return true;
}

bool SocketTransport::ErrorReportDue() {
  const int64_t now = MirelNowMs();
  int64_t last = last_error_report_ms_.load();
  while (Passed(now, last, kErrorReportIntervalMs)) {
    // A failed exchange reloads last and the loop tests it again. If two threads find a report due
    // at once, one stores its time and the other then sees a gap too short, so one report goes
    // out.
    if (last_error_report_ms_.compare_exchange_weak(last, now)) return true;
  }
  return false;
}

int64_t SocketTransport::SendToRemote(const avbase::Buffer& buffer) {
  sockaddr_in to;
  std::string ip;
  uint32_t port;
  // Without a valid remote the packet is dropped and counts as 0 bytes sent, not as an error.
  if (!RemoteAddr(&to, &ip, &port)) return 0;
  return SendTo(buffer, to, port);
}

int64_t SocketTransport::SendTo(const avbase::Buffer& buffer, const sockaddr_in& to,
                                uint32_t port) {
  const ssize_t sent = sendto(fd_, buffer.data(), buffer.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (sent != static_cast<ssize_t>(buffer.size())) {
    const int error = errno;
    // A full socket buffer is not reported; the caller learns of it from the return value.
    if (sent < 0 && !WouldBlock(error) && ErrorReportDue()) {
      NETSDK_LOGE(tag_.c_str(), "send fail, local_port=%d remote_port=%d size=%u sent=%ld errno=%d",
                  local_port_.load(), static_cast<int>(port), buffer.size(),
                  static_cast<long>(sent), error);
      // Taken from the address actually used, since the stored one may have changed meanwhile.
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &to.sin_addr, ip, sizeof(ip));
      receiver_->OnTransportEvent(kTransportIoError, ip, port, local_port_.load(), error);
    }
  }
  return sent;
}

// Returns -1 for a closed socket or an empty packet. With the io thread 0 means queued, and the
// outcome comes later through OnSent; otherwise the result is that of the send itself.
int64_t SocketTransport::Send(const TransportPacket& packet) {
  if (fd_ < 0) {
    NETSDK_LOGE(tag_.c_str(), "invalid socket");
    return -1;
  }
  // Refusing such packets here lets the flush dereference each queued buffer without a check.
  if (!packet.buffer || !packet.buffer->data() || packet.buffer->size() == 0) {
    NETSDK_LOGE(tag_.c_str(), "invalid pkt=%p", static_cast<void*>(packet.buffer.get()));
    return -1;
  }
  if (io_thread_enabled_) {
    {
      std::lock_guard<std::mutex> lock(send_mu_);
      send_queue_.push_back(packet);
    }
    // Comes after the push: the other way round the thread could wake, find the queue empty and go
    // back to waiting with the packet left behind.
    breaker_.Break();
    return 0;
  }
  return SendToRemote(*packet.buffer);
}

size_t SocketTransport::SendQueueLength() {
  std::lock_guard<std::mutex> lock(send_mu_);
  return send_queue_.size();
}

// Returns 0 with a packet in out, kDropped when a datagram was consumed but not accepted, so more
// may follow, and -1 when reading should stop for now.
int SocketTransport::ReceiveOne(rtc::scoped_refptr<avbase::Buffer>* out) {
  sockaddr_in from;
  iovec iov{recv_buffer_.get(), recv_buffer_size_};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // recvmsg is used because its msg_flags tell whether the datagram was cut to fit the buffer.
  const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) {
    const int error = errno;
    if (!WouldBlock(error) && ErrorReportDue()) {
      uint32_t port;
      std::string ip;
      {
        std::lock_guard<std::mutex> lock(addr_mu_);
        ip = remote_ip_;
        port = remote_port_;
      }
      NETSDK_LOGE(tag_.c_str(), "recv fail, local_port=%d remote_port=%d errno=%d",
                  local_port_.load(), static_cast<int>(port), error);
      receiver_->OnTransportEvent(kTransportIoError, ip, port, local_port_.load(), error);
    }
    return -1;
  }
  if (n == 0) return -1;
  if (msg.msg_flags & MSG_TRUNC) {
    // Longer than the receive buffer: handing on the cut bytes would corrupt
    // the packet, so it is counted and dropped.
    const uint64_t count = truncated_.fetch_add(1) + 1;
    const int64_t now = MirelNowMs();
    int64_t last = last_truncation_log_ms_.load();
    // The count is a running total, so one line also covers the drops that went unlogged since the
    // last.
    if (Passed(now, last, kErrorReportIntervalMs) &&
        last_truncation_log_ms_.compare_exchange_strong(last, now)) {
      NETSDK_LOGE(tag_.c_str(),
                  "recv truncated, local_port=%d buffer=%zu, dropped datagrams=%llu",
                  local_port_.load(), recv_buffer_size_, static_cast<unsigned long long>(count));
    }
    return kDropped;
  }
  if (!CheckPacketSource(from)) return kDropped;
  *out = CopyToBuffer(recv_buffer_.get(), static_cast<size_t>(n));
  return 0;
}

int SocketTransport::Receive(rtc::scoped_refptr<avbase::Buffer>* out) {
  // With the io thread running, the socket and receive buffer are that thread's to read with, so
  // polling is refused.
  if (fd_ < 0 || !recv_buffer_ || io_thread_enabled_) return -1;
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    if (remote_ip_.empty() || remote_port_ >= 65536) return -1;
  }
  const int ret = ReceiveOne(out);
  if (ret == 0) ReportSocketInfo();
  return ret;
}

// The socket is not connected, so the kernel delivers datagrams from any sender. Only the exact
// remote address and port pass: with remote port 8000, one from port 8001 of the same host is
// dropped. Without a valid remote, nothing passes.
bool SocketTransport::CheckPacketSource(const sockaddr_in& from) {
  const int from_port = ntohs(from.sin_port);
  std::string ip;
  uint32_t port;
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    // The same as comparing the source's dotted text with the remote ip: both
    // are the one canonical form of the address.
    if (from.sin_family == AF_INET && remote_valid_ && from.sin_addr.s_addr == remote_addr_ &&
        static_cast<uint32_t>(from_port) == remote_port_) {
      return true;
    }
    ip = remote_ip_;
    port = remote_port_;
  }
  char text[INET_ADDRSTRLEN] = {0};
  if (from.sin_family != AF_INET || !inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text))) {
    NETSDK_LOGE(tag_.c_str(), "err addr, expected %s:%d, pkt port=%d addr=%d, errno=%d",
                ip.c_str(), static_cast<int>(port), from_port, static_cast<int>(from.sin_family),
                errno);
    return false;
  }
  NETSDK_LOGW(tag_.c_str(), "invalid pkt, expected %s:%d, pkt %s:%d, addr family=%d", ip.c_str(),
              static_cast<int>(port), text, from_port, static_cast<int>(from.sin_family));
  return false;
}

void SocketTransport::ReportSocketInfo() {
  // The exchange lets one caller through for each Connect or change of address.
  if (info_reported_.exchange(true)) return;
  SocketInfo info;
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    info.server_ip = remote_ip_;
    info.server_port = remote_port_;
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // An unbound UDP socket gets its port from the system at the first send, so the port is read
  // here, after a datagram has come in.
  const int ret = getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  if (ret == 0) local_port_.store(ntohs(local.sin_port));
  NETSDK_LOGI(tag_.c_str(), "local socket, ret=%d, family=%u, local_socket=%d, local_port=%d, server=%s:%d",
              ret, static_cast<unsigned>(local.sin_family), fd_, local_port_.load(),
              info.server_ip.c_str(), static_cast<int>(info.server_port));
  int value = 0;
  int r = GetIntOption(fd_, SO_RCVBUF, &value);
  if (r != 0) NETSDK_LOGE(tag_.c_str(), "socket get recvbuf fail, error=%d ret=%d value=%d", errno, r, value);
  info.recv_buffer_actual = value;
  value = 0;
  r = GetIntOption(fd_, SO_SNDBUF, &value);
  if (r != 0) NETSDK_LOGE(tag_.c_str(), "socket get sendbuf fail, error=%d ret=%d value=%d", errno, r, value);
  info.send_buffer_actual = value;
  info.local_port = local_port_.load();
  info.recv_cache_configured = config_.max_receive_cache_size;
  info.recv_buffer_default = default_recv_buffer_;
  info.send_cache_configured = config_.max_send_cache_size;
  info.send_buffer_default = default_send_buffer_;
  info.socket_fd = fd_;
  receiver_->OnSocketInfo(info);
}

void SocketTransport::IoThread() {
  plat::SetCurrentThreadName("netsdk_trans_io");
  // Read once: the breaker is closed only after this thread has been joined, so the descriptor
  // stays good for the whole loop.
  const int wake_fd = breaker_.read_fd();
  NETSDK_LOGI(tag_.c_str(), "start to excute io thread, obj=%p, maxfd=%d", static_cast<void*>(this),
              std::max(fd_, wake_fd));
  // poll, not select: descriptors of 1024 and above are common in a host
  // application with many files open.
  pollfd fds[2];
  while (running_.load()) {
    fds[0] = pollfd{fd_, POLLIN, 0};
    fds[1] = pollfd{wake_fd, POLLIN, 0};
    const int ready = poll(fds, 2, -1);
    // After a failed poll revents mean nothing, so only the queue is served. After a stop the
    // flush puts its packets back unsent and the loop condition ends the loop.
    if (ready < 1 || !running_.load()) {
      FlushSendQueue();
      continue;
    }
    // Cleared before the flush: a packet queued after this leaves a new byte and poll returns at
    // once. Clearing afterwards could swallow the wake-up of a packet the flush had missed.
    if (fds[1].revents != 0) breaker_.Clear();
    if (fds[0].revents & (POLLIN | POLLERR)) {
      // A round's worth before the send queue: a flood of incoming datagrams
      // cannot hold up sending (and grow the queue without end). What is
      // left is read after the flush, since poll reports it at once.
      rtc::scoped_refptr<avbase::Buffer> buffer;
      for (int reads = 0; reads < kMaxReceivesPerRound; ++reads) {
        const int ret = ReceiveOne(&buffer);
        // Dropped datagrams use up the round as well, so a stream of foreign ones cannot hold the
        // thread here.
        if (ret == kDropped) continue;
        if (ret != 0) break;
        receiver_->OnReceiveRtpRtcp(std::move(buffer));
        ReportSocketInfo();
      }
      if (fds[0].revents & POLLERR) {
        // Queued ICMP errors (with IP_RECVERR set by someone) would keep the
        // descriptor ready for ever.
        char discard[256];
        msghdr err{};
        iovec iov{discard, sizeof(discard)};
        err.msg_iov = &iov;
        err.msg_iovlen = 1;
        while (recvmsg(fd_, &err, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
        }
      }
    }
    FlushSendQueue();
  }
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    queued = send_queue_.size();
  }
  uint32_t remote_port;
  {
    std::lock_guard<std::mutex> lock(addr_mu_);
    remote_port = remote_port_;
  }
  NETSDK_LOGI(tag_.c_str(), "finish io thread, obj=%p, send size=%zu, local_port=%d, remote_port=%d",
              static_cast<void*>(this), queued, local_port_.load(), static_cast<int>(remote_port));
  // The socket is still open, since DisConnect closes it only after the join.
  SendUsersDisconnectSignal();
}

void SocketTransport::FlushSendQueue() {
  if (flush_held_.load()) return;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    if (send_queue_.empty()) return;
    // The swap keeps the lock short, so Send does not wait for the system calls below. sending_ is
    // empty at this point, because each flush ends by clearing it.
    sending_.swap(send_queue_);
  }
  sockaddr_in to;
  std::string ip;
  uint32_t port;
  // Looked up once for the batch, when it is sent: packets queued before a change of address go to
  // the new one.
  const bool have_remote = RemoteAddr(&to, &ip, &port);
  size_t i = 0;
  for (; i < sending_.size() && running_.load(); ++i) {
    const avbase::Buffer& buffer = *sending_[i].buffer;
    const int64_t sent = have_remote ? SendTo(buffer, to, port) : 0;
    // Called for each packet tried, with 0 when it was not sent whole.
    receiver_->OnSent(sent == static_cast<int64_t>(buffer.size()) ? sent : 0);
  }
  if (i < sending_.size()) {
    // Stopped: what is left goes back in front of anything queued since.
    std::lock_guard<std::mutex> lock(send_mu_);
    // If 5 packets were taken and the stop came after 2, i is 2 and the last 3 go back in their
    // old order, where SendUsersDisconnectSignal finds them.
    send_queue_.insert(send_queue_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(i),
                       sending_.end());
  }
  sending_.clear();
}

void SocketTransport::SendUsersDisconnectSignal() {
  std::vector<TransportPacket> queue;
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    queue.swap(send_queue_);
  }
  int sent = 0;
  for (const TransportPacket& packet : queue) {
    // Only packets marked as disconnects are still sent; the rest are discarded with the local
    // queue.
    if (!packet.disconnect) continue;
    SendToRemote(*packet.buffer);
    ++sent;
  }
  std::lock_guard<std::mutex> lock(addr_mu_);
  NETSDK_LOGI(tag_.c_str(), "send user's disconnect to server=%s:%d, total=%zu, send=%d",
              remote_ip_.c_str(), static_cast<int>(remote_port_), queue.size(), sent);
}

}  // namespace mirel
