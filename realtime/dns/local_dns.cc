/*
 * Resolves a URL's host on a detached thread and reports through a callback that can be withdrawn
 * at any time. GetIp creates a context shared by the resolver and the thread, each holding one
 * reference, and the last to release it deletes it. The thread calls back with the context's mutex
 * held, so Retire either clears the callback in time or waits until the running call is over. The
 * callback must therefore not retire or destroy its own resolver.
 */
#include "realtime/dns/local_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread/thread.h"
#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

// Includes the terminating zero, so a host has at most 1023 characters.
constexpr size_t kHostCapacity = 1024;

// Never destroyed: detached lookup threads may outlive static destruction.
struct Globals {
  std::mutex resolver_mu;
  LocalDns::Resolver* resolver = nullptr;  // guarded by resolver_mu
  std::mutex count_mu;
  std::condition_variable count_cv;
  LocalDns::ContextCounts counts;  // guarded by count_mu
};

Globals& G() {
  static Globals* globals = new Globals;
  return *globals;
}

}  // namespace

// What a lookup needs after its LocalDns is gone. Constructor and destructor keep the counts the
// tests wait on.
struct LocalDns::Context {
  Context() {
    std::lock_guard<std::mutex> lock(G().count_mu);
    ++G().counts.made;
  }
  ~Context() {
    std::lock_guard<std::mutex> lock(G().count_mu);
    ++G().counts.freed;
    G().count_cv.notify_all();
  }

  // Drops one holder's reference; the last one deletes the context.
  static void Release(Context* context) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(context->mu);
      NETSDK_LOGI("", "release dns context=%p, ref cnt=%d", static_cast<void*>(context),
                  context->ref);
      // Whichever holder releases first ends the reporting; for the thread that is after its own
      // call.
      context->callback = nullptr;
      last = --context->ref == 0;
    }
    // Deleted only after the lock is released, since the mutex is part of the context.
    if (last) delete context;
  }

  char host[kHostCapacity] = {0};
  DnsCallback* callback = nullptr;  // guarded by mu
  std::mutex mu;
  int32_t ref = 2;  // the resolver and the lookup thread
  std::string url;
};

LocalDns::LocalDns(DnsCallback* callback) : DnsInterface(callback) {}

LocalDns::~LocalDns() {
  NETSDK_LOGI("", "local dns, free context=%p", static_cast<void*>(context_));
  Retire();
}

void LocalDns::Retire() {
  if (!context_) return;
  Context::Release(context_);
  context_ = nullptr;
}

std::string LocalDns::HostFromUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find('/', start);
  if (end == std::string::npos) end = url.size();
  const size_t colon = url.find(':', start);
  if (colon != std::string::npos && colon < end) end = colon;
  return url.substr(start, std::min(end - start, kHostCapacity - 1));
}

bool LocalDns::ResolveHost(const std::string& host, std::string* ip) {
  ip->clear();
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  bool ok = false;
  // Takes the first IPv4 address that can be written as text.
  for (addrinfo* ai = result; ai && !ok; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
      *ip = text;
      ok = true;
    }
  }
  freeaddrinfo(result);
  return ok;
}

int LocalDns::GetIp(const std::string& url) {
  // Checked before retiring, so a rejected URL leaves an earlier lookup running.
  if (DnsInterface::GetIp(url) != 0) return -1;
  Retire();
  auto* context = new Context;
  NETSDK_LOGI("", "ctor dns context=%p", static_cast<void*>(context));
  const std::string host = HostFromUrl(url);
  // The array is zero-filled and the host at most 1023 bytes, so a terminator always remains.
  std::memcpy(context->host, host.data(), host.size());
  context->callback = callback_;
  context->url = url;
  context_ = context;
  try {
    // Captures the context and not this, because the LocalDns may be destroyed while the lookup
    // blocks.
    std::thread([context] {
      plat::SetCurrentThreadName("netsdk_dns");
      std::string ip;
      bool ok;
      std::unique_lock<std::mutex> seam(G().resolver_mu);
      if (G().resolver) {
        // Copied under the lock and called without it, so a slow lookup blocks neither other
        // lookups nor a change of resolver.
        Resolver resolver = *G().resolver;
        seam.unlock();
        ok = resolver(context->host, &ip);
      } else {
        seam.unlock();
        ok = ResolveHost(context->host, &ip);
      }
      if (!ok) ip.clear();
      {
        std::lock_guard<std::mutex> lock(context->mu);
        if (context->callback) {
          context->callback->OnDnsResult(context->url, ip, ok ? kDnsResolved : kDnsFailed);
        }
      }
      Context::Release(context);
    }).detach();
  } catch (const std::system_error& e) {
    NETSDK_LOGE("", "dns thread start fail, error=%s", e.what());
    // The thread never ran, so both references are dropped here: this takes the count from 2 to 1,
    // and Retire deletes the context.
    Context::Release(context);  // the thread's reference
    Retire();
    return -1;
  }
  return 0;
}

void LocalDns::SetResolverForTesting(Resolver resolver) {
  std::lock_guard<std::mutex> lock(G().resolver_mu);
  delete G().resolver;
  // An empty function brings back the system lookup.
  G().resolver = resolver ? new Resolver(std::move(resolver)) : nullptr;
}

LocalDns::ContextCounts LocalDns::ContextCountsForTesting() {
  std::lock_guard<std::mutex> lock(G().count_mu);
  return G().counts;
}

bool LocalDns::WaitContextsFreedForTesting(int64_t timeout_ms, int64_t at_least) {
  Globals& g = G();
  std::unique_lock<std::mutex> lock(g.count_mu);
  return g.count_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] {
    // A negative at_least waits until every context made has been freed; otherwise the total freed
    // since the process started has to reach it. The result is false if the time runs out first.
    return at_least < 0 ? g.counts.freed == g.counts.made : g.counts.freed >= at_least;
  });
}

}  // namespace mirel
