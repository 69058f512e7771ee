#include "api/pusher_for_call.h"

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "api/tova_live_pusher.h"
#include "platform/dispatch/dispatch.h"

namespace api {
namespace {

// Never destroyed: engine threads may call until the process exits.
struct Registry {
  std::shared_mutex lock;
  // Numbers count up from 1 and are never given out twice.
  uint64_t last_number = 0;
  std::unordered_map<uint64_t, std::weak_ptr<TovaLivePusher>> live;
  std::unordered_map<const TovaLivePusher*, uint64_t> numbers;
};
Registry& Pushers() {
  static Registry* registry = new Registry();
  return *registry;
}

// Engine functions running on this thread.
thread_local int t_engine_calls = 0;

}  // namespace

void RegisterPusher(const std::shared_ptr<TovaLivePusher>& pusher) {
  Registry& r = Pushers();
  std::unique_lock<std::shared_mutex> l(r.lock);
  const uint64_t number = ++r.last_number;
  r.live[number] = pusher;
  r.numbers[pusher.get()] = number;
}

void* CallContext(const TovaLivePusher* pusher) {
  Registry& r = Pushers();
  std::shared_lock<std::shared_mutex> l(r.lock);
  const auto it = r.numbers.find(pusher);
  if (it == r.numbers.end()) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(it->second));
}

void DeletePusher(TovaLivePusher* pusher) {
  {
    Registry& r = Pushers();
    std::unique_lock<std::shared_mutex> l(r.lock);
    const auto it = r.numbers.find(pusher);
    if (it != r.numbers.end()) {
      r.live.erase(it->second);
      r.numbers.erase(it);
    }
  }
  if (t_engine_calls > 0) {
    plat::DispatchQueue::Global()->Async([pusher] { delete pusher; });
  } else {
    delete pusher;
  }
}

PusherForCall::PusherForCall(void* context) {
  ++t_engine_calls;
  if (!context) return;
  Registry& r = Pushers();
  std::shared_lock<std::shared_mutex> l(r.lock);
  const auto it = r.live.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  if (it != r.live.end()) self_ = it->second.lock();
}

PusherForCall::~PusherForCall() {
  // Dropped while still counted as inside: a last reference is deleted on
  // the global queue.
  self_.reset();
  --t_engine_calls;
}

}  // namespace api
