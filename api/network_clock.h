#pragma once
// Network time over SNTP. One NetAssociation per time-server address polls
// its server over UDP, filters the replies and keeps its last eight offsets;
// the NetworkClock's offset is that of the trustworthy association with the
// smallest error bound.
//
// Threads: poll timers fire and requests leave on the main dispatch queue;
// replies are decoded on each association's own serial queue (named after
// its server); statistics run on the main queue; the offset is read on the
// caller's thread. One mutex per clock guards its list and every result.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/ntp_time.h"
#include "platform/udp/udp.h"

namespace plat {
class DispatchQueue;
class TimerSource;
}  // namespace plat

// What NtpNetWorkTime asks of a network clock.
class NetworkOffsetSource {
 public:
  virtual ~NetworkOffsetSource() = default;
  // Local clock minus network time in seconds; 0 without a trusted server.
  virtual double networkOffset() = 0;
  // The error bound of that offset in seconds; 0 without a trusted server.
  virtual double networkMaxDiff() = 0;
  // Stops every query.
  virtual void finishAssociations() = 0;
};

// The local wall clock as NTP time; tests give their own.
using NtpLocalClock = std::function<ntpTime()>;

class NetAssociation : public std::enable_shared_from_this<NetAssociation> {
 public:
  static constexpr int kHistory = 8;

  // An idle association with its socket and its life-cycle observations.
  // `lock` guards its results (the clock passes its own; null: a private one).
  static std::shared_ptr<NetAssociation> initWithServerName(
      const std::string& server, uint16_t port = 123, std::shared_ptr<std::mutex> lock = nullptr,
      NtpLocalClock clock = nullptr);
  ~NetAssociation();
  NetAssociation(const NetAssociation&) = delete;
  NetAssociation& operator=(const NetAssociation&) = delete;

  // Empties the history and starts polling: the first query after the
  // interval of the current index times a wobble of 0.75..1.25, then every
  // 4 s (8 s after a stratum 1 or 2 reply) times a new wobble.
  void enable();
  // No query until the next enable; not active.
  void snooze();
  // Stops the timer for good; not active.
  void finish();

  void queryTimeServer();
  void sendTimeQuery();
  // The 48-byte request; its transmit time becomes the client send time.
  std::vector<uint8_t> createPacket();
  // A datagram from `from` that arrived at `received` (nothing: now on the
  // association's clock). Dropped unless it is 48 bytes or more, comes from
  // the server's address and port and answers the last request.
  void didReceiveData(const uint8_t* data, size_t size, const plat::SocketAddr& from,
                      std::optional<ntpTime> received = std::nullopt);
  // Statistics of one sample (+infinity for an unusable reply); main queue.
  void reportFromDelegate(double sample, int stratum);

  // Life cycle: background, foreground, terminate, wall clock set.
  void resignActive();
  void becomeActive();
  void becomeTerminate();
  void timeChange();

  const std::string& server() const { return server_; }
  uint16_t port() const { return port_; }
  bool active() const;
  bool trusty() const;
  double offset() const;
  double offset_diff() const;
  double max_diff() const;
  double root_delay() const;
  double dispersion() const;
  double roundtrip() const;
  int stratum() const;
  int pollingIntervalIndex() const;
  std::array<double, kHistory> fifoQueue() const;
  uint64_t queriesSent() const { return queries_sent_.load(); }
  bool finished() const;

  // "<arrow> [server] stratum=N; offset=O±DmS"
  std::string description() const;
  std::string prettyPrintPacket() const;
  std::string prettyPrintTimers() const;

  static std::chrono::system_clock::time_point dateFromNetworkTime(const ntpTime* t);
  // The numeric text of the name's first address, or "".
  static std::string ipAddrFromName(const std::string& name);
  // Seconds between polls for an index: 0 gives 2, 4 gives 4, 5 and 6 give 8.
  static double pollInterval(int index);

  // The shared lock's holder may call these.
  bool activeLocked() const { return active_; }
  bool trustyLocked() const { return trusty_; }
  double offsetLocked() const { return offset_; }
  double maxDiffLocked() const { return max_diff_; }
  double dispersionLocked() const { return dispersion_; }
  void finishLocked();

 private:
  NetAssociation(std::string server, uint16_t port, std::shared_ptr<std::mutex> lock,
                 NtpLocalClock clock);
  void registerObservations();
  void removeObservations();
  void clearHistoryLocked();
  double drawWobbleLocked();
  int64_t nextDelayNsLocked();
  void decodePacket(const uint8_t* data, size_t size, ntpTime received);
  ntpTime now() const;

  const std::string server_;
  const uint16_t port_;
  const std::shared_ptr<std::mutex> lock_;
  const NtpLocalClock clock_;
  std::optional<plat::SocketAddr> address_;
  std::shared_ptr<plat::DispatchQueue> queue_;
  std::shared_ptr<plat::UdpSocket> socket_;
  std::atomic<uint64_t> queries_sent_{0};

  // Under *lock_.
  std::shared_ptr<plat::TimerSource> repeatingTimer_;
  bool finished_ = false;
  int pollingIntervalIndex_ = 0;
  ntpTime ntpClientSendTime_{};
  ntpTime ntpServerRecvTime_{};
  ntpTime ntpServerSendTime_{};
  ntpTime ntpClientRecvTime_{};
  ntpTime ntpServerBaseTime_{};
  int li_ = 0, vn_ = 0, mode_ = 0, stratum_ = 0, poll_ = 0, prec_ = 0;
  uint32_t refid_ = 0;
  double timerWobbleFactor_ = 1.0;
  std::array<double, kHistory> fifoQueue_;
  int16_t fifoIndex_ = 0;
  bool active_ = false;
  bool trusty_ = false;
  double offset_;
  double offset_diff_ = 0;
  double max_diff_ = 0;
  double root_delay_ = 0;
  double dispersion_ = 0;
  double roundtrip_ = 0;
  std::mt19937 random_;
};

class NetworkClock : public NetworkOffsetSource {
 public:
  struct Options {
    // Lines used when the resource directory holds no "ntp.hosts"; unset:
    // the built-in pool.
    std::optional<std::vector<std::string>> servers;
    // Where "ntp.hosts" is read; empty: the application's resource directory.
    std::string resource_directory;
    NtpLocalClock local_clock;
  };

  // The process's clock: made (and started) on first use, never destroyed.
  static NetworkClock* sharedNetworkClock();
  static bool sharedNetworkClockExists();

  // Starts creating the associations on the global queue and returns at once.
  NetworkClock();
  explicit NetworkClock(Options options);
  // Waits for the creation, then finishes every association.
  ~NetworkClock() override;
  NetworkClock(const NetworkClock&) = delete;
  NetworkClock& operator=(const NetworkClock&) = delete;

  void createAssociations();
  // Lines of "ntp.hosts" replace `servers` when the file exists. Each line:
  // a host name or numeric address with an optional ":port" ("[v6]:port"
  // for IPv6 literals), port 123 without one; empty lines and lines starting
  // with a space or "#" are skipped, as are names that do not resolve.
  void createAssociationsWithServers(const std::vector<std::string>& servers);
  void enableAssociations();
  void snoozeAssociations();
  void finishAssociations() override;

  // Among the active associations in dispersion order, the trusty one with
  // the smallest error bound (first eight counted); active untrusty ones are
  // dropped once there are nine or more.
  double networkOffset() override;
  double networkMaxDiff() override;
  // Now on the local clock minus the offset.
  std::chrono::system_clock::time_point networkTime();
  // Current NTP time (whole seconds modulo 2^32 plus fraction) in ms.
  static double getNowTime();

  // Waits until the background creation has run; false on time-out.
  bool waitUntilAssociationsCreated(int timeout_ms);
  std::vector<std::shared_ptr<NetAssociation>> associations() const;

  // Clocks made in this process, names handed to the resolver.
  static int instancesCreated();
  static uint64_t namesResolved();
  static const std::vector<std::string>& builtInServers();
  // Host and port of an "ntp.hosts" line; nothing for a malformed one.
  static std::optional<std::pair<std::string, uint16_t>> parseHostLine(const std::string& line);

 private:
  // Which association the walk picks; drops untrusty ones when crowded.
  std::shared_ptr<NetAssociation> chooseLocked();

  const Options options_;
  const std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<NetAssociation>> timeAssociations_;  // under *lock_

  std::mutex created_mu_;
  std::condition_variable created_cv_;
  bool created_ = false;
};

// The shared clock's network time and the time between a date and it.
std::chrono::system_clock::time_point networkDate();
std::chrono::system_clock::time_point threadsafeNetworkDate();
// Seconds from networkDate() to `date` (negative when `date` is earlier).
double timeIntervalSinceNetworkDate(std::chrono::system_clock::time_point date);
double timeIntervalSinceNetworkDate();
