/*
 * Estimates how far the local clock is from network time by polling SNTP servers and averaging
 * their answers. Creating a clock starts a background block that turns host lines into numeric
 * addresses, makes one association for each, and enables them. A timer firing sends a request; a
 * reply is matched to that request on the association's queue, and its offset goes to the main
 * queue to be averaged and judged. Readers then pick one association under the mutex that the
 * clock and its associations share, so code holding that mutex must call the *Locked methods,
 * because the others lock it again.
 */
#include "api/network_clock.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "foundation/rtc_base/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fs/fs.h"
#include "platform/notify/notify.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint16_t kNtpPort = 123;

std::atomic<int> g_clocks_made{0};
std::atomic<uint64_t> g_names_resolved{0};
// Lets sharedNetworkClockExists answer without calling sharedNetworkClock, which would create the
// clock and start its name lookups.
std::atomic<bool> g_shared_exists{false};

// An association is destroyed where its last holder lets go, possibly a block
// on its own queue: the queue is then released on the global queue instead.
void ReleaseQueue(std::shared_ptr<plat::DispatchQueue> queue) {
  if (queue && queue->IsCurrent()) {
    plat::DispatchQueue::Global()->Async([q = std::move(queue)] {});
  }
}

std::string FormatStamp(const char* name, const ntpTime& t) {
  const auto date = NetAssociation::dateFromNetworkTime(&t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char when[64];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
  char line[160];
  // The fraction counts units of 1/2^32 s, so multiplying by 1000000 and shifting right by 32
  // gives microseconds: 0x80000000 becomes 500000. The product needs 64 bits.
  std::snprintf(line, sizeof(line), "  %-12s %u.%06u  %s UTC\n", name, t.partials.wholeSeconds,
                static_cast<unsigned>((static_cast<uint64_t>(t.partials.fractSeconds) * 1000000u) >> 32),
                when);
  return line;
}

}  // namespace

// Associations.

NetAssociation::NetAssociation(std::string server, uint16_t port, std::shared_ptr<std::mutex> lock,
                               NtpLocalClock clock)
    : server_(std::move(server)),
      port_(port),
      lock_(lock ? std::move(lock) : std::make_shared<std::mutex>()),
      clock_(std::move(clock)),
      offset_(kInfinity),
      random_(std::random_device{}()) {
  // NaN marks a slot that has held no sample yet, while infinity marks a reply that was unusable.
  // reportFromDelegate counts the two differently, so they must stay distinct.
  fifoQueue_.fill(kNaN);
}

std::shared_ptr<NetAssociation> NetAssociation::initWithServerName(const std::string& server,
                                                                   uint16_t port,
                                                                   std::shared_ptr<std::mutex> lock,
                                                                   NtpLocalClock clock) {
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before the
  // callbacks are set up, as weak_from_this gives an empty pointer until then.
  std::shared_ptr<NetAssociation> a(
      new NetAssociation(server, port, std::move(lock), std::move(clock)));
  a->address_ = plat::SocketAddr::FromNumeric(server, port);
  a->queue_ = std::make_shared<plat::DispatchQueue>(server);
  // Without a parsed address there is no socket either, and sendTimeQuery then sends nothing.
  if (a->address_) {
    // The association owns the socket and the socket holds this handler, so a strong pointer here
    // would be a cycle that keeps both alive.
    std::weak_ptr<NetAssociation> weak = a;
    a->socket_ = plat::UdpSocket::Open(
        a->address_->family(), a->queue_,
        [weak](const uint8_t* data, size_t size, const plat::SocketAddr& from,
               std::chrono::system_clock::time_point received) {
          auto self = weak.lock();
          if (!self) return;
          // The kernel's arrival time, unless the test runs a clock of its own.
          std::optional<ntpTime> at;
          if (!self->clock_) {
            const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   received.time_since_epoch())
                                   .count();
            // Splits microseconds since 1970 into whole seconds and a remainder: 1500000 becomes 1
            // s and 500000 us.
            const timeval tv{static_cast<time_t>(us / 1000000),
                             static_cast<suseconds_t>(us % 1000000)};
            at = unix2ntp(&tv);
          }
          self->didReceiveData(data, size, from, at);
        });
  }
  a->registerObservations();
  return a;
}

NetAssociation::~NetAssociation() {
  // The observers were registered under this raw pointer, so they have to go before the address
  // can be reused by another object.
  plat::NotificationCenter::defaultCenter().RemoveObserver(this);
  if (repeatingTimer_) repeatingTimer_->Cancel();
  if (socket_) socket_->Close();
  socket_.reset();
  // Comes after the socket is closed, since the socket was opened on this queue. The last
  // reference may be dropped by a reply handler running on that same queue.
  ReleaseQueue(std::move(queue_));
}

ntpTime NetAssociation::now() const { return clock_ ? clock_() : ntp_time_now(); }

double NetAssociation::pollInterval(int index) {
  if (index <= 0) return 2.0;
  if (index <= 4) return 4.0;
  return 8.0;
}

void NetAssociation::clearHistoryLocked() {
  fifoQueue_.fill(kNaN);
  fifoIndex_ = 0;
}

// Draws a fresh factor from 0.75 up to 1.25 for each delay, so associations enabled at the same
// moment drift apart instead of sending in step.
double NetAssociation::drawWobbleLocked() {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  timerWobbleFactor_ = 0.75 + 0.5 * unit(random_);
  return timerWobbleFactor_;
}

// Index 4 with a wobble of 1.1 gives 4.4 s, or 4400000000 ns. The generator and the index are
// guarded by the lock, which the caller must hold.
int64_t NetAssociation::nextDelayNsLocked() {
  return static_cast<int64_t>(drawWobbleLocked() * pollInterval(pollingIntervalIndex_) * 1e9);
}

// Replaces the timer rather than restarting it, so it serves both the first start and the return
// from snooze. The old timer is moved out under the lock and cancelled after the lock is released.
void NetAssociation::enable() {
  std::shared_ptr<plat::TimerSource> old;
  {
    std::lock_guard<std::mutex> l(*lock_);
    clearHistoryLocked();
    old = std::move(repeatingTimer_);
    finished_ = false;
    auto timer = plat::TimerSource::Create(plat::DispatchQueue::Main());
    // No repetition of its own: every firing sets the next fire date.
    timer->SetTimer(0, 0, 5'000'000'000);
    std::weak_ptr<NetAssociation> weak = weak_from_this();
    timer->SetEventHandler([weak] {
      if (auto self = weak.lock()) self->queryTimeServer();
    });
    // The first delay uses the index left from before, so this must precede the assignment of 4
    // below. A new association has index 0 and waits 1.5 to 2.5 s; one that last heard from
    // stratum 2 has index 5 and waits 6 to 10 s.
    timer->SetNextFireDate(nextDelayNsLocked());
    timer->Resume();
    pollingIntervalIndex_ = 4;
    repeatingTimer_ = std::move(timer);
  }
  if (old) old->Cancel();
}

// Sends first and locks afterwards, because createPacket takes the same non-recursive mutex. The
// timer does not repeat, so polling goes on only because this sets the next fire date; once finish
// has reset the timer, the chain ends.
void NetAssociation::queryTimeServer() {
  sendTimeQuery();
  std::lock_guard<std::mutex> l(*lock_);
  if (repeatingTimer_) repeatingTimer_->SetNextFireDate(nextDelayNsLocked());
}

void NetAssociation::sendTimeQuery() {
  const std::vector<uint8_t> packet = createPacket();
  if (!socket_ || !address_) return;
  // Counts attempts, including sends that fail, but not calls that returned above for lack of a
  // socket.
  queries_sent_.fetch_add(1);
  socket_->SendTo(packet.data(), packet.size(), *address_);  // a failure gives no sample
}

std::vector<uint8_t> NetAssociation::createPacket() {
  std::vector<uint8_t> packet(ntp::kPacketSize);
  std::lock_guard<std::mutex> l(*lock_);
  // This stamp is also the request's identity: decodePacket accepts a reply only if it echoes it.
  // Each new request overwrites it, so a late answer to an earlier one no longer matches.
  ntpClientSendTime_ = now();
  ntp::BuildRequest(ntpClientSendTime_, packet.data());
  return packet;
}

void NetAssociation::didReceiveData(const uint8_t* data, size_t size, const plat::SocketAddr& from,
                                    std::optional<ntpTime> at) {
  // Read before the checks, so that when the caller gives no arrival time the fallback stays close
  // to the real one.
  const ntpTime received = at ? *at : now();
  if (size < ntp::kPacketSize) return;
  if (!address_ || from != *address_) return;
  decodePacket(data, size, received);
}

// Stores a reply's fields and, if it answers the last request, evaluates it. A matching but
// unusable reply still reports infinity, which takes a history slot as a bad sample and can cost
// the server its trust; one that fails to parse or match reports nothing.
void NetAssociation::decodePacket(const uint8_t* data, size_t size, ntpTime received) {
  ntp::Reply reply;
  if (!ntp::ParseReply(data, size, &reply)) return;
  double sample = kInfinity;
  {
    std::lock_guard<std::mutex> l(*lock_);
    // The receive time and header fields are stored for any reply that parses; the server times
    // and the results further down need the match with the last request.
    ntpClientRecvTime_ = received;
    li_ = reply.li;
    vn_ = reply.vn;
    mode_ = reply.mode;
    stratum_ = reply.stratum;
    poll_ = reply.poll;
    prec_ = reply.prec;
    root_delay_ = reply.root_delay;
    dispersion_ = reply.dispersion;
    refid_ = reply.refid;
    ntpServerBaseTime_ = reply.reference;
    // Not the answer to the last request (or no request has left yet).
    if (ntpClientSendTime_.floating == 0 ||
        reply.originate.floating != ntpClientSendTime_.floating) {
      return;
    }
    ntpServerRecvTime_ = reply.receive;
    ntpServerSendTime_ = reply.transmit;
    const ntp::Sample s = ntp::Evaluate(reply, ntpClientSendTime_, ntpClientRecvTime_);
    if (s.usable) {
      roundtrip_ = s.roundtrip;
      max_diff_ = s.max_diff;
      offset_diff_ = s.offset_diff;
      // Only a usable reply makes the association active, which chooseLocked requires. An unusable
      // one leaves the flag as it was.
      active_ = true;
      sample = s.offset;
    }
  }
  // The sample travels with the report: `offset` keeps the last mean until
  // the statistics have run.
  std::weak_ptr<NetAssociation> weak = weak_from_this();
  const int stratum = reply.stratum;
  plat::DispatchQueue::Main()->Async([weak, sample, stratum] {
    if (auto self = weak.lock()) self->reportFromDelegate(sample, stratum);
  });
}

// Puts the sample in the ring, then recomputes the mean and the trust from all eight slots. The
// oldest sample is overwritten once the ring is full.
void NetAssociation::reportFromDelegate(double sample, int stratum) {
  std::lock_guard<std::mutex> l(*lock_);
  fifoQueue_[static_cast<size_t>(fifoIndex_)] = sample;
  fifoIndex_ = static_cast<int16_t>((fifoIndex_ + 1) % kHistory);

  int empty = 0, bad = 0, good = 0;
  double sum = 0;
  for (double x : fifoQueue_) {
    if (std::isnan(x)) {
      ++empty;
    } else if (std::isinf(x) || std::fabs(x) < 0.0001) {
      ++bad;
    } else {
      ++good;
      sum += x;
    }
  }
  // With no good sample and fewer than four bad ones the offset becomes 0 and the trust is left
  // alone. With no good sample and four or more bad ones the mean is NaN, but at most four slots
  // are then empty, so the test below fails and trust is withdrawn before any division by zero.
  if (good > 0 || bad >= 4) {
    const double mean = good > 0 ? sum / good : kNaN;
    offset_ = mean;
    // Of eight slots, more than four empty or good means at most three bad. Empty slots count in
    // the server's favour, so a single good sample after enable can already earn trust.
    if (empty + good > 4) {
      // A mean under 50 ms is trusted whatever the spread. A larger one must exceed twice the
      // spread: 0.10 and 0.20 give mean 0.15 and spread 0.05, and 0.15 > 0.10 passes; 0.01 and
      // 0.19 give mean 0.10 and spread 0.09, and 0.10 > 0.18 fails.
      if (std::fabs(mean) < 0.05) {
        trusty_ = true;
      } else {
        double squares = 0;
        for (double x : fifoQueue_) {
          const double a = std::fabs(x);
          // Empty slots drop out here because NaN fails both comparisons, and infinities fail the
          // second.
          if (a > 0.001 && a < kInfinity) squares += (x - mean) * (x - mean);
        }
        trusty_ = std::fabs(mean) > 2.0 * std::sqrt(squares / good);
      }
    } else {
      trusty_ = false;
    }
  } else {
    offset_ = 0;
  }
  // Both indexes mean 8 s between polls. Any other stratum leaves the index alone, and the change
  // takes effect when the next delay is drawn.
  if (stratum == 2) {
    pollingIntervalIndex_ = 5;
  } else if (stratum == 1) {
    pollingIntervalIndex_ = 6;
  }
}

// Keeps the timer object but clears active_, so chooseLocked passes over this server until a
// usable reply arrives again. The history and the last offset remain.
void NetAssociation::snooze() {
  std::lock_guard<std::mutex> l(*lock_);
  if (repeatingTimer_) repeatingTimer_->Snooze();
  active_ = false;
}

void NetAssociation::finish() {
  std::lock_guard<std::mutex> l(*lock_);
  finishLocked();
}

// For callers that already hold the lock, as the clock does while walking its list; finish would
// lock the shared mutex a second time. Calling it again does no harm, since the timer is gone by
// then.
void NetAssociation::finishLocked() {
  if (repeatingTimer_) repeatingTimer_->Cancel();
  repeatingTimer_.reset();
  finished_ = true;
  active_ = false;
}

bool NetAssociation::finished() const {
  std::lock_guard<std::mutex> l(*lock_);
  return finished_;
}

void NetAssociation::resignActive() { snooze(); }
void NetAssociation::becomeActive() { enable(); }

void NetAssociation::becomeTerminate() {
  // Observers go first, so a later foreground notification cannot call enable and start a new
  // timer.
  removeObservations();
  finish();
}

// Stored offsets were measured against the wall clock before it was set, so averaging them with
// new ones would mix two scales. offset_ itself keeps the old mean until the next sample is
// reported.
void NetAssociation::timeChange() {
  std::lock_guard<std::mutex> l(*lock_);
  clearHistoryLocked();
}

void NetAssociation::registerObservations() {
  auto& center = plat::NotificationCenter::defaultCenter();
  // The notification centre holds these handlers, so a strong pointer would keep the association
  // alive until they were removed, and its destructor, which removes them, would not run.
  std::weak_ptr<NetAssociation> weak = weak_from_this();
  const std::pair<const char*, void (NetAssociation::*)()> handlers[] = {
      {plat::kApplicationDidEnterBackgroundNotification, &NetAssociation::resignActive},
      {plat::kApplicationWillEnterForegroundNotification, &NetAssociation::becomeActive},
      {plat::kApplicationWillTerminateNotification, &NetAssociation::becomeTerminate},
      {plat::kApplicationSignificantTimeChangeNotification, &NetAssociation::timeChange}};
  for (const auto& [name, method] : handlers) {
    center.AddObserver(this, name, nullptr, [weak, method = method](const plat::Notification&) {
      if (auto self = weak.lock()) ((*self).*method)();
    });
  }
}

void NetAssociation::removeObservations() {
  plat::NotificationCenter::defaultCenter().RemoveObserver(this);
}

#define LOCKED_GETTER(type, name, field)       \
  type NetAssociation::name() const {          \
    std::lock_guard<std::mutex> l(*lock_);     \
    return field;                              \
  }
// These getters lock the mutex, which is the clock's own for associations it made. Code holding
// that mutex has to use the *Locked accessors.
LOCKED_GETTER(bool, active, active_)
LOCKED_GETTER(bool, trusty, trusty_)
LOCKED_GETTER(double, offset, offset_)
LOCKED_GETTER(double, offset_diff, offset_diff_)
LOCKED_GETTER(double, max_diff, max_diff_)
LOCKED_GETTER(double, root_delay, root_delay_)
LOCKED_GETTER(double, dispersion, dispersion_)
LOCKED_GETTER(double, roundtrip, roundtrip_)
LOCKED_GETTER(int, stratum, stratum_)
LOCKED_GETTER(int, pollingIntervalIndex, pollingIntervalIndex_)
#undef LOCKED_GETTER

std::array<double, NetAssociation::kHistory> NetAssociation::fifoQueue() const {
  std::lock_guard<std::mutex> l(*lock_);
  return fifoQueue_;
}

std::string NetAssociation::description() const {
  std::lock_guard<std::mutex> l(*lock_);
  char text[256];
  // offset_ is in seconds and is scaled to milliseconds, so 0.0123 prints as 12.3. dispersion_ is
  // printed as stored, without scaling.
  std::snprintf(text, sizeof(text), "%s [%s] stratum=%i; offset=%3.1f\u00B1%3.1fmS",
                trusty_ ? "\u2191" : "\u2193", server_.c_str(), stratum_, offset_ * 1000.0,
                dispersion_);
  return text;
}

std::string NetAssociation::prettyPrintPacket() const {
  std::lock_guard<std::mutex> l(*lock_);
  char head[256];
  std::snprintf(head, sizeof(head),
                "  [%s] leap=%d, version=%d, mode=%d, stratum=%d, poll=%d, precision=%d\n"
                "  root delay=%5.3fmS, dispersion=%5.3fmS\n",
                server_.c_str(), li_, vn_, mode_, stratum_, poll_, prec_, root_delay_, dispersion_);
  std::string out = head;
  out += FormatStamp("client send", ntpClientSendTime_);
  out += FormatStamp("server recv", ntpServerRecvTime_);
  out += FormatStamp("server send", ntpServerSendTime_);
  out += FormatStamp("client recv", ntpClientRecvTime_);
  out += FormatStamp("server ref", ntpServerBaseTime_);
  return out;
}

std::string NetAssociation::prettyPrintTimers() const {
  std::lock_guard<std::mutex> l(*lock_);
  char text[200];
  std::snprintf(text, sizeof(text), "  [%s] roundtrip=%5.3fmS, offset=%5.3fmS\n", server_.c_str(),
                roundtrip_ * 1000.0, offset_ * 1000.0);
  return text;
}

// Moves the NTP count to the Unix epoch and cuts the fraction to whole microseconds: 0x40000000
// adds 250000. The subtraction is signed 64-bit, so a stamp before 1970, such as one never set,
// gives a negative time instead of wrapping.
std::chrono::system_clock::time_point NetAssociation::dateFromNetworkTime(const ntpTime* t) {
  const int64_t unix_seconds =
      static_cast<int64_t>(t->partials.wholeSeconds) - static_cast<int64_t>(kNtpUnixEpochOffset);
  const int64_t micros =
      static_cast<int64_t>((static_cast<uint64_t>(t->partials.fractSeconds) * 1000000u) >> 32);
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds) +
                                               std::chrono::microseconds(micros));
}

// Blocks while the resolver works. A failed lookup yields an empty string, and so does an address
// that cannot be turned into text.
std::string NetAssociation::ipAddrFromName(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  g_names_resolved.fetch_add(1);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return "";
  char text[NI_MAXHOST];
  std::string out;
  if (getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof(text), nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    out = text;
  }
  freeaddrinfo(list);
  return out;
}

// The clock.

const std::vector<std::string>& NetworkClock::builtInServers() {
  static const std::vector<std::string> kServers = {
      "0.pool.ntp.org",        "1.pool.ntp.org",        "2.pool.ntp.org",
      "3.pool.ntp.org",        "0.europe.pool.ntp.org", "0.asia.pool.ntp.org",
      "0.north-america.pool.ntp.org"};
  return kServers;
}

NetworkClock* NetworkClock::sharedNetworkClock() {
  // Initialisation of a local static runs once even when threads race here. The flag is set after
  // the constructor returns, so sharedNetworkClockExists may say false while the first call is
  // under way.
  static NetworkClock* shared = [] {
    auto* clock = new NetworkClock();  // never destroyed
    g_shared_exists = true;
    return clock;
  }();
  return shared;
}

bool NetworkClock::sharedNetworkClockExists() { return g_shared_exists.load(); }

NetworkClock::NetworkClock() : NetworkClock(Options{}) {}

NetworkClock::NetworkClock(Options options) : options_(std::move(options)) {
  g_clocks_made.fetch_add(1);
  // The block uses a raw this, which stays valid because the destructor waits for created_.
  plat::DispatchQueue::Global()->Async([this] {
    createAssociations();
    // Notifying with the lock held keeps a waiting destructor from going on to destroy the
    // condition variable during the call.
    std::lock_guard<std::mutex> l(created_mu_);
    created_ = true;
    created_cv_.notify_all();
  });
}

NetworkClock::~NetworkClock() {
  {
    std::unique_lock<std::mutex> l(created_mu_);
    created_cv_.wait(l, [this] { return created_; });
  }
  finishAssociations();
  // The list is swapped out so that the associations are released after the lock, and their
  // sockets are not closed while it is held.
  std::vector<std::shared_ptr<NetAssociation>> released;
  {
    std::lock_guard<std::mutex> l(*lock_);
    released.swap(timeAssociations_);
  }
}

bool NetworkClock::waitUntilAssociationsCreated(int timeout_ms) {
  std::unique_lock<std::mutex> l(created_mu_);
  return created_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return created_; });
}

void NetworkClock::createAssociations() {
  createAssociationsWithServers(options_.servers ? *options_.servers : builtInServers());
}

// Takes "host", "host:1123", "[v6]" and "[v6]:1123". A colon with nothing after it makes the line
// malformed rather than falling back to the default port.
std::optional<std::pair<std::string, uint16_t>> NetworkClock::parseHostLine(const std::string& line) {
  std::string host = line;
  std::string port_text;
  if (!line.empty() && line[0] == '[') {
    const size_t close = line.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = line.substr(1, close - 1);
    const std::string rest = line.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else if (std::count(line.begin(), line.end(), ':') == 1) {
    // Exactly one colon separates host from port. With two or more, the whole line is taken as an
    // unbracketed IPv6 literal on port 123.
    const size_t colon = line.find(':');
    host = line.substr(0, colon);
    port_text = line.substr(colon + 1);
    if (port_text.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  uint16_t port = kNtpPort;
  if (!port_text.empty()) {
    // Five digits at most keep stoi from overflowing; 65536 to 99999 pass here and are refused by
    // the range check.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int value = std::stoi(port_text);
    if (value < 1 || value > 65535) return std::nullopt;
    port = static_cast<uint16_t>(value);
  }
  return std::make_pair(host, port);
}

// Resolves the lines, then creates and enables an association for each distinct address. It blocks
// on name lookups, which is why the constructor runs it on the global queue. A hosts file that
// opens replaces the given servers even if none of its lines is usable.
void NetworkClock::createAssociationsWithServers(const std::vector<std::string>& servers) {
  std::vector<std::string> lines = servers;
  const std::string dir = options_.resource_directory.empty()
                              ? plat::GetAppInfo().resource_directory
                              : options_.resource_directory;
  std::ifstream file(dir + "/ntp.hosts", std::ios::binary);
  if (file) {
    lines.clear();
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
  }

  // Names in a pool can resolve to the same address, and the set keeps one entry per address and
  // port. It also orders the associations by address text.
  std::set<std::pair<std::string, uint16_t>> addresses;
  for (std::string line : lines) {
    // A file with CRLF endings, read in binary mode, leaves a carriage return on each line. It
    // must go before the empty test, or a blank line would be taken for a host name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ' ' || line[0] == '#') continue;
    const auto parsed = parseHostLine(line);
    if (!parsed) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    g_names_resolved.fetch_add(1);
    if (getaddrinfo(parsed->first.c_str(), nullptr, &hints, &list) != 0 || !list) continue;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0,
                      NI_NUMERICHOST) == 0) {
        addresses.insert({text, parsed->second});
      }
    }
    freeaddrinfo(list);
  }

  for (const auto& [host, port] : addresses) {
    // Created outside the lock, which is then held only for the append, so readers are not kept
    // waiting while sockets open.
    auto association = NetAssociation::initWithServerName(host, port, lock_, options_.local_clock);
    std::lock_guard<std::mutex> l(*lock_);
    timeAssociations_.push_back(std::move(association));
  }
  enableAssociations();
}

// Returns a copy, so callers can loop over it without the lock and call methods such as enable
// that take the lock themselves.
std::vector<std::shared_ptr<NetAssociation>> NetworkClock::associations() const {
  std::lock_guard<std::mutex> l(*lock_);
  return timeAssociations_;
}

void NetworkClock::enableAssociations() {
  for (const auto& a : associations()) a->enable();
}

void NetworkClock::snoozeAssociations() {
  for (const auto& a : associations()) a->snooze();
}

void NetworkClock::finishAssociations() {
  std::lock_guard<std::mutex> l(*lock_);
  for (const auto& a : timeAssociations_) a->finishLocked();
}

// Needs the lock held and may shrink the list. The caller should hold its own copy of the list
// beforehand, so that a dropped association is not destroyed under the lock.
std::shared_ptr<NetAssociation> NetworkClock::chooseLocked() {
  if (timeAssociations_.empty()) return nullptr;
  std::vector<std::shared_ptr<NetAssociation>> sorted = timeAssociations_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a->dispersionLocked() < b->dispersionLocked();
  });
  std::shared_ptr<NetAssociation> best;
  int counted = 0;
  for (const auto& a : sorted) {
    if (!a->activeLocked()) continue;
    if (a->trustyLocked()) {
      // The strict comparison means that, of two equal error bounds, the one with the lower
      // dispersion wins, as it comes first in the walk.
      if (!best || a->maxDiffLocked() < best->maxDiffLocked()) best = a;
      if (++counted >= 8) break;
    } else if (timeAssociations_.size() >= 9) {
      RTC_LOG(LS_INFO) << "Clock\u2022Drop: [" << a->server() << "]";
      // Erasing is possible because the loop walks the sorted copy. The size is tested anew each
      // time: with ten associations and three active untrusty ones, two are dropped and the third
      // stays, as eight are left.
      timeAssociations_.erase(std::find(timeAssociations_.begin(), timeAssociations_.end(), a));
      a->finishLocked();
    }
  }
  return best;
}

double NetworkClock::networkOffset() {
  // Declared outside the locked block so that it outlives the lock. Although it looks like a plain
  // read, this call can drop servers.
  std::vector<std::shared_ptr<NetAssociation>> before;
  double offset = 0;
  {
    std::lock_guard<std::mutex> l(*lock_);
    before = timeAssociations_;  // a dropped one is released after the lock
    if (auto best = chooseLocked()) offset = best->offsetLocked();
  }
  return offset;
}

// Makes its own choice, so its bound may belong to a different association than an offset read a
// moment earlier.
double NetworkClock::networkMaxDiff() {
  std::vector<std::shared_ptr<NetAssociation>> before;
  double max_diff = 0;
  {
    std::lock_guard<std::mutex> l(*lock_);
    before = timeAssociations_;
    if (auto best = chooseLocked()) max_diff = best->maxDiffLocked();
  }
  return max_diff;
}

std::chrono::system_clock::time_point NetworkClock::networkTime() {
  // The clock is read before networkOffset, which may wait for the mutex. The offset is local
  // minus network, hence the subtraction: a local 12:00:10 with offset 10 gives 12:00:00.
  const ntpTime local = options_.local_clock ? options_.local_clock() : ntp_time_now();
  const double offset = networkOffset();
  return NetAssociation::dateFromNetworkTime(&local) -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::duration<double>(offset));
}

double NetworkClock::getNowTime() { return getCurrentNowTime() * 1000.0; }

int NetworkClock::instancesCreated() { return g_clocks_made.load(); }
// Counts lookups when they start, so names that fail to resolve are included.
uint64_t NetworkClock::namesResolved() { return g_names_resolved.load(); }

// Dates.

std::chrono::system_clock::time_point networkDate() {
  // The first call creates the shared clock and does not wait for its servers; until one is
  // trusted the offset is 0 and the result is plain local time.
  return NetworkClock::sharedNetworkClock()->networkTime();
}

std::chrono::system_clock::time_point threadsafeNetworkDate() {
  static std::mutex lock;
  // Serialises callers of this function only; networkDate does not take this lock.
  std::lock_guard<std::mutex> l(lock);
  return NetworkClock::sharedNetworkClock()->networkTime();
}

double timeIntervalSinceNetworkDate(std::chrono::system_clock::time_point date) {
  return std::chrono::duration<double>(date - networkDate()).count();
}

double timeIntervalSinceNetworkDate() {
  // Local time minus network time comes out close to the shared clock's offset: about 3 when the
  // local clock runs 3 s ahead.
  return timeIntervalSinceNetworkDate(std::chrono::system_clock::now());
}
