#pragma once
// A shaped one-way link: random loss, a rate limit (a serialising token
// bucket with a drop-tail queue bounded in milliseconds), a fixed delay with
// optional jitter, and optional reordering. Time comes from a clock that
// tests can step.
#include <netinet/in.h>

#include <cstdint>
#include <queue>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowUs() = 0;
};

// CLOCK_MONOTONIC.
class MonotonicClock : public Clock {
 public:
  int64_t NowUs() override;
  static MonotonicClock* Instance();
};

class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_us = 1000000) : now_(start_us) {}
  int64_t NowUs() override { return now_; }
  void AdvanceUs(int64_t us) { now_ += us; }
  void SetUs(int64_t us) { now_ = us; }

 private:
  int64_t now_;
};

// A seeded generator (splitmix64), the same on every machine.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  double Uniform();  // [0, 1)

 private:
  uint64_t state_;
};

struct LinkSettings {
  double rate_kbps = 0;     // 0: no limit
  int queue_ms = 300;       // drop-tail bound of the rate limiter's queue
  int burst_bytes = 0;      // bucket depth beyond one packet
  int delay_ms = 0;
  int jitter_ms = 0;        // each packet gets an extra 0..jitter_ms
  double loss = 0;          // probability, 0..1
  double reorder = 0;       // probability that a packet overtakes nothing and is held back
  int reorder_ms = 20;      // how long a reordered packet is held back
};

struct Datagram {
  Bytes data;
  sockaddr_in peer{};
  int64_t sent_us = 0;      // when it entered the link
  int64_t deliver_us = 0;   // shaped delivery time
  uint64_t index = 0;       // order of entry
};

struct LinkCounters {
  uint64_t submitted = 0;
  uint64_t delivered = 0;
  uint64_t delivered_bytes = 0;
  uint64_t dropped_loss = 0;
  uint64_t dropped_queue = 0;
  int64_t max_queue_us = 0;  // longest wait in the rate limiter's queue
};

class LinkShaper {
 public:
  LinkShaper(Clock* clock, uint64_t seed);

  // New settings take effect from the next packet.
  void Set(const LinkSettings& s) { settings_ = s; }
  const LinkSettings& settings() const { return settings_; }
  void Reseed(uint64_t seed);

  // Takes a datagram at the clock's time; false when it was dropped.
  bool Submit(Datagram d);
  // Moves the datagrams due by now to `out`, in delivery order.
  void PopDue(std::vector<Datagram>* out);
  // Every datagram still in flight, whatever its time.
  void PopAll(std::vector<Datagram>* out);
  int64_t NextDueUs() const;  // INT64_MAX when empty
  size_t in_flight() const { return queue_.size(); }
  // The rate limiter's current queue in microseconds.
  int64_t queue_us() const;
  const LinkCounters& counters() const { return counters_; }
  bool idle() const { return settings_.rate_kbps <= 0 && settings_.delay_ms == 0 && settings_.jitter_ms == 0 &&
                             settings_.loss <= 0 && settings_.reorder <= 0; }

 private:
  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.deliver_us != b.deliver_us ? a.deliver_us > b.deliver_us : a.index > b.index;
    }
  };

  Clock* clock_;
  LinkSettings settings_;
  Random loss_rng_;
  Random jitter_rng_;
  Random reorder_rng_;
  int64_t link_free_us_ = 0;   // when the rate limiter has sent all it holds
  int64_t last_in_order_us_ = 0;
  uint64_t next_index_ = 0;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
  LinkCounters counters_;
};

}  // namespace rtts
