#pragma once
// Synchronous HTTP(S) requests over libcurl. TLS peer and host verification
// are always on; the CA bundle can be replaced (tests use their own CA).
#include <string>
#include <utility>
#include <vector>

namespace plat {

struct HttpRequest {
  enum class Method { kGet, kPost };
  Method method = Method::kGet;
  std::string url;
  // Header fields in the order they are sent; nothing is added by us.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent only when not empty.
  std::string body;
  long timeout_ms = 60000;
};

struct HttpResponse {
  // False when no HTTP answer came back (connection, TLS or time-out failure).
  bool ok = false;
  int status = 0;
  std::string body;
  // libcurl's text for a failed transfer.
  std::string error;
};

// Follows redirects (http and https only). Safe to call from any thread.
HttpResponse HttpPerform(const HttpRequest& request);

// CA bundle used to verify servers from now on; empty restores the system's.
void SetHttpCaFile(const std::string& path);
std::string HttpCaFile();

}  // namespace plat
