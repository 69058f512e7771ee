#pragma once
// Transport-wide congestion-control feedback (RTCP RTPFB, FMT 15): which
// transport-wide numbers arrived and when, as 250 us deltas from a reference
// time in 64 ms units, with run-length and status-vector chunks.
//
// Usable on its own: feed arrival times and take the packets.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtts {

struct TwccArrival {
  int64_t seq = 0;         // unwrapped transport-wide number; the wire takes its low 16 bits
  int64_t arrival_us = 0;  // arrival time on any monotonic microsecond scale
};

// One feedback packet for `arrivals`, sorted by seq without repeats and
// spanning at most 65535 numbers. Empty when a delta does not fit 16 bits
// or the input breaks those rules.
std::vector<uint8_t> WriteTransportFeedback(uint32_t sender_ssrc, uint32_t media_ssrc,
                                            uint8_t feedback_count,
                                            const std::vector<TwccArrival>& arrivals);

// What a transport-wide feedback packet reports, read back: the numbers
// received (low 16 bits, in order) with their arrival times in us, counted
// from the packet's reference time, and the numbers reported missing.
struct TwccReport {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_seq = 0;
  uint16_t status_count = 0;
  int64_t reference_us = 0;  // signed 24-bit reference in 64 ms units
  uint8_t feedback_count = 0;
  std::vector<TwccArrival> received;  // seq: base + offset (not wrapped)
  std::vector<int64_t> missing;       // the same numbering
};
// Reads one RTPFB FMT 15 packet (header included, padding allowed); false
// when it is anything else or runs out of bytes.
bool ReadTransportFeedback(const uint8_t* data, size_t size, TwccReport* out);

// Collects arrivals and writes feedback for every number received since
// the previous flush, split into as many packets as it takes.
class TwccFeedbackWriter {
 public:
  explicit TwccFeedbackWriter(uint32_t sender_ssrc = 0, uint32_t media_ssrc = 0)
      : sender_ssrc_(sender_ssrc), media_ssrc_(media_ssrc) {}

  void set_media_ssrc(uint32_t ssrc) { media_ssrc_ = ssrc; }
  uint32_t media_ssrc() const { return media_ssrc_; }
  // Records one arrival of a 16-bit wire number (unwrapped here).
  void OnPacket(uint16_t seq, int64_t arrival_us);
  // Records an already unwrapped number.
  void OnUnwrapped(int64_t seq, int64_t arrival_us);
  bool pending() const { return !arrivals_.empty(); }
  // The feedback packets for what arrived since the last call (a repeat of
  // a number keeps its first arrival). Each packet stays under
  // `max_packet_bytes`; gaps longer than `max_gap` start a new packet.
  std::vector<std::vector<uint8_t>> Flush();
  uint8_t feedback_count() const { return feedback_count_; }

  size_t max_packet_bytes = 1200;
  int64_t max_gap = 1000;

 private:
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_;
  std::vector<TwccArrival> arrivals_;
  int64_t last_unwrapped_ = -1;
  uint8_t feedback_count_ = 0;
};

}  // namespace rtts
