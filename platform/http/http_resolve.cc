/*
 * Keeps process-wide host overrides and renders them as libcurl resolve entries for both clients.
 * Withdrawn names stay listed as removals, because a long-lived handle may still have the old
 * address in its DNS cache.
 */
#include "platform/http/http_resolve.h"

#include <map>
#include <mutex>
#include <set>

namespace plat {
namespace {

struct ResolveState {
  std::mutex lock;
  std::map<std::string, std::string> active;
  // A name is never here and in active at once.
  std::set<std::string> removed;
};

ResolveState& State() {
  static ResolveState* state = new ResolveState();
  return *state;
}

}  // namespace

void SetHttpResolveOverride(const std::string& host_port, const std::string& address) {
  if (host_port.empty()) return;
  std::lock_guard<std::mutex> l(State().lock);
  if (address.empty()) {
    // Only a name that was active needs a removal; unknown names leave no trace.
    if (State().active.erase(host_port)) State().removed.insert(host_port);
  } else {
    State().active[host_port] = address;
    State().removed.erase(host_port);
  }
}

void ClearHttpResolveOverrides() {
  std::lock_guard<std::mutex> l(State().lock);
  for (const auto& [host_port, address] : State().active) State().removed.insert(host_port);
  State().active.clear();
}

std::vector<std::string> HttpResolveEntries() {
  std::lock_guard<std::mutex> l(State().lock);
  std::vector<std::string> entries;
  // The leading minus tells libcurl to drop the cached address.
  for (const std::string& host_port : State().removed) entries.push_back("-" + host_port);
  for (const auto& [host_port, address] : State().active) {
    entries.push_back(host_port + ":" + address);
  }
  return entries;
}

}  // namespace plat
