#pragma once
// Scripted RTMP server for client tests, with its own chunk reader and
// writer. A script runs on the server thread for each accepted connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace avcore {
namespace testing {

struct FakeMessage {
  int csid = 0;
  int first_fmt = 0;          // header type of the first chunk
  int basic_header_len = 0;   // of the first chunk
  uint32_t ts_field = 0;      // raw time stamp field of the first chunk
  uint8_t type = 0;
  uint32_t ts = 0;            // absolute
  uint32_t stream_id = 0;
  std::vector<uint8_t> body;
  // AMF0 command name and transaction id when type 20.
  std::string command;
  double txn = 0;
};

class FakeSession;
using FakeScript = std::function<void(FakeSession&)>;

class FakeRtmpServer {
 public:
  struct Options {
    bool ipv6 = false;
    int rcvbuf = 0;       // SO_RCVBUF of accepted sockets (0: default)
    int backlog = 8;
    bool accept = true;   // false: listen only (nothing accepted)
    int port = 0;         // 0: any free port
  };
  explicit FakeRtmpServer(FakeScript script);
  FakeRtmpServer(FakeScript script, Options options);
  ~FakeRtmpServer();

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string& app_and_stream = "live/s") const;
  std::vector<FakeMessage> messages();
  std::vector<uint8_t> raw();  // every byte received
  int connections() const { return connections_.load(); }
  bool WaitMessages(size_t n, int timeout_ms);
  // The same while bytes keep arriving: false once none has arrived for
  // `idle_ms` and fewer than `n` messages are in. A slow reader on a busy
  // machine takes as long as it needs; a stalled one fails.
  bool WaitMessagesWhileArriving(size_t n, int idle_ms);
  bool WaitDone(int timeout_ms);
  // Closes the listening socket and joins.
  void Shutdown();

 private:
  friend class FakeSession;
  void Loop();

  FakeScript script_;
  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<FakeMessage> messages_;
  std::vector<uint8_t> raw_;
};

class FakeSession {
 public:
  FakeSession(FakeRtmpServer* server, int fd) : server_(server), fd_(fd) {}
  int fd() const { return fd_; }

  bool ReadExact(uint8_t* buf, size_t n, int timeout_ms = 5000);
  bool WriteAll(const std::vector<uint8_t>& bytes);
  // Reads C0 and C1; answers S0 (given byte), S1 and, after C2, S2 (echo of C1).
  bool Handshake(uint8_t s0 = 3, std::vector<uint8_t>* c0c1 = nullptr,
                 std::vector<uint8_t>* c2 = nullptr, std::vector<uint8_t>* s1_out = nullptr);
  // Reads one whole message (recorded); false on close or time-out.
  bool ReadMessage(FakeMessage* msg, int timeout_ms = 5000);
  // Reads until a command of that name; false when none comes.
  bool ExpectCommand(const std::string& name, FakeMessage* msg = nullptr, int timeout_ms = 5000);
  // Reads and records until the peer closes or `timeout_ms` passes.
  void Drain(int timeout_ms = 15000);
  // Reads and records until the peer closes or sends nothing for `idle_ms`.
  void DrainWhileArriving(int idle_ms);

  // Writer: one message in chunks of `chunk` bytes, header type 0.
  bool Send(int csid, uint8_t type, uint32_t stream_id, const std::vector<uint8_t>& body,
            uint32_t ts = 0);
  bool SendResult(double txn, const std::vector<uint8_t>& args_amf);
  bool SendOnStatus(const std::string& code);
  bool SendCommand(const std::string& name, double txn, const std::vector<uint8_t>& args_amf);
  // Answers connect, createStream (with `stream_id`) and publish.
  bool StandardPublish(double stream_id = 1.0);
  // The same after the connect command has been read (its transaction id).
  bool FinishPublish(double connect_txn, double stream_id = 1.0);

  int in_chunk = 128;
  int out_chunk = 128;

 private:
  FakeRtmpServer* server_;
  int fd_;
  struct ChunkState {
    int fmt = 0;
    uint32_t ts = 0;
    uint32_t delta = 0;
    uint32_t len = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
    bool extended = false;
    std::vector<uint8_t> body;
    FakeMessage pending;
  };
  std::vector<std::pair<int, ChunkState>> chunks_;
  ChunkState& State(int csid);
};

// Raw chunk pieces for scripts that break the protocol: a basic header
// (1 to 3 bytes by id) and the message header of `fmt` (0 to 3).
std::vector<uint8_t> ChunkHeader(int fmt, int csid, uint32_t ts = 0, uint32_t length = 0,
                                 uint8_t type = 0, uint32_t stream_id = 0);
// A "_result" command whose fourth value nests `depth` objects.
std::vector<uint8_t> NestedAmfResult(double txn, int depth);

// One hostile server behaviour: what the server sends once the client's
// connect command has arrived. `then_publish` answers the setup afterwards
// as a normal server would (for what the client is expected to survive).
struct HostileCase {
  std::string name;
  std::vector<uint8_t> bytes;
  bool then_publish = false;
};
// The table: nested AMF, announced sizes on one and on many chunk streams,
// chunk sizes of 0 and 2^31, a chunk of type 3 opening a chunk stream, a
// window acknowledgement of 0, an AMF string longer than its message and a
// close in the middle of a chunk.
std::vector<HostileCase> HostileCases();
// Script for one case; the server closes the connection at its end.
FakeScript HostileScript(const HostileCase& hostile);

// AMF0 pieces for scripts.
std::vector<uint8_t> AmfString(const std::string& s);
std::vector<uint8_t> AmfNumber(double d);
std::vector<uint8_t> AmfNull();
std::vector<uint8_t> AmfObject(const std::vector<std::pair<std::string, std::string>>& strings);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);
// AMF0 values of a command body, as text (strings, numbers, objects as {k:v}).
std::vector<std::string> DecodeAmfValues(const std::vector<uint8_t>& body);

}  // namespace testing
}  // namespace avcore
