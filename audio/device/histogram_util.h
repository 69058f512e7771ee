#pragma once
// Enumeration samples through the process-wide histogram registry, each
// histogram looked up by name once and kept in the caller's cache.
#include <atomic>

#include "foundation/system_wrappers/metrics.h"

namespace webrtc {

inline void AddEnumerationSample(std::atomic<metrics::Histogram*>& cache, const char* name,
                                 int boundary, int sample) {
  metrics::Histogram* h = cache.load(std::memory_order_acquire);
  if (h == nullptr) {
    metrics::Histogram* made = metrics::HistogramFactoryGetEnumeration(name, boundary);
    // Another thread may have won the race; either pointer names the same histogram.
    if (!cache.compare_exchange_strong(h, made, std::memory_order_acq_rel)) {
      made = h;
    }
    h = made;
  }
  metrics::HistogramAdd(h, sample);
}

}  // namespace webrtc
