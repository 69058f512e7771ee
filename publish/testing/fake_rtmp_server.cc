/*
 * Runs a scripted RTMP peer on a loopback socket: a server thread accepts one connection at a
 * time, wraps it in a session and lets the script drive it. Received bytes pass through ReadExact,
 * which logs them, into ReadMessage, which joins chunks into whole messages. Both logs sit in the
 * server under one mutex, so a test thread can poll them while the script runs. Outgoing data is
 * built from byte-vector helpers and leaves through WriteAll. A script completes the handshake
 * before it reads messages. The last part builds malformed or extreme byte sequences and the
 * script that sends them after connect.
 */
#include "publish/testing/fake_rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <librtmp/amf.h>

namespace avcore {
namespace testing {
namespace {

// The steady clock keeps the deadlines below unaffected by changes of the wall clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t Be24(const uint8_t* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Leaves the command empty and the transaction id 0 unless the body starts with a complete AMF0
// string. For "connect" the length is 7, so the number is looked for at offset 10 and needs a body
// of at least 19 bytes.
void ParseCommand(FakeMessage* m) {
  if (m->type != 20 || m->body.size() < 3 || m->body[0] != 2) return;
  size_t len = (m->body[1] << 8) | m->body[2];
  if (3 + len > m->body.size()) return;
  m->command.assign(reinterpret_cast<const char*>(m->body.data() + 3), len);
  size_t at = 3 + len;
  if (at + 9 <= m->body.size() && m->body[at] == 0) {
    uint64_t bits = 0;
    // The double arrives with its most significant byte first; shifting it together gives the
    // right value on any host byte order.
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | m->body[at + 1 + i];
    memcpy(&m->txn, &bits, 8);
  }
}

}  // namespace

std::vector<uint8_t> AmfString(const std::string& s) {
  // The length field has 16 bits, so `s` must not exceed 65535 bytes.
  std::vector<uint8_t> v = {2, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  v.insert(v.end(), s.begin(), s.end());
  return v;
}

std::vector<uint8_t> AmfNumber(double d) {
  uint64_t bits;
  memcpy(&bits, &d, 8);
  std::vector<uint8_t> v = {0};
  // Most significant byte first: 1.0 becomes 00 3F F0 followed by six zero bytes.
  for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return v;
}

std::vector<uint8_t> AmfNull() { return {5}; }

std::vector<uint8_t> AmfObject(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::vector<uint8_t> v = {3};
  // Keys carry a length but no type marker; values are full AMF strings with their marker.
  for (auto& kv : strings) {
    v.push_back(static_cast<uint8_t>(kv.first.size() >> 8));
    v.push_back(static_cast<uint8_t>(kv.first.size()));
    v.insert(v.end(), kv.first.begin(), kv.first.end());
    auto s = AmfString(kv.second);
    v.insert(v.end(), s.begin(), s.end());
  }
  // An empty key followed by 9 ends the object.
  v.push_back(0);
  v.push_back(0);
  v.push_back(9);
  return v;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Lets librtmp parse the body as a row of unnamed values, then renders each as text. A body that
// does not decode gives an empty vector, not a partial one.
std::vector<std::string> DecodeAmfValues(const std::vector<uint8_t>& body) {
  std::vector<std::string> out;
  AMFObject obj;
  if (AMF_Decode(&obj, reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()),
                 FALSE) < 0) {
    AMF_Reset(&obj);
    return out;
  }
  // A std::function rather than a plain lambda, because it calls itself for nested objects.
  std::function<std::string(AMFObjectProperty*)> text = [&](AMFObjectProperty* p) -> std::string {
    switch (AMFProp_GetType(p)) {
      case AMF_STRING: {
        AVal v;
        AMFProp_GetString(p, &v);
        // An AVal is not zero-terminated, so its length must be passed along.
        return std::string(v.av_val, v.av_len);
      }
      case AMF_NUMBER: {
        char buf[64];
        // Prints 1.0 as "1"; with six significant digits, 1234567 becomes "1.23457e+06".
        snprintf(buf, sizeof buf, "%g", AMFProp_GetNumber(p));
        return buf;
      }
      case AMF_BOOLEAN: return AMFProp_GetBoolean(p) ? "true" : "false";
      case AMF_NULL: return "null";
      case AMF_OBJECT: {
        // `o` shares its properties with the outer object, so it is not reset here; the AMF_Reset
        // at the end frees them.
        AMFObject o;
        AMFProp_GetObject(p, &o);
        std::string s = "{";
        for (int i = 0; i < o.o_num; ++i) {
          AMFObjectProperty* q = AMF_GetProp(&o, nullptr, i);
          AVal n;
          AMFProp_GetName(q, &n);
          if (i) s += ",";
          s += std::string(n.av_val, n.av_len) + ":" + text(q);
        }
        return s + "}";
      }
      default: return "?";
    }
  };
  for (int i = 0; i < obj.o_num; ++i) out.push_back(text(AMF_GetProp(&obj, nullptr, i)));
  AMF_Reset(&obj);
  return out;
}

FakeRtmpServer::FakeRtmpServer(FakeScript script) : FakeRtmpServer(std::move(script), Options()) {}

// Any socket failure leaves listen_fd_ at -1 and starts no thread, which ok() then reports.
FakeRtmpServer::FakeRtmpServer(FakeScript script, Options options)
    : script_(std::move(script)), options_(options) {
  int family = options.ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  int one = 1;
  // Has to precede bind; it lets a fixed port be bound again while old connections linger in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen so that accepted sockets inherit the size from the start.
  if (options.rcvbuf > 0)
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof options.rcvbuf);
  sockaddr_storage ss{};
  socklen_t len;
  if (options.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof *a;
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(listen_fd_, options.backlog) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // With port 0 the kernel picks the port, so the real one is read back for port() and url().
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because Loop reads listen_fd_ and the options without a lock.
  thread_ = std::thread([this] { Loop(); });
}

FakeRtmpServer::~FakeRtmpServer() { Shutdown(); }

// Joins before closing, so Loop cannot poll a closed descriptor. The join waits for a running
// script to return; ReadExact helps by failing once stop_ is set. A second call, such as the one
// from the destructor, finds nothing left to do.
void FakeRtmpServer::Shutdown() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::string FakeRtmpServer::url(const std::string& app_and_stream) const {
  // An IPv6 literal needs brackets, or its colons would run into the port.
  return std::string("rtmp://") + (options_.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(port_) + "/" + app_and_stream;
}

void FakeRtmpServer::Loop() {
  while (!stop_) {
    // The kernel still completes connections up to the backlog, so a client can connect here but
    // never gets an answer.
    if (!options_.accept) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop request goes unnoticed while no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the script runs, so a test can see a connection whose script is still busy.
    connections_++;
    FakeSession session(this, fd);
    if (script_) script_(session);
    close(fd);
    // Set after the first script ends and not cleared again, so WaitDone does not wait for later
    // connections.
    done_ = true;
  }
}

// Returns a copy, which stays valid while the server thread keeps appending.
std::vector<FakeMessage> FakeRtmpServer::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<uint8_t> FakeRtmpServer::raw() {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}

// Polls every 10 ms. The count covers all connections since construction, and a `timeout_ms` of 0
// returns false without looking.
bool FakeRtmpServer::WaitMessages(size_t n, int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  while (NowMs() < end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (messages_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Progress is measured in raw bytes, not messages, so one large message that is still arriving
// keeps the wait alive. Bytes already logged at the call count as an arrival on the first pass.
bool FakeRtmpServer::WaitMessagesWhileArriving(size_t n, int idle_ms) {
  size_t bytes = 0;
  int64_t last_arrival = NowMs();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (messages_.size() >= n) return true;
      if (raw_.size() != bytes) {
        bytes = raw_.size();
        last_arrival = NowMs();
      }
    }
    if (NowMs() - last_arrival > idle_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeRtmpServer::WaitDone(int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  while (NowMs() < end) {
    if (done_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// `timeout_ms` covers all `n` bytes together. False means stop, time-out, close or socket error;
// bytes received before that have already been consumed and logged.
bool FakeSession::ReadExact(uint8_t* buf, size_t n, int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  size_t got = 0;
  while (got < n) {
    if (server_->stop_) return false;
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices so that stop_ is seen soon: 120 ms left gives a 50 ms wait, 20 ms left gives
    // 20.
    int r = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
    if (r <= 0) continue;
    ssize_t k = recv(fd_, buf + got, n - got, 0);
    if (k <= 0) return false;
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      // Logged before the request is complete, so raw() also shows a message that was cut off.
      server_->raw_.insert(server_->raw_.end(), buf + got, buf + got + k);
    }
    got += k;
  }
  return true;
}

bool FakeSession::WriteAll(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false return instead of a SIGPIPE that ends the process.
    ssize_t k = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += k;
  }
  return true;
}

// The optional outputs let a test compare both sides: `c0c1` gets 1537 bytes including the version
// byte, while `s1_out` and `c2` get 1536 bytes each, so an echoed S1 can be compared directly.
bool FakeSession::Handshake(uint8_t s0, std::vector<uint8_t>* c0c1, std::vector<uint8_t>* c2,
                            std::vector<uint8_t>* s1_out) {
  std::vector<uint8_t> in(1537);
  if (!ReadExact(in.data(), in.size())) return false;
  if (c0c1) *c0c1 = in;
  std::vector<uint8_t> out(1 + 1536);
  out[0] = s0;
  // A fixed pattern instead of random bytes, so S1 is the same on every run; the next line zeroes
  // its four-byte time field.
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  out[1] = out[2] = out[3] = out[4] = 0;
  if (s1_out) s1_out->assign(out.begin() + 1, out.end());
  if (!WriteAll(out)) return false;
  std::vector<uint8_t> c2in(1536);
  if (!ReadExact(c2in.data(), c2in.size())) return false;
  if (c2) *c2 = c2in;
  // Skips the version byte, leaving the 1536 bytes of C1 to echo.
  std::vector<uint8_t> s2(in.begin() + 1, in.end());
  return WriteAll(s2);
}

// Creates the state on first use. The reference points into a vector, so it holds only until
// another new id is added; ReadMessage fetches it anew for each chunk.
FakeSession::ChunkState& FakeSession::State(int csid) {
  for (auto& kv : chunks_)
    if (kv.first == csid) return kv.second;
  chunks_.emplace_back(csid, ChunkState());
  return chunks_.back().second;
}

// Reads chunk by chunk and returns as soon as a message on any chunk stream is complete; partly
// read messages on other streams stay in their state for later calls. `timeout_ms` limits only the
// wait for a chunk's first byte, the rest of the chunk uses ReadExact's default.
bool FakeSession::ReadMessage(FakeMessage* msg, int timeout_ms) {
  for (;;) {
    uint8_t b0;
    if (!ReadExact(&b0, 1, timeout_ms)) return false;
    int fmt = b0 >> 6;
    int csid = b0 & 0x3f;
    int bhl = 1;
    if (csid == 0) {
      uint8_t b;
      if (!ReadExact(&b, 1)) return false;
      // Ids 0 and 1 are escapes for longer headers. Two-byte form: a byte of 0 means id 64.
      // Three-byte form: bytes 1 and 2 mean 1 + 512 + 64 = 577.
      csid = b + 64;
      bhl = 2;
    } else if (csid == 1) {
      uint8_t b[2];
      if (!ReadExact(b, 2)) return false;
      csid = b[0] + b[1] * 256 + 64;
      bhl = 3;
    }
    ChunkState& st = State(csid);
    // Message header size by type: full, without stream id, time only, nothing.
    static const int kLen[] = {11, 7, 3, 0};
    uint8_t h[11];
    if (kLen[fmt] && !ReadExact(h, kLen[fmt])) return false;
    // Must be decided before the header below overwrites st.len, since it compares with the length
    // of the message in progress.
    const bool starting = st.body.empty() || st.body.size() >= st.len;
    uint32_t field = 0;
    if (fmt <= 2) field = Be24(h);
    if (fmt <= 1) {
      st.len = Be24(h + 3);
      st.type = h[6];
    }
    // The stream id is the one little-endian field of the header.
    if (fmt == 0) st.stream_id = h[7] | (h[8] << 8) | (h[9] << 16) | (static_cast<uint32_t>(h[10]) << 24);
    // A type 3 chunk has no time field to test, so it follows the last header on its stream. When
    // that one was extended, the four bytes are repeated and must be consumed, or they would be
    // taken for payload.
    bool ext = fmt <= 2 ? field == 0xFFFFFF : st.extended;
    uint32_t value = field;
    if (ext) {
      uint8_t e[4];
      if (!ReadExact(e, 4)) return false;
      value = Be32(e);
    }
    if (fmt <= 2) {
      st.extended = ext;
      if (fmt == 0) {
        // Type 0 carries an absolute time, types 1 and 2 a difference. From 1000, a type 1 header
        // with 40 gives 1040, and a type 3 chunk that starts the next message gives 1080.
        st.ts = value;
        st.delta = 0;
      } else {
        st.delta = value;
        st.ts += value;
      }
    } else if (starting) {
      // Only a type 3 chunk that opens a message repeats the last difference; one that continues a
      // message leaves the time alone.
      st.ts += st.delta;
    }
    if (starting) {
      st.body.clear();
      // Facts about the first chunk are kept apart, because later chunks of the message have other
      // header types.
      st.pending = FakeMessage();
      st.pending.csid = csid;
      st.pending.first_fmt = fmt;
      st.pending.basic_header_len = bhl;
      st.pending.ts_field = field;
    }
    size_t want = st.len - st.body.size();
    // A message of 300 bytes at a chunk size of 128 is read as 128, 128 and 44. An announced
    // length of 0 reads nothing and completes at once.
    if (want > static_cast<size_t>(in_chunk)) want = in_chunk;
    size_t at = st.body.size();
    st.body.resize(at + want);
    if (want && !ReadExact(st.body.data() + at, want)) return false;
    if (st.body.size() >= st.len) {
      FakeMessage m = st.pending;
      m.type = st.type;
      m.ts = st.ts;
      m.stream_id = st.stream_id;
      m.body = st.body;
      // An empty body marks this chunk stream as ready for a new message.
      st.body.clear();
      ParseCommand(&m);
      // A chunk size message takes effect from the next chunk, on every chunk stream, so it is
      // applied before anything else is read.
      if (m.type == 1 && m.body.size() >= 4) in_chunk = static_cast<int>(Be32(m.body.data()));
      {
        std::lock_guard<std::mutex> lock(server_->mutex_);
        // Recorded here for every caller, so messages that ExpectCommand skips still show up in
        // messages().
        server_->messages_.push_back(m);
      }
      if (msg) *msg = m;
      return true;
    }
  }
}

// Other messages are read, recorded and passed over. The time left shrinks with each one, so a
// chatty peer cannot extend the wait message by message.
bool FakeSession::ExpectCommand(const std::string& name, FakeMessage* msg, int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  FakeMessage m;
  while (NowMs() < end) {
    if (!ReadMessage(&m, static_cast<int>(end - NowMs()))) return false;
    if (m.type == 20 && m.command == name) {
      if (msg) *msg = m;
      return true;
    }
  }
  return false;
}

void FakeSession::Drain(int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  FakeMessage m;
  while (NowMs() < end) {
    if (!ReadMessage(&m, static_cast<int>(end - NowMs()))) return;
  }
}

void FakeSession::DrainWhileArriving(int idle_ms) {
  FakeMessage m;
  // Each chunk's first byte is waited for `idle_ms` at most.
  while (ReadMessage(&m, idle_ms)) {
  }
}

// The header has a one-byte chunk stream id and a plain 24-bit time, so `csid` must be 2 to 63 and
// `ts` below 0xFFFFFF.
bool FakeSession::Send(int csid, uint8_t type, uint32_t stream_id,
                       const std::vector<uint8_t>& body, uint32_t ts) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(csid & 0x3f));
  out.push_back(static_cast<uint8_t>(ts >> 16));
  out.push_back(static_cast<uint8_t>(ts >> 8));
  out.push_back(static_cast<uint8_t>(ts));
  out.push_back(static_cast<uint8_t>(body.size() >> 16));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.push_back(type);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
  size_t off = 0;
  while (off < body.size()) {
    size_t n = body.size() - off;
    // Changing out_chunk sends nothing by itself; the script has to announce the new size to the
    // client first.
    if (n > static_cast<size_t>(out_chunk)) n = out_chunk;
    out.insert(out.end(), body.begin() + off, body.begin() + off + n);
    off += n;
    // The continuation byte goes only between chunks: 300 bytes at 128 need two, and a body that
    // fits one chunk needs none.
    if (off < body.size()) out.push_back(static_cast<uint8_t>(0xC0 | (csid & 0x3f)));
  }
  return WriteAll(out);
}

bool FakeSession::SendCommand(const std::string& name, double txn,
                              const std::vector<uint8_t>& args_amf) {
  return Send(3, 20, 0, Cat({AmfString(name), AmfNumber(txn), args_amf}));
}

bool FakeSession::SendResult(double txn, const std::vector<uint8_t>& args_amf) {
  return SendCommand("_result", txn, args_amf);
}

bool FakeSession::SendOnStatus(const std::string& code) {
  return Send(5, 20, 1,
              Cat({AmfString("onStatus"), AmfNumber(0), AmfNull(),
                   AmfObject({{"level", "status"}, {"code", code}, {"description", "x"}})}));
}

bool FakeSession::StandardPublish(double stream_id) {
  FakeMessage m;
  if (!ExpectCommand("connect", &m)) return false;
  return FinishPublish(m.txn, stream_id);
}

// Each reply waits for its request, because the client uses the transaction id to match them.
// Commands the client sends in between are skipped by ExpectCommand.
bool FakeSession::FinishPublish(double connect_txn, double stream_id) {
  FakeMessage m;
  if (!SendResult(connect_txn, Cat({AmfObject({{"fmsVer", "FMS/3,0,1,123"}}),
                                    AmfObject({{"level", "status"},
                                               {"code", "NetConnection.Connect.Success"}})})))
    return false;
  if (!ExpectCommand("createStream", &m)) return false;
  if (!SendResult(m.txn, Cat({AmfNull(), AmfNumber(stream_id)}))) return false;
  if (!ExpectCommand("publish", &m)) return false;
  return SendOnStatus("NetStream.Publish.Start");
}

// Nothing checks `length` against the payload that follows; the cases below rely on that to
// announce more than they send.
std::vector<uint8_t> ChunkHeader(int fmt, int csid, uint32_t ts, uint32_t length, uint8_t type,
                                 uint32_t stream_id) {
  std::vector<uint8_t> h;
  const uint8_t f = static_cast<uint8_t>(fmt << 6);
  // Id 40 fits the first byte, id 64 becomes 0 and 0, and id 4000 becomes 1, 0x60, 0x0F (3936, low
  // byte first).
  if (csid < 64) {
    h.push_back(static_cast<uint8_t>(f | csid));
  } else if (csid < 320) {
    h.push_back(f);
    h.push_back(static_cast<uint8_t>(csid - 64));
  } else {
    h.push_back(static_cast<uint8_t>(f | 1));
    h.push_back(static_cast<uint8_t>((csid - 64) & 0xFF));
    h.push_back(static_cast<uint8_t>((csid - 64) >> 8));
  }
  if (fmt <= 2) {
    h.push_back(static_cast<uint8_t>(ts >> 16));
    h.push_back(static_cast<uint8_t>(ts >> 8));
    h.push_back(static_cast<uint8_t>(ts));
  }
  if (fmt <= 1) {
    h.push_back(static_cast<uint8_t>(length >> 16));
    h.push_back(static_cast<uint8_t>(length >> 8));
    h.push_back(static_cast<uint8_t>(length));
    h.push_back(type);
  }
  if (fmt == 0)
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(stream_id >> (8 * i)));
  return h;
}

// Built with loops rather than recursion, so depth costs only bytes: four to open each inner level
// and three to close every level, 7 * depth + 17 in total. Depth 2 gives 31 bytes, depth 10000
// gives 70017.
std::vector<uint8_t> NestedAmfResult(double txn, int depth) {
  std::vector<uint8_t> v = Cat({AmfString("_result"), AmfNumber(txn), AmfNull()});
  // The outermost object is a bare argument without a key, which is why the loop starts at 1.
  v.push_back(3);
  for (int i = 1; i < depth; ++i) {
    v.insert(v.end(), {0, 1, 'a', 3});  // member "a": another object
  }
  for (int i = 0; i < depth; ++i) v.insert(v.end(), {0, 0, 9});
  return v;
}

namespace {

// One whole message in chunks of 128 bytes on chunk stream `csid`.
std::vector<uint8_t> Message(int csid, uint8_t type, const std::vector<uint8_t>& body) {
  // `csid` must be below 64, since the continuation byte has no room for a longer id.
  std::vector<uint8_t> out = ChunkHeader(0, csid, 0, static_cast<uint32_t>(body.size()), type);
  for (size_t off = 0; off < body.size(); off += 128) {
    if (off) out.push_back(static_cast<uint8_t>(0xC0 | csid));
    out.insert(out.end(), body.begin() + off, body.begin() + std::min(body.size(), off + 128));
  }
  return out;
}

std::vector<uint8_t> Be32Bytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

}  // namespace

// Each case holds the complete bytes to send. Those marked true are followed by the normal publish
// replies, so the client is expected to carry on.
std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  // 10,000 nested objects in a 60 KB command; 20,000 (120 KB) pass the
  // command size limit.
  cases.push_back({"nested AMF, 10000 levels", Message(3, 20, NestedAmfResult(1, 10000))});
  cases.push_back({"nested AMF, 20000 levels", Message(3, 20, NestedAmfResult(1, 20000))});
  cases.push_back({"nested AMF, 32 levels", Message(3, 20, NestedAmfResult(9, 32)), true});
  {
    // 16 messages announced at 16 MiB, one chunk of each sent.
    std::vector<uint8_t> b;
    for (int id = 10; id < 26; ++id) {
      // The header announces 16777215 bytes but only 128 follow, so the message stays open on its
      // own chunk stream.
      auto h = ChunkHeader(0, id, 0, 0xFFFFFF, 9, 1);
      b.insert(b.end(), h.begin(), h.end());
      b.insert(b.end(), 128, 0x17);
    }
    // The case takes a copy, so `b` can grow by one more stream for the next case.
    cases.push_back({"16 media messages of 16 MiB begun", b});
    auto h = ChunkHeader(0, 26, 0, 0xFFFFFF, 9, 1);
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), 128, 0x17);
    cases.push_back({"17 media messages of 16 MiB begun", b});
  }
  {
    auto b = ChunkHeader(0, 3, 0, 0xFFFFFF, 20);
    b.insert(b.end(), 128, 2);
    cases.push_back({"command of 16 MiB announced", b});
  }
  {
    // Many chunk streams, each announced and ended at once.
    std::vector<uint8_t> b;
    // Ids 64 to 4063 cross from two-byte to three-byte headers at 320. With length 0 the header
    // alone completes each message.
    for (int id = 64; id < 64 + 4000; ++id) {
      auto h = ChunkHeader(0, id, 0, 0, 18);
      b.insert(b.end(), h.begin(), h.end());
    }
    cases.push_back({"4000 chunk streams", b, true});
  }
  cases.push_back({"chunk size 0", Message(2, 1, Be32Bytes(0))});
  cases.push_back({"chunk size 2^31", Message(2, 1, Be32Bytes(0x80000000u))});
  {
    // No earlier header on stream 40 gives this chunk a length or type.
    auto b = ChunkHeader(3, 40);
    b.insert(b.end(), 64, 0x55);
    cases.push_back({"type 3 chunk opens a chunk stream", b});
  }
  cases.push_back({"window acknowledgement 0", Message(2, 5, Be32Bytes(0)), true});
  cases.push_back({"peer bandwidth 0", Message(2, 6, Cat({Be32Bytes(0), {2}})), true});
  {
    // A string that claims 65535 bytes in a 30-byte command.
    auto body = Cat({AmfString("_result"), AmfNumber(1), {2, 0xFF, 0xFF}, {'x', 'y'}});
    cases.push_back({"AMF string longer than its message", Message(3, 20, body), true});
  }
  {
    // Of 500 announced bytes 50 are sent, short even of the first 128-byte chunk; then the script
    // ends and the server closes.
    auto b = ChunkHeader(0, 3, 0, 500, 20);
    b.insert(b.end(), 50, 2);
    cases.push_back({"close in the middle of a chunk", b});
  }
  return cases;
}

FakeScript HostileScript(const HostileCase& hostile) {
  // Captures a copy of the case, so the script may outlive the argument.
  return [hostile](FakeSession& s) {
    if (!s.Handshake()) return;
    FakeMessage m;
    if (!s.ExpectCommand("connect", &m)) return;
    if (!s.WriteAll(hostile.bytes)) return;
    // Draining for up to a second keeps the connection open and records what the client sends
    // after the odd bytes. Otherwise the script returns at once and Loop closes the socket.
    if (hostile.then_publish && s.FinishPublish(m.txn)) s.Drain(1000);
  };
}

}  // namespace testing
}  // namespace avcore
