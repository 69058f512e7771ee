/*
 * Turns lookup requests into result messages, with one lookup pending at a time. A request sets
 * state_ to pending and starts the resolver; whichever comes first, the answer on the lookup
 * thread or the timeout check, sets it back to idle under mu_ and posts the result, so the other
 * finds nothing to do. mu_ is released before calls to the resolver and before posting, because a
 * lookup thread holds its context's mutex while it waits for mu_.
 */
#include "realtime/dns/dns_plugin.h"

#include <cstdint>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/redact_url.h"

namespace mirel {

DnsPlugin::DnsPlugin() : resolver_(std::make_unique<LocalDns>(this)) { SetName("DnsPlugin"); }

// The resolver goes first, while mu_ and tag_ still exist: as the first member declared it would
// otherwise be destroyed after them, and a lookup thread could still be using them.
DnsPlugin::~DnsPlugin() {
  // Waits for a lookup thread that is calling OnDnsResult; later ones call nobody.
  resolver_.reset();
}

bool DnsPlugin::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == 1;
}

void DnsPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) return;
  if (msg->id == kMsgDnsTimeCheck) {
    CheckTimeout();
    return;
  }
  if (msg->id != kMsgDnsGetIp) return;
  auto* request = static_cast<DnsGetIpMsg*>(msg);
  const std::string tag = request->tag;
  uint32_t state;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored even when the answer is busy, so the pending lookup's result will carry this newer
    // tag.
    tag_ = tag;
    state = state_;
  }
  NETSDK_LOGI(tag.c_str(), "dns stat=%d, url=%s", static_cast<int>(state),
              RedactUrl(request->url).c_str());
  if (state == 1) {
    PostResult(kDnsBusy, "", "", tag);
    return;
  }
  // Pending before the lookup starts, so that even an immediate answer is
  // taken; an earlier, timed-out lookup is retired first so that its late
  // answer cannot be taken for this one.
  resolver_->Retire();
  {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t now = static_cast<uint64_t>(MirelNowMs());
    // Saturates instead of wrapping, so a huge timeout means practically no deadline rather than
    // one already past.
    deadline_ms_ = request->timeout_ms > UINT64_MAX - now ? UINT64_MAX : now + request->timeout_ms;
    state_ = 1;
  }
  if (resolver_->GetIp(request->url) != 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      deadline_ms_ = 0;
      state_ = 0;
    }
    NETSDK_LOGD(tag.c_str(), "GetIp error input");
    PostResult(kDnsRejected, request->url, "", tag);
  }
}

void DnsPlugin::OnTime() { CheckTimeout(); }

void DnsPlugin::CheckTimeout() {
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The deadline itself is still in time: with 102000 the timeout comes at 102001.
    if (state_ != 1 || static_cast<uint64_t>(MirelNowMs()) <= deadline_ms_) return;
    state_ = 0;
    deadline_ms_ = 0;
    tag = tag_;
  }
  PostResult(kDnsTimedOut, "", "", tag);
}

void DnsPlugin::OnDnsResult(const std::string& url, const std::string& ip, uint32_t code) {
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != 1) {
      NETSDK_LOGD("", "callback on Dns result skip");
      return;
    }
    state_ = 0;
    deadline_ms_ = 0;
    tag = tag_;
  }
  PostResult(code, url, ip, tag);
}

void DnsPlugin::PostResult(uint32_t code, const std::string& url, const std::string& ip,
                           const std::string& tag) {
  auto* result = new DnsResultMsg;
  result->tag = tag;
  result->url = url;
  result->code = code;
  result->ip = ip;
  PostMsgToLinked(result, true);
}

}  // namespace mirel
