/*
 * Runs a blocking name lookup on a task queue and posts the outcome back to the construction
 * thread, which stores it and emits SignalDone. The posted work holds a shared Trampoline instead
 * of the resolver itself; the destructor clears the pointer inside, so a late result finds nothing
 * to call. A non-null trampoline_ also means that a result is still due, which decides whether
 * Destroy deletes at once or leaves that to ResolveDone.
 */
#include "foundation/rtc_base/async_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/task_queue.h"
#include "foundation/rtc_base/thread.h"

namespace rtc {
namespace {

std::mutex g_lookup_mu;
// Callers must hold g_lookup_mu. The function object is never freed, so it stays usable during
// static destruction.
AsyncResolver::LookupFunction& LookupHook() {
  static auto* hook = new AsyncResolver::LookupFunction();
  return *hook;
}

// Returns a copy, so the mutex is not held while a slow lookup runs.
AsyncResolver::LookupFunction CurrentLookup() {
  std::lock_guard<std::mutex> lock(g_lookup_mu);
  if (LookupHook()) return LookupHook();
  return &AsyncResolver::ResolveHostname;
}

}  // namespace

int AsyncResolver::ResolveHostname(const std::string& host, int family,
                                   std::vector<IPAddress>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  int ret = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (ret != 0) return ret;
  for (addrinfo* cursor = result; cursor; cursor = cursor->ai_next) {
    if (family != AF_UNSPEC && cursor->ai_family != family) continue;
    IPAddress ip;
    if (IPFromAddrInfo(cursor, &ip)) out->push_back(ip);
  }
  freeaddrinfo(result);
  return 0;
}

void AsyncResolver::SetLookupForTesting(LookupFunction lookup) {
  std::lock_guard<std::mutex> lock(g_lookup_mu);
  LookupHook() = std::move(lookup);
}

AsyncResolver::AsyncResolver() : construction_thread_(Thread::Current()) {}

AsyncResolver::~AsyncResolver() {
  // Must come before the queue is reset: the lookup may still post its result during that wait,
  // and the functor then has to find null.
  if (trampoline_) trampoline_->resolver = nullptr;
  addresses_.clear();
  resolver_queue_.reset();  // waits for a lookup still running
  trampoline_.reset();
}

void AsyncResolver::Start(const SocketAddress& addr) {
  resolver_queue_ = std::make_unique<TaskQueue>("AsyncResolverQueue", TaskQueue::Priority::NORMAL);
  addr_ = addr;
  trampoline_ = std::make_shared<Trampoline>(this);
  LookupFunction lookup = CurrentLookup();
  resolver_queue_->PostTask([trampoline = trampoline_, addr, thread = construction_thread_,
                             lookup = std::move(lookup)]() mutable {
    std::vector<IPAddress> addresses;
    int error = lookup(addr.hostname(), addr.ipaddr().family(), &addresses);
    // A failed lookup may have left entries behind; they must not reach the resolver.
    if (error != 0) addresses.clear();
    thread->PostFunctor(
        Location("AsyncResolver::Start::lambda", __FILE__ ":130"),
        [trampoline = std::move(trampoline), error, addresses = std::move(addresses)]() mutable {
          if (trampoline->resolver) trampoline->resolver->ResolveDone(error, std::move(addresses));
        });
  });
}

void AsyncResolver::ResolveDone(int error, std::vector<IPAddress> addresses) {
  error_ = error;
  addresses_ = std::move(addresses);
  if (destroy_called_) {
    delete this;
    return;
  }
  SignalDone(this);
  // A slot may have called Destroy(false) during the emission. trampoline_ was still set then, so
  // the deletion was put off until here.
  if (destroy_called_) {
    delete this;
    return;
  }
  trampoline_.reset();
}

bool AsyncResolver::GetResolvedAddress(int family, SocketAddress* addr) const {
  // error_ starts at -1, so this also fails before a result has arrived.
  if (error_ != 0 || addresses_.empty()) return false;
  *addr = addr_;
  for (const IPAddress& ip : addresses_) {
    if (LogMessage::Loggable(LS_INFO)) {
      RTC_LOG(LS_INFO) << "GetResolvedAddress family " << family << " ipaddr " << ip.ToString();
    }
    if (ip.family() == family) {
      addr->SetResolvedIP(ip);
      return true;
    }
  }
  return false;
}

int AsyncResolver::GetError() const { return error_; }

void AsyncResolver::Destroy(bool wait) {
  if (wait || !trampoline_) {
    delete this;
    return;
  }
  destroy_called_ = true;
}

}  // namespace rtc
