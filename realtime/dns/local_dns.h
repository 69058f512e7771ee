#pragma once
// The system resolver on a detached thread per lookup. The lookup thread and
// the resolver share a counted context; letting go of it clears its callback,
// so a lookup that ends after its resolver has moved on (or gone) calls nobody.
#include <cstdint>
#include <functional>
#include <string>

#include "realtime/dns/dns_interface.h"

namespace mirel {

class LocalDns : public DnsInterface {
 public:
  // Resolves `host` to dotted IPv4 text; false when it cannot.
  using Resolver = std::function<bool(const std::string& host, std::string* ip)>;

  explicit LocalDns(DnsCallback* callback);
  ~LocalDns() override;

  // Retires the current lookup, if any, and starts one for the host of `url`
  // on a thread of its own: 0, or -1 (base check, or no thread).
  int GetIp(const std::string& url) override;
  // Lets go of the current lookup: its answer, when it comes, is dropped.
  void Retire();

  // The host of `url`: after "://" when present, up to the first '/', or an
  // earlier ':'; at most 1023 characters.
  static std::string HostFromUrl(const std::string& url);
  // getaddrinfo for IPv4; the first address as dotted text.
  static bool ResolveHost(const std::string& host, std::string* ip);

  // Replaces the system resolver for later lookups (null restores it). The
  // function runs on lookup threads and must stay callable until they end.
  static void SetResolverForTesting(Resolver resolver);
  struct ContextCounts {
    int64_t made = 0;
    int64_t freed = 0;
  };
  static ContextCounts ContextCountsForTesting();
  // Waits (up to `timeout_ms`) until `freed` reaches `made`, or with
  // `at_least` of 0 or more until `freed` reaches `at_least`.
  static bool WaitContextsFreedForTesting(int64_t timeout_ms, int64_t at_least = -1);

 private:
  struct Context;

  Context* context_ = nullptr;
};

}  // namespace mirel
