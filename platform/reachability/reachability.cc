#include "platform/reachability/reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "platform/notify/notify.h"
#include "platform/thread/thread.h"

namespace plat {

const char kReachabilityChangedNotification[] = "kNetworkReachabilityChangedNotification";

namespace {

std::mutex g_lock;  // the injected status
std::optional<int> g_injected;

// The running notifiers; the lock is held while a test's injection refreshes
// them, so a monitor cannot go meanwhile (recursive: a handler may stop a
// monitor). Never destroyed: a monitor may be stopped on another thread
// while the process exits and runs its static destructors.
struct Notifying {
  std::recursive_mutex lock;
  std::vector<Reachability*> running;
};
Notifying& Running() {
  static Notifying* notifying = new Notifying();
  return *notifying;
}

bool IsLinkLocal6(const sockaddr* addr) {
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(addr);
  return IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

NetworkStatus StatusOfInterfaces(const std::vector<NetworkInterface>& interfaces) {
  NetworkStatus status = kNotReachable;
  for (const NetworkInterface& i : interfaces) {
    if (!i.up || i.loopback || !i.has_address) continue;
    if (!i.wireless && StartsWith(i.name, "wwan")) {
      if (status == kNotReachable) status = kReachableViaWWAN;
      continue;
    }
    return kReachableViaWiFi;
  }
  return status;
}

std::vector<NetworkInterface> CurrentNetworkInterfaces() {
  std::map<std::string, NetworkInterface> by_name;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetworkInterface& i = by_name[a->ifa_name];
    i.name = a->ifa_name;
    i.up = i.up || (a->ifa_flags & IFF_UP) != 0;
    i.loopback = i.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET || (family == AF_INET6 && !IsLinkLocal6(a->ifa_addr))) {
      i.has_address = true;
    }
  }
  freeifaddrs(list);
  std::vector<NetworkInterface> out;
  for (auto& [name, i] : by_name) {
    struct stat st;
    // Interface names never contain '/', so the path stays under /sys/class/net.
    if (name.find('/') == std::string::npos) {
      i.wireless = stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0;
    }
    out.push_back(i);
  }
  return out;
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  return std::shared_ptr<Reachability>(new Reachability());
}

Reachability::~Reachability() { stopNotifier(); }

NetworkStatus Reachability::currentReachabilityStatus() const {
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_injected) return static_cast<NetworkStatus>(*g_injected);
  }
  return StatusOfInterfaces(CurrentNetworkInterfaces());
}

bool Reachability::startNotifier() {
  // The registry's lock comes first, as where a test's injection refreshes
  // the notifiers and a handler stops one.
  Notifying& n = Running();
  std::lock_guard<std::recursive_mutex> g(n.lock);
  std::lock_guard<std::mutex> l(lock_);
  if (watcher_.joinable()) return true;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return false;
  }
  const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    close(fd);
    return false;
  }
  stop_fd_ = stop;
  last_status_ = static_cast<int>(currentReachabilityStatus());
  watcher_ = std::thread([this, fd, stop] { Watch(fd, stop); });
  n.running.push_back(this);
  return true;
}

void Reachability::stopNotifier() {
  std::thread watcher;
  int stop = -1;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!watcher_.joinable()) return;
    watcher = std::move(watcher_);
    stop = std::exchange(stop_fd_, -1);
  }
  {
    Notifying& n = Running();
    std::lock_guard<std::recursive_mutex> g(n.lock);
    n.running.erase(std::remove(n.running.begin(), n.running.end(), this), n.running.end());
  }
  const uint64_t one = 1;
  (void)!write(stop, &one, sizeof(one));
  // A handler of the change notification may release the monitor's owner on
  // the watcher itself: it then ends on its own after the handler.
  if (watcher.get_id() == std::this_thread::get_id()) {
    watcher.detach();
  } else {
    watcher.join();
  }
}

bool Reachability::notifying() const {
  std::lock_guard<std::mutex> l(lock_);
  return watcher_.joinable();
}

void Reachability::Refresh() {
  const int status = static_cast<int>(currentReachabilityStatus());
  if (last_status_.exchange(status) != status) {
    NotificationCenter::defaultCenter().Post(kReachabilityChangedNotification, this);
  }
}

void Reachability::Watch(int fd, int stop) {
  SetCurrentThreadName("reachability");
  // The messages only say that something changed; the status is read from
  // the interfaces again, so their contents are drained unread.
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      // Taking the stop signal orders stopNotifier's write before the close.
      uint64_t signalled = 0;
      (void)!read(stop, &signalled, sizeof(signalled));
      break;
    }
    if (!fds[0].revents) continue;
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      // ENOBUFS: changes were lost; the refresh below covers them.
      if (n > 0 || (n < 0 && errno == ENOBUFS)) continue;
      break;
    }
    Refresh();  // the monitor may be gone when it returns: locals only below
  }
  close(fd);
  close(stop);
}

void Reachability::SetStatusForTesting(std::optional<int> status) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_injected = status;
  }
  Notifying& n = Running();
  std::lock_guard<std::recursive_mutex> g(n.lock);
  const std::vector<Reachability*> running = n.running;
  for (Reachability* r : running) {
    // One stopped by an earlier handler is skipped.
    if (std::find(n.running.begin(), n.running.end(), r) != n.running.end()) r->Refresh();
  }
}

}  // namespace plat
