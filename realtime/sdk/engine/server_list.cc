/*
 * Reads private "key=value" parameters out of a stream URL and turns them into a list of addresses
 * to connect to. PrepareServerList tries a remembered address, then "sfu_ip" with "sfu_port" after
 * the '@', then the load balancers after the '?'. Whichever source is used, AddServer does the
 * appending and checks host and port. GetServer then reads the list through its index, which it
 * also repairs and moves. The functions keep no state of their own and take no lock, so a list
 * shared between threads needs the caller's own locking.
 */
#include "realtime/sdk/engine/server_list.h"

#include <algorithm>
#include <cctype>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/engine/engine_config.h"

namespace mirel {
namespace {

// The empty test is needed because all_of is true for an empty range. There is no upper limit:
// "5x" and "-5" fail here, while "65536" passes and is left for AddServer to refuse.
bool IsDecimalNumber(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

void InsertParam(UrlParamMap* params, std::string key, std::string value) {
  // Only the key: values carry tokens and server addresses.
  NETSDK_LOGI("", "get url params, key=%s", key.c_str());
  // emplace leaves an existing key alone, which is what makes the first of two equal keys win.
  params->emplace(std::move(key), std::move(value));
}

}  // namespace

UrlParamMap GetUrlPrivateParamMap(const std::string& url, char separator) {
  UrlParamMap params;
  const size_t size = url.size();
  if (size < 2) {
    NETSDK_LOGE("", "empty url, size=%zu", size);
    return params;
  }
  NETSDK_LOGI("", "get param from url, separator=%c, url=%s", separator, RedactUrl(url).c_str());
  const size_t sep = url.find(separator);
  // The size check above keeps size - 1 from wrapping below zero.
  if (sep == std::string::npos || sep == size - 1) {
    NETSDK_LOGE("", "invalid format, url size=%zu, [%c] pos=%lu", size, separator,
                static_cast<unsigned long>(sep));
    return params;
  }
  size_t p = sep + 1;
  while (p < size) {
    const size_t amp = url.find('&', p);
    // The last pair has no '&' after it, so it is left to the block after the loop, with p at its
    // start.
    if (amp == std::string::npos) break;
    // The search is not limited to this pair. In "x?a&b=1" the pair "a" has p=2 and amp=3 but
    // finds the '=' at 5, so the test against amp skips it.
    const size_t eq = url.find('=', p);
    // A non-empty key and value, with the '=' inside this pair.
    if (eq != std::string::npos && eq > p && eq + 1 < amp) {
      InsertParam(&params, url.substr(p, eq - p), url.substr(eq + 1, amp - eq - 1));
    }
    p = amp + 1;
  }
  // After a trailing '&' p equals size, and nothing is left to read.
  if (p < size) {
    const size_t eq = url.find('=', p);
    if (eq != std::string::npos && eq > p && eq != size - 1) {
      InsertParam(&params, url.substr(p, eq - p), url.substr(eq + 1));
    }
  }
  NETSDK_LOGI("", "url params size=%zu", params.size());
  return params;
}

bool AddServer(ServerList* list, const std::string& host, uint32_t port) {
  // Port 0 is accepted. A port text of "-1" becomes 4294967295 in the callers' cast, so the upper
  // bound refuses negative ports too.
  if (host.empty() || port >= 65536) {
    NETSDK_LOGE("", "invalid param, server=%s:%d", host.c_str(), static_cast<int>(port));
    return false;
  }
  NETSDK_LOGI("", "add server=[%s:%d]", host.c_str(), static_cast<int>(port));
  list->servers.push_back(ServerAddr{host, port});
  return true;
}

bool GetServer(ServerList* list, std::string* host, uint32_t* port, bool advance) {
  const size_t size = list->servers.size();
  if (size == 0) {
    NETSDK_LOGE("", "invalid server vec, cur_idx=%d, size=%zu", list->index, size);
    host->clear();
    return false;
  }
  // An index out of range goes back to 0 before any advance: index 9 in a list of two yields entry
  // 1 with advance, entry 0 without.
  if (list->index < 0 || static_cast<size_t>(list->index) >= size) list->index = 0;
  // The move comes before the read, so advancing on a fresh list of several entries starts at the
  // second one.
  if (advance) list->index = static_cast<int32_t>((static_cast<size_t>(list->index) + 1) % size);
  const ServerAddr& server = list->servers[static_cast<size_t>(list->index)];
  *host = server.host;
  *port = server.port;
  NETSDK_LOGI("", "get server=%s:%d, next_server_flag=%d", host->c_str(), static_cast<int>(*port),
              advance ? 1 : 0);
  return true;
}

void ClearServers(ServerList* list) {
  list->servers.clear();
  list->index = 0;
}

void GetSingleTenfold(const std::string& text, ServerList* list) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == text.size() - 1) return;
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  NETSDK_LOGI("", "tenfold slb result=[%s:%s]", host.c_str(), port.c_str());
  AddServer(list, host, static_cast<uint32_t>(ConfigAtoi(port)));
}

void GetTenfoldIpAndPort(const std::string& url, ServerList* list) {
  ClearServers(list);
  const UrlParamMap params = GetUrlPrivateParamMap(url, '?');
  auto single = params.find("slb_ip");
  if (single != params.end()) GetSingleTenfold(single->second, list);
  auto multi = params.find("slb_i_multi");
  if (multi != params.end()) {
    const std::string& value = multi->second;
    size_t start = 0;
    // The final piece sets bar to the size and start to one past it, which ends the loop. Empty
    // pieces, as in "||", are skipped.
    while (start <= value.size()) {
      size_t bar = value.find('|', start);
      if (bar == std::string::npos) bar = value.size();
      if (bar > start) GetSingleTenfold(value.substr(start, bar - start), list);
      start = bar + 1;
    }
  }
  NETSDK_LOGI("", "tenfold server size=%zu", list->servers.size());
}

bool PrepareServerList(const std::string& url, const std::string& remembered_ip,
                       uint32_t remembered_port, ServerList* list) {
  if (!remembered_ip.empty()) {
    AddServer(list, remembered_ip, remembered_port);
    return !list->servers.empty();
  }
  const UrlParamMap params = GetUrlPrivateParamMap(url, '@');
  auto ip = params.find("sfu_ip");
  if (ip != params.end() && !ip->second.empty()) {
    auto port = params.find("sfu_port");
    // An sfu_ip without a usable sfu_port names no server: the load-balancer
    // parameters decide, as if neither were there.
    if (port != params.end() && IsDecimalNumber(port->second)) {
      AddServer(list, ip->second, static_cast<uint32_t>(ConfigAtoi(port->second)));
      // A numeric port that AddServer refuses, such as 65536, does not fall back to the load
      // balancers.
      return !list->servers.empty();
    }
    NETSDK_LOGW("", "sfu_ip without a numeric sfu_port, use the load balancers");
  }
  // This branch empties the list before filling it, unlike the two above, which append.
  GetTenfoldIpAndPort(url, list);
  return !list->servers.empty();
}

std::string StripUrlPrivateParams(const std::string& url) { return url.substr(0, url.find('@')); }

// The '?' is looked for first even when an '@' precedes it, so "s@x?y" yields "s@x".
std::string StripUrlParams(const std::string& url) {
  size_t end = url.find('?');
  if (end == std::string::npos) end = url.find('@');
  return url.substr(0, end);
}

}  // namespace mirel
