#pragma once
// Asynchronous GET requests on one process-wide libcurl multi worker thread,
// named "http_async". Same rules as HttpPerform: TLS peer and host
// verification always on with the CA file of SetHttpCaFile, the resolve
// overrides of http_resolve.h, no cookie engine, no cache; an https request
// follows https redirects only. The answer's body is dropped: after 64 KiB of
// it the transfer ends, and the result keeps the status.
#include <functional>
#include <string>

namespace plat {

struct HttpGetResult {
  // The HTTP status of the final answer; 0 when none came back.
  int status = 0;
  // libcurl's text for a failed transfer (connection, TLS, time-out); empty
  // when the transfer completed, whatever the status.
  std::string error;
};

using HttpGetCompletion = std::function<void(const HttpGetResult&)>;

// Starts a GET of `url` and returns at once, never waiting for a transfer.
// `completion` runs exactly once, on the worker thread, after the transfer
// ended; it may start further requests. `timeout_ms` bounds the whole
// transfer. Safe to call from any thread, completions included.
void HttpGetAsync(const std::string& url, long timeout_ms, HttpGetCompletion completion);

}  // namespace plat
