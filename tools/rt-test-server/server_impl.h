/*
 * Holds the state of one signaling session and its media, with the handlers that change it.
 * Datagrams enter through OnDatagram and time through OnTimer; replies leave through Send,
 * directly or after a stay in the downlink shaper. Streams refer to their publish by id, and
 * messages, answers and requests are found by number, so records can go away without leaving
 * dangling pointers. Times are microseconds on the injected clock.
 */
#pragma once
// The server's protocol state; every member is used under Server::mu_ on
// the loop thread or an API thread.
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tools/rt-test-server/aac_config.h"
#include "tools/rt-test-server/h264_depacketizer.h"
#include "tools/rt-test-server/link_shaper.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/receive_stream.h"
#include "tools/rt-test-server/recording.h"
#include "tools/rt-test-server/rtp_wire.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/twcc_writer.h"

namespace rtts {

// Owns its recording, so destroying the publish destroys the recording too.
struct Publish {
  int id = 0;
  std::string url;
  bool signaled = true;              // false: the PUB-less stream set
  std::vector<TrackRecord> tracks;
  uint8_t stream_mode = 0;
  std::unique_ptr<Recording> recording;
  std::vector<uint32_t> ssrcs;
  uint8_t twcc_id = 5;
};

// State of one SSRC: the receive stream that orders its packets, the video frame being assembled
// and the counters that Snapshot copies out.
struct MediaStream {
  MediaStream(uint32_t s, const ReceiveConfig& c) : ssrc(s), rx(s, c) {}
  uint32_t ssrc;
  bool video = false;
  bool recordable = false;           // H.264 or AAC
  uint8_t pt = 0;
  // A key into Impl::publishes, not a pointer; the lookup can miss, and Snapshot allows for that.
  int publish_id = 0;
  ReceiveStream rx;
  sockaddr_in source{};
  // frame assembly (video)
  std::vector<MediaPacket> frame;
  size_t frame_bytes = 0;
  // While set, NextWakeUs keeps the loop polling every 5 ms, so it must be cleared when the frame
  // is finished or dropped.
  bool frame_open = false;
  bool frame_broken = false;
  uint32_t frame_ts = 0;
  bool waiting_key = true;           // drop frames until a key frame
  bool next_broken = false;          // packets lost before the next frame opened
  // INT64_MIN marks a time not set yet, here and in the PLI and NACK times below. Subtracting it
  // from a current time overflows, so test for it before computing an age.
  int64_t first_packet_us = INT64_MIN;
  int64_t last_packet_us = 0;
  int64_t last_pli_us = INT64_MIN;
  // time stamps relative to the first frame
  bool have_first_ts = false;
  uint32_t last_ts = 0;
  // Wider than the 32-bit time stamp on the wire, which at the 90 kHz clock of H.264 wraps after
  // about 13 hours.
  int64_t ext_ts = 0;
  int64_t first_ext_ts = 0;
  // counters
  uint64_t padding = 0, rtx_packets = 0, frames = 0, keys = 0, dropped_frames = 0;
  uint64_t bytes_at_last_stats = 0;
  double kbps = 0;
  int64_t last_nack_us = INT64_MIN;
};

// Received reliable messages: in-order delivery, acknowledgements.
struct ReliableRx {
  // Until this is set, expected and last hold no real number, as 0 is itself a valid one.
  bool started = false;
  uint16_t expected = 0;
  uint16_t last = 0;
  // The map sorts numerically, so after a wrap 0 comes before 65535. The first entry is therefore
  // not necessarily the next to deliver; look messages up by number.
  std::map<uint16_t, Bytes> store;   // early messages by number
  int64_t last_us = 0;
};

// A sent reliable packet kept for resending. NextWakeUs treats a non-empty tx queue as busy, so
// entries must leave it once they are acknowledged or given up.
struct TxEntry {
  uint16_t tsn = 0;
  Bytes packet;
  int resends = 0;
  int64_t first_us = 0;
  int64_t next_us = 0;
  uint16_t msg_id = 0;
};

// Everything needed to answer a request again when a copy of it arrives, kept under its type and
// message id.
struct AnswerRecord {
  uint8_t type = 0;
  uint16_t msg_id = 0;
  int version = 2;
  bool reliable = false;
  int copies = 0;
  bool ready = false;                // the final answer exists
  bool none = false;                 // this type gets no answer
  int code = 0;
  int64_t due_us = 0;
  // Held here because a scripted delay can put the sending well after the request was handled.
  Bytes final_items;
  uint8_t final_kind = kFinal;
  std::vector<Bytes> sent_v2;        // exactly what a plain copy gets again
  // An index and not a pointer, because the events vector may reallocate; SIZE_MAX means no event.
  size_t event_index = SIZE_MAX;
};

// A request from the server to the client, tracked until it is done.
struct ServerRequest {
  uint8_t type = 0;
  uint16_t msg_id = 0;
  Bytes items;
  int version = 3;
  bool wants_answer = true;
  int64_t sent_us = 0;
  int64_t next_resend_us = 0;
  int answers = 0;
  bool flagged = false;
  // The loop polls every 5 ms while any request has this unset, so requests that want no answer
  // must reach it too.
  bool done = false;                 // answered, or given up
  Bytes plain_packet;                // version 2: what every resend carries
};

// Each source address has its own writer, and NextWakeUs asks it whether feedback is pending.
struct TwccState {
  TwccFeedbackWriter writer;
  sockaddr_in peer{};
};

// Methods expect the caller to hold Server::mu_ and must not call public Server methods that lock
// it again.
struct Server::Impl {
  Impl(Server* s, const ServerOptions& o);

  // entry points (under the lock)
  void OnDatagram(const Datagram& d, int64_t now);
  void OnTimer(int64_t now);
  int64_t NextWakeUs(int64_t now) const;
  void EndAll(const std::string& reason);

  // signaling
  void OnSignal(const uint8_t* p, size_t n, const sockaddr_in& from, int64_t now);
  void OnAck(const uint8_t* p, size_t n, int64_t now);
  void Dispatch(const SignalMessage& m, int64_t now);
  void OnRequest(const SignalMessage& m, int64_t now);
  void OnClientFinal(const SignalMessage& m);
  bool Silenced(uint8_t type, int64_t now) const;
  const ScriptRule* RuleFor(uint8_t type) const;
  void BuildAnswer(const SignalMessage& m, AnswerRecord* a, int64_t now);
  Bytes StreamAnswer(const SignalMessage& m, const ScriptRule& rule, const std::string& trace,
                     int64_t now, int* code);
  void SendAnswer(AnswerRecord* a, int64_t now);
  void SendSignal(uint8_t type, uint8_t kind, uint16_t msg_id, const Bytes& items, int version,
                  bool reliable, int64_t now, Bytes* copy = nullptr);
  void SendAckFor(uint16_t tsn, bool delivered_in_order, int64_t now);
  // The returned message id is what SendNoti, SendStop and SendDisc hand back to their callers.
  uint16_t SendServerRequest(uint8_t type, const Bytes& items, bool wants_answer, int64_t now);
  void ResetReliable(const char* why, int64_t now);
  void RememberDelivered(const SignalMessage& m);
  bool WasDelivered(const SignalMessage& m) const;
  void SignalTimers(int64_t now);

  // media
  void OnRtcp(const uint8_t* p, size_t n, int64_t now);
  void OnRtp(const Datagram& d, int64_t now);
  MediaStream* StreamFor(const RtpView& v, const Datagram& d, bool* rtx, uint16_t* orig_seq);
  MediaStream* AddStream(uint32_t ssrc, bool video, uint8_t pt, int publish_id);
  void StartPublish(const StreamRequest& req, const std::vector<ExtPair>& granted, int64_t now);
  // May remove the publish, so do not keep an iterator or pointer to it across the call.
  void EndPublish(int id, const std::string& reason);
  Publish* PublishLess();
  Recording* RecordingOf(const MediaStream& s);
  void ReleaseStream(MediaStream& s, int64_t now, bool drain);
  void OnReleased(MediaStream& s, Released& r, int64_t now);
  void FinishFrame(MediaStream& s, int64_t now);
  void SendPli(MediaStream& s, int64_t now, const char* why);
  void MediaTimers(int64_t now);
  void SendFeedback(const Bytes& b, const sockaddr_in& to, int64_t now);
  sockaddr_in FeedbackTarget(const MediaStream& s) const;
  int64_t RelativeTs(MediaStream& s, uint32_t ts);

  // output
  void Send(const Bytes& b, const sockaddr_in& to, int64_t now);
  bool SilentNow(int64_t now) const;
  Event& AddEvent(const std::string& kind, int64_t now);
  void Log(const std::string& line);

  // Back pointer used by Send to reach the socket; the Server owns this object and outlives it.
  Server* server;
  // A separate copy from Server::options_; settings changed at run time go here.
  ServerOptions options;
  Clock* clock;
  int64_t start_us = 0;
  LinkShaper uplink;
  LinkShaper downlink;
  // Scratch for OnTimer, which is iterating it while OnDatagram runs, so handlers must not touch
  // it.
  std::vector<Datagram> due;
  std::function<void(const Datagram&, int64_t)> observer;

  // signaling session (one client)
  bool has_peer = false;
  sockaddr_in peer{};
  int peer_version = 3;
  int64_t last_signal_us = 0;
  ReliableRx rx;
  std::deque<std::tuple<uint8_t, uint16_t, uint8_t>> delivered;  // recent (type, id, kind)
  uint16_t tx_next = 0;
  std::deque<TxEntry> tx;
  std::map<std::pair<uint8_t, uint16_t>, AnswerRecord> answers;
  std::deque<std::pair<uint8_t, uint16_t>> answer_order;
  // Must match the delayed answers outstanding: a count left too high keeps the loop polling every
  // 5 ms.
  int pending_answers = 0;           // delayed final answers not sent yet
  std::map<std::tuple<uint8_t, uint16_t, uint8_t>, int> copies_seen;  // for answer_after
  std::deque<std::tuple<uint8_t, uint16_t, uint8_t>> copies_order;
  std::map<uint16_t, ServerRequest> requests;
  uint16_t next_request_id = 1000;
  // Indexed by Command; an entry means something only when has_rule is set at the same index.
  ScriptRule rules[static_cast<int>(Command::kCount)];
  bool has_rule[static_cast<int>(Command::kCount)] = {};
  uint64_t trace_counter = 0;

  // media
  std::map<int, std::unique_ptr<Publish>> publishes;
  int next_publish_id = 1;
  int file_number = 0;
  // Ordered by SSRC, which is also the order in which Stats lists the streams.
  std::map<uint32_t, std::unique_ptr<MediaStream>> streams;
  std::map<uint32_t, uint32_t> rtx_ssrc;            // RTX SSRC -> media SSRC
  std::map<uint8_t, AcceptPt> accept;
  std::map<uint64_t, TwccState> twcc;               // by source address
  // Absolute times, set in the constructor and again by Start.
  int64_t next_twcc_us = 0, next_rr_us = 0, next_stats_us = 0;

  StreamStats Snapshot(const MediaStream& m) const;

  ServerStats stats;
  std::vector<Event> events;
  // Counts the events AddEvent turned away once the list was full.
  uint64_t events_dropped = 0;
};

}  // namespace rtts
