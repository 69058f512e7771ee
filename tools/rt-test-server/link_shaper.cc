/*
 * Simulates a one-way link by computing a delivery time for each datagram on entry and holding it
 * in a priority queue until the clock gets there. Submit applies loss, the in-flight cap, the rate
 * limit, delay and jitter, and reordering, in that order. Nothing is released by itself: the
 * caller must poll PopDue.
 */
#include "tools/rt-test-server/link_shaper.h"

#include <time.h>

#include <algorithm>
#include <climits>

namespace rtts {
namespace {

constexpr size_t kMaxInFlight = 200000;  // datagrams held by the delay at most

}  // namespace

int64_t MonotonicClock::NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

MonotonicClock* MonotonicClock::Instance() {
  static MonotonicClock clock;
  return &clock;
}

uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits divided by 2^53 fit a double exactly, so the result never rounds up to 1.
double Random::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

LinkShaper::LinkShaper(Clock* clock, uint64_t seed)
    : clock_(clock), loss_rng_(seed), jitter_rng_(seed ^ 0x6A09E667F3BCC908ull),
      reorder_rng_(seed ^ 0xBB67AE8584CAA73Bull) {}

// Restarts the three random sequences as the constructor does; queued datagrams, link timing and
// counters stay.
void LinkShaper::Reseed(uint64_t seed) {
  loss_rng_ = Random(seed);
  jitter_rng_ = Random(seed ^ 0x6A09E667F3BCC908ull);
  reorder_rng_ = Random(seed ^ 0xBB67AE8584CAA73Bull);
}

int64_t LinkShaper::queue_us() const { return std::max<int64_t>(0, link_free_us_ - clock_->NowUs()); }

bool LinkShaper::Submit(Datagram d) {
  const int64_t now = clock_->NowUs();
  const LinkSettings& s = settings_;
  ++counters_.submitted;
  d.sent_us = now;
  // One draw per packet from each generator whatever the settings, so that
  // the same seed drops the same packets.
  const double loss_draw = loss_rng_.Uniform();
  const double jitter_draw = jitter_rng_.Uniform();
  const double reorder_draw = reorder_rng_.Uniform();
  if (s.loss > 0 && loss_draw < s.loss) {
    ++counters_.dropped_loss;
    return false;
  }
  if (queue_.size() >= kMaxInFlight) {
    ++counters_.dropped_queue;
    return false;
  }
  int64_t departure = now;
  if (s.rate_kbps > 0) {
    // The bucket lets the link idle ahead by its depth; what waits beyond
    // that is the queue, bounded by dropping at its tail.
    const int64_t burst_us = static_cast<int64_t>(s.burst_bytes * 8000.0 / s.rate_kbps);
    const int64_t wait = std::max<int64_t>(0, link_free_us_ - now);
    // The wait excludes this packet, so one that finds exactly queue_ms ahead of it still gets in.
    // A dropped packet takes no link time.
    if (wait > static_cast<int64_t>(s.queue_ms) * 1000) {
      ++counters_.dropped_queue;
      return false;
    }
    const int64_t tx = static_cast<int64_t>(static_cast<double>(d.data.size()) * 8000.0 / s.rate_kbps);
    // At 800 kbps a 1000-byte packet takes 10 ms. With a burst of 2000 bytes an idle link starts
    // 20 ms in the past, so two packets leave at once and a third 10 ms later.
    const int64_t start = std::max(link_free_us_, now - burst_us);
    link_free_us_ = start + tx;
    departure = std::max(now, link_free_us_);
    counters_.max_queue_us = std::max(counters_.max_queue_us, wait);
  }
  int64_t deliver = departure + static_cast<int64_t>(s.delay_ms) * 1000;
  if (s.jitter_ms > 0) deliver += static_cast<int64_t>(jitter_draw * (s.jitter_ms * 1000 + 1));
  if (s.reorder > 0 && reorder_draw < s.reorder) {
    deliver += static_cast<int64_t>(s.reorder_ms) * 1000;  // overtaken by the packets after it
  } else {
    deliver = std::max(deliver, last_in_order_us_);  // jitter alone keeps the order
    // A held-back packet does not move this mark, otherwise the packets after it would wait too
    // and nothing would overtake it.
    last_in_order_us_ = deliver;
  }
  d.deliver_us = deliver;
  d.index = next_index_++;
  queue_.push(std::move(d));
  return true;
}

void LinkShaper::PopDue(std::vector<Datagram>* out) {
  const int64_t now = clock_->NowUs();
  while (!queue_.empty() && queue_.top().deliver_us <= now) {
    // top() is const, hence the cast. Moving takes the data but leaves deliver_us and index, which
    // the heap order depends on, and the pop follows at once.
    Datagram d = std::move(const_cast<Datagram&>(queue_.top()));
    queue_.pop();
    ++counters_.delivered;
    counters_.delivered_bytes += d.data.size();
    out->push_back(std::move(d));
  }
}

void LinkShaper::PopAll(std::vector<Datagram>* out) {
  while (!queue_.empty()) {
    Datagram d = std::move(const_cast<Datagram&>(queue_.top()));
    queue_.pop();
    ++counters_.delivered;
    counters_.delivered_bytes += d.data.size();
    out->push_back(std::move(d));
  }
}

int64_t LinkShaper::NextDueUs() const { return queue_.empty() ? INT64_MAX : queue_.top().deliver_us; }

}  // namespace rtts
