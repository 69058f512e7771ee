#include "foundation/thread_send_counts.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/thread/thread.h"

namespace avcore {
namespace {

struct Entry {
  pid_t tid = 0;
  std::atomic<uint64_t> sent{0};
};

// Entries of the running threads. The registry outlives every thread that
// registers (it is never destroyed), so a thread ending at process exit
// still finds it.
struct Registry {
  std::mutex mu;
  std::vector<Entry*> entries;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// The calling thread's entry, registered at its first send and removed as
// the thread ends.
class Holder {
 public:
  Entry* Get() {
    if (!entry_) {
      entry_ = new Entry;
      entry_->tid = plat::CurrentThreadId();
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> lock(r.mu);
      r.entries.push_back(entry_);
    }
    return entry_;
  }
  ~Holder() {
    if (!entry_) return;
    Registry& r = TheRegistry();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      r.entries.erase(std::remove(r.entries.begin(), r.entries.end(), entry_), r.entries.end());
    }
    delete entry_;
  }

 private:
  Entry* entry_ = nullptr;
};

}  // namespace

void CountVideoSentOnThisThread() {
  static thread_local Holder holder;
  holder.Get()->sent.fetch_add(1, std::memory_order_relaxed);
}

std::vector<ThreadVideoSends> VideoSendsByThread() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<ThreadVideoSends> out;
  out.reserve(r.entries.size());
  for (const Entry* e : r.entries) out.push_back({e->tid, e->sent.load(std::memory_order_relaxed)});
  return out;
}

}  // namespace avcore
