#pragma once
// The network SDK's name-resolution plugin: resolves the host of a stream URL
// (message 601) and answers the event address with message 603. One lookup is
// pending at a time; a request meanwhile is answered "busy" (code 4). The
// deadline is checked by OnTime and by message 602, which an engine that
// registers this plugin without a timer posts while a lookup is pending.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/dns/dns_interface.h"
#include "realtime/dns/local_dns.h"
#include "realtime/sdk/common/plugin.h"

namespace mirel {

class DnsPlugin : public Plugin, public DnsCallback {
 public:
  DnsPlugin();
  ~DnsPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;
  // From the lookup thread.
  void OnDnsResult(const std::string& url, const std::string& ip, uint32_t code) override;

  bool pending();

 private:
  void CheckTimeout();
  void PostResult(uint32_t code, const std::string& url, const std::string& ip,
                  const std::string& tag);

  std::unique_ptr<LocalDns> resolver_;
  std::mutex mu_;
  uint64_t deadline_ms_ = 0;  // guarded by mu_; 0 when none
  uint32_t state_ = 0;        // guarded by mu_; 0 idle, 1 pending
  std::string tag_;           // guarded by mu_; of the latest request
};

}  // namespace mirel
