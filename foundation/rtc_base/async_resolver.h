#pragma once
// Host name lookup on a queue of its own; the result comes back to the
// thread that made the resolver.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/ip_address.h"
#include "foundation/rtc_base/sigslot.h"
#include "foundation/rtc_base/socket_address.h"

namespace rtc {

class TaskQueue;
class Thread;

class AsyncResolverInterface {
 public:
  AsyncResolverInterface() = default;
  virtual ~AsyncResolverInterface() = default;

  virtual void Start(const SocketAddress& addr) = 0;
  // The first address of `family`, with the host name kept.
  virtual bool GetResolvedAddress(int family, SocketAddress* addr) const = 0;
  virtual int GetError() const = 0;
  // Deletes the resolver; with wait false while a lookup runs, deletion
  // happens when its result arrives (without SignalDone).
  virtual void Destroy(bool wait) = 0;

  sigslot::signal1<AsyncResolverInterface*> SignalDone;
};

class AsyncResolver : public AsyncResolverInterface {
 public:
  // Looks `host` up for `family`; returns 0 and fills `out`, or an error code.
  using LookupFunction =
      std::function<int(const std::string& host, int family, std::vector<IPAddress>* out)>;

  // Must be made on an rtc::Thread; results are delivered there.
  AsyncResolver();

  void Start(const SocketAddress& addr) override;
  bool GetResolvedAddress(int family, SocketAddress* addr) const override;
  int GetError() const override;
  void Destroy(bool wait) override;

  const std::vector<IPAddress>& addresses() const { return addresses_; }

  // getaddrinfo with AI_ADDRCONFIG; results in lookup order.
  static int ResolveHostname(const std::string& host, int family, std::vector<IPAddress>* out);
  // Replaces the name lookup of later Starts (null restores ResolveHostname).
  static void SetLookupForTesting(LookupFunction lookup);

 protected:
  ~AsyncResolver() override;

 private:
  struct Trampoline {
    explicit Trampoline(AsyncResolver* r) : resolver(r) {}
    AsyncResolver* resolver;  // written and read on the construction thread only
  };

  void ResolveDone(int error, std::vector<IPAddress> addresses);

  std::shared_ptr<Trampoline> trampoline_;
  Thread* const construction_thread_;
  bool destroy_called_ = false;
  std::unique_ptr<TaskQueue> resolver_queue_;
  SocketAddress addr_;
  std::vector<IPAddress> addresses_;
  int error_ = -1;
};

}  // namespace rtc
