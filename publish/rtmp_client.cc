/*
 * Runs the client side of an RTMP session over plain TCP: it parses a URL with options, connects
 * directly or through a SOCKS proxy, shakes hands, sends the connect command and then answers the
 * server until the stream is published. The order is RTMP_Init, RTMP_EnableWrite, RTMP_SetupURL,
 * RTMP_Connect, RTMP_WaitPublished. Everything shares the RTMP struct: queued calls in
 * m_methodCalls are matched to later replies, and the two channel maps hold the previous header of
 * each chunk stream. A failing read or write may run RTMP_Close, which resets that state, so
 * results must be checked before the struct is used further.
 */
#include "publish/rtmp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/times.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <librtmp/amf.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>

namespace avcore {
namespace rtmp {
namespace {

// Length of C1, S1, C2 and S2 alike; the version byte sent ahead of C1 and S1 is not included.
constexpr int kHandshakeSize = 1536;
// Budget for the whole TCP connect, not for a single poll.
constexpr int kConnectWaitMs = 5000;
constexpr int kLookupLimitMs = 10000;
// Bytes of a message body read (and allocated) at a time.
constexpr uint32_t kReadSlice = 64 * 1024;

// The result borrows the string's bytes: it is valid while `s` lives unchanged, and it must not be
// written through, since the const is merely cast away.
AVal Av(const std::string& s) {
  AVal a;
  a.av_val = const_cast<char*>(s.data());
  a.av_len = static_cast<int>(s.size());
  return a;
}

AVal Av(const char* s) {
  AVal a;
  a.av_val = const_cast<char*>(s);
  a.av_len = static_cast<int>(strlen(s));
  return a;
}

// Copies, so the result outlives the packet body or decoded object that the AVal points into. A
// null pointer or a length of 0 or less gives an empty string.
std::string AvStr(const AVal& a) {
  if (!a.av_val || a.av_len <= 0) return std::string();
  return std::string(a.av_val, a.av_len);
}

bool Interrupted(RTMP* r) {
  RTMPInterrupt* i = r->m_sb.interrupt;
  return i && i->check && i->check(i->context);
}

// Monotonic, so a change of the wall clock neither stretches nor cuts the deadlines computed from
// it.
int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Body writer with an end pointer for librtmp's AMF encoders.
struct Enc {
  // `p` and `end` point into `buf`. A copied Enc would still write into the original's buffer, so
  // pass it by reference.
  explicit Enc(size_t cap) : buf(cap) { p = buf.data(); end = buf.data() + buf.size(); }
  std::vector<char> buf;
  // Next write position, or null once something did not fit. Null sticks: the later writes do
  // nothing, so callers can encode a whole command and test `p` once at the end.
  char* p;
  char* end;
  bool ok = true;
  void Str(const std::string& s) {
    AVal a = Av(s);
    if (p) p = AMF_EncodeString(p, end, &a);
  }
  void Num(double d) { if (p) p = AMF_EncodeNumber(p, end, d); }
  void Bool(bool b) { if (p) p = AMF_EncodeBoolean(p, end, b ? 1 : 0); }
  // Null is a bare type marker with no payload, so a single byte of room is enough.
  void Null() { if (p && p < end) *p++ = AMF_NULL; else p = nullptr; }
  void Byte(char c) { if (p && p < end) *p++ = c; else p = nullptr; }
  void NamedStr(const char* name, const std::string& v) {
    AVal n = Av(name), a = Av(v);
    if (p) p = AMF_EncodeNamedString(p, end, &n, &a);
  }
  void NamedNum(const char* name, double d) {
    AVal n = Av(name);
    if (p) p = AMF_EncodeNamedNumber(p, end, &n, d);
  }
  // Copies bytes that are already encoded, or that carry no type marker, such as a property name.
  void Raw(const std::string& s) {
    if (p && end - p >= static_cast<long>(s.size())) {
      memcpy(p, s.data(), s.size());
      p += s.size();
    } else {
      p = nullptr;
    }
  }
  // Gives 0 after a failed write as well as for an empty buffer; test `p` to tell the two apart.
  uint32_t Size() const { return p ? static_cast<uint32_t>(p - buf.data()) : 0; }
};

// Wraps an encoded body in an INVOKE message. With `queue` set, RTMP_SendPacket also records the
// method name and transaction number, which is what lets HandleInvoke recognise the matching
// `_result`.
int SendCommand(RTMP* r, Enc& e, int channel, uint8_t header_type, uint32_t ts,
                int stream_id, bool queue) {
  // The body overflowed its buffer, so nothing is sent rather than a truncated command.
  if (!e.p) return 0;
  RTMPPacket packet;
  packet.m_nChannel = channel;
  packet.m_headerType = header_type;
  packet.m_packetType = RTMP_PACKET_TYPE_INVOKE;
  packet.m_nTimeStamp = ts;
  packet.m_nInfoField2 = stream_id;
  packet.m_nBodySize = e.Size();
  packet.m_body.assign(e.buf.data(), e.buf.data() + e.Size());
  return RTMP_SendPacket(r, &packet, queue ? 1 : 0);
}

// The spare 256 bytes hold the method name, the number, the null and the string headers; the
// playpath is added because its length comes from the URL. For releaseStream the fixed part is
// 3+13+9+1+3 = 29 bytes.
int SendNamedCall(RTMP* r, const char* method, bool with_playpath, bool queue,
                  uint8_t header_type) {
  Enc e(256 + r->Link.playpath.size());
  e.Str(method);
  // Incremented before use, so each call carries a new transaction number for its reply to quote.
  e.Num(++r->m_numInvokes);
  e.Null();
  if (with_playpath) e.Str(r->Link.playpath);
  return SendCommand(r, e, 3, header_type, 0, 0, queue);
}

// Unlike the other commands this one belongs to the created stream, so m_stream_id must already be
// set. It uses a large header because that is the sole form with room for a stream id.
int SendPublish(RTMP* r) {
  Enc e(256 + r->Link.playpath.size());
  e.Str("publish");
  e.Num(++r->m_numInvokes);
  e.Null();
  e.Str(r->Link.playpath);
  e.Str("live");
  return SendCommand(r, e, 4, RTMP_PACKET_SIZE_LARGE, 0, r->m_stream_id, true);
}

// The id is passed in as an argument because RTMP_Close has already zeroed m_stream_id by this
// point. The message itself travels on stream 0.
int SendDeleteStream(RTMP* r, double id) {
  Enc e(64);
  e.Str("deleteStream");
  e.Num(++r->m_numInvokes);
  e.Null();
  e.Num(id);
  return SendCommand(r, e, 3, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

int SendSecureTokenResponse(RTMP* r, const std::string& answer) {
  Enc e(64 + answer.size());
  e.Str("secureTokenResponse");
  // Transaction number 0 marks a command that expects no reply, so nothing is queued.
  e.Num(0);
  e.Null();
  e.Str(answer);
  return SendCommand(r, e, 3, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

struct OptionInfo {
  const char* name;
  const char* type;
  const char* use;
};

// Used just for the help listing that LogOptions prints. SetOpt compares against its own literals,
// so a new option has to be added in both places.
const OptionInfo kOptions[] = {
    {"socks", "string", "Use the specified SOCKS proxy"},
    {"app", "string", "Name of target app on server"},
    {"tcUrl", "string", "URL to played stream"},
    {"pageUrl", "string", "URL of played media's web page"},
    {"swfUrl", "string", "URL to player SWF file"},
    {"flashver", "string", "Flash version string"},
    {"conn", "AMF", "Append arbitrary AMF data to Connect message"},
    {"playpath", "string", "Path to target media on server"},
    {"playlist", "boolean", "Set playlist before play command"},
    {"live", "boolean", "Stream is live, no seeking possible"},
    {"subscribe", "string", "Stream to subscribe to"},
    {"jtv", "string", "Usher authentication token"},
    {"token", "string", "Key for SecureToken response"},
    {"swfVfy", "boolean", "Perform SWF Verification"},
    {"swfAge", "number", "Number of days to use cached SWF hash"},
    {"start", "number", "Stream start position in milliseconds"},
    {"stop", "number", "Stream stop position in milliseconds"},
    {"buffer", "number", "Buffer time in milliseconds"},
    {"timeout", "number", "Session timeout in seconds"},
    {"pubUser", "string", "Publisher username"},
    {"pubPasswd", "string", "Publisher password"},
};

// Whatever is not on this list counts as false, including an empty value and numbers such as "2".
bool IsTrue(const std::string& v) {
  return v == "1" || strcasecmp(v.c_str(), "on") == 0 || strcasecmp(v.c_str(), "yes") == 0 ||
         strcasecmp(v.c_str(), "true") == 0;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Options are split at spaces, so a value writes a space as a backslash and two hex digits:
// `a\20b` becomes "a b". Decoded characters are not examined again, so `\5c20` yields a backslash
// followed by "20".
std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Both digits must be present. A backslash without two hex digits after it is kept as an
    // ordinary character.
    if (v[i] == '\\' && i + 2 < v.size()) {
      int hi = HexVal(v[i + 1]);
      int lo = HexVal(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

// One conn value: [N]T:[name:]value with T one of B, N, S, O, Z.
bool AppendConn(RTMPLink* link, const std::string& arg) {
  if (arg.size() < 2) return false;
  size_t pos = 0;
  bool named = false;
  // The colon's position tells the forms apart. "NS:key:val" has it at index 2, so it is a named
  // string "key" with value "val"; "N:5" has it at index 1 and is a plain number.
  if (arg[0] == 'N' && arg.size() > 2 && arg[2] == ':') {
    named = true;
    pos = 1;
  }
  char type = arg[pos];
  if (arg.size() < pos + 2 || arg[pos + 1] != ':') return false;
  std::string rest = arg.substr(pos + 2);
  std::string name;
  if (named) {
    size_t c = rest.find(':');
    if (c == std::string::npos) return false;
    name = rest.substr(0, c);
    rest = rest.substr(c + 1);
  }
  Enc e(64 + name.size() + rest.size());
  if (named) {
    // A property name in AMF0 is a 16-bit big-endian length and the bytes, without a type marker,
    // so Str cannot be used for it.
    e.Byte(static_cast<char>(name.size() >> 8));
    e.Byte(static_cast<char>(name.size() & 0xff));
    e.Raw(name);
  }
  switch (type) {
    case 'B': e.Bool(IsTrue(rest)); break;
    case 'N': e.Num(strtod(rest.c_str(), nullptr)); break;
    case 'S': e.Str(rest); break;
    case 'Z': e.Null(); break;
    case 'O':
      // An object is spread over several conn options: "O:1" opens it, named values fill it and
      // "O:0" closes it. The sequence "O:1", "NS:a:b", "O:0" encodes an object whose property a is
      // "b".
      if (IsTrue(rest)) {
        e.Byte(AMF_OBJECT);
      } else {
        // The closing marker starts with an empty name of its own, so it cannot take one.
        if (named) return false;
        e.Byte(0);
        e.Byte(0);
        e.Byte(AMF_OBJECT_END);
      }
      break;
    default: return false;
  }
  if (!e.p) return false;
  // Stored in encoded form; SendConnectPacket appends the entries in this order after the command
  // object.
  link->extras.emplace_back(e.buf.data(), e.Size());
  return true;
}

void LogOptions() {
  RTMP_Log(RTMP_LOGERROR, "Valid RTMP options are:\n");
  for (const OptionInfo& o : kOptions) RTMP_Log(RTMP_LOGERROR, "%10s %-7s  %s\n", o.name, o.type, o.use);
}

// Applies one key=value option. Keys ignore case and values are unescaped first. False, for an
// unknown key or a bad conn value, makes RTMP_SetupURL fail.
bool SetOpt(RTMPLink* link, const std::string& key, const std::string& raw) {
  std::string v = Unescape(raw);
  auto is = [&](const char* k) { return strcasecmp(key.c_str(), k) == 0; };
  if (is("socks")) {
    // "proxy:9050" gives that host and port. Without a colon, substr takes the whole value as the
    // host and the port is 1080.
    size_t c = v.find(':');
    link->sockshost = v.substr(0, c);
    link->socksport = c == std::string::npos ? 1080
                                             : static_cast<unsigned short>(atoi(v.c_str() + c + 1));
  } else if (is("app")) {
    link->app = v;
    // A flag rather than a test for an empty string, so that RTMP_SetupURL keeps an app given here
    // even when it is empty.
    link->have_app = true;
  } else if (is("tcUrl")) {
    link->tcUrl = v;
    link->have_tcUrl = true;
  } else if (is("pageUrl")) {
    link->pageUrl = v;
  } else if (is("swfUrl")) {
    link->swfUrl = v;
  } else if (is("flashver")) {
    link->flashVer = v;
  } else if (is("conn")) {
    if (!AppendConn(link, v)) {
      RTMP_Log(RTMP_LOGERROR, "%s, invalid AMF parameter", __FUNCTION__);
      return false;
    }
  } else if (is("playpath")) {
    link->playpath = v;
  } else if (is("playlist") || is("swfVfy")) {
    (void)IsTrue(v);
  } else if (is("live")) {
    if (IsTrue(v)) link->lFlags |= RTMP_LF_LIVE;
  } else if (is("subscribe")) {
    link->subscribepath = v;
  } else if (is("jtv")) {
    link->usherToken = v;
  } else if (is("token")) {
    link->token = v;
  } else if (is("swfAge")) {
    // Base 0 accepts decimal, 0x for hex and a leading 0 for octal, here and in the numeric
    // options below: "010" is 8.
    link->swfAge = static_cast<int>(strtol(v.c_str(), nullptr, 0));
  } else if (is("start")) {
    link->seekTime = static_cast<int>(strtol(v.c_str(), nullptr, 0));
  } else if (is("stop")) {
    link->stopTime = static_cast<int>(strtol(v.c_str(), nullptr, 0));
  } else if (is("buffer")) {
    link->buffer_ms = static_cast<int>(strtol(v.c_str(), nullptr, 0));
  } else if (is("timeout")) {
    link->timeout = static_cast<int>(strtol(v.c_str(), nullptr, 0));
  } else if (is("pubUser")) {
    link->pubUser = v;
  } else if (is("pubPasswd")) {
    link->pubPasswd = v;
  } else {
    RTMP_Log(RTMP_LOGERROR, "Unknown option %s", key.c_str());
    LogOptions();
    return false;
  }
  return true;
}

// Indexed by the protocol bits of the parsed URL. The write flag must not be mixed in: it would
// push the value out of range and give "rtmp" whatever the scheme.
const char* ProtocolName(int protocol) {
  static const char* const kNames[] = {"rtmp", "rtmpt", "rtmpe", "rtmpte",
                                       "rtmps", "rtmpts", "", "", "rtmfp"};
  if (protocol < 0 || protocol > 8) return "rtmp";
  return kNames[protocol];
}

// Big-endian; the top byte of `v` is dropped, so callers keep the value within 0xFFFFFF.
void Put24(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 16);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v);
}

void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Reads through unsigned bytes, since a signed char of 0x80 or more would spread its sign over the
// higher bits.
uint32_t Get24(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (u[0] << 16) | (u[1] << 8) | u[2];
}

uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  // The top byte is widened before the shift: shifted as an int, 0x80 and above would run into the
  // sign bit.
  return (static_cast<uint32_t>(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
}

// Basic header of a chunk: 1 to 3 bytes by chunk stream id.
int PutBasicHeader(char* p, uint8_t type, int channel) {
  // The low six bits hold the channel itself. Values 0 and 1 there announce the longer forms, so a
  // directly written channel starts at 2. Type 1 on channel 3 gives 0x43.
  if (channel < 64) {
    p[0] = static_cast<char>((type << 6) | channel);
    return 1;
  }
  if (channel < 320) {
    // Low bits 0 mean one more byte, offset by 64: channel 100 is sent as 36.
    p[0] = static_cast<char>(type << 6);
    p[1] = static_cast<char>(channel - 64);
    return 2;
  }
  p[0] = static_cast<char>((type << 6) | 1);
  // The low byte goes first, as RTMP_ReadPacket expects: channel 1000 is 936 after the offset, or
  // 0x3A8, sent as A8 03.
  p[1] = static_cast<char>((channel - 64) & 0xff);
  p[2] = static_cast<char>((channel - 64) >> 8);
  return 3;
}

// Asks the proxy to connect to the real server with a SOCKS4 request. That request has room for an
// IPv4 address and nothing else, so a host name is resolved here first and an IPv6 result fails.
bool SocksNegotiate(RTMP* r) {
  // Version 4, command 1 (connect), two port bytes, four address bytes, and a final zero that ends
  // an empty user id.
  char packet[9] = {4, 1, 0, 0, 0, 0, 0, 0, 0};
  packet[2] = static_cast<char>(r->Link.port >> 8);
  packet[3] = static_cast<char>(r->Link.port & 0xff);
  in_addr target{};
  if (inet_pton(AF_INET, r->Link.hostname.c_str(), &target) != 1) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ResolveHost(r->Link.hostname, &ss, &len, r->m_sb.interrupt, kLookupLimitMs) != 0 ||
        ss.ss_family != AF_INET)
      return false;
    target = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
  }
  // The address is already in network byte order, so it is copied as it stands.
  memcpy(packet + 4, &target, 4);
  if (!WriteN(r, packet, sizeof packet)) return false;
  char answer[8];
  if (ReadN(r, answer, 8) != 8) return false;
  // The first answer byte must be 0 and the second 0x5A, which means granted; other codes are
  // refusals.
  if (answer[0] == 0 && answer[1] == 0x5A) return true;
  RTMP_Log(RTMP_LOGERROR, "%s, SOCKS returned error code %d", __FUNCTION__,
           static_cast<uint8_t>(answer[1]));
  return false;
}

void SetSocketOptions(RTMP* r) {
  const int fd = r->m_sb.sb_socket;
  timeval tv{r->Link.timeout, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!", __FUNCTION__,
             r->Link.timeout);
  const int send_ms = GetSendTimeoutMs();
  // Whole seconds and the remainder in microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval st{send_ms / 1000, (send_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &st, sizeof st) != 0)
    RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!", __FUNCTION__,
             send_ms / 1000);
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  int sndbuf = kSendBufferSize;
  // The result is ignored because the connection also works with the system's default buffer.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

// Sets how many body bytes RTMP_ReadPacket takes from one chunk. The server sends its following
// chunks in the new size, so a value that cannot be used ends the connection instead of being
// skipped.
void HandleChunkSize(RTMP* r, const RTMPPacket* p) {
  if (p->m_nBodySize < 4) return;
  uint32_t v = Get32(p->m_body.data());
  // Zero would make no progress, and the top bit must be clear, which also keeps the value within
  // an int.
  if (v == 0 || v > 0x7FFFFFFFu) {
    RTMP_Log(RTMP_LOGERROR, "%s, invalid chunk size %u, closing", __FUNCTION__, v);
    RTMP_Close(r);
    return;
  }
  // Capping loses nothing: a message length has 24 bits, so a chunk of 0xFFFFFF bytes already
  // holds the longest message.
  r->m_inChunkSize = static_cast<int>(v > 0xFFFFFFu ? 0xFFFFFFu : v);
  RTMP_Log(RTMP_LOGDEBUG, "%s, received: chunk size change to %d", __FUNCTION__,
           r->m_inChunkSize);
}

// The first two bytes are the event type. Type 6 is a ping request, answered with type 7 and the
// same four bytes: 00 06 00 00 10 00 returns as 00 07 00 00 10 00. Other events are at most
// logged.
void HandleControl(RTMP* r, const RTMPPacket* p) {
  if (p->m_nBodySize < 2) return;
  const char* b = p->m_body.data();
  short type = static_cast<short>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
  switch (type) {
    case 6:
      if (p->m_nBodySize >= 6) SendControlMessage(r, 0x07, Get32(b + 2), 0);
      break;
    case 0: case 1: case 2: case 4: case 31: case 32:
      RTMP_Log(RTMP_LOGDEBUG, "%s, stream event %d", __FUNCTION__, type);
      break;
    case 0x1A:
      RTMP_Log(RTMP_LOGERROR, "%s: Ignoring SWFVerification request, no CRYPTO support!",
               __FUNCTION__);
      break;
    default: break;
  }
}

// Walks the messages packed into an aggregate to check their framing; the contents are not used.
// Each takes an 11-byte header, its data and a 4-byte trailer, so 20 bytes of data advance the
// position by 35.
void HandleAggregate(const RTMPPacket* p) {
  uint32_t pos = 0;
  const uint32_t size = p->m_nBodySize;
  while (pos < size) {
    if (size - pos < 11) {
      RTMP_Log(RTMP_LOGERROR, "Stream corrupt?!");
      return;
    }
    uint32_t data_size = Get24(p->m_body.data() + pos + 1);
    // Summed in 64 bits so that the length taken from the message cannot wrap the comparison.
    if (static_cast<uint64_t>(pos) + 11 + data_size + 4 > size) {
      RTMP_Log(RTMP_LOGERROR, "Stream corrupt?!");
      return;
    }
    pos += 11 + data_size + 4;
  }
}

// A window of 0 would ask for an acknowledgement after every read.
bool IsValidWindow(uint32_t v) { return v > 0 && v <= 0x7FFFFFFFu; }

// Accepts whole numbers from 1 to the largest int. NaN and infinity fail first, so the later cast
// to int is well defined. Zero is refused because stream 0 carries the connection's own commands.
bool IsValidStreamId(double id) {
  return std::isfinite(id) && id >= 1 && id <= 2147483647.0 && std::floor(id) == id;
}

}  // namespace

// Checks that a command body is well formed without decoding it. Open containers live in a vector
// instead of on the call stack, so nesting costs no recursion. On success `scanned` receives the
// bytes covered; on failure it is left alone. `pos` stays at or below `size` throughout, which
// keeps the `size - pos` tests from wrapping.
AmfScan ScanAmfCommand(const char* body, size_t size, int max_depth, size_t* scanned) {
  const auto* b = reinterpret_cast<const uint8_t*>(body);
  struct Level {
    bool named;     // object or ECMA array: named values up to the end marker
    uint32_t left;  // strict array: values still to come
  };
  std::vector<Level> levels;
  size_t pos = 0;
  auto u16 = [&](size_t at) { return static_cast<size_t>(b[at] << 8 | b[at + 1]); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(Get32(body + at)); };
  auto end_marker = [&] { return size - pos >= 3 && b[pos] == 0 && b[pos + 1] == 0 && b[pos + 2] == 9; };
  for (;;) {
    if (levels.empty()) {
      if (pos >= size) break;
      // An end marker outside a container finishes the walk; bytes after it are not counted in
      // `scanned`.
      if (end_marker()) {
        pos += 3;
        break;
      }
    } else if (levels.back().named) {
      if (end_marker()) {
        pos += 3;
        levels.pop_back();
        continue;
      }
      if (size - pos < 2) return AmfScan::kMalformed;
      // An empty name is legal: two zero bytes not followed by 9 are simply a property whose name
      // has length 0.
      const size_t name = u16(pos);
      pos += 2;
      if (size - pos < name) return AmfScan::kMalformed;
      pos += name;
    } else {
      // A finished array is popped and the loop starts over, because its parent may be complete as
      // well.
      if (levels.back().left == 0) {
        levels.pop_back();
        continue;
      }
      // Counted down before the value is read. A huge count costs nothing up front: each value
      // uses at least its marker byte, so the walk soon runs out of input and reports it
      // malformed.
      levels.back().left--;
    }
    // A value is due here, so running out of bytes means the input was cut short.
    if (pos >= size) return AmfScan::kMalformed;
    const uint8_t marker = b[pos++];
    // Payload bytes after the marker, checked against the input once below the switch.
    size_t need = 0;
    switch (marker) {
      case AMF_NUMBER: need = 8; break;
      case AMF_BOOLEAN: need = 1; break;
      case AMF_STRING:
        if (size - pos < 2) return AmfScan::kMalformed;
        // The two length bytes plus the text: 00 03 'a' 'b' 'c' needs 5.
        need = 2 + u16(pos);
        break;
      // An 8-byte number and a 2-byte time zone.
      case AMF_DATE: need = 10; break;
      case AMF_LONG_STRING:
      case AMF_XML_DOC:
        if (size - pos < 4) return AmfScan::kMalformed;
        need = 4 + static_cast<size_t>(u32(pos));
        break;
      case AMF_NULL:
      case AMF_UNDEFINED:
      case AMF_UNSUPPORTED:
        break;
      case AMF_OBJECT:
      case AMF_ECMA_ARRAY:
      case AMF_STRICT_ARRAY: {
        // Counts the containers open at once, not in total. With a limit of 2, a third one inside
        // the second fails, while any number side by side pass.
        if (static_cast<int>(levels.size()) >= max_depth) return AmfScan::kTooDeep;
        Level level{marker != AMF_STRICT_ARRAY, 0};
        // Both array kinds start with a 32-bit count. An ECMA array's count is stored but not
        // relied on: such a level is named and ends at its end marker.
        if (marker != AMF_OBJECT) {
          if (size - pos < 4) return AmfScan::kMalformed;
          level.left = u32(pos);
          pos += 4;
        }
        levels.push_back(level);
        break;
      }
      default:
        return AmfScan::kMalformed;
    }
    if (size - pos < need) return AmfScan::kMalformed;
    pos += need;
  }
  if (!levels.empty()) return AmfScan::kMalformed;
  if (scanned) *scanned = pos;
  return AmfScan::kOk;
}

// Milliseconds from an arbitrary starting point, wrapping at 32 bits, so just differences are
// meaningful. With 100 ticks a second, 250 ticks give 2500.
uint32_t RTMP_GetTime() {
  tms t;
  static const long kTicks = sysconf(_SC_CLK_TCK);
  return static_cast<uint32_t>(static_cast<uint64_t>(times(&t)) * 1000 / kTicks);
}

// Puts the struct back to its defaults, so RTMP_EnableWrite and RTMP_SetupURL have to come
// afterwards. The interrupt is carried across, since the assignment would otherwise drop it.
void RTMP_Init(RTMP* r) {
  RTMPInterrupt* keep = r->m_sb.interrupt;
  *r = RTMP();
  r->m_sb.interrupt = keep;
  r->Link.timeout = 30;
  r->Link.swfAge = 30;
  ResetSendStatistics();
}

// Marks the session as a publisher. HandleInvoke and RTMP_Close check this bit before they send
// the publishing commands.
void RTMP_EnableWrite(RTMP* r) { r->Link.protocol |= RTMP_FEATURE_WRITE; }

void RTMP_SetInterrupt(RTMP* r, RTMPInterrupt* interrupt) { r->m_sb.interrupt = interrupt; }

int RTMP_SetupURL(RTMP* r, const std::string& url) {
  size_t space = url.find(' ');
  std::string base = url.substr(0, space);
  if (space != std::string::npos) {
    size_t pos = space;
    while (pos < url.size()) {
      while (pos < url.size() && url[pos] == ' ') ++pos;
      if (pos >= url.size()) break;
      size_t end = url.find(' ', pos);
      std::string token = url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? url.size() : end;
      // Splits at the first '=', so the value may contain further ones.
      size_t eq = token.find('=');
      if (eq == std::string::npos) {
        RTMP_Log(RTMP_LOGERROR, "%s, malformed option", __FUNCTION__);
        return 0;
      }
      if (!SetOpt(&r->Link, token.substr(0, eq), token.substr(eq + 1))) return 0;
    }
  }
  int protocol = 0;
  AVal host{}, playpath{}, app{};
  unsigned int port = 0;
  // The host and app results point into `base`, which therefore has to stay alive and unchanged
  // until tcUrl is built below. The playpath is allocated by librtmp and freed here after copying.
  if (!::RTMP_ParseURL(base.c_str(), &protocol, &host, &port, &playpath, &app)) return 0;
  // Replaces the old scheme bits but keeps the write flag that RTMP_EnableWrite set.
  r->Link.protocol = (r->Link.protocol & RTMP_FEATURE_WRITE) | protocol;
  r->Link.hostname = AvStr(host);
  if (!r->Link.have_app) r->Link.app = AvStr(app);
  if (r->Link.playpath.empty()) r->Link.playpath = AvStr(playpath);
  free(playpath.av_val);
  if (port == 0) {
    // SSL is tested first, so a scheme that is both tunnelled and encrypted gets 443.
    port = (protocol & RTMP_FEATURE_SSL) ? 443 : (protocol & RTMP_FEATURE_HTTP) ? 80 : 1935;
  }
  r->Link.port = static_cast<unsigned short>(port);
  if (!r->Link.have_tcUrl) {
    if (!r->Link.have_app && app.av_len > 0 && app.av_val >= base.c_str() &&
        app.av_val + app.av_len <= base.c_str() + base.size()) {
      r->Link.tcUrl = base.substr(0, (app.av_val - base.c_str()) + app.av_len);
    } else {
      char buf[2048];
      snprintf(buf, sizeof buf, "%s://%.*s:%d/%.*s", ProtocolName(protocol),
               static_cast<int>(r->Link.hostname.size()), r->Link.hostname.c_str(),
               r->Link.port, static_cast<int>(r->Link.app.size()), r->Link.app.c_str());
      r->Link.tcUrl = buf;
    }
    r->Link.have_tcUrl = true;
  }
  return 1;
}

int RTMP_IsConnected(RTMP* r) { return r->m_sb.sb_socket != -1; }

// Opens the TCP connection without blocking, so that the interrupt can stop it, then switches the
// socket back to blocking for the rest of the session. On failure the socket is closed and 0
// returned.
int RTMP_Connect0(RTMP* r, const sockaddr* addr, socklen_t len) {
  // Drops buffered bytes of an earlier connection, which ReadN would otherwise deliver as this
  // server's data.
  r->m_sb.sb_timedout = 0;
  r->m_sb.sb_size = 0;
  r->m_sb.sb_start = r->m_sb.sb_buf;
  int fd = socket(addr->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, failed to create socket. Error: %d", __FUNCTION__, errno);
    return 0;
  }
  r->m_sb.sb_socket = fd;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    // Not fatal: the connect below then simply blocks.
    fprintf(stderr, "Error fcntl(..., F_GETFL) (%s)\n", strerror(errno));
  } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    fprintf(stderr, "Error fcntl(..., F_SETFL) (%s)\n", strerror(errno));
  }
  bool ok = false;
  int err = 0;
  if (connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    fprintf(stderr, "EINPROGRESS in connect() - selecting\n");
    const int64_t start = MonoMs();
    bool ready = false;
    for (;;) {
      if (Interrupted(r)) break;
      // Recomputed on each round from the starting time, so polls cut short by a signal do not
      // extend the five seconds. Slices of at most 100 ms keep the interrupt check frequent.
      int64_t left = kConnectWaitMs - (MonoMs() - start);
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
      if (n < 0 && errno != EINTR) {
        err = errno;
        fprintf(stderr, "Error connecting %d - %s\n", err, strerror(err));
        break;
      }
      if (n > 0) {
        ready = true;
        break;
      }
    }
    if (ready) {
      // A writable socket means that the attempt has ended, not that it succeeded; SO_ERROR holds
      // the outcome.
      int so_error = 0;
      socklen_t sl = sizeof so_error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) < 0) {
        err = errno;
        fprintf(stderr, "Error in getsockopt() %d - %s\n", err, strerror(err));
      } else if (so_error) {
        err = so_error;
        fprintf(stderr, "Error in delayed connection() %d - %s\n", err, strerror(err));
      } else {
        ok = true;
      }
    } else if (err == 0) {
      // An interrupt leaves the loop the same way as an expired wait, so both are reported as a
      // time-out.
      err = ETIMEDOUT;
      fprintf(stderr, "Timeout in select() - Cancelling!\n");
    }
  } else {
    err = errno;
    fprintf(stderr, "Error connecting %d - %s\n", err, strerror(err));
  }
  if (!ok) {
    RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)", __FUNCTION__, err,
             strerror(err));
    RTMP_Close(r);
    return 0;
  }
  // ReadN and WriteN count on a blocking socket, whose waits are bounded by the time-outs set in
  // SetSocketOptions.
  flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!r->Link.sockshost.empty() && !SocksNegotiate(r)) {
    RTMP_Log(RTMP_LOGERROR, "%s, SOCKS negotiation failed.", __FUNCTION__);
    RTMP_Close(r);
    return 0;
  }
  SetSocketOptions(r);
  return 1;
}

// Resolves, connects, shakes hands and sends the connect command. It does not wait for the reply
// to that command: RTMP_WaitPublished reads it and carries the session on. Failures before the
// socket exists just return 0, later ones close it.
int RTMP_Connect(RTMP* r) {
  if (r->Link.hostname.empty()) return 0;
  if (r->Link.protocol & RTMP_FEATURE_SSL) {
    RTMP_Log(RTMP_LOGERROR, "%s, no SSL/TLS support", __FUNCTION__);
    return 0;
  }
  if (r->Link.protocol & RTMP_FEATURE_HTTP) {
    RTMP_Log(RTMP_LOGERROR, "%s, no HTTP tunnelling support", __FUNCTION__);
    return 0;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  // With a proxy, the TCP connection goes to the proxy and the server's address is passed on in
  // SocksNegotiate. The proxy itself must have an IPv4 address.
  if (!r->Link.sockshost.empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, r->Link.sockshost.c_str(), &a) == 1) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr = a;
      len = sizeof(sockaddr_in);
    } else if (ResolveHost(r->Link.sockshost, &ss, &len, r->m_sb.interrupt, kLookupLimitMs) != 0 ||
               ss.ss_family != AF_INET) {
      RTMP_Log(RTMP_LOGERROR, "Problem accessing the DNS. (addr: %s)", r->Link.sockshost.c_str());
      return 0;
    }
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(r->Link.socksport);
  } else {
    if (ResolveHost(r->Link.hostname, &ss, &len, r->m_sb.interrupt, kLookupLimitMs) != 0) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to resolve the server", __FUNCTION__);
      return 0;
    }
    if (ss.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(r->Link.port);
    else
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(r->Link.port);
  }
  r->m_family = ss.ss_family;
  if (!RTMP_Connect0(r, reinterpret_cast<sockaddr*>(&ss), len)) return 0;
  // Turns on the acknowledgements in ReadN; RTMP_Close turns them off again.
  r->m_bSendCounter = 1;
  if (!HandShake(r)) {
    RTMP_Log(RTMP_LOGERROR, "%s, handshake failed.", __FUNCTION__);
    RTMP_Close(r);
    return 0;
  }
  if (!SendConnectPacket(r)) {
    RTMP_Log(RTMP_LOGERROR, "%s, RTMP connect failed.", __FUNCTION__);
    RTMP_Close(r);
    return 0;
  }
  return 1;
}

// Returns `n` once all bytes are copied, otherwise 0; a short count is not reported. Failures to
// fill the buffer close the connection, except for a time-out, which leaves it open with
// sb_timedout set.
int ReadN(RTMP* r, char* buffer, int n) {
  int original = n;
  r->m_sb.sb_timedout = 0;
  while (n > 0) {
    // Tested on each round, so a closed connection yields 0 instead of a read on descriptor -1.
    if (r->m_sb.sb_socket < 0) return 0;
    int avail = r->m_sb.sb_size;
    if (avail == 0) {
      int got = RTMPSockBuf_Fill(&r->m_sb);
      if (got < 1) {
        if (!r->m_sb.sb_timedout) RTMP_Close(r);
        return 0;
      }
      avail = r->m_sb.sb_size;
    }
    int take = n < avail ? n : avail;
    memcpy(buffer, r->m_sb.sb_start, take);
    r->m_sb.sb_start += take;
    r->m_sb.sb_size -= take;
    r->m_nBytesIn += take;
    // Acknowledges after a tenth of the window, well before the server would stall waiting for it:
    // a window of 2500000 means a report about every 250000 bytes.
    if (r->m_bSendCounter && r->m_nBytesIn > r->m_nBytesInSent + r->m_nClientBW / 10) {
      if (!SendBytesReceived(r)) return 0;
    }
    buffer += take;
    n -= take;
  }
  return original;
}

// Returns 1 when the whole buffer was handed over, otherwise 0. After an expired deadline or a
// send error the connection is closed, so the caller must expect the struct to be reset.
int WriteN(RTMP* r, const char* buffer, int n) {
  int interrupts = 0;
  // A peer that takes a little now and then must not stretch one write far
  // past the send time-out: the whole write shares it.
  const int64_t deadline = MonoMs() + GetSendTimeoutMs();
  while (n > 0) {
    if (MonoMs() > deadline) {
      RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", __FUNCTION__, ETIMEDOUT, n);
      RTMP_Close(r);
      return 0;
    }
    if (r->m_sb.sb_socket < 0) return 0;
    int sent = tcp_write(&r->m_sb, buffer, n);
    if (sent < 0) {
      int err = errno;
      RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", __FUNCTION__, err, n);
      if (err == EINTR) {
        // The count covers the whole call: three interrupted sends are retried, and the fourth
        // ends the write with 0 without closing.
        if (++interrupts < 4) continue;
        return 0;
      }
      RTMP_Close(r);
      return 0;
    }
    if (sent == 0) return 0;
    buffer += sent;
    n -= sent;
  }
  return 1;
}

// Sends C0 and C1, reads S0 and S1, returns S1 unchanged as C2, and reads S2, which should repeat
// C1. A differing version or echo is merely logged, so such servers still work. Each side sends 1
// + 1536 + 1536 = 3073 bytes.
int HandShake(RTMP* r) {
  std::vector<char> c0c1(kHandshakeSize + 1);
  c0c1[0] = 0x03;
  char* c1 = c0c1.data() + 1;
  Put32(c1, RTMP_GetTime());
  // The four bytes after the time are zero in the plain handshake.
  memset(c1 + 4, 0, 4);
  // Filler whose purpose is to make the echo in S2 recognisable.
  for (int i = 8; i < kHandshakeSize; ++i) c1[i] = static_cast<char>(rand() & 0xff);
  if (!WriteN(r, c0c1.data(), kHandshakeSize + 1)) return 0;
  char type = 0;
  if (ReadN(r, &type, 1) != 1) return 0;
  RTMP_Log(RTMP_LOGDEBUG, "%s: Type Answer   : %02X", __FUNCTION__, static_cast<uint8_t>(type));
  if (type != 0x03)
    RTMP_Log(RTMP_LOGWARNING, "%s: Type mismatch: client sent %d, server answered %d",
             __FUNCTION__, 3, static_cast<uint8_t>(type));
  std::vector<char> s1(kHandshakeSize);
  if (ReadN(r, s1.data(), kHandshakeSize) != kHandshakeSize) return 0;
  const auto* u = reinterpret_cast<const uint8_t*>(s1.data());
  RTMP_Log(RTMP_LOGDEBUG, "%s: Server Uptime : %d", __FUNCTION__, static_cast<int>(Get32(s1.data())));
  RTMP_Log(RTMP_LOGDEBUG, "%s: FMS Version   : %d.%d.%d.%d", __FUNCTION__, u[4], u[5], u[6], u[7]);
  if (!WriteN(r, s1.data(), kHandshakeSize)) return 0;
  std::vector<char> s2(kHandshakeSize);
  if (ReadN(r, s2.data(), kHandshakeSize) != kHandshakeSize) return 0;
  if (memcmp(s2.data(), c1, kHandshakeSize) != 0)
    RTMP_Log(RTMP_LOGWARNING, "%s, client signature does not match!", __FUNCTION__);
  RTMP_Log(RTMP_LOGDEBUG, "%s, handshaked", __FUNCTION__);
  return 1;
}

// Builds the connect command in the order the protocol expects: name, transaction number, command
// object, then optional arguments. The playpath is not part of it; the later stream commands carry
// that.
int SendConnectPacket(RTMP* r) {
  size_t extra = r->Link.app.size() + r->Link.flashVer.size() + r->Link.swfUrl.size() +
                 r->Link.tcUrl.size() + r->Link.auth.size();
  for (const auto& x : r->Link.extras) extra += x.size();
  // The variable strings are counted in `extra`, so the fixed 4096 bytes are left for property
  // names and markers.
  Enc e(4096 + extra);
  e.Str("connect");
  e.Num(++r->m_numInvokes);
  e.Byte(AMF_OBJECT);
  e.NamedStr("app", r->Link.app);
  if (r->Link.protocol & RTMP_FEATURE_WRITE) e.NamedStr("type", "nonprivate");
  if (!r->Link.flashVer.empty()) e.NamedStr("flashVer", r->Link.flashVer);
  if (!r->Link.swfUrl.empty()) e.NamedStr("swfUrl", r->Link.swfUrl);
  if (!r->Link.tcUrl.empty()) e.NamedStr("tcUrl", r->Link.tcUrl);
  // An empty name followed by the end marker closes the object opened above.
  e.Byte(0);
  e.Byte(0);
  e.Byte(AMF_OBJECT_END);
  if (r->Link.have_auth) {
    e.Bool(r->Link.auth_flag);
    e.Str(r->Link.auth);
  }
  // These are encoded already by AppendConn, so they must not pass through Str.
  for (const auto& x : r->Link.extras) e.Raw(x);
  // Queued, because the `_result` that matches "connect" triggers the next step in HandleInvoke.
  return SendCommand(r, e, 3, RTMP_PACKET_SIZE_LARGE, 0, 0, true);
}

// Sends a user control event on channel 2. The first two bytes are the type and the length depends
// on it: type 3 has two 32-bit values, 2+4+4 = 10, while most types have one, 2+4 = 6.
int SendControlMessage(RTMP* r, short type, unsigned int object, unsigned int time) {
  RTMPPacket packet;
  packet.m_nChannel = 2;
  packet.m_headerType = RTMP_PACKET_SIZE_MEDIUM;
  packet.m_packetType = RTMP_PACKET_TYPE_CONTROL;
  packet.m_nTimeStamp = 0;
  int size;
  switch (type) {
    case 0x03: size = 10; break;
    case 0x1A: size = 3; break;
    case 0x1B: size = 44; break;
    default: size = 6; break;
  }
  // Zero-filled, so parts of the body not written below go out as zeros, such as the 42 bytes
  // after the type in 0x1B.
  packet.m_body.assign(size, 0);
  char* b = packet.m_body.data();
  b[0] = static_cast<char>(type >> 8);
  b[1] = static_cast<char>(type);
  if (type == 0x1A) {
    b[2] = static_cast<char>(object);
  } else if (type != 0x1B) {
    Put32(b + 2, object);
    if (type == 0x03) Put32(b + 6, time);
  }
  packet.m_nBodySize = size;
  return RTMP_SendPacket(r, &packet, 0);
}

int SendBytesReceived(RTMP* r) {
  RTMPPacket packet;
  packet.m_nChannel = 2;
  packet.m_headerType = RTMP_PACKET_SIZE_MEDIUM;
  packet.m_packetType = RTMP_PACKET_TYPE_BYTES_READ_REPORT;
  packet.m_body.assign(4, 0);
  // The report has a 32-bit field, so the low 32 bits of the running total are sent.
  Put32(packet.m_body.data(), static_cast<uint32_t>(r->m_nBytesIn));
  packet.m_nBodySize = 4;
  // Starts the next interval in ReadN from here; the total itself keeps growing.
  r->m_nBytesInSent = r->m_nBytesIn;
  return RTMP_SendPacket(r, &packet, 0);
}

// Compresses the header against the last message on the same channel, cuts the body into chunks
// and writes the result in one go. The caller's m_headerType may be changed to a shorter form.
// Messages refused by the checks return 0 with the connection still up.
int RTMP_SendPacket(RTMP* r, RTMPPacket* packet, int queue) {
  if (packet->m_headerType > 3) {
    RTMP_Log(RTMP_LOGERROR, "sanity failed!! trying to send header of type: 0x%02x.",
             packet->m_headerType);
    return 0;
  }
  if (packet->m_nBodySize > kMaxMessageBytes || packet->m_body.size() < packet->m_nBodySize) {
    // The 24-bit length field cannot carry it; the connection stays up.
    RTMP_Log(RTMP_LOGERROR, "%s, message of %u bytes cannot be sent (limit %u)", __FUNCTION__,
             packet->m_nBodySize, kMaxMessageBytes);
    return 0;
  }
  if (r->m_sb.sb_socket < 0) return 0;
  uint32_t last = 0;
  auto prev = r->m_vecChannelsOut.find(packet->m_nChannel);
  // A large header holds an absolute time, so `last` stays 0 for it. The first message on a
  // channel has nothing to be compared with either.
  if (prev != r->m_vecChannelsOut.end() && packet->m_headerType != RTMP_PACKET_SIZE_LARGE) {
    const RTMPPacket& p = prev->second;
    // Same size and type: the header can leave both out. If the time is equal too, the next test
    // drops the header altogether, which fits RTMP_ReadPacket leaving the time untouched when
    // there is no time field.
    if (p.m_nBodySize == packet->m_nBodySize && p.m_packetType == packet->m_packetType &&
        packet->m_headerType == RTMP_PACKET_SIZE_MEDIUM)
      packet->m_headerType = RTMP_PACKET_SIZE_SMALL;
    if (p.m_nTimeStamp == packet->m_nTimeStamp && packet->m_headerType == RTMP_PACKET_SIZE_SMALL)
      packet->m_headerType = RTMP_PACKET_SIZE_MINIMUM;
    last = p.m_nTimeStamp;
  }
  // Message header bytes by type: 11 for the full form, 7 without the stream id, 3 with just the
  // time, 0 with nothing.
  static const int kSizes[] = {11, 7, 3, 0};
  const int nsize = kSizes[packet->m_headerType];
  // Unsigned, so a time earlier than the previous one wraps to a large value: 40 after 100 gives
  // 4294967236, which takes the extended form below.
  const uint32_t t = packet->m_nTimeStamp - last;
  // 0xFFFFFF in the 24-bit field means that the real value follows in four bytes. It is reached by
  // a value of 16777215 ms, about 4 hours and 39 minutes.
  const bool extended = nsize >= 3 ? t >= 0xFFFFFF : false;
  const uint32_t body_size = packet->m_nBodySize;
  const int chunk = r->m_outChunkSize;
  // Rounds up: 300 bytes in chunks of 128 make (300 + 127) / 128 = 3. An empty body still needs
  // one chunk for its header.
  const uint32_t chunks = body_size == 0 ? 1 : (body_size + chunk - 1) / chunk;
  std::vector<char> out;
  // The first header takes at most 3 + 11 + 4 = 18 bytes and a continuation 3 + 4 = 7, so the
  // buffer does not have to grow while it is filled.
  out.reserve(body_size + 18 + chunks * 7);
  char h[18];
  int hl = PutBasicHeader(h, packet->m_headerType, packet->m_nChannel);
  if (nsize >= 3) {
    Put24(h + hl, extended ? 0xFFFFFF : t);
    hl += 3;
  }
  if (nsize >= 7) {
    Put24(h + hl, body_size);
    h[hl + 3] = static_cast<char>(packet->m_packetType);
    hl += 4;
  }
  if (nsize == 11) {
    // The stream id is little-endian, unlike the other numbers in the header.
    uint32_t id = static_cast<uint32_t>(packet->m_nInfoField2);
    h[hl] = static_cast<char>(id);
    h[hl + 1] = static_cast<char>(id >> 8);
    h[hl + 2] = static_cast<char>(id >> 16);
    h[hl + 3] = static_cast<char>(id >> 24);
    hl += 4;
  }
  if (extended) {
    Put32(h + hl, t);
    hl += 4;
  }
  out.insert(out.end(), h, h + hl);
  const char* body = packet->m_body.data();
  uint32_t left = body_size;
  while (left > 0) {
    uint32_t n = left < static_cast<uint32_t>(chunk) ? left : chunk;
    out.insert(out.end(), body, body + n);
    body += n;
    left -= n;
    // Follow-up chunks start with a type 3 header; after the last piece none may be written, since
    // the peer would take it for another message.
    if (left > 0) {
      char c[7];
      int cl = PutBasicHeader(c, RTMP_PACKET_SIZE_MINIMUM, packet->m_nChannel);
      // Type 3 chunks repeat the extended time; RTMP_ReadPacket consumes those four bytes in the
      // same way.
      if (extended) {
        Put32(c + cl, t);
        cl += 4;
      }
      out.insert(out.end(), c, c + cl);
    }
  }
  if (!WriteN(r, out.data(), static_cast<int>(out.size()))) return 0;
  // Recorded after the write succeeded, so a command that was not sent waits for no reply.
  if (packet->m_packetType == RTMP_PACKET_TYPE_INVOKE && queue && body_size > 3 &&
      packet->m_body[0] == AMF_STRING) {
    AVal method;
    uint32_t len = (static_cast<uint8_t>(packet->m_body[1]) << 8) | static_cast<uint8_t>(packet->m_body[2]);
    // A marker, a 2-byte length, the name and a 9-byte number must fit. For "connect" that is 3 +
    // 7 + 9 = 19 bytes; the extra 1 below skips the number's own marker.
    if (3 + len + 9 <= body_size) {
      method.av_val = packet->m_body.data() + 3;
      method.av_len = static_cast<int>(len);
      double txn = AMF_DecodeNumber(packet->m_body.data() + 3 + len + 1);
      r->m_methodCalls.emplace_back(AvStr(method), static_cast<int>(txn));
    }
  }
  // The next message on this channel is compressed against these fields, so they change just when
  // a message really went out. The body is not needed for that and is not kept.
  RTMPPacket& stored = r->m_vecChannelsOut[packet->m_nChannel];
  stored.m_headerType = packet->m_headerType;
  stored.m_packetType = packet->m_packetType;
  stored.m_nChannel = packet->m_nChannel;
  stored.m_nTimeStamp = packet->m_nTimeStamp;
  stored.m_nInfoField2 = packet->m_nInfoField2;
  stored.m_nBodySize = packet->m_nBodySize;
  return 1;
}

// Reads one chunk, not one message. A return of 1 may therefore come with an unfinished packet,
// and callers check IsReady. Chunks of several messages may alternate, which is why partial bodies
// are kept per channel in m_vecChannelsIn.
int RTMP_ReadPacket(RTMP* r, RTMPPacket* packet) {
  char hbuf[16];
  if (ReadN(r, hbuf, 1) != 1) {
    RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header", __FUNCTION__);
    return 0;
  }
  // The top two bits choose the header form, the low six the channel, where 0 and 1 announce one
  // or two more bytes.
  uint8_t type = (static_cast<uint8_t>(hbuf[0]) & 0xc0) >> 6;
  int channel = hbuf[0] & 0x3f;
  if (channel == 0) {
    if (ReadN(r, hbuf, 1) != 1) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 2nd byte", __FUNCTION__);
      return 0;
    }
    channel = static_cast<uint8_t>(hbuf[0]) + 64;
  } else if (channel == 1) {
    if (ReadN(r, hbuf, 2) != 2) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 3nd byte", __FUNCTION__);
      return 0;
    }
    // Low byte first: A8 03 gives 0x3A8 + 64 = 1000.
    channel = (static_cast<uint8_t>(hbuf[1]) << 8) + static_cast<uint8_t>(hbuf[0]) + 64;
  }
  static const int kSizes[] = {11, 7, 3, 0};
  const int nsize = kSizes[type];
  // Worked on outside the map: a failing read may close the instance, which
  // clears the map.
  RTMPPacket ch;
  bool known = false;
  {
    auto it = r->m_vecChannelsIn.find(channel);
    if (it != r->m_vecChannelsIn.end()) {
      ch = std::move(it->second);
      known = true;
    }
  }
  if (!known && nsize < 7) {
    // No earlier header gives this chunk its length.
    RTMP_Log(RTMP_LOGERROR, "%s, chunk of type %d opens chunk stream %d, closing", __FUNCTION__,
             type, channel);
    RTMP_Close(r);
    return 0;
  }
  // Taken before the header is read, which may zero the count. A completed message is stored with
  // a count of 0, so a non-zero count means an unfinished one.
  const bool was_partial = ch.m_nBytesRead != 0;
  const bool new_message = ch.m_nBytesRead == 0 || ch.m_nBytesRead >= ch.m_nBodySize;
  ch.m_nChannel = channel;
  ch.m_headerType = type;
  if (nsize > 0 && ReadN(r, hbuf, nsize) != nsize) {
    RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header. type: %x", __FUNCTION__,
             static_cast<unsigned>(static_cast<uint8_t>(hbuf[0])));
    return 0;
  }
  uint32_t ts_field = 0;
  bool has_ts = nsize >= 3;
  if (has_ts) ts_field = Get24(hbuf);
  if (nsize >= 7) {
    ch.m_nBodySize = Get24(hbuf + 3);
    // A header with a length starts a message over; whatever was collected on this channel is
    // discarded.
    ch.m_nBytesRead = 0;
    ch.m_packetType = static_cast<uint8_t>(hbuf[6]);
    const bool media = ch.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
                       ch.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
                       ch.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO;
    // Commands and control messages get their own, separate limit. The check comes before the body
    // is read, so an oversized announcement costs no memory.
    const uint32_t limit = media ? kMaxMessageBytes : kMaxControlMessageBytes;
    if (ch.m_nBodySize > limit) {
      RTMP_Log(RTMP_LOGERROR, "%s, message of type 0x%02x announces %u bytes, limit %u, closing",
               __FUNCTION__, ch.m_packetType, ch.m_nBodySize, limit);
      RTMP_Close(r);
      return 0;
    }
  }
  if (nsize == 11) {
    const auto* u = reinterpret_cast<const uint8_t*>(hbuf + 7);
    ch.m_nInfoField2 = static_cast<int32_t>(u[0] | (u[1] << 8) | (u[2] << 16) |
                                            (static_cast<uint32_t>(u[3]) << 24));
  }
  // Extended time stamp: in this chunk when the field says so; type 3 chunks
  // repeat it when the message's header used it.
  bool extended = has_ts ? ts_field == 0xFFFFFF : ch.m_hasAbsTimestamp == 2;
  if (extended) {
    char ext[4];
    if (ReadN(r, ext, 4) != 4) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read extended timestamp", __FUNCTION__);
      return 0;
    }
    // A type 3 chunk merely repeats the value, so there the four bytes are consumed and dropped;
    // left unread, they would be taken for body data.
    if (has_ts) ts_field = Get32(ext);
  }
  if (has_ts) {
    // Holds 2 when the header used an extended time and 0 otherwise, for the type 3 chunks that
    // follow; it does not say whether the time is absolute.
    ch.m_hasAbsTimestamp = extended ? 2 : 0;
    // Type 0 carries an absolute time, types 1 and 2 a difference to the previous one.
    if (type == 0)
      ch.m_nTimeStamp = ts_field;
    else
      ch.m_nTimeStamp += ts_field;
  }
  if (nsize >= 7 || new_message) {
    // A short header after a finished message begins a new one that reuses the previous length and
    // type.
    if (nsize < 7) ch.m_nBytesRead = 0;
    ch.m_body.clear();
  }
  // At most one chunk is read per call: with a chunk size of 128, a 300-byte message arrives as
  // 128, 128 and 44.
  uint32_t to_read = ch.m_nBodySize - ch.m_nBytesRead;
  uint32_t chunk = static_cast<uint32_t>(r->m_inChunkSize);
  if (to_read > chunk) to_read = chunk;
  const bool partial = ch.m_nBytesRead + to_read < ch.m_nBodySize;
  // The other channels that hold unfinished messages. This one is taken out first, so that
  // continuing an existing message is not counted twice against the limit.
  const int partial_before = r->m_nPartialIn - (was_partial ? 1 : 0);
  if (partial && partial_before >= kMaxPartialChunkStreams) {
    RTMP_Log(RTMP_LOGERROR, "%s, more than %d chunk streams hold partial messages, closing",
             __FUNCTION__, kMaxPartialChunkStreams);
    RTMP_Close(r);
    return 0;
  }
  // The body grows with what arrives, never ahead of it by more than a slice.
  while (to_read > 0) {
    const uint32_t slice = to_read < kReadSlice ? to_read : kReadSlice;
    const size_t at = ch.m_body.size();
    // Growing slice by slice means that a server which announces a large body and sends little
    // does not make us allocate all of it.
    ch.m_body.resize(at + slice);
    if (ReadN(r, ch.m_body.data() + at, static_cast<int>(slice)) != static_cast<int>(slice)) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet body. len: %u", __FUNCTION__,
               ch.m_nBodySize);
      return 0;
    }
    ch.m_nBytesRead += slice;
    to_read -= slice;
  }
  // Set after the reads, since a failing read may close the connection and zero the count.
  r->m_nPartialIn = partial_before + (partial ? 1 : 0);
  packet->m_nChannel = channel;
  packet->m_headerType = type;
  packet->m_packetType = ch.m_packetType;
  // Stored back below, header fields and any partial body.
  packet->m_nTimeStamp = ch.m_nTimeStamp;
  packet->m_nInfoField2 = ch.m_nInfoField2;
  packet->m_nBodySize = ch.m_nBodySize;
  // The finished body is moved to the caller, while the header fields stay behind for the shorter
  // headers of later chunks.
  if (ch.m_nBytesRead == ch.m_nBodySize) {
    packet->m_body = std::move(ch.m_body);
    ch.m_body.clear();
    packet->m_nBytesRead = ch.m_nBodySize;
    ch.m_nBytesRead = 0;
  } else {
    // No part of an unfinished body is handed out; it stays in `ch` and the read count is made to
    // differ from the length.
    packet->m_body.clear();
    packet->m_nBytesRead = ch.m_nBytesRead == 0 ? 1 : 0;  // not ready
    if (packet->m_nBodySize == packet->m_nBytesRead) packet->m_nBytesRead = 0;
  }
  r->m_vecChannelsIn[channel] = std::move(ch);
  return 1;
}

// Acts on one complete message. The result is 1 when a command reported the stream as published
// and 0 otherwise, so 0 is not an error. The connection may have been closed on return.
int RTMP_ClientPacket(RTMP* r, RTMPPacket* packet) {
  switch (packet->m_packetType) {
    case RTMP_PACKET_TYPE_CHUNK_SIZE:
      HandleChunkSize(r, packet);
      break;
    case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
      RTMP_Log(RTMP_LOGDEBUG, "%s, received: bytes read report", __FUNCTION__);
      break;
    case RTMP_PACKET_TYPE_CONTROL:
      HandleControl(r, packet);
      break;
    case RTMP_PACKET_TYPE_SERVER_BW:
      if (packet->m_nBodySize >= 4) {
        const uint32_t v = Get32(packet->m_body.data());
        if (!IsValidWindow(v)) {
          RTMP_Log(RTMP_LOGWARNING, "%s: ignoring server BW %u", __FUNCTION__, v);
          break;
        }
        // Stored and logged here; the acknowledgements in ReadN go by m_nClientBW instead.
        r->m_nServerBW = static_cast<int>(v);
        RTMP_Log(RTMP_LOGDEBUG, "%s: server BW = %d", __FUNCTION__, r->m_nServerBW);
      }
      break;
    case RTMP_PACKET_TYPE_CLIENT_BW:
      if (packet->m_nBodySize >= 4) {
        const uint32_t v = Get32(packet->m_body.data());
        if (!IsValidWindow(v)) {
          RTMP_Log(RTMP_LOGWARNING, "%s: ignoring client BW %u", __FUNCTION__, v);
          break;
        }
        // ReadN divides this by 10 to decide when to acknowledge, hence the check for 0 above.
        r->m_nClientBW = static_cast<int>(v);
        // The fifth byte is optional; 0xFF stands for a message without it.
        r->m_nClientBW2 = packet->m_nBodySize > 4 ? static_cast<uint8_t>(packet->m_body[4]) : 0xFF;
        RTMP_Log(RTMP_LOGDEBUG, "%s: client BW = %d %d", __FUNCTION__, r->m_nClientBW,
                 r->m_nClientBW2);
      }
      break;
    case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
    case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
    case RTMP_PACKET_TYPE_SHARED_OBJECT:
      RTMP_Log(RTMP_LOGDEBUG, "%s, unsupported packet type 0x%02x", __FUNCTION__,
               packet->m_packetType);
      break;
    case RTMP_PACKET_TYPE_FLEX_MESSAGE:
      // One extra byte comes before an otherwise ordinary command, so it is skipped; a body of a
      // single byte holds no command.
      if (packet->m_nBodySize > 1)
        return HandleInvoke(r, packet->m_body.data() + 1, packet->m_nBodySize - 1);
      break;
    case RTMP_PACKET_TYPE_INFO:
      break;
    case RTMP_PACKET_TYPE_INVOKE:
      return HandleInvoke(r, packet->m_body.data(), packet->m_nBodySize);
    case RTMP_PACKET_TYPE_FLASH_VIDEO:
      HandleAggregate(packet);
      break;
    default:
      RTMP_Log(RTMP_LOGDEBUG, "%s, unknown packet type received: 0x%02x", __FUNCTION__,
               packet->m_packetType);
      break;
  }
  return 0;
}

// Drives the session by the server's commands. The result for connect leads to releaseStream,
// FCPublish and createStream; the result for createStream brings the stream id and leads to
// publish; the result for publish or a Publish.Start status sets m_bPublished and returns 1.
// Unknown commands are ignored with 0.
int HandleInvoke(RTMP* r, const char* body, unsigned int size) {
  if (size < 1 || body[0] != AMF_STRING) {
    RTMP_Log(RTMP_LOGWARNING, "%s, Sanity failed. no string method in invoke packet", __FUNCTION__);
    return 0;
  }
  // librtmp's decoder recurses once per nested container: a command is
  // walked first, and only the bytes that walk covered are decoded.
  size_t scanned = 0;
  switch (ScanAmfCommand(body, size, kMaxAmfDepth, &scanned)) {
    case AmfScan::kOk:
      break;
    case AmfScan::kTooDeep:
      RTMP_Log(RTMP_LOGERROR, "%s, invoke packet nests AMF deeper than %d levels, closing",
               __FUNCTION__, kMaxAmfDepth);
      RTMP_Close(r);
      return 0;
    case AmfScan::kMalformed:
      RTMP_Log(RTMP_LOGERROR, "%s, error decoding invoke packet", __FUNCTION__);
      return 0;
  }
  AMFObject obj;
  // The arguments have no names, so they are fetched by position: 0 is the method, 1 the
  // transaction number and 3 the first value after the command object.
  if (AMF_Decode(&obj, body, static_cast<int>(scanned), FALSE) < 0) {
    AMF_Reset(&obj);  // frees what was decoded before the error
    RTMP_Log(RTMP_LOGERROR, "%s, error decoding invoke packet", __FUNCTION__);
    return 0;
  }
  AVal method{};
  AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0), &method);
  const double txn = AMFProp_GetNumber(AMF_GetProp(&obj, nullptr, 1));
  std::string name = AvStr(method);
  RTMP_Log(RTMP_LOGDEBUG, "%s, server invoking <%s>", __FUNCTION__, name.c_str());
  int ret = 0;
  if (name == "_result") {
    std::string called;
    // The entry is erased on a match, so a repeated `_result` finds nothing and does not send the
    // follow-up commands twice.
    for (auto it = r->m_methodCalls.begin(); it != r->m_methodCalls.end(); ++it) {
      if (static_cast<double>(it->second) == txn) {
        called = it->first;
        r->m_methodCalls.erase(it);
        break;
      }
    }
    if (called.empty()) {
      RTMP_Log(RTMP_LOGDEBUG, "%s, received result id %f without matching request",
               __FUNCTION__, txn);
    } else {
      RTMP_Log(RTMP_LOGDEBUG, "%s, received result for method call <%s>", __FUNCTION__,
               called.c_str());
    }
    if (called == "connect") {
      if (!r->Link.token.empty()) {
        // Receives a shallow copy of the nested object that still belongs to `obj`. The AMF_Reset
        // at the end releases both, so `info` must not be reset as well.
        AMFObject info;
        AMFProp_GetObject(AMF_GetProp(&obj, nullptr, 3), &info);
        AVal key = Av("secureToken");
        AVal tok{};
        AMFProp_GetString(AMF_GetProp(&info, &key, -1), &tok);
        if (tok.av_len > 0) SendSecureTokenResponse(r, DecodeSecureToken(AvStr(tok), r->Link.token));
      }
      if (r->Link.protocol & RTMP_FEATURE_WRITE) {
        // Sent without queueing, as nothing waits for the replies to these two; createStream is
        // queued because its reply carries the stream id.
        SendNamedCall(r, "releaseStream", true, false, RTMP_PACKET_SIZE_MEDIUM);
        SendNamedCall(r, "FCPublish", true, false, RTMP_PACKET_SIZE_MEDIUM);
      }
      SendNamedCall(r, "createStream", false, true, RTMP_PACKET_SIZE_MEDIUM);
    } else if (called == "createStream") {
      const double id = AMFProp_GetNumber(AMF_GetProp(&obj, nullptr, 3));
      if (!IsValidStreamId(id)) {
        RTMP_Log(RTMP_LOGERROR, "%s, invalid stream id %f", __FUNCTION__, id);
        // Makes sure that RTMP_Close sends no commands for a stream that was not created.
        r->m_stream_id = -1;
        RTMP_Close(r);
      } else {
        r->m_stream_id = static_cast<int>(id);
        if (r->Link.protocol & RTMP_FEATURE_WRITE) SendPublish(r);
      }
    } else if (called == "publish") {
      r->m_bPublished = 1;
      ret = 1;
    }
  } else if (name == "onBWDone") {
    // The flag limits this to one bandwidth check, however often the server repeats onBWDone.
    if (!r->m_bwCheckSent) {
      r->m_bwCheckSent = true;
      Enc e(64);
      e.Str("_checkbw");
      e.Num(++r->m_numInvokes);
      e.Null();
      SendCommand(r, e, 3, RTMP_PACKET_SIZE_LARGE, 0, 0, false);
    }
  } else if (name == "_onbwcheck") {
    Enc e(64);
    e.Str("_result");
    // The server's own transaction number goes back, so that it can match the answer to its
    // request.
    e.Num(txn);
    e.Null();
    e.Num(r->m_nBWCheckCounter);
    // The time stamp advances by 0x16 = 22 with each check: 0, 22, 44 and so on from a counter of
    // 0.
    SendCommand(r, e, 3, RTMP_PACKET_SIZE_MEDIUM, 0x16 * r->m_nBWCheckCounter, 0, false);
    r->m_nBWCheckCounter++;
  } else if (name == "_onbwdone") {
    for (auto it = r->m_methodCalls.begin(); it != r->m_methodCalls.end(); ++it) {
      if (it->first == "_checkbw") {
        r->m_methodCalls.erase(it);
        break;
      }
    }
  } else if (name == "playlist_ready") {
    for (auto it = r->m_methodCalls.begin(); it != r->m_methodCalls.end(); ++it) {
      if (it->first == "set_playlist") {
        r->m_methodCalls.erase(it);
        break;
      }
    }
  } else if (name == "ping") {
    // A ping sent as a command, separate from the control event that HandleControl answers.
    Enc e(64);
    e.Str("pong");
    e.Num(txn);
    e.Null();
    SendCommand(r, e, 3, RTMP_PACKET_SIZE_MEDIUM, 0x16 * r->m_nBWCheckCounter, 0, false);
  } else if (name == "_error") {
    RTMP_Log(RTMP_LOGERROR, "rtmp server sent error");
  } else if (name == "close") {
    RTMP_Log(RTMP_LOGERROR, "rtmp server requested close");
    RTMP_Close(r);
  } else if (name == "onStatus") {
    AMFObject info;
    AMFProp_GetObject(AMF_GetProp(&obj, nullptr, 3), &info);
    AVal key = Av("code");
    AVal code{};
    AMFProp_GetString(AMF_GetProp(&info, &key, -1), &code);
    std::string c = AvStr(code);
    RTMP_Log(RTMP_LOGDEBUG, "%s, onStatus: %s", __FUNCTION__, c.c_str());
    if (c == "NetStream.Failed" || c == "NetStream.Play.Failed" ||
        c == "NetStream.Play.StreamNotFound" || c == "NetConnection.Connect.InvalidApp") {
      // Cleared before the close, because a positive id would make RTMP_Close send FCUnpublish and
      // deleteStream for a stream the server has just refused.
      r->m_stream_id = -1;
      RTMP_Close(r);
      RTMP_Log(RTMP_LOGERROR, "Closing connection: %s", c.c_str());
    } else if (c == "NetStream.Publish.Start") {
      // Some servers send this status and some a result for publish; whichever comes first is
      // enough.
      r->m_bPublished = 1;
      ret = 1;
    }
  } else if (name == "onFCUnsubscribe") {
    RTMP_Close(r);
  }
  // Still valid after a close above: the object refers to the caller's message body, not to the
  // state that RTMP_Close clears.
  AMF_Reset(&obj);
  return ret;
}

// Reads and handles messages until the stream is published, the connection closes or a read fails.
// A read time-out also ends the wait, with the socket left open for the caller to close.
int RTMP_WaitPublished(RTMP* r, int seek_time) {
  r->Link.seekTime = seek_time;
  while (!r->m_bPublished && RTMP_IsConnected(r)) {
    RTMPPacket packet;
    if (!RTMP_ReadPacket(r, &packet)) break;
    // Goes back for the next chunk while the message is unfinished, since the handlers expect a
    // full body.
    if (!packet.IsReady() || packet.m_body.size() != packet.m_nBodySize) continue;
    switch (packet.m_packetType) {
      case RTMP_PACKET_TYPE_AUDIO:
      case RTMP_PACKET_TYPE_VIDEO:
      case RTMP_PACKET_TYPE_INFO:
        RTMP_Log(RTMP_LOGWARNING, "Received FLV packet before play()! Ignoring.");
        break;
      default:
        RTMP_ClientPacket(r, &packet);
        break;
    }
  }
  return r->m_bPublished;
}

// Ends the stream politely, drains and closes the socket, and resets the connection state. Without
// a socket it still does the reset, so calling it again does no harm. Callers further up the stack
// see the cleared state as soon as their read or write returns.
void RTMP_Close(RTMP* r) {
  RTMP_Log(RTMP_LOGDEBUG, "RTMP_Close");
  RTMP_Log(RTMP_LOGDEBUG, "Close Internal, reconnect %d", 0);
  if (RTMP_IsConnected(r) && r->m_stream_id > 0) {
    const int id = r->m_stream_id;
    // Zeroed before the sends below: if one fails, WriteN calls RTMP_Close again, and that inner
    // call then skips this block instead of recursing further.
    r->m_stream_id = 0;
    if (r->Link.protocol & RTMP_FEATURE_WRITE) SendNamedCall(r, "FCUnpublish", true, false, RTMP_PACKET_SIZE_MEDIUM);
    SendDeleteStream(r, id);
  }
  // Tested afresh, because a failed send above may already have closed the socket.
  if (r->m_sb.sb_socket != -1) {
    // Unread server data would turn the close into a reset that drops what
    // is still queued for the server: end our side and discard until the
    // server closes, for at most 500 ms.
    const int fd = r->m_sb.sb_socket;
    shutdown(fd, SHUT_WR);
    char sink[4096];
    const int64_t until = MonoMs() + 500;
    for (;;) {
      ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      // Stops when the server has closed or on a real error; "nothing there yet" and an
      // interrupted call go on to the poll below.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0) continue;
      int64_t left = until - MonoMs();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    }
    close(r->m_sb.sb_socket);
    r->m_sb.sb_socket = -1;
  }
  r->m_stream_id = -1;
  r->m_sb.sb_size = 0;
  r->m_sb.sb_start = r->m_sb.sb_buf;
  r->m_sb.sb_timedout = 0;
  // The protocol's chunk size until the server announces another one; keeping the old value would
  // misread the next connection.
  r->m_inChunkSize = 128;
  r->m_nBWCheckCounter = 0;
  r->m_nBytesIn = 0;
  r->m_nBytesInSent = 0;
  r->m_bSendCounter = 0;
  r->m_bPublished = 0;
  // Replies still awaited belong to the old connection, and a new one must not be matched against
  // them.
  r->m_methodCalls.clear();
  r->m_vecChannelsIn.clear();
  r->m_nPartialIn = 0;
  r->m_vecChannelsOut.clear();
  // Cleared last, as FCUnpublish above still needed the playpath. Reconnecting therefore takes
  // another RTMP_SetupURL.
  r->Link.tcUrl.clear();
  r->Link.app.clear();
  r->Link.playpath.clear();
  r->Link.have_tcUrl = false;
}

// Encrypts `n` words in place; XxteaDecrypt is its exact inverse. `n` is a divisor and must not be
// 0. Short inputs get more rounds: 6 + 52/2 = 32 for two words, but 6 for 53 or more.
void XxteaEncrypt(uint32_t* v, int n, const uint32_t key[4]) {
  const uint32_t delta = 0x9E3779B9;
  uint32_t y, z = v[n - 1], sum = 0;
  int rounds = 6 + 52 / n;
  while (rounds-- > 0) {
    sum += delta;
    uint32_t e = (sum >> 2) & 3;
    for (int p = 0; p < n; ++p) {
      // The last word has the first as its neighbour, which has already been changed in this
      // round; decryption depends on the same order.
      y = v[(p + 1) % n];
      z = v[p] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^
                  ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
    }
  }
}

void XxteaDecrypt(uint32_t* v, int n, const uint32_t key[4]) {
  const uint32_t delta = 0x9E3779B9;
  int rounds = 6 + 52 / n;
  // Starts from the value that encryption ended with and counts down, undoing the rounds in
  // reverse.
  uint32_t sum = static_cast<uint32_t>(rounds) * delta;
  uint32_t y = v[0], z;
  while (rounds-- > 0) {
    uint32_t e = (sum >> 2) & 3;
    // Goes from the last word to the first, so that each word sees the same neighbours as when it
    // was encrypted.
    for (int p = n - 1; p >= 0; --p) {
      z = v[(p + n - 1) % n];
      y = v[p] -= (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^
                  ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
    }
    sum -= delta;
  }
}

// Answers the server's secureToken challenge: the hex text is decrypted with the configured token
// as the key. Fewer than two whole words of input give an empty string.
std::string DecodeSecureToken(const std::string& hex, const std::string& token) {
  uint32_t key[4] = {0, 0, 0, 0};
  uint8_t kb[16] = {0};
  // The key is the first 16 bytes of the token; a shorter token is padded with zeros and the rest
  // of a longer one is ignored.
  memcpy(kb, token.data(), token.size() < 16 ? token.size() : 16);
  for (int i = 0; i < 4; ++i)
    key[i] = kb[i * 4] | (kb[i * 4 + 1] << 8) | (kb[i * 4 + 2] << 16) |
             (static_cast<uint32_t>(kb[i * 4 + 3]) << 24);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexVal(hex[i]), lo = HexVal(hex[i + 1]);
    // Decoding stops at the first character that is not a hex digit and keeps the bytes before it;
    // an odd last digit is dropped by the loop condition.
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  // Bytes beyond a multiple of four are left out: 22 hex digits make 11 bytes, of which 8 are used
  // as two words.
  size_t words = bytes.size() / 4;
  if (words < 2) return std::string();
  std::vector<uint32_t> v(words);
  for (size_t i = 0; i < words; ++i)
    v[i] = bytes[i * 4] | (bytes[i * 4 + 1] << 8) | (bytes[i * 4 + 2] << 16) |
           (static_cast<uint32_t>(bytes[i * 4 + 3]) << 24);
  XxteaDecrypt(v.data(), static_cast<int>(words), key);
  std::string out;
  for (size_t i = 0; i < words; ++i)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v[i] >> (8 * b)) & 0xff));
  // The text was padded to whole words with zero bytes, so it ends at the first one.
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

}  // namespace rtmp
}  // namespace avcore
