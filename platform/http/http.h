#pragma once
// Synchronous HTTP(S) requests over libcurl. TLS peer and host verification
// are always on; the CA bundle can be replaced (tests use their own CA).
#include <cstddef>
#include <cstdint>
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
  // Largest answer body accepted; a longer one aborts the transfer as it
  // arrives (0: no limit).
  size_t max_body_bytes = 0;
};

struct HttpResponse {
  // False when no HTTP answer came back (connection, TLS or time-out failure).
  bool ok = false;
  int status = 0;
  std::string body;
  // libcurl's text for a failed transfer.
  std::string error;
  // The answer was longer than max_body_bytes (ok is false, body empty);
  // body_size is then its announced length, or the bytes seen when it
  // announced none.
  bool too_large = false;
  uint64_t body_size = 0;
};

// Follows redirects: from an https URL only to https, from http to http or
// https. Safe to call from any thread.
HttpResponse HttpPerform(const HttpRequest& request);

// True when libcurl's URL parser accepts `url` and its scheme is http or https.
bool IsHttpUrl(const std::string& url);

// CA bundle used to verify servers from now on; empty restores the system's.
void SetHttpCaFile(const std::string& path);
std::string HttpCaFile();

}  // namespace plat
