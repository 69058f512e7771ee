#pragma once
// A test seam that loses pictures without a count: `drop` of every `of`
// pictures it sees, spread evenly over each run of `of` (the first of a run
// kept). The push tests set it on a stage to show that a picture lost where
// no stage counts it fails them. Off (0 of 1) unless a test sets it; seeing
// a picture while off costs one relaxed load.
#include <algorithm>
#include <atomic>
#include <cstdint>

namespace avcore {

class PictureDropSeam {
 public:
  // Drops `drop` of every `of` pictures from the next one on; 0, or an `of`
  // of 0 or less, turns it off. A `drop` above `of` drops them all.
  void Set(int drop, int of) {
    packed_.store(0, std::memory_order_relaxed);
    seen_.store(0, std::memory_order_relaxed);
    if (of <= 0 || drop <= 0) return;
    packed_.store(static_cast<uint64_t>(std::min(drop, of)) << 32 | static_cast<uint64_t>(of),
                  std::memory_order_relaxed);
  }

  // Whether the picture it sees now is one to drop.
  bool DropsNext() {
    const uint64_t packed = packed_.load(std::memory_order_relaxed);
    if (packed == 0) return false;
    const uint64_t drop = packed >> 32;
    const uint64_t of = packed & 0xffffffffu;
    const uint64_t k = seen_.fetch_add(1, std::memory_order_relaxed) % of;
    return (k + 1) * drop / of > k * drop / of;
  }

 private:
  // drop << 32 | of, 0 when off.
  std::atomic<uint64_t> packed_{0};
  // Pictures seen since it was set.
  std::atomic<uint64_t> seen_{0};
};

}  // namespace avcore
