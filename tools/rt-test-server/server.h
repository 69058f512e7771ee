#pragma once
// A real-time media server for tests: signaling in RTCP APP packets (plain
// and reliable framing), RTP in with reordering, repair and depacketising,
// recording to Matroska, RTCP feedback out (receiver reports, NACK, PLI,
// transport-wide feedback), and in-process link shaping of the uplink.
//
// One UDP socket; an epoll loop on its own thread. All protocol state lives
// under one lock; the API may be called from any thread.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/rt-test-server/bytes.h"
#include "tools/rt-test-server/link_shaper.h"
#include "tools/rt-test-server/mini_sdp.h"

namespace rtts {

// Request types whose answers can be scripted.
enum class Command { kCon, kPub, kSub, kPubu, kSubu, kStop, kHebt, kMtud, kNwrf, kNoti, kCount };
bool CommandFromName(const std::string& name, Command* out);  // "con", "pub", ...
const char* CommandName(Command c);

enum class Hostile { kNone, kDuplicateIds, kId0, kId16, kUnknownType, kAacConfig1000 };

// How the server answers one request type.
struct ScriptRule {
  int code = 200;
  std::string text;             // reason text (default "OK", or "error N")
  std::string cookie;           // with code 601: answer 601 and this cookie until a
                                // request carries it (request extension item 1), then 200
  bool temp_response = false;   // a temporary response first
  int delay_ms = 0;             // final answer this long after the first copy
  int answer_after = 0;         // ignore the first n copies of each message (no ACK either)
  bool silent = false;          // never answer or acknowledge
  int64_t silent_from_ms = -1;  // the same, once the server has run this long
  bool no_tracks = false;       // 200 with a mini SDP without tracks
  Hostile hostile = Hostile::kNone;
};
// "code=404", "code=601,cookie=abc", "temp", "delay=200", "after=2", "silent",
// "silent-from=3000", "no-tracks", "hostile=dup-ids|id0|id16|unknown-type|aac1000",
// "text=..." joined by commas.
bool ParseScriptRule(const std::string& text, ScriptRule* out, std::string* error);

// Media accepted without signaling, by payload type.
struct AcceptPt {
  enum Kind { kH264, kAac, kRtx };
  uint8_t pt = 0;
  Kind kind = kH264;
  Bytes audio_config;  // AAC: AudioSpecificConfig
  uint8_t apt = 0;     // RTX: the payload type it repairs
};
// "96=h264,97=aac:1190,101=rtx:96".
bool ParseAcceptPts(const std::string& text, std::vector<AcceptPt>* out, std::string* error);

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;                   // 0: a free port
  std::string record_dir;         // empty: nothing recorded
  bool annexb_dump = false;       // also rec-NNN.h264
  LinkSettings uplink;
  LinkSettings downlink;          // delay and loss of the feedback
  uint64_t seed = 1;
  int twcc_interval_ms = 50;
  int rr_interval_ms = 500;
  int repair_window_ms = 300;
  bool nack = true;
  bool ack_blocks = false;        // acknowledgements carry SACK and NACK blocks
  int request_timeout_ms = 4000;  // a server request unanswered this long is flagged
  int request_resend_ms = 100;    // resend period of plain (version 2) server requests
  int64_t silent_after_ms = -1;   // send nothing at all once the server has run this long
  std::vector<AcceptPt> accept;   // media without signaling
  uint8_t twcc_id = 5;            // transport-wide number's extension id without a grant
  uint32_t ssrc = 0x52545453;     // the server's own SSRC
  int stats_interval_ms = 1000;
  Clock* clock = nullptr;         // default: the monotonic clock
  // RT_STATS lines and notes (from the loop thread).
  std::function<void(const std::string&)> log;
  // Takes outgoing datagrams instead of the socket when set (tests).
  std::function<void(const Bytes&, const sockaddr_in&)> send_hook;
};

struct StreamStats {
  uint32_t ssrc = 0;
  bool video = false;
  std::string url;
  uint64_t packets = 0, bytes = 0, lost = 0, duplicates = 0, late = 0;
  uint64_t nacked = 0, repaired = 0, rtx_packets = 0, padding = 0;
  uint64_t frames = 0, keys = 0, dropped_frames = 0;
  uint32_t jitter = 0;
  double kbps = 0;  // over the last stats interval
};

struct ServerStats {
  uint64_t datagrams = 0, malformed = 0, signaling = 0, rtcp_in = 0, rtp_in = 0, unknown_rtp = 0;
  uint64_t padding = 0;
  uint64_t sender_reports = 0, sdes = 0, byes = 0, rtcp_other = 0;  // what the client's RTCP held
  uint64_t acks_sent = 0, answers_sent = 0, rr_sent = 0, nack_sent = 0, pli_sent = 0, twcc_sent = 0;
  uint64_t twcc_numbers = 0;      // transport-wide numbers received
  LinkCounters uplink, downlink;
  double queue_ms = 0;            // uplink rate limiter's queue now
  std::vector<StreamStats> streams;           // streams of the publishes going on
  std::vector<StreamStats> finished_streams;  // streams of ended publishes, in order
  std::vector<std::string> recordings;        // finished files, in order
  std::string recording_error;
  int64_t loop_cpu_us = 0;
};

struct Event {
  int64_t t_ms = 0;
  // request, answer, temp, disc, final_ack, server_request, answered,
  // answer_repeated, answer_bad_code, unanswered, unexpected_answer,
  // ipswitch, publish, unpublish, record, pli, session_reset, unacked
  std::string kind;
  uint8_t type = 0;
  uint16_t msg_id = 0;
  int code = 0;
  int copies = 0;
  int version = 0;
  std::string detail;
  // request of PUB, SUB, PUBU or SUBU: the extension pairs it asked for
  std::vector<ExtPair> ext_pairs;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Start(std::string* error = nullptr);
  int port() const { return port_; }
  // Ends every publish (recordings finalised) and the loop. Idempotent.
  void Stop();

  void SetShaping(const LinkSettings& uplink);
  void SetDownlink(const LinkSettings& downlink);
  LinkSettings shaping() const;
  void Script(Command c, const ScriptRule& rule);
  void ClearScripts();
  void SetSilentAfter(int64_t ms);

  // Server requests; each returns its message id.
  uint16_t SendNoti(uint8_t notify_type, const Bytes& body, uint8_t item20 = 0, uint32_t item25 = 0);
  uint16_t SendStop(const std::string& url, uint16_t code = 0, const std::string& text = "");
  uint16_t SendDisc(uint16_t code = 0, const std::string& text = "");
  void SendIpSwitch(const std::string& nonce, bool with_nonce);
  void RequestPli();

  ServerStats Stats() const;
  std::vector<Event> Events() const;
  // Waits until `pred` holds (checked at every change), or the timeout.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Called on the loop thread for every uplink datagram it processes, with
  // the monotonic time of processing.
  void SetDeliveryObserver(std::function<void(const Datagram&, int64_t processed_us)> observer);
  // Processes one datagram now as if it came from `from`, without shaping.
  void Inject(const uint8_t* p, size_t n, const sockaddr_in& from);
  // Runs what is due (shaped deliveries, timers) at the clock's time; for
  // a server driven by hand (not started, with a manual clock).
  void ProcessTimers();

  struct Impl;

 private:
  void Loop();

  ServerOptions options_;
  int port_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtts
