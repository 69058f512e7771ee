/*
 * Receives UDP datagrams on one epoll thread and hands each to the dispatch queue of its socket.
 * Bind opens a descriptor, wraps it in a State shared by the UdpSocket and the I/O thread, and
 * registers it under a numeric id. When the descriptor is readable, the thread looks up the id,
 * reads the datagrams and posts one block for each, which calls the handler. State's mutex guards
 * the descriptor, closed flag, queue and handler; where both are held, it is taken before the I/O
 * thread's map mutex.
 */
#include "platform/udp/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"

namespace plat {

// Ports are stored in network byte order, hence ntohs. An address of neither family, such as an
// empty one, gives 0.
uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string SocketAddr::host() const {
  if (length == 0) return "";
  char text[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, text, sizeof(text),
                  nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return text;
}

// Compares fields and not raw storage, because sockaddr_in6 also carries a flow label that is no
// part of the address. The scope id does count: one link-local address on two interfaces means two
// different peers.
bool SocketAddr::operator==(const SocketAddr& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0 &&
           a->sin6_scope_id == b->sin6_scope_id;
  }
  // Neither IPv4 nor IPv6: two empty addresses are equal, as both lengths are 0.
  return length == other.length;
}

std::optional<SocketAddr> SocketAddr::FromNumeric(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // The numeric flags keep getaddrinfo from looking names up, so the call does not wait for DNS
  // and a host such as "localhost" fails.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
  SocketAddr addr = FromSockaddr(list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  return addr;
}

SocketAddr SocketAddr::FromSockaddr(const sockaddr* addr, socklen_t length) {
  SocketAddr out;
  // A null, empty or oversized address gives an empty SocketAddr, which keeps the copy below
  // within the storage.
  if (!addr || length <= 0 || static_cast<size_t>(length) > sizeof(out.storage)) return out;
  std::memcpy(&out.storage, addr, static_cast<size_t>(length));
  out.length = length;
  return out;
}

struct UdpSocket::State {
  std::mutex mu;
  int fd = -1;
  uint64_t id = 0;
  bool closed = false;
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<Handler> handler;
};

namespace {

std::atomic<uint64_t> g_opened{0};

// The process's epoll thread, made on first use and never destroyed.
class IoThread {
 public:
  static IoThread& Get() {
    static IoThread* io = new IoThread();
    return *io;
  }

  bool Add(const std::shared_ptr<UdpSocket::State>& state) {
    std::lock_guard<std::mutex> l(mu_);
    state->id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the id and not a pointer. An event fetched just before its socket was
    // removed then finds no map entry, and as ids only count up, it cannot reach a newer socket
    // that got the same descriptor number.
    ev.data.u64 = state->id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, state->fd, &ev) != 0) return false;
    sockets_[state->id] = state;
    return true;
  }

  void Remove(uint64_t id, int fd) {
    std::lock_guard<std::mutex> l(mu_);
    // Has to happen while fd is still open; after close the number may already belong to another
    // file.
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    sockets_.erase(id);
  }

 private:
  IoThread() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    SetCurrentThreadName("udp_io");
    epoll_event events[32];
    for (;;) {
      const int n = epoll_wait(epfd_, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        // The map mutex is let go before Drain locks the state. Close locks in the other order,
        // state first and then map, so holding both here could deadlock. The shared_ptr keeps the
        // State alive through Drain.
        std::shared_ptr<UdpSocket::State> state;
        {
          std::lock_guard<std::mutex> l(mu_);
          auto it = sockets_.find(events[i].data.u64);
          if (it != sockets_.end()) state = it->second.lock();
        }
        if (state) Drain(state);
      }
    }
  }

  // Reads what is queued (a bounded number per wake-up) and posts each
  // datagram to the socket's queue.
  static void Drain(const std::shared_ptr<UdpSocket::State>& state) {
    std::lock_guard<std::mutex> l(state->mu);
    if (state->closed || !state->queue) return;
    // The bound keeps one busy socket from starving the others. Epoll is level-triggered here, so
    // datagrams left after 64 reads wake the thread again.
    for (int k = 0; k < 64; ++k) {
      // Each datagram gets its own buffer, since the posted block holds it until the handler has
      // run.
      auto data = std::make_shared<std::vector<uint8_t>>(UdpSocket::kMaxDatagram);
      sockaddr_storage from{};
      iovec iov{data->data(), data->size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t got = recvmsg(state->fd, &msg, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an error queued by an earlier send (ICMP): nothing to hand on
      }
      // The time of reading serves as a fallback when no kernel timestamp came with the datagram.
      auto received = std::chrono::system_clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          received = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
      }
      // recvmsg returns at most the buffer size, so a 3000-byte datagram leaves 2048 bytes here.
      // An empty datagram returns 0 and is still posted.
      data->resize(static_cast<size_t>(got));
      const SocketAddr sender =
          SocketAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
      // Weak, so blocks waiting in the queue do not keep the State of a dropped socket alive.
      std::weak_ptr<UdpSocket::State> weak = state;
      state->queue->Async([weak, data, sender, received] {
        std::shared_ptr<UdpSocket::State> s = weak.lock();
        if (!s) return;
        // The handler is copied under the lock but called outside it. It can then call Close or
        // SendTo, which lock the same mutex, and the function object outlives the call even if
        // Close drops State's reference meanwhile.
        std::shared_ptr<Handler> handler;
        {
          std::lock_guard<std::mutex> l(s->mu);
          if (s->closed) return;
          handler = s->handler;
        }
        if (handler && *handler) (*handler)(data->data(), data->size(), sender, received);
      });
    }
  }

  using Handler = UdpSocket::Handler;
  int epfd_;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::weak_ptr<UdpSocket::State>> sockets_;
};

}  // namespace

std::shared_ptr<UdpSocket> UdpSocket::Bind(const SocketAddr& local,
                                           std::shared_ptr<DispatchQueue> queue,
                                           Handler handler) {
  if (!queue || (local.family() != AF_INET && local.family() != AF_INET6)) return nullptr;
  const int fd = socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Counted as soon as the descriptor exists, so a socket whose bind fails afterwards is counted
  // too.
  g_opened.fetch_add(1);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));  // arrival times from the kernel
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
    close(fd);
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->queue = std::move(queue);
  state->handler = std::make_shared<Handler>(std::move(handler));
  // Registration comes last, with State filled in, because the I/O thread may read from the socket
  // as soon as epoll knows it.
  if (!IoThread::Get().Add(state)) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(state));
}

std::shared_ptr<UdpSocket> UdpSocket::Open(int family, std::shared_ptr<DispatchQueue> queue,
                                           Handler handler) {
  // The storage starts zeroed, so the port stays 0 and the kernel picks a free one in bind.
  SocketAddr any;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&any.storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any.length = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    any.length = sizeof(sockaddr_in6);
  } else {
    return nullptr;
  }
  return Bind(any, std::move(queue), std::move(handler));
}

UdpSocket::~UdpSocket() { Close(); }

int UdpSocket::SendTo(const void* data, size_t size, const SocketAddr& to) {
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->closed) return EBADF;
  const ssize_t sent = sendto(state_->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  // A full send buffer comes back as EAGAIN; nothing is kept for a later try.
  return sent < 0 ? errno : 0;
}

SocketAddr UdpSocket::LocalAddress() const {
  std::lock_guard<std::mutex> l(state_->mu);
  SocketAddr addr;
  if (state_->closed) return addr;
  socklen_t len = sizeof(addr.storage);
  if (getsockname(state_->fd, reinterpret_cast<sockaddr*>(&addr.storage), &len) == 0) {
    addr.length = len;
  }
  return addr;
}

void UdpSocket::Close() {
  std::shared_ptr<Handler> handler;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    // A second call, such as the destructor's after an explicit Close, ends here.
    if (state_->closed) return;
    state_->closed = true;
    IoThread::Get().Remove(state_->id, state_->fd);
    close(state_->fd);
    state_->fd = -1;
    handler.swap(state_->handler);
    queue.swap(state_->queue);
  }
  // Released outside the lock: the handler or the queue may own the caller.
}

uint64_t UdpSocket::OpenedCount() { return g_opened.load(); }

}  // namespace plat
