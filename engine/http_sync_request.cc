/*
 * Performs one blocking request and folds its outcome into a status and a body. The URL is checked
 * first, so a refused one never reaches HttpPerform.
 */
#include "engine/http_sync_request.h"

#include <algorithm>
#include <cctype>

#include "platform/http/http.h"

namespace avcore {

HttpResult HttpSyncRequest(const std::string& url, int32_t method,
                           const std::map<std::string, std::string>& headers,
                           const std::string& body, size_t max_body_bytes) {
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The lower-case copy serves this check alone; the request is sent with the URL as given.
  if (lower.find("http://") == std::string::npos && lower.find("https://") == std::string::npos) {
    return HttpResult{400, "bad request, invalid url"};
  }
  plat::HttpRequest request;
  request.method = method == 1 ? plat::HttpRequest::Method::kPost : plat::HttpRequest::Method::kGet;
  request.url = url;
  request.headers.assign(headers.begin(), headers.end());
  request.body = body;
  request.max_body_bytes = max_body_bytes;
  plat::HttpResponse response = plat::HttpPerform(request);
  if (!response.ok) {
    HttpResult failed{400, "callfailed, error != nil"};
    failed.too_large = response.too_large;
    failed.body_size = response.body_size;
    return failed;
  }
  HttpResult result;
  result.status = response.status;
  // Other statuses keep an empty body. A server's own 400 can thus be told from the local
  // failures, which carry a text.
  if (response.status == 200) result.body = std::move(response.body);
  return result;
}

}  // namespace avcore
