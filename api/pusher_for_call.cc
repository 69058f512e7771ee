#include "api/pusher_for_call.h"

#include <shared_mutex>
#include <unordered_map>

#include "api/tova_live_pusher.h"
#include "platform/dispatch/dispatch.h"

namespace api {
namespace {

// Never destroyed: engine threads may call until the process exits.
struct Registry {
  std::shared_mutex lock;
  std::unordered_map<const TovaLivePusher*, std::weak_ptr<TovaLivePusher>> live;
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
  r.live[pusher.get()] = pusher;
}

void DeletePusher(TovaLivePusher* pusher) {
  {
    Registry& r = Pushers();
    std::unique_lock<std::shared_mutex> l(r.lock);
    r.live.erase(pusher);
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
  const auto it = r.live.find(static_cast<const TovaLivePusher*>(context));
  if (it != r.live.end()) self_ = it->second.lock();
}

PusherForCall::~PusherForCall() {
  // Dropped while still counted as inside: a last reference is deleted on
  // the global queue.
  self_.reset();
  --t_engine_calls;
}

}  // namespace api
