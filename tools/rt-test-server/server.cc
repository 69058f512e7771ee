/*
 * Runs the server's loop thread and its public API over one shared Impl guarded by mu_. The loop
 * moves datagrams from the socket into the uplink shaper; OnTimer takes out those that are due,
 * sorts them into signaling, RTCP and RTP, runs the protocol timers and sends what the downlink
 * shaper releases. API calls take the same lock, act on Impl directly and then, where they change
 * what a waiter may watch, notify changed_ for WaitFor. A server that is never started can be
 * driven through Inject and ProcessTimers, which enter at the same handlers.
 */
#include "tools/rt-test-server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/thread/thread.h"
#include "tools/rt-test-server/recording.h"
#include "tools/rt-test-server/server_impl.h"

extern "C" {
#include <libavutil/log.h>
}

namespace rtts {
namespace {

// Indexed by the value of Command, so the order must follow the enum.
const char* const kCommandNames[] = {"con", "pub", "sub", "pubu", "subu", "stop", "hebt", "mtud", "nwrf", "noti"};

// The whole string must be a decimal number within lo..hi: "12x" fails because end stops at the x.
// errno is cleared first since strtoll sets it on overflow but does not reset it on success. *out
// is written only on success.
bool ParseInt(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Counts the calling thread's own CPU time, so it measures the loop only when the loop thread
// calls it.
int64_t ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

bool CommandFromName(const std::string& name, Command* out) {
  for (int i = 0; i < static_cast<int>(Command::kCount); ++i) {
    if (name == kCommandNames[i]) {
      *out = static_cast<Command>(i);
      return true;
    }
  }
  return false;
}

const char* CommandName(Command c) {
  int i = static_cast<int>(c);
  return i >= 0 && i < static_cast<int>(Command::kCount) ? kCommandNames[i] : "unknown";
}

// Splits at commas and applies the parts from left to right to a local rule, so a later key
// overrides an earlier one and an error leaves *out as it was. Empty parts are skipped, and an
// empty text gives the default rule. A text value cannot contain a comma.
bool ParseScriptRule(const std::string& text, ScriptRule* out, std::string* error) {
  ScriptRule r;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // One past the end stops the loop, whose condition still admits at == size.
    at = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = part.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    long long v = 0;
    auto bad = [&](const char* why) {
      if (error) *error = "script '" + part + "': " + why;
      return false;
    };
    if (key == "code") {
      if (!ParseInt(value, 0, 65535, &v)) return bad("code 0..65535");
      r.code = static_cast<int>(v);
    } else if (key == "cookie") {
      if (value.empty()) return bad("empty cookie");
      r.cookie = value;
      // Only a code still at 200 becomes 601: "cookie=abc" gives 601, "code=404,cookie=abc" keeps
      // 404, and "cookie=abc,code=404" ends at 404 because the later key wins.
      if (r.code == 200) r.code = 601;
    } else if (key == "text") {
      r.text = value;
    } else if (key == "temp") {
      r.temp_response = true;
    } else if (key == "delay") {
      if (!ParseInt(value, 0, 600000, &v)) return bad("delay in ms");
      r.delay_ms = static_cast<int>(v);
    } else if (key == "after") {
      if (!ParseInt(value, 0, 1000, &v)) return bad("after 0..1000");
      r.answer_after = static_cast<int>(v);
    } else if (key == "silent") {
      r.silent = true;
    } else if (key == "silent-from") {
      // The upper bound leaves room to multiply by 1000 into microseconds without overflowing 64
      // bits.
      if (!ParseInt(value, 0, LLONG_MAX / 1000, &v)) return bad("silent-from in ms");
      r.silent_from_ms = v;
    } else if (key == "no-tracks") {
      r.no_tracks = true;
    } else if (key == "hostile") {
      if (value == "dup-ids") r.hostile = Hostile::kDuplicateIds;
      else if (value == "id0") r.hostile = Hostile::kId0;
      else if (value == "id16") r.hostile = Hostile::kId16;
      else if (value == "unknown-type") r.hostile = Hostile::kUnknownType;
      else if (value == "aac1000") r.hostile = Hostile::kAacConfig1000;
      else return bad("hostile=dup-ids|id0|id16|unknown-type|aac1000");
    } else {
      return bad("unknown key");
    }
  }
  *out = r;
  return true;
}

// Parses each part as PT=kind with an optional argument after a colon: "97=aac:1190" gives pt 97,
// kind "aac" and arg "1190", which becomes two config bytes. An empty text succeeds with an empty
// list. A repeated payload type is kept here, and the Impl constructor lets the last one win.
bool ParseAcceptPts(const std::string& text, std::vector<AcceptPt>* out, std::string* error) {
  std::vector<AcceptPt> v;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() : comma + 1;
    if (part.empty()) continue;
    auto bad = [&](const char* why) {
      if (error) *error = "accept-pt '" + part + "': " + why;
      return false;
    };
    size_t eq = part.find('=');
    long long pt = 0;
    if (eq == std::string::npos || !ParseInt(part.substr(0, eq), 0, 127, &pt)) return bad("PT=kind");
    std::string kind = part.substr(eq + 1), arg;
    size_t colon = kind.find(':');
    if (colon != std::string::npos) {
      arg = kind.substr(colon + 1);
      kind.resize(colon);
    }
    AcceptPt a;
    a.pt = static_cast<uint8_t>(pt);
    if (kind == "h264") {
      a.kind = AcceptPt::kH264;
    } else if (kind == "aac") {
      a.kind = AcceptPt::kAac;
      if (!FromHex(arg, &a.audio_config) || a.audio_config.size() < 2) return bad("aac:ASC-hex");
      // The parsed parameters are dropped; parsing here makes an unusable config fail with a
      // message while options are read, not once media arrives.
      AacParams p;
      if (!ParseAudioSpecificConfig(a.audio_config.data(), a.audio_config.size(), &p))
        return bad("AudioSpecificConfig does not parse");
    } else if (kind == "rtx") {
      long long apt = 0;
      if (!ParseInt(arg, 0, 127, &apt)) return bad("rtx:APT");
      a.kind = AcceptPt::kRtx;
      a.apt = static_cast<uint8_t>(apt);
    } else {
      return bad("kind h264, aac:HEX or rtx:APT");
    }
    v.push_back(a);
  }
  *out = v;
  return true;
}

// The clock is settled before Impl copies the options, so both sides read the same clock.
Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = MonotonicClock::Instance();
  impl_ = std::make_unique<Impl>(this, options_);
}

Server::~Server() { Stop(); }

// Acquires the socket, the eventfd and the epoll descriptor in turn, then sets the time base and
// starts the thread last, when everything Loop uses exists.
bool Server::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + (errno ? std::string(": ") + strerror(errno) : std::string());
    if (fd_ >= 0) close(fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    fd_ = wake_fd_ = epoll_fd_ = -1;
    return false;
  };
  if (running_) return fail("already running");
  av_log_set_level(AV_LOG_ERROR);
  errno = 0;
  if (!options_.record_dir.empty() && !MakeDirs(options_.record_dir))
    return fail("cannot make " + options_.record_dir);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket");
  int size = 8 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The forced variant can exceed the system's buffer limit but needs privilege. Its failure is
  // tolerated, leaving the size SO_RCVBUF obtained, and errno is cleared so that a later message
  // does not report it.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) errno = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.bind.c_str(), &addr.sin_addr) != 1) {
    // inet_pton returns 0 for a malformed address without setting errno, so a leftover value must
    // not be appended to the message.
    errno = 0;
    return fail("bad bind address " + options_.bind);
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("bind " + options_.bind + ":" + std::to_string(options_.port));
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind; reading it back is what lets port() report it.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (wake_fd_ < 0 || epoll_fd_ < 0) return fail("eventfd/epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &ev);
  ev.data.fd = wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = options_.clock->NowUs();
    // Replaces the time base set in the constructor, so event times and the silence delay count
    // from the start of serving and not from construction.
    impl_->start_us = now;
    impl_->next_twcc_us = now + options_.twcc_interval_ms * 1000LL;
    impl_->next_rr_us = now + options_.rr_interval_ms * 1000LL;
    impl_->next_stats_us = now + options_.stats_interval_ms * 1000LL;
  }
  // Must be set before the thread exists, because Loop tests it first and would return at once.
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// The exchange lets one caller write the wake-up, which ends a pending epoll_wait early. The join
// comes before taking mu_, since the loop needs that lock to finish its pass and holding it here
// would deadlock. Descriptors are closed last, when the loop no longer uses them. On a server that
// was never started, this still ends its publishes.
void Server::Stop() {
  if (running_.exchange(false)) {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
    }
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->EndAll("stop");
  }
  changed_.notify_all();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  fd_ = wake_fd_ = epoll_fd_ = -1;
}

// Each pass waits without the lock, then holds mu_ to read the socket, run what is due and compute
// the next wait. The lock is dropped before waiters are notified, so they do not wake just to
// block on it.
void Server::Loop() {
  plat::SetCurrentThreadName("rt_test_server");
  // Larger than any UDP payload over IPv4, so recvfrom does not truncate a datagram.
  std::vector<uint8_t> buf(65536);
  epoll_event evs[4];
  int timeout_ms = 0;
  while (running_) {
    // The returned events are not inspected: every pass tries both descriptors, and a timeout or
    // an interrupted wait only means an extra timer run.
    int n = epoll_wait(epoll_fd_, evs, 4, timeout_ms);
    (void)n;
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t drained;
    // The eventfd is level-triggered in epoll, so an unread count would make every later wait
    // return immediately.
    while (read(wake_fd_, &drained, sizeof drained) > 0) {
    }
    // The cap bounds how long one pass holds the lock under heavy traffic. Datagrams left in the
    // socket keep it readable, so the next epoll_wait returns at once.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t r = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (r < 0) break;
      ++impl_->stats.datagrams;
      Datagram d;
      d.data.assign(buf.data(), buf.data() + r);
      d.peer = from;
      impl_->uplink.Submit(std::move(d));
    }
    int64_t now = options_.clock->NowUs();
    impl_->OnTimer(now);
    impl_->stats.loop_cpu_us = ThreadCpuUs();
    int64_t next = impl_->NextWakeUs(now);
    // Rounds up to whole milliseconds: 300 us left gives (300 + 999) / 1000 = 1. Rounding down
    // would give 0 and spin until the deadline.
    int64_t wait = (next - options_.clock->NowUs() + 999) / 1000;
    // An overdue deadline becomes 0. The 100 ms ceiling also bounds how late the loop notices work
    // added by an API call, since only Stop writes wake_fd_.
    timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 100));
    lock.unlock();
    changed_.notify_all();
  }
}

void Server::SetShaping(const LinkSettings& uplink) {
  std::lock_guard<std::mutex> lock(mu_);
  impl_->uplink.Set(uplink);
}

void Server::SetDownlink(const LinkSettings& downlink) {
  std::lock_guard<std::mutex> lock(mu_);
  impl_->downlink.Set(downlink);
}

LinkSettings Server::shaping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->uplink.settings();
}

void Server::Script(Command c, const ScriptRule& rule) {
  std::lock_guard<std::mutex> lock(mu_);
  int i = static_cast<int>(c);
  // kCount and values outside the enum are ignored, keeping the array index in range.
  if (i < 0 || i >= static_cast<int>(Command::kCount)) return;
  impl_->rules[i] = rule;
  // The flag tells a rule set to the defaults apart from no rule at all.
  impl_->has_rule[i] = true;
}

void Server::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < static_cast<int>(Command::kCount); ++i) {
    impl_->rules[i] = ScriptRule();
    impl_->has_rule[i] = false;
  }
}

void Server::SetSilentAfter(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Changes Impl's own copy, which SilentNow reads; options_ keeps the value given at
  // construction.
  impl_->options.silent_after_ms = ms;
}

uint16_t Server::SendNoti(uint8_t notify_type, const Bytes& body, uint8_t item20, uint32_t item25) {
  uint16_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TlvWriter w;
    w.U8(19, notify_type).U8(20, item20).Raw(21, body).U32(25, item25);
    id = impl_->SendServerRequest(kNoti, w.bytes(), true, options_.clock->NowUs());
  }
  changed_.notify_all();
  return id;
}

// Ends every publish with this url, not just the first, and does so at once without waiting for
// the client's answer.
uint16_t Server::SendStop(const std::string& url, uint16_t code, const std::string& text) {
  uint16_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TlvWriter w;
    w.Text(kItemUrl, url).U16(kItemCode, code).Text(kItemText, text);
    int64_t now = options_.clock->NowUs();
    id = impl_->SendServerRequest(kStop, w.bytes(), true, now);
    for (auto it = impl_->publishes.begin(); it != impl_->publishes.end();) {
      int pid = it->first;
      bool match = it->second->url == url;
      // The id and the match are taken and the iterator moved on first, so EndPublish may erase
      // the entry without invalidating the loop.
      ++it;
      if (match) impl_->EndPublish(pid, "server stop");
    }
  }
  changed_.notify_all();
  return id;
}

// Expects no answer, unlike the other two requests. Only signaled publishes end; the stream set
// accepted without signaling carries on.
uint16_t Server::SendDisc(uint16_t code, const std::string& text) {
  uint16_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    TlvWriter w;
    w.U16(kItemCode, code).Text(kItemText, text);
    id = impl_->SendServerRequest(kDisc, w.bytes(), false, options_.clock->NowUs());
    // Ids are collected first because ending a publish may change the map being walked.
    std::vector<int> ids;
    for (auto& [pid, p] : impl_->publishes)
      if (p->signaled) ids.push_back(pid);
    for (int pid : ids) impl_->EndPublish(pid, "server disc");
  }
  changed_.notify_all();
  return id;
}

// Goes straight to Send, so no request record or resend is kept for it. The event is added even
// when no client is known and nothing was sent.
void Server::SendIpSwitch(const std::string& nonce, bool with_nonce) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = options_.clock->NowUs();
    if (impl_->has_peer) impl_->Send(BuildIpSwitch(options_.ssrc, nonce, with_nonce), impl_->peer, now);
    Event& e = impl_->AddEvent("ipswitch", now);
    e.type = kIpSwitch;
    e.detail = with_nonce ? nonce : "";
  }
  changed_.notify_all();
}

void Server::RequestPli() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = options_.clock->NowUs();
    for (auto& [ssrc, s] : impl_->streams)
      if (s->video) impl_->SendPli(*s, now, "command");
  }
  changed_.notify_all();
}

// Copies the running totals under the lock, then fills in what is kept elsewhere: the shapers'
// counters and queue, and one snapshot for each current stream.
ServerStats Server::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  ServerStats s = impl_->stats;
  s.uplink = impl_->uplink.counters();
  s.downlink = impl_->downlink.counters();
  s.queue_ms = static_cast<double>(impl_->uplink.queue_us()) / 1000.0;
  s.streams.clear();
  for (auto& [ssrc, m] : impl_->streams) s.streams.push_back(impl_->Snapshot(*m));
  return s;
}

std::vector<Event> Server::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->events;
}

// The predicate runs without mu_ because it may call Stats or Events, which lock the same
// non-recursive mutex. On timeout it gets one last evaluation, so a change just before the
// deadline still counts.
bool Server::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred();
    }
  }
}

// The observer is called with mu_ held, so it must not call Server methods that take the lock.
void Server::SetDeliveryObserver(std::function<void(const Datagram&, int64_t)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  impl_->observer = std::move(observer);
}

// Skips the uplink shaper, so send and delivery times are both now. The handlers run before this
// returns, on the caller's thread.
void Server::Inject(const uint8_t* p, size_t n, const sockaddr_in& from) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t now = options_.clock->NowUs();
    Datagram d;
    d.data.assign(p, p + n);
    d.peer = from;
    d.sent_us = d.deliver_us = now;
    ++impl_->stats.datagrams;
    impl_->OnDatagram(d, now);
  }
  changed_.notify_all();
}

void Server::ProcessTimers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl_->OnTimer(options_.clock->NowUs());
  }
  changed_.notify_all();
}

// ---- Impl: shared parts --------------------------------------------------

StreamStats Server::Impl::Snapshot(const MediaStream& m) const {
  StreamStats t;
  t.ssrc = m.ssrc;
  t.video = m.video;
  auto p = publishes.find(m.publish_id);
  // A stream whose publish is not in the map is reported with an empty url.
  if (p != publishes.end()) t.url = p->second->url;
  const ReceiveCounters& c = m.rx.counters();
  t.packets = c.packets;
  t.bytes = c.bytes;
  t.lost = c.lost;
  t.duplicates = c.duplicates;
  t.late = c.late;
  t.nacked = c.nacked;
  t.repaired = c.repaired;
  t.rtx_packets = m.rtx_packets;
  t.padding = m.padding;
  t.frames = m.frames;
  t.keys = m.keys;
  t.dropped_frames = m.dropped_frames;
  t.jitter = m.rx.jitter();
  t.kbps = m.kbps;
  return t;
}

// The downlink seed is derived from the same option but differs, so the two shapers are not seeded
// alike while both stay repeatable. The deadlines set here serve a server driven by hand; Start
// sets them again.
Server::Impl::Impl(Server* s, const ServerOptions& o)
    : server(s), options(o), clock(o.clock ? o.clock : MonotonicClock::Instance()),
      uplink(clock, o.seed), downlink(clock, o.seed ^ 0x5555AAAA5555AAAAull) {
  uplink.Set(o.uplink);
  downlink.Set(o.downlink);
  for (const AcceptPt& a : o.accept) accept[a.pt] = a;
  start_us = clock->NowUs();
  next_twcc_us = start_us + o.twcc_interval_ms * 1000LL;
  next_rr_us = start_us + o.rr_interval_ms * 1000LL;
  next_stats_us = start_us + o.stats_interval_ms * 1000LL;
}

// A negative setting disables the silence and 0 silences from the beginning. With 3000, sending
// stops once 3,000,000 us have passed since start_us.
bool Server::Impl::SilentNow(int64_t now) const {
  return options.silent_after_ms >= 0 && now - start_us >= options.silent_after_ms * 1000;
}

// The hook takes precedence over the socket and runs under mu_. Without a hook, a server that is
// not started drops the datagram. The result of sendto is ignored, so a full socket buffer loses
// the datagram as a network might.
void Server::Impl::Send(const Bytes& b, const sockaddr_in& to, int64_t now) {
  if (SilentNow(now)) return;
  if (options.send_hook) {
    options.send_hook(b, to);
    return;
  }
  if (server->fd_ < 0) return;
  sendto(server->fd_, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The reference points into a vector that may reallocate, so callers fill in the fields before
// adding another event. Past 50000 events they get a scratch object that is never stored, so they
// need no check.
Event& Server::Impl::AddEvent(const std::string& kind, int64_t now) {
  static Event overflow;
  if (events.size() >= 50000) {
    ++events_dropped;
    overflow = Event();
    return overflow;
  }
  events.emplace_back();
  Event& e = events.back();
  e.t_ms = (now - start_us) / 1000;
  e.kind = kind;
  return e;
}

void Server::Impl::Log(const std::string& line) {
  if (options.log) options.log(line);
}

// The second byte separates the protocols. 204 lies inside the RTCP range and must be tested
// first. An RTP packet with the marker set and payload type 96 has 128 + 96 = 224, just above the
// range, while types 64 to 95 with the marker would be taken for RTCP.
void Server::Impl::OnDatagram(const Datagram& d, int64_t now) {
  const uint8_t* p = d.data.data();
  size_t n = d.data.size();
  if (observer) observer(d, clock->NowUs());
  if (n >= 2 && p[1] == 204) {
    ++stats.signaling;
    OnSignal(p, n, d.peer, now);
  } else if (n >= 2 && p[1] >= 192 && p[1] <= 223) {
    ++stats.rtcp_in;
    OnRtcp(p, n, now);
  } else {
    OnRtp(d, now);
  }
}

// Arrivals are handled first so the timers see them, and downlink comes last so that feedback
// queued above with no delay leaves in the same pass. Each datagram is processed at its own
// deliver_us, so a late pass does not distort arrival times.
void Server::Impl::OnTimer(int64_t now) {
  due.clear();
  uplink.PopDue(&due);
  for (const Datagram& d : due) OnDatagram(d, d.deliver_us);
  due.clear();
  SignalTimers(now);
  MediaTimers(now);
  downlink.PopDue(&due);
  for (const Datagram& d : due) Send(d.data, d.peer, now);
  due.clear();
}

// Takes the earliest known deadline, then shortens it to 5 ms while anything is in flight, since
// resends, holes and open frames have no deadline listed here. With a report due in 300 ms and one
// hole in a stream, the next wake is now + 5000 us.
int64_t Server::Impl::NextWakeUs(int64_t now) const {
  int64_t next = std::min({uplink.NextDueUs(), downlink.NextDueUs(), next_rr_us, next_stats_us});
  bool twcc_pending = false;
  for (const auto& [key, t] : twcc) twcc_pending |= t.writer.pending();
  // The feedback deadline counts only when some writer has something to report; otherwise it would
  // wake an idle loop for nothing.
  if (twcc_pending) next = std::min(next, next_twcc_us);
  bool busy = !tx.empty();
  for (const auto& [id, r] : requests) busy |= !r.done;
  busy |= pending_answers > 0;
  for (const auto& [ssrc, s] : streams) busy |= s->rx.held() > 0 || s->rx.has_holes() || s->frame_open;
  if (busy) next = std::min(next, now + 5000);
  return next;
}

// Walks a copy of the ids, as EndPublish may erase from the map.
void Server::Impl::EndAll(const std::string& reason) {
  std::vector<int> ids;
  for (auto& [id, p] : publishes) ids.push_back(id);
  for (int id : ids) EndPublish(id, reason);
}

}  // namespace rtts
