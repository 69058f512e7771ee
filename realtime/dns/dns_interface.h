#pragma once
// Host name resolution of the network SDK: a resolver that answers through a
// callback.
#include <cstdint>
#include <string>

namespace mirel {

// Result codes of a lookup.
enum DnsResultCode : uint32_t {
  kDnsResolved = 0,
  kDnsTimedOut = 1,
  kDnsRejected = 2,  // bad URL
  kDnsFailed = 3,
  kDnsBusy = 4,      // a lookup is already pending
};

class DnsCallback {
 public:
  virtual ~DnsCallback() = default;
  virtual void OnDnsResult(const std::string& url, const std::string& ip, uint32_t code) = 0;
};

class DnsInterface {
 public:
  explicit DnsInterface(DnsCallback* callback) : callback_(callback) {}
  virtual ~DnsInterface() = default;
  DnsInterface(const DnsInterface&) = delete;
  DnsInterface& operator=(const DnsInterface&) = delete;

  // Starts resolving the host of `url`: 0, or -1 for a URL shorter than 8
  // characters or without a callback.
  virtual int GetIp(const std::string& url) {
    return url.size() < 8 || !callback_ ? -1 : 0;
  }

 protected:
  DnsCallback* const callback_;
};

}  // namespace mirel
