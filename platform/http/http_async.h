#pragma once
// Asynchronous requests on one process-wide libcurl multi worker thread,
// named "http_async". Same rules as HttpPerform: TLS peer and host
// verification always on with the CA file of SetHttpCaFile, the resolve
// overrides of http_resolve.h, no cookie engine, no cache; an https request
// follows https redirects only. Only the first 64 KiB of an answer's body are
// read: then the transfer ends, and the result keeps the status.
#include <functional>
#include <string>

#include "platform/http/http.h"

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

struct HttpSendResult {
  // As in HttpGetResult, except that a transfer that failed after its answer
  // began keeps that answer's status.
  int status = 0;
  std::string error;
  // The answer's body, at most its first 64 KiB; empty after a failure.
  std::string body;
};

using HttpSendCompletion = std::function<void(const HttpSendResult&)>;

// Starts `request` (method, header fields in order, body, timeout_ms) on the
// same worker and returns at once; max_body_bytes is not used. No header
// field is added: libcurl's own "Expect: 100-continue" for large bodies is
// suppressed. `completion` runs exactly once, on the worker thread.
void HttpSendAsync(const HttpRequest& request, HttpSendCompletion completion);

}  // namespace plat
