/*
 * Records samples in named histograms held by one registry. A factory call finds or makes the
 * entry under the registry lock and returns a raw pointer; adding a sample then needs only that
 * histogram's own lock. The query functions look a name up, copy the whole record and count in the
 * copy.
 */
#include "foundation/system_wrappers/metrics.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace webrtc {
namespace metrics {

class Histogram {
 public:
  explicit Histogram(HistogramInfo info) : info_(std::move(info)) {}

  void Add(int sample) {
    // An enumeration keeps 0 to boundary - 1 and puts larger values in the
    // boundary bucket; counts clamp to min and max.
    std::lock_guard<std::mutex> lock(mutex_);
    info_.samples.push_back(std::clamp(sample, info_.min, info_.max));
  }

  // Returns a copy, so the caller can read the samples while other threads go on adding.
  HistogramInfo Info() {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    info_.samples.clear();
  }

 private:
  std::mutex mutex_;
  HistogramInfo info_;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Histogram>> histograms;
};

Registry& GetRegistry() {
  // Never deleted, so histogram pointers stay valid while static objects are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

Histogram* GetOrMake(const std::string& name, const HistogramInfo& info) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A new name gets an empty slot here. For a known name `info` is ignored, so the limits of the
  // first call stay in force.
  auto& slot = r.histograms[name];
  if (!slot) slot = std::make_unique<Histogram>(info);
  return slot.get();
}

Histogram* Find(const std::string& name) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.histograms.find(name);
  return it == r.histograms.end() ? nullptr : it->second.get();
}

}  // namespace

Histogram* HistogramFactoryGetCounts(const std::string& name, int min, int max,
                                     int bucket_count) {
  HistogramInfo info;
  info.kind = HistogramInfo::kCounts;
  info.min = min;
  info.max = max;
  info.bucket_count = bucket_count;
  return GetOrMake(name, info);
}

Histogram* HistogramFactoryGetEnumeration(const std::string& name, int boundary) {
  HistogramInfo info;
  info.kind = HistogramInfo::kEnumeration;
  info.min = 0;
  info.max = boundary;
  // One bucket more than the boundary holds the clamped values: boundary 4 gives 5 buckets, and a
  // sample of 9 is kept as 4.
  info.bucket_count = boundary + 1;
  return GetOrMake(name, info);
}

void HistogramAdd(Histogram* histogram, int sample) {
  if (histogram != nullptr) histogram->Add(sample);
}

bool GetHistogramInfo(const std::string& name, HistogramInfo* info) {
  Histogram* h = Find(name);
  if (h == nullptr) return false;
  *info = h->Info();
  return true;
}

int NumEvents(const std::string& name, int sample) {
  HistogramInfo info;
  if (!GetHistogramInfo(name, &info)) return 0;
  return static_cast<int>(std::count(info.samples.begin(), info.samples.end(), sample));
}

int NumSamples(const std::string& name) {
  HistogramInfo info;
  if (!GetHistogramInfo(name, &info)) return 0;
  return static_cast<int>(info.samples.size());
}

void ResetSamples() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The lock order is registry first, then histogram.
  for (auto& entry : r.histograms) entry.second->Reset();
}

}  // namespace metrics
}  // namespace webrtc
