// Configuration maps and stream URLs as the network SDK engine reads them:
// the first line is a URL, every further line a "key=value" configuration
// entry. Checks the invariants of what comes out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "realtime/dns/local_dns.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/engine/engine_config.h"
#include "realtime/sdk/engine/server_list.h"

// libFuzzer calls this once before the first input. With logging off, the lines that
// ParseConfiguration writes for each group do not slow the runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Without a newline `end` is npos, so the whole input is the URL and the loop adds no entry.
  size_t end = text.find('\n');
  const std::string url = text.substr(0, end);
  mirel::ConfigMap map;
  while (end != std::string::npos) {
    const size_t start = end + 1;
    end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    const size_t eq = line.find('=');
    // Splits at the first '=': "a=b=c" stores "b=c" under "a". A line without '=' is dropped, and
    // a repeated key keeps its last value.
    if (eq != std::string::npos) map[line.substr(0, eq)] = line.substr(eq + 1);
  }

  mirel::NetsdkEngineConfig config;
  mirel::ParseConfiguration(map, &config);
  // These bounds must hold for any map, since a rejected value keeps its default: 15 for the
  // timer, 2048 for the queue.
  if (config.transport_type > 1 || config.trans.timer_interval < 5 ||
      config.trans.timer_interval > 50 || config.netsdk.netsdk_msg_queue_size < 512) {
    __builtin_trap();
  }
  for (char separator : {'?', '@'}) {
    for (const auto& [key, value] : mirel::GetUrlPrivateParamMap(url, separator)) {
      if (key.empty() || value.empty()) __builtin_trap();
    }
  }
  // One list is prepared twice, first without a given address and then with one, before servers
  // are drawn from it.
  mirel::ServerList list;
  mirel::PrepareServerList(url, "", mirel::kDefaultServerPort, &list);
  mirel::PrepareServerList(url, "10.0.0.1", mirel::kDefaultServerPort, &list);
  std::string host;
  uint32_t port = 0;
  for (int i = 0; i < 3; ++i) {
    if (mirel::GetServer(&list, &host, &port, i > 0) && (host.empty() || port > 65535)) {
      __builtin_trap();
    }
  }
  if (mirel::StripUrlParams(url).size() > url.size()) __builtin_trap();
  if (mirel::StripUrlPrivateParams(url).size() > url.size()) __builtin_trap();
  if (mirel::LocalDns::HostFromUrl(url).size() > 1023) __builtin_trap();
  // The result is not checked; the call is there to expose a crash.
  mirel::RedactUrl(url);
  return 0;
}
