// The server's side of the signaling: reliable receive and send, answers to
// the client's requests by script, and the server's own requests.
#include <algorithm>

#include "tools/rt-test-server/server_impl.h"
#include "tools/rt-test-server/tlv.h"

namespace rtts {
namespace {

// Bounds both the remembered answers and the counted request copies; the oldest entry goes first.
constexpr size_t kMaxAnswers = 4096;
// WasDelivered recognizes a repeat only while it is among the last 512 messages.
constexpr size_t kMaxDelivered = 512;
// Indexed by the number of resends so far; SignalTimers holds the index at the last entry, 6.
constexpr int64_t kResendDelaysMs[] = {50, 100, 200, 400, 800, 1600, 3200};
constexpr int64_t kGiveUpUs = 30000000;
constexpr int64_t kIdleRestartUs = 5000000;

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Serial order of 16-bit numbers: a before b.
bool Before(uint16_t a, uint16_t b) {
  // The distance is taken modulo 65536, so 65535 comes before 2 (distance 3). At exactly 0x8000
  // both directions look alike, and the comparison of the plain numbers makes sure only one of
  // them holds.
  uint16_t d = static_cast<uint16_t>(b - a);
  return d != 0 && (d < 0x8000 || (d == 0x8000 && b > a));
}

// Maps a message type to its place in the rules table. Types not listed, kDisc among them, give -1
// and so have no rule.
int CommandIndex(uint8_t type) {
  switch (type) {
    case kCon: return static_cast<int>(Command::kCon);
    case kPub: return static_cast<int>(Command::kPub);
    case kSub: return static_cast<int>(Command::kSub);
    case kPubu: return static_cast<int>(Command::kPubu);
    case kSubu: return static_cast<int>(Command::kSubu);
    case kStop: return static_cast<int>(Command::kStop);
    case kHebt: return static_cast<int>(Command::kHebt);
    case kMtud: return static_cast<int>(Command::kMtud);
    case kNwrf: return static_cast<int>(Command::kNwrf);
    case kNoti: return static_cast<int>(Command::kNoti);
    default: return -1;
  }
}

// A text from the script wins; otherwise the text follows from the code, so 404 gives "error 404".
std::string ReasonText(const ScriptRule& r, int code) {
  if (!r.text.empty()) return r.text;
  if (code == 200) return "OK";
  if (code == 601) return "cookie";
  return "error " + std::to_string(code);
}

// Spoils the list of extension pairs for one test case. Only the answer carries the result;
// StartPublish gets the unspoiled grant.
std::vector<ExtPair> ApplyHostile(std::vector<ExtPair> pairs, Hostile h) {
  switch (h) {
    case Hostile::kDuplicateIds:
      if (pairs.empty()) pairs.push_back({kExtTypeTransportWide, 5});
      // Adds a second type under the first pair's id. The type is 5, or 7 if the first pair
      // already has type 5, so the two types differ.
      pairs.push_back({static_cast<uint8_t>(pairs[0].first == 5 ? 7 : 5), pairs[0].second});
      break;
    // Ids 0 and 16 both lie outside the 1 to 14 that a one-byte header extension can use.
    case Hostile::kId0: pairs.push_back({7, 0}); break;
    case Hostile::kId16: pairs.push_back({7, 16}); break;
    case Hostile::kUnknownType: pairs.push_back({99, 3}); break;
    default: break;
  }
  return pairs;
}

}  // namespace

const ScriptRule* Server::Impl::RuleFor(uint8_t type) const {
  int i = CommandIndex(type);
  return i >= 0 && has_rule[i] ? &rules[i] : nullptr;
}

bool Server::Impl::Silenced(uint8_t type, int64_t now) const {
  const ScriptRule* r = RuleFor(type);
  if (!r) return false;
  // A negative silent_from_ms means no start time is set. 0 means silence from the server's start.
  return r->silent || (r->silent_from_ms >= 0 && now - start_us >= r->silent_from_ms * 1000);
}

// Needs at least one byte, as p[0] is read unchecked. Acknowledgements branch off first; other
// messages pass the script's silence and copy rules, then set the peer, and go up through
// Dispatch, in order if they are reliable.
void Server::Impl::OnSignal(const uint8_t* p, size_t n, const sockaddr_in& from, int64_t now) {
  uint8_t subtype = p[0] & 31;
  if (subtype == kAck) {
    OnAck(p, n, now);
    return;
  }
  SignalMessage m;
  if (subtype == kIpSwitch || !ParseSignal(p, n, &m)) {
    ++stats.malformed;
    return;
  }
  // Returns before the acknowledgement and before the peer is updated, so the client gets no sign
  // that the message arrived.
  if (Silenced(m.type, now)) return;
  const ScriptRule* rule = RuleFor(m.type);
  // With answer_after at 2 the first two copies of a request vanish without even an
  // acknowledgement, and the third is handled.
  if (m.kind == kRequest && rule && rule->answer_after > 0) {
    auto key = std::make_tuple(m.type, m.msg_id, m.kind);
    auto [it, fresh] = copies_seen.emplace(key, 0);
    // Only a new key joins the order list, so the list and the map hold the same keys and the
    // oldest can be evicted.
    if (fresh) {
      copies_order.push_back(key);
      if (copies_order.size() > kMaxAnswers) {
        copies_seen.erase(copies_order.front());
        copies_order.pop_front();
      }
    }
    if (++it->second <= rule->answer_after) return;
  }
  // The peer follows the latest message that got this far, so replies and resends go to the
  // client's current address.
  if (!has_peer || !SameAddr(peer, from)) {
    peer = from;
    has_peer = true;
  }
  peer_version = m.version;
  // Taken before last_signal_us is overwritten, since the restart check needs the length of the
  // pause.
  const int64_t idle = now - last_signal_us;
  last_signal_us = now;
  if (m.version != 3 || !m.reliable) {
    Dispatch(m, now);
    return;
  }
  // Reliable receive: in order, early ones stored, repeats acknowledged.
  const uint16_t sn = m.tsn;
  // The first reliable message sets the base, whatever its number. Later, number 0 after more than
  // five idle seconds, when another number was expected, is taken as a client that restarted.
  if (!rx.started || (idle > kIdleRestartUs && sn == 0 && sn != rx.expected)) {
    if (rx.started) ResetReliable("client idle and restarted", now);
    rx.started = true;
    rx.expected = sn;
    // One before sn, so that the gap computed for the NACK starts at zero.
    rx.last = static_cast<uint16_t>(sn - 1);
  }
  // The distance modulo 65536 sorts the cases: 0 is the next message, 1 to 1000 is early, and the
  // rest is old. With 10 expected, 12 gives 2 and 9 gives 65535.
  const uint16_t ahead = static_cast<uint16_t>(sn - rx.expected);
  if (ahead == 0) {
    // This one and the stored ones after it go up in order, after the
    // acknowledgement that covers them all.
    std::vector<Bytes> early;
    // With 5 expected and 6 and 7 stored, the arrival of 5 moves expected to 8, and the one
    // acknowledgement sent says 7.
    rx.expected = static_cast<uint16_t>(sn + 1);
    rx.last = sn;
    for (auto it = rx.store.find(rx.expected); it != rx.store.end(); it = rx.store.find(rx.expected)) {
      early.push_back(std::move(it->second));
      rx.store.erase(it);
      rx.expected = static_cast<uint16_t>(rx.expected + 1);
    }
    SendAckFor(sn, true, now);
    RememberDelivered(m);
    Dispatch(m, now);
    for (const Bytes& packet : early) {
      SignalMessage e;
      if (ParseSignal(packet.data(), packet.size(), &e)) {
        RememberDelivered(e);
        Dispatch(e, now);
      }
    }
  } else if (ahead >= 1001) {
    // The number alone cannot tell a repeat from a restart, so type, message id and kind are
    // compared with what was delivered.
    if (WasDelivered(m)) {
      SendAckFor(sn, false, now);  // a repeat: acknowledge what we have
    } else {
      // New content under an old number: the client started its numbering again.
      ResetReliable("client restarted numbering", now);
      rx.started = true;
      rx.expected = static_cast<uint16_t>(sn + 1);
      rx.last = sn;
      SendAckFor(sn, true, now);
      RememberDelivered(m);
      Dispatch(m, now);
    }
  } else {
    // An early number that is already stored keeps its first copy. The acknowledgement goes out
    // either way.
    if (rx.store.size() < 256) rx.store.emplace(sn, Bytes(p, p + n));  // the client holds 256 at most
    SendAckFor(sn, false, now);
    // Set after the acknowledgement, because SendAckFor measures the missing range from the
    // previous value.
    rx.last = sn;
  }
}

// Acknowledges everything before rx.expected. The SACK and NACK parts are added only for an early
// message; a repeat of an old one gets the plain cumulative number.
void Server::Impl::SendAckFor(uint16_t sn, bool in_order, int64_t now) {
  AckInfo a;
  a.ack = static_cast<uint16_t>(rx.expected - 1);
  if (options.ack_blocks && !in_order && sn != a.ack && !Before(sn, rx.expected)) {
    // SACK: stored numbers up to 8 before sn, and sn.
    std::vector<uint16_t> near;
    for (const auto& [k, v] : rx.store) {
      // With sn 20 and 15 and 18 stored, start becomes 15. Bit 2 then stands for 18 and bit 4 for
      // 20, so the mask is 0x14.
      uint16_t d = static_cast<uint16_t>(sn - k);
      if (d >= 1 && d <= 8) near.push_back(k);
    }
    uint16_t start = sn;
    // The earliest number is chosen in serial order, so the range also works across the wrap from
    // 65535 to 0.
    for (uint16_t k : near)
      if (Before(k, start)) start = k;
    a.has_sack = true;
    a.sack_start = start;
    for (uint16_t k : near) {
      uint16_t bit = static_cast<uint16_t>(k - start - 1);
      if (k != start && bit < 8) a.sack_mask |= static_cast<uint8_t>(1u << bit);
    }
    if (sn != start) {
      uint16_t bit = static_cast<uint16_t>(sn - start - 1);
      if (bit < 8) a.sack_mask |= static_cast<uint8_t>(1u << bit);
    }
    // NACK: the numbers between the last received and sn, when 2 to 16.
    uint16_t gap = static_cast<uint16_t>(sn - rx.last - 1);
    if (gap >= 2 && gap <= 16) {
      AckInfo::Nack e;
      // The entry names the first missing number, and each mask bit one that follows it. With last
      // 10 and sn 14 the start is 11 and the mask 0b11 adds 12 and 13. A gap of 16 sets 15 bits,
      // which still fits.
      e.start = static_cast<uint16_t>(rx.last + 1);
      for (uint16_t i = 0; i + 2 <= gap; ++i) e.mask |= static_cast<uint16_t>(1u << i);
      a.nacks.push_back(e);
    }
  }
  ++stats.acks_sent;
  if (has_peer) Send(BuildAck(a), peer, now);
}

void Server::Impl::RememberDelivered(const SignalMessage& m) {
  delivered.emplace_back(m.type, m.msg_id, m.kind);
  if (delivered.size() > kMaxDelivered) delivered.pop_front();
}

bool Server::Impl::WasDelivered(const SignalMessage& m) const {
  auto key = std::make_tuple(m.type, m.msg_id, m.kind);
  return std::find(delivered.begin(), delivered.end(), key) != delivered.end();
}

// Both directions start over, and unacknowledged server messages are discarded. The answers map
// stays, so a request with a known type and id still counts as a copy. Callers that have a message
// in hand must set up rx again.
void Server::Impl::ResetReliable(const char* why, int64_t now) {
  rx = ReliableRx();
  delivered.clear();
  tx.clear();
  tx_next = 0;
  Event& e = AddEvent("session_reset", now);
  e.detail = why;
}

void Server::Impl::OnAck(const uint8_t* p, size_t n, int64_t now) {
  // The cumulative part works modulo 65536: acknowledging 2 also removes 65535 (distance 3) but
  // keeps 3 (distance 65535).
  AckInfo a;
  if (!ParseAck(p, n, &a)) {
    ++stats.malformed;
    return;
  }
  // Cumulative: everything up to and including the number.
  tx.erase(std::remove_if(tx.begin(), tx.end(),
                          [&](const TxEntry& e) { return static_cast<uint16_t>(a.ack - e.tsn) < 0x8000; }),
           tx.end());
  // These numbers lie beyond the cumulative one and are removed singly, so the holes between them
  // stay queued for resending.
  for (uint16_t s : SackedNumbers(a))
    tx.erase(std::remove_if(tx.begin(), tx.end(), [&](const TxEntry& e) { return e.tsn == s; }), tx.end());
  // A requested packet is sent again at once. Its resend count and next timer are left as they
  // were.
  for (uint16_t s : NackedNumbers(a)) {
    for (TxEntry& e : tx)
      if (e.tsn == s && has_peer) Send(e.packet, peer, now);
  }
}

void Server::Impl::Dispatch(const SignalMessage& m, int64_t now) {
  switch (m.kind) {
    case kRequest:
      OnRequest(m, now);
      break;
    case kFinal:
      OnClientFinal(m);
      break;
    case kFinalAck: {
      Event& e = AddEvent("final_ack", now);
      e.type = m.type;
      e.msg_id = m.msg_id;
      e.version = m.version;
      break;
    }
    default:
      break;
  }
}

// A request is known by its type and message id. The first copy is recorded and acted on; later
// copies only raise counters and may repeat the answer, so a resent request cannot start or end a
// publish twice.
void Server::Impl::OnRequest(const SignalMessage& m, int64_t now) {
  auto key = std::make_pair(m.type, m.msg_id);
  auto found = answers.find(key);
  if (found != answers.end()) {
    AnswerRecord& a = found->second;
    ++a.copies;
    if (a.event_index < events.size()) events[a.event_index].copies = a.copies;
    // A disc has an event of its own besides the request event, so its newest match is updated
    // too.
    if (m.type == kDisc) {
      for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == "disc" && it->msg_id == m.msg_id) {
          it->copies = a.copies;
          break;
        }
    }
    // Repeats get an answer only once it has been sent. A reliable version 3 answer is not
    // repeated here, because the tx queue resends it until it is acknowledged.
    if (a.ready && !a.none) {
      if (m.version == 2) {
        for (const Bytes& b : a.sent_v2) Send(b, peer, now);
        ++stats.answers_sent;
      } else if (!m.reliable) {
        SendSignal(a.type, a.final_kind, a.msg_id, a.final_items, 3, false, now);
        ++stats.answers_sent;
      }
    }
    return;
  }
  AnswerRecord a;
  a.type = m.type;
  a.msg_id = m.msg_id;
  a.version = m.version;
  a.reliable = m.reliable;
  a.copies = 1;
  // The index the request event is about to get, so it must be read before AddEvent appends.
  a.event_index = events.size();
  {
    Event& e = AddEvent("request", now);
    e.type = m.type;
    e.msg_id = m.msg_id;
    e.version = m.version;
    e.copies = 1;
    TlvReader r(m.items, m.items_size);
    if (m.type == kHebt) {
      uint8_t role = 0;
      if (r.U8(kItemRole, &role)) e.detail = "role=" + std::to_string(role);
    } else {
      e.detail = r.Text(kItemUrl);
    }
    if (m.type == kPub || m.type == kSub || m.type == kPubu || m.type == kSubu) {
      StreamRequest req;
      ReadStreamRequest(m.items, m.items_size, &req);
      e.ext_pairs = req.ext_pairs;
    }
  }
  if (m.type == kDisc) {
    Event& e = AddEvent("disc", now);
    e.type = kDisc;
    e.msg_id = m.msg_id;
    e.version = m.version;
    e.copies = 1;
    a.none = true;
    // Only signaled publishes end with the client's disc; the unsignaled one goes on.
    std::vector<int> ids;
    for (auto& [pid, p] : publishes)
      if (p->signaled) ids.push_back(pid);
    for (int pid : ids) EndPublish(pid, "client disc");
    rx.started = false;  // the client numbers afresh after this
  } else {
    BuildAnswer(m, &a, now);
  }
  if (!a.none) {
    // A delayed answer waits in the map for SignalTimers. The counter lets the timer skip the walk
    // over all answers when none is waiting.
    if (a.due_us > now) {
      ++pending_answers;
    } else {
      SendAnswer(&a, now);
    }
  }
  // Stored only after sending, so that the record already carries the ready flag and the version 2
  // packet.
  answers[key] = std::move(a);
  answer_order.push_back(key);
  if (answer_order.size() > kMaxAnswers) {
    auto old = answers.find(answer_order.front());
    if (old != answers.end()) {
      // An answer evicted while still waiting is never sent, so it must leave the count as well.
      if (!old->second.ready && !old->second.none) --pending_answers;
      answers.erase(old);
    }
    answer_order.pop_front();
  }
}

// Fills in the code, the items and the due time; the caller sends. The side effects, such as
// ending or starting a publish and sending a temporary response, happen here at once, even if the
// answer itself is delayed.
void Server::Impl::BuildAnswer(const SignalMessage& m, AnswerRecord* a, int64_t now) {
  // Stands in for types without a rule and has to outlive the reference below.
  static const ScriptRule kDefault;
  const ScriptRule* found = RuleFor(m.type);
  const ScriptRule& rule = found ? *found : kDefault;
  a->due_us = now + static_cast<int64_t>(rule.delay_ms) * 1000;
  TlvWriter w;
  std::string trace;
  switch (m.type) {
    case kCon:
    case kMtud:
    case kNwrf:
    case kHebt:
      a->code = rule.code;
      w.U16(kItemCode, static_cast<uint32_t>(rule.code));
      a->final_items = w.bytes();
      break;
    case kStop: {
      TlvReader r(m.items, m.items_size);
      a->code = rule.code;
      w.U16(kItemCode, static_cast<uint32_t>(rule.code)).Text(kItemText, ReasonText(rule, rule.code));
      a->final_items = w.bytes();
      // The publishes are ended only if the script lets the stop succeed. With any other code they
      // go on.
      if (rule.code == 200) {
        std::string url = r.Text(kItemUrl);
        std::vector<int> ids;
        for (auto& [pid, p] : publishes)
          if (p->signaled && p->url == url) ids.push_back(pid);
        for (int pid : ids) EndPublish(pid, "client stop");
      }
      break;
    }
    case kNoti:
      a->code = rule.code;
      w.U16(kItemCode, static_cast<uint32_t>(rule.code)).Text(kItemText, ReasonText(rule, rule.code));
      a->final_items = w.bytes();
      break;
    case kPub:
    case kSub:
    case kPubu:
    case kSubu:
      // The temporary and the final response carry the same trace id, so the two can be matched.
      trace = "rtts-trace-" + std::to_string(++trace_counter);
      if (rule.temp_response) {
        TlvWriter t;
        t.Text(kItemTraceId, trace);
        SendSignal(m.type, kTemp, m.msg_id, t.bytes(), m.version, m.version == 3 && m.reliable, now);
        Event& e = AddEvent("temp", now);
        e.type = m.type;
        e.msg_id = m.msg_id;
        e.detail = trace;
      }
      // The code comes back through the pointer, because a cookie check can replace the one in the
      // rule.
      a->final_items = StreamAnswer(m, rule, trace, now, &a->code);
      break;
    default:
      a->none = true;  // MTUE, CTRL and unknown types get no answer
      break;
  }
  if (rule.temp_response && m.type == kCon) {
    TlvWriter t;
    t.Text(kItemTraceId, "rtts-trace-" + std::to_string(++trace_counter));
    SendSignal(m.type, kTemp, m.msg_id, t.bytes(), m.version, m.version == 3 && m.reliable, now);
  }
}

Bytes Server::Impl::StreamAnswer(const SignalMessage& m, const ScriptRule& rule, const std::string& trace,
                                 int64_t now, int* code_out) {
  StreamRequest req;
  ReadStreamRequest(m.items, m.items_size, &req);
  int code = rule.code;
  // A cookie in the rule overrides its code. A request without the right cookie gets 601 with the
  // cookie attached, and one that brings it back gets 200. That second request needs a new message
  // id, or OnRequest treats it as a copy of the first.
  if (!rule.cookie.empty()) code = req.cookie == rule.cookie ? 200 : 601;
  *code_out = code;
  TlvWriter w;
  w.U16(kItemCode, static_cast<uint32_t>(code)).Text(kItemText, ReasonText(rule, code)).Text(kItemTraceId, trace);
  if (code == 601) {
    TlvWriter ext;
    ext.Text(kExtCookie, rule.cookie);
    w.Nested(kItemExt, ext);
    return w.bytes();
  }
  // A failed request gets only code, text and trace, and no publish is started.
  if (code != 200) return w.bytes();
  bool pub = m.type == kPub || m.type == kPubu;
  w.Text(pub ? kItemPubStreamId : kItemSubStreamId, "rtts-stream-" + std::to_string(trace_counter));
  std::vector<ExtPair> granted = ApplyHostile(DefaultGrant(req.ext_pairs), rule.hostile);
  TlvWriter header = SdpHeader(1, granted);
  static const std::vector<TrackRecord> kNoTracks;
  w.Nested(kItemMiniSdp, MiniSdp(header, rule.no_tracks ? kNoTracks : req.tracks,
                                 rule.hostile == Hostile::kAacConfig1000 ? 1000 : 0));
  TlvWriter ext;
  ext.Nested(kExtSdpHeader, header);
  w.Nested(kItemExt, ext);
  if (m.type == kPub) {
    if (rule.no_tracks) req.tracks.clear();
    // Only kPub starts a publish; the other three types are answered without touching any. The
    // grant is computed afresh, so the server parses media by the valid ids even when the answer
    // was spoiled.
    StartPublish(req, DefaultGrant(req.ext_pairs), now);
  }
  return w.bytes();
}

void Server::Impl::SendAnswer(AnswerRecord* a, int64_t now) {
  // From now on OnRequest may repeat this answer, and the timers leave it alone.
  a->ready = true;
  ++stats.answers_sent;
  Event& e = AddEvent("answer", now);
  e.type = a->type;
  e.msg_id = a->msg_id;
  e.code = a->code;
  e.version = a->version;
  if (a->version == 3) {
    SendSignal(a->type, a->final_kind, a->msg_id, a->final_items, 3, a->reliable, now);
  } else {
    Bytes copy;
    SendSignal(a->type, a->final_kind, a->msg_id, a->final_items, 2, false, now, &copy);
    // The exact bytes are kept, because version 2 has no tx queue and OnRequest sends them again
    // for each repeated request.
    a->sent_v2 = {copy};
  }
}

// The one place that numbers and queues signals. Any version but 3 is sent as 2, and only version
// 3 can be reliable.
void Server::Impl::SendSignal(uint8_t type, uint8_t kind, uint16_t msg_id, const Bytes& items, int version,
                              bool reliable, int64_t now, Bytes* copy) {
  SignalHeader h;
  h.type = type;
  h.ssrc = options.ssrc;
  h.version = version == 3 ? 3 : 2;
  h.reliable = reliable && version == 3;
  h.kind = kind;
  h.msg_id = msg_id;
  // Unreliable messages take no number, so the reliable sequence has no holes the client would
  // wait for.
  if (h.reliable) h.tsn = tx_next++;
  Bytes b = BuildSignal(h, items);
  if (h.reliable) {
    TxEntry e;
    e.tsn = h.tsn;
    // The finished packet is kept, so each resend carries the same number and content.
    e.packet = b;
    e.first_us = now;
    e.next_us = now + kResendDelaysMs[0] * 1000;
    e.msg_id = msg_id;
    tx.push_back(std::move(e));
  }
  if (has_peer) Send(b, peer, now);
  if (copy) *copy = std::move(b);
}

uint16_t Server::Impl::SendServerRequest(uint8_t type, const Bytes& items, bool wants_answer, int64_t now) {
  uint16_t id = next_request_id++;
  ServerRequest r;
  r.type = type;
  r.msg_id = id;
  r.items = items;
  // Uses the version of the client's latest message, or 3 while no client is known.
  r.version = has_peer ? peer_version : 3;
  r.wants_answer = wants_answer;
  r.sent_us = now;
  r.next_resend_us = now + options.request_resend_ms * 1000LL;
  r.done = !wants_answer;
  Event& e = AddEvent("server_request", now);
  e.type = type;
  e.msg_id = id;
  e.version = r.version;
  if (!has_peer) {
    e.detail = "no client yet";
    // Marked done, so the request is neither resent nor reported as unanswered.
    r.done = true;
  } else if (r.version == 3) {
    SendSignal(type, kRequest, id, items, 3, true, now);
  } else {
    SendSignal(type, kRequest, id, items, 2, false, now, &r.plain_packet);
    // A version 2 packet is not acknowledged, so a disc goes out three times in all to survive
    // loss.
    if (type == kDisc)
      for (int i = 0; i < 2; ++i) Send(r.plain_packet, peer, now);
  }
  // Stored after sending, since SendSignal fills in the plain packet that the timer resends.
  requests[id] = std::move(r);
  while (requests.size() > 1024) requests.erase(requests.begin());
  return id;
}

void Server::Impl::OnClientFinal(const SignalMessage& m) {
  const int64_t now = clock->NowUs();
  auto it = requests.find(m.msg_id);
  TlvReader r(m.items, m.items_size);
  uint16_t code = 0;
  bool has_code = r.U16(kItemCode, &code);
  // The id alone is not enough; the type must match too, or the message is logged as unexpected
  // and the request stays open.
  if (it == requests.end() || it->second.type != m.type) {
    Event& e = AddEvent("unexpected_answer", now);
    e.type = m.type;
    e.msg_id = m.msg_id;
    e.code = code;
    return;
  }
  ServerRequest& q = it->second;
  // Only the first answer counts as answered. One that comes after the timeout is still counted,
  // and the flagged mark stays.
  ++q.answers;
  q.done = true;
  Event& e = AddEvent(q.answers == 1 ? "answered" : "answer_repeated", now);
  e.type = m.type;
  e.msg_id = m.msg_id;
  e.code = code;
  e.copies = q.answers;
  e.version = m.version;
  // A missing code is reported as bad, with 0 as its value.
  if (q.answers == 1 && (!has_code || code != 200)) {
    Event& b = AddEvent("answer_bad_code", now);
    b.type = m.type;
    b.msg_id = m.msg_id;
    b.code = code;
  }
}

void Server::Impl::SignalTimers(int64_t now) {
  if (pending_answers > 0) {
    for (auto& [key, a] : answers) {
      if (!a.ready && !a.none && a.due_us <= now) {
        SendAnswer(&a, now);
        --pending_answers;
      }
    }
  }
  for (size_t i = 0; i < tx.size();) {
    TxEntry& e = tx[i];
    if (now - e.first_us > kGiveUpUs) {
      Event& ev = AddEvent("unacked", now);
      ev.msg_id = e.msg_id;
      ev.detail = "tsn " + std::to_string(e.tsn);
      // The next entry moves into this place, so i is not advanced.
      tx.erase(tx.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // The first resend is due 50 ms after sending, and the waits then grow to 100, 200 and 400 ms,
    // up to 3200 ms. The entry at the front stays at 200 ms, since it holds back everything behind
    // it.
    if (now >= e.next_us) {
      ++e.resends;
      size_t index = std::min<size_t>(static_cast<size_t>(e.resends), 6);
      if (i == 0) index = std::min<size_t>(index, 2);  // the oldest is retried every 200 ms at most
      e.next_us = now + kResendDelaysMs[index] * 1000;
      if (has_peer) Send(e.packet, peer, now);
    }
    ++i;
  }
  for (auto& [id, q] : requests) {
    if (q.done) continue;
    if (now - q.sent_us >= options.request_timeout_ms * 1000LL) {
      // Done stops further checks, so a request is reported as unanswered only once.
      q.done = true;
      q.flagged = true;
      Event& e = AddEvent("unanswered", now);
      e.type = q.type;
      e.msg_id = q.msg_id;
      continue;
    }
    // Version 3 requests are left out because the tx queue already resends them.
    if (q.version == 2 && now >= q.next_resend_us && has_peer) {
      Send(q.plain_packet, peer, now);
      q.next_resend_us = now + options.request_resend_ms * 1000LL;
    }
  }
}

}  // namespace rtts
