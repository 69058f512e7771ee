/*
 * Encodes and decodes the signaling packets. A message is read in two steps: ParseApp checks the
 * envelope and strips RTCP padding, then ParseSignal reads the version 2 or 3 framing. Both return
 * pointers into the caller's buffer, which must outlive them. Acknowledgements bypass that path
 * and are checked by ParseAck itself. The parsers write their output only on success.
 */
#include "tools/rt-test-server/signal_wire.h"

namespace rtts {
namespace {

// Indexed by type value, so the order must follow MsgType; 12 and 13 have no name of their own,
// and kAck (30) lies outside and is handled by the callers.
const char* const kNames[15] = {"CON", "PUB", "SUB", "PUBU", "SUBU", "STOP", "DISC", "HEBT",
                                "MTUD", "MTUE", "CTRL", "NOTI", "UNKN", "UNKN", "NWRF"};

}  // namespace

const char* TypeName(uint8_t type) {
  if (type == kAck) return "ACK";
  return type < 15 ? kNames[type] : "UNKNOWN";
}

uint32_t TypeNameWord(uint8_t type) {
  const char* n = type == kAck ? "ACK" : type < 15 ? kNames[type] : "UNKNOWN";
  // Zero-filled so a three-letter name keeps a zero last byte: "CON" gives 0x434F4E00, while
  // "UNKNOWN" is cut to "UNKN".
  uint8_t b[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && n[i]; ++i) b[i] = static_cast<uint8_t>(n[i]);
  return Get32(b);
}

bool ParseApp(const uint8_t* p, size_t n, AppView* out) {
  if (!p || n < 12) return false;
  if ((p[0] >> 6) != 2 || p[1] != 204) return false;
  // The length field counts 32-bit words minus one: 0x0012 means (18 + 1) * 4 = 76 bytes.
  size_t len = (static_cast<size_t>(Get16(p + 2)) + 1) * 4;
  if (len > n) return false;
  size_t payload = len - 4;
  if (p[0] & 0x20) {
    // The last byte counts the padding including itself, so 0 is invalid; the upper bound keeps
    // the unsigned subtraction from wrapping.
    uint8_t pad = p[len - 1];
    if (pad == 0 || pad > payload) return false;
    payload -= pad;
  }
  if (payload < 8 || payload % 4 != 0) return false;
  out->subtype = p[0] & 31;
  out->ssrc = Get32(p + 4);
  out->name = Get32(p + 8);
  out->data = p + 12;
  out->size = payload - 8;
  return true;
}

bool ParseSignal(const uint8_t* p, size_t n, SignalMessage* out) {
  AppView app;
  if (!ParseApp(p, n, &app)) return false;
  SignalMessage m;
  m.type = app.subtype;
  m.ssrc = app.ssrc;
  const uint8_t* d = app.data;
  size_t size = app.size;
  if (size < 4) {
    *out = m;
    return true;
  }
  if (d[0] == 2) {
    m.version = 2;
    m.flags = d[1] >> 4;
    m.kind = d[1] & 15;
    m.msg_id = Get16(d + 2);
    m.items = d + 4;
    // The 0xFF filler from BuildSignal is still counted here, because it is added without setting
    // the RTCP padding bit.
    m.items_size = size - 4;
  } else if (d[0] == 3) {
    if (size < 8) return false;
    m.version = 3;
    m.reliable = (d[1] & 0x10) != 0;
    m.tsn = Get16(d + 3);
    m.flags = d[5] >> 4;
    m.kind = d[5] & 15;
    m.msg_id = Get16(d + 6);
    m.items = d + 8;
    m.items_size = size - 8;
  } else {
    return false;
  }
  *out = m;
  return true;
}

Bytes BuildSignal(const SignalHeader& h, const Bytes& items) {
  Bytes b;
  b.reserve(24 + items.size());
  Put8(&b, 0x80 | (h.type & 31));
  Put8(&b, 204);
  // Stays zero until the final size is known.
  Put16(&b, 0);  // length, set below
  Put32(&b, h.ssrc);
  Put32(&b, TypeNameWord(h.type));
  if (h.version == 3) {
    Put8(&b, 3);
    Put8(&b, h.reliable ? 0x10 : 0);
    Put8(&b, 0);
    // Unreliable version 3 messages carry 0 whatever h.tsn holds.
    Put16(&b, h.reliable ? h.tsn : 0);
  } else {
    Put8(&b, 2);
  }
  Put8(&b, h.kind & 15);
  Put16(&b, h.msg_id);
  PutBytes(&b, items.data(), items.size());
  while (b.size() % 4) b.push_back(0xFF);
  Set16(&b, 2, static_cast<uint32_t>(b.size() / 4 - 1));
  return b;
}

Bytes BuildAck(const AckInfo& a) {
  Bytes b;
  Put8(&b, 0x9E);
  Put8(&b, 204);
  Put16(&b, 0);
  Put32(&b, 0);
  Put32(&b, TypeNameWord(kAck));
  Put8(&b, 3);
  Put8(&b, (a.has_sack ? 0x80 : 0) | (a.nacks.empty() ? 0 : 0x40));
  Put16(&b, a.ack);
  if (a.has_sack) {
    Put16(&b, a.sack_start);
    Put8(&b, a.sack_mask);
  }
  if (a.nacks.empty()) {
    // The count byte is present even without NACKs: 16 + 1 bytes, padded to 20.
    Put8(&b, 0);
  } else {
    Put8(&b, static_cast<uint32_t>(a.nacks.size()));
    for (const AckInfo::Nack& e : a.nacks) {
      Put16(&b, e.start);
      Put16(&b, e.mask);
    }
  }
  while (b.size() % 4) b.push_back(0xFF);
  Set16(&b, 2, static_cast<uint32_t>(b.size() / 4 - 1));
  return b;
}

bool ParseAck(const uint8_t* p, size_t n, AckInfo* out) {
  if (!p || n < 16 || (p[0] >> 6) != 2 || (p[0] & 31) != kAck || p[1] != 204) return false;
  size_t len = (static_cast<size_t>(Get16(p + 2)) + 1) * 4;
  if (len > n) return false;
  AckInfo a;
  uint8_t flags = p[13];
  a.ack = Get16(p + 14);
  size_t at = 16;
  if (flags & 0x80) {
    if (len < 19) return false;
    a.has_sack = true;
    a.sack_start = Get16(p + 16);
    a.sack_mask = p[18];
    at = 19;
  }
  if (flags & 0x40) {
    // Needs the count byte and one whole entry.
    if (len < at + 5) return false;
    size_t count = p[at++];
    // A count larger than the packet can hold is not an error; reading stops at the last whole
    // entry.
    for (size_t i = 0; i < count && at + 4 <= len; ++i, at += 4)
      a.nacks.push_back({Get16(p + at), Get16(p + at + 2)});
  }
  *out = a;
  return true;
}

std::vector<uint16_t> SackedNumbers(const AckInfo& a) {
  std::vector<uint16_t> v;
  if (!a.has_sack) return v;
  v.push_back(a.sack_start);
  // Start 10 with mask 0x05 yields 10, 11 and 13; the cast wraps past 65535 to 0.
  for (int i = 0; i < 8; ++i)
    if (a.sack_mask & (1u << i)) v.push_back(static_cast<uint16_t>(a.sack_start + 1 + i));
  return v;
}

std::vector<uint16_t> NackedNumbers(const AckInfo& a) {
  std::vector<uint16_t> v;
  for (const AckInfo::Nack& e : a.nacks) {
    v.push_back(e.start);
    // Start 100 with mask 0x8001 yields 100, 101 and 116. Overlapping entries give duplicates.
    for (int i = 0; i < 16; ++i)
      if (e.mask & (1u << i)) v.push_back(static_cast<uint16_t>(e.start + 1 + i));
  }
  return v;
}

Bytes BuildIpSwitch(uint32_t ssrc, const std::string& nonce, bool with_nonce) {
  Bytes b;
  Put8(&b, 0x80 | kIpSwitch);
  Put8(&b, 204);
  // Words minus one again: 1 for 8 bytes, 2 for 12. ParseApp rejects the 8-byte form as too short.
  Put16(&b, with_nonce ? 2 : 1);
  Put32(&b, ssrc);
  if (with_nonce) {
    // Exactly four bytes go out: a longer nonce is cut, a shorter one zero-filled.
    for (size_t i = 0; i < 4; ++i) Put8(&b, i < nonce.size() ? static_cast<uint8_t>(nonce[i]) : 0);
  }
  return b;
}

}  // namespace rtts
