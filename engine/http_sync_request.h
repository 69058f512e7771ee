#pragma once
// Synchronous HTTP request with the status and body the engine's services use.
#include <cstdint>
#include <map>
#include <string>

namespace avcore {

struct HttpResult {
  int32_t status = 0;
  std::string body;
};

// Method 1 is POST, any other value GET. The body is kept only for status
// 200. A URL without "http://" or "https://" gives 400 "bad request, invalid
// url" and sends nothing; a transport failure gives 400 "callfailed, error != nil".
HttpResult HttpSyncRequest(const std::string& url, int32_t method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& body);

}  // namespace avcore
