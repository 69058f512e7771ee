#pragma once
// Network reachability: whether the device can reach a network, and over
// what kind of link. A notifier watches the kernel's link and address
// changes and posts kReachabilityChangedNotification (object: the monitor)
// on the default centre when the status changes.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plat {

enum NetworkStatus : int {
  kNotReachable = 0,
  kReachableViaWWAN = 1,  // cellular
  kReachableViaWiFi = 2,  // Wi-Fi or wired
};

extern const char kReachabilityChangedNotification[];

// One network interface as the status rule sees it.
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool has_address = false;  // an IPv4 or a non-link-local IPv6 address
  bool wireless = false;     // /sys/class/net/<name>/wireless exists
};

// The rule: an interface that is up, not loopback and has an address counts;
// a wireless or wired one gives Wi-Fi, a "wwan*" one cellular; Wi-Fi wins.
NetworkStatus StatusOfInterfaces(const std::vector<NetworkInterface>& interfaces);
// The interfaces of this network namespace now.
std::vector<NetworkInterface> CurrentNetworkInterfaces();

class Reachability {
 public:
  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // Starts watching (an rtnetlink socket for link and address changes); false
  // when the socket cannot be opened. Idempotent.
  bool startNotifier();
  // Stops watching; returns when the watcher has ended.
  void stopNotifier();
  bool notifying() const;

  // The injected status when one is set, else the interfaces' status now.
  NetworkStatus currentReachabilityStatus() const;

  // Tests: every monitor answers `status` from now on (nullopt: the real
  // one again); running notifiers post a change at once.
  static void SetStatusForTesting(std::optional<int> status);

 private:
  Reachability() = default;
  void Watch(int socket_fd, int stop_fd);
  void Refresh();
  static void NotifyAll();

  mutable std::mutex lock_;
  std::thread watcher_;
  int stop_fd_ = -1;
  std::atomic<int> last_status_{-1};
};

}  // namespace plat
