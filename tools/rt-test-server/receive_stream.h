#pragma once
// One received RTP stream: a reorder buffer of about the repair window that
// puts packets back in sequence order, takes retransmissions, drops
// repeats, schedules NACKs for the holes, and keeps the numbers of a
// receiver report (loss, extended highest number, jitter, LSR/DLSR).
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tools/rt-test-server/bytes.h"
#include "tools/rt-test-server/rtcp_wire.h"

namespace rtts {

struct ReceiveConfig {
  int64_t repair_window_us = 300000;
  int64_t nack_delay_us = 10000;     // wait before the first NACK of a hole
  int64_t nack_retry_us = 60000;     // between NACKs of one number
  int max_nacks = 3;                 // per number
  uint32_t clock_rate = 90000;
};

struct MediaPacket {
  int64_t ext_seq = 0;
  uint32_t ts = 0;
  bool marker = false;
  Bytes payload;
  int64_t arrival_us = 0;
};

// What the buffer hands on, in sequence order: a packet, or a run of numbers
// given up as lost.
struct Released {
  bool lost = false;
  int64_t lost_count = 0;
  MediaPacket packet;
};

struct ReceiveCounters {
  uint64_t packets = 0;       // distinct packets taken
  uint64_t bytes = 0;         // their payload bytes
  uint64_t lost = 0;          // numbers given up after the repair window
  uint64_t duplicates = 0;
  uint64_t late = 0;          // arrived after their number was given up
  uint64_t nacked = 0;        // NACK requests sent (one per number and try)
  uint64_t repaired = 0;      // holes filled after a NACK or by RTX
};

class ReceiveStream {
 public:
  enum Result { kTaken, kDuplicate, kLate };

  ReceiveStream(uint32_t ssrc, const ReceiveConfig& config) : ssrc_(ssrc), config_(config) {}

  uint32_t ssrc() const { return ssrc_; }
  const ReceiveConfig& config() const { return config_; }
  void set_repair_window_us(int64_t us) { config_.repair_window_us = us; }

  // A media packet; `retransmission` for one that came over RTX.
  Result Insert(uint16_t seq, uint32_t ts, bool marker, const uint8_t* payload, size_t size,
                int64_t arrival_us, bool retransmission);
  // Hands on what is in order, and gives up holes older than the window.
  void Release(int64_t now_us, std::vector<Released>* out);
  // Everything still held, in order, with the holes as losses (at the end).
  void Drain(std::vector<Released>* out);
  // Numbers to ask for now, oldest first; counts them as sent.
  std::vector<uint16_t> DueNacks(int64_t now_us, size_t max_count = 256);
  bool has_holes() const { return !missing_.empty(); }
  size_t held() const { return buffer_.size(); }

  // The report block, starting a new interval for the fraction lost.
  ReportBlock MakeReport(int64_t now_us);
  void OnSenderReport(uint64_t ntp, int64_t now_us);

  const ReceiveCounters& counters() const { return counters_; }
  bool started() const { return started_; }
  int64_t highest() const { return max_ext_; }
  uint32_t jitter() const { return static_cast<uint32_t>(jitter_q4_ >> 4); }

 private:
  struct Missing {
    int64_t since_us = 0;
    int64_t last_nack_us = 0;
    int nacks = 0;
  };

  int64_t Unwrap(uint16_t seq) const;
  void GiveUp(int64_t ext, std::vector<Released>* out);

  uint32_t ssrc_;
  ReceiveConfig config_;
  bool started_ = false;
  int64_t base_ext_ = 0;
  int64_t max_ext_ = 0;
  int64_t next_release_ = 0;
  std::map<int64_t, MediaPacket> buffer_;
  size_t held_bytes_ = 0;
  std::map<int64_t, Missing> missing_;
  std::vector<Released> pending_;  // handed on at the next release
  std::set<int64_t> given_up_;   // recent numbers given up, to tell late from repeated
  ReceiveCounters counters_;
  // jitter (RFC 3550, in clock units times 16)
  bool have_transit_ = false;
  int64_t last_transit_ = 0;
  int64_t jitter_q4_ = 0;
  // report interval
  int64_t prior_expected_ = 0;
  uint64_t prior_received_ = 0;
  // last sender report
  uint32_t lsr_ = 0;
  int64_t sr_arrival_us_ = -1;
};

}  // namespace rtts
