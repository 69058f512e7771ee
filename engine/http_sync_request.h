#pragma once
// Synchronous HTTP request with the status and body the engine's services use.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace avcore {

struct HttpResult {
  int32_t status = 0;
  std::string body;
  // The answer was longer than the caller's limit and not read to its end
  // (status 400 as for a transport failure); its announced or seen length.
  bool too_large = false;
  uint64_t body_size = 0;
};

// Method 1 is POST, any other value GET. The body is kept only for status
// 200. A URL without "http://" or "https://" gives 400 "bad request, invalid
// url" and sends nothing; a transport failure gives 400 "callfailed, error != nil".
// `max_body_bytes` (0: none) bounds the answer: a longer one is abandoned as
// it arrives.
HttpResult HttpSyncRequest(const std::string& url, int32_t method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& body, size_t max_body_bytes = 0);

}  // namespace avcore
