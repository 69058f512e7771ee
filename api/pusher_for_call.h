#pragma once
// How the engine's functions reach the pusher behind their context. The
// context is a number the pusher got when it was registered, never given to
// another pusher; it is looked up among the live pushers, so a call that
// comes after the pusher has gone (an engine held a while longer elsewhere)
// finds nothing, even when a new pusher sits at the old one's address.
#include <memory>

class TovaLivePusher;

namespace api {

// A new pusher from `initWithConfig` or `initWithStreamingConfig`: findable from now on. Its deleter must
// be DeletePusher.
void RegisterPusher(const std::shared_ptr<TovaLivePusher>& pusher);
// The context to hand the engine for a registered pusher; null for one that
// is not (or no longer) registered.
void* CallContext(const TovaLivePusher* pusher);
// The deleter of every pusher. A pusher whose last reference goes inside an
// engine function is deleted on the global queue, never on the engine's own
// thread (its teardown deletes the engine, which joins that thread).
void DeletePusher(TovaLivePusher* pusher);

// The pusher behind a context, kept alive for one engine function's call;
// null for a null context or a pusher that has gone or is going.
class PusherForCall {
 public:
  explicit PusherForCall(void* context);
  ~PusherForCall();
  PusherForCall(const PusherForCall&) = delete;
  PusherForCall& operator=(const PusherForCall&) = delete;

  TovaLivePusher* get() const { return self_.get(); }
  const std::shared_ptr<TovaLivePusher>& shared() const { return self_; }

 private:
  std::shared_ptr<TovaLivePusher> self_;
};

}  // namespace api
