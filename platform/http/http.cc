/*
 * Runs a blocking HTTP(S) request on the calling thread with a fresh libcurl easy handle for each
 * call, so no connection or cookie carries over to the next. HttpPerform copies the process-wide
 * CA path and resolve entries, configures the handle and lets AppendBody gather the answer through
 * a BodySink. The sink's verdict is read before libcurl's result code, because a body refused for
 * its length reaches libcurl only as a write error.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <strings.h>

#include <mutex>

#include "platform/http/http_resolve.h"

namespace plat {
namespace {

std::mutex g_ca_mutex;
std::string g_ca_file;

// Racing first callers block in call_once until the global set-up is done; left to curl_easy_init,
// that set-up is not thread-safe in every libcurl build.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  CURL* curl;
  std::string* body;
  size_t limit;  // 0: none
  // Includes the block that was refused, so it can exceed the size of the body.
  uint64_t seen = 0;
  curl_off_t announced = -1;
  bool too_large = false;
};

// With a limit of 1000, a body of 900 bytes and a block of 200, the sum 1100 is refused and seen
// becomes 1100. An announced length of 5000 is refused at the first block, before anything is
// stored.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The header fields are in by the first body block; the length stays -1 when the server
  // announced none.
  if (sink->seen == 0) curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &sink->announced);
  sink->seen += n;
  // Refused at its first bytes when its announced length is too long, else
  // once the bytes that came pass the limit.
  if (sink->limit && (sink->body->size() + n > sink->limit ||
                      (sink->announced > 0 && static_cast<uint64_t>(sink->announced) > sink->limit))) {
    sink->too_large = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  sink->body->append(data, n);
  return n;
}

bool StartsWithHttps(const std::string& url) {
  return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

}  // namespace

bool IsHttpUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool ok = false;
  // With no flags set the parser guesses no scheme, so "example.com/a" fails here instead of
  // passing as http.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      ok = strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
    }
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return ok;
}

void SetHttpCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_ca_file = path;
}

std::string HttpCaFile() {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  return g_ca_file;
}

HttpResponse HttpPerform(const HttpRequest& request) {
  GlobalInitOnce();
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error = "curl_easy_init failed";
    return response;
  }
  char error[CURL_ERROR_SIZE] = {};
  const std::string ca_file = HttpCaFile();
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A secure request never continues in the clear.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   StartsWithHttps(request.url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // Keeps libcurl from using signals for time-outs, which would disturb a multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());

  if (request.method == HttpRequest::Method::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (!request.body.empty()) {
    // A GET keeps its method name when it carries a body.
    if (request.method == HttpRequest::Method::kGet) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == HttpRequest::Method::kPost) {
    // Without a field pointer libcurl would take the POST body from its read callback, by default
    // stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl sends "Name;" as a field with no value, whereas "Name:" would remove the field.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_slist* resolve = nullptr;
  for (const std::string& entry : HttpResolveEntries()) {
    resolve = curl_slist_append(resolve, entry.c_str());
  }
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);

  BodySink sink{curl, &response.body, request.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(curl);
  if (sink.too_large) {
    response.too_large = true;
    response.body_size = sink.announced > 0 ? static_cast<uint64_t>(sink.announced) : sink.seen;
    response.body.clear();
    response.error = "answer longer than " + std::to_string(request.max_body_bytes) + " bytes";
  } else if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Any completed answer counts, a 404 or 500 included; callers must look at the status as well.
    response.ok = true;
    response.status = static_cast<int>(status);
  } else {
    response.body.clear();
    // libcurl fills the buffer only when it has details, so an untouched one falls back to the
    // generic text.
    response.error = error[0] ? error : curl_easy_strerror(code);
  }
  // libcurl does not copy these lists, so they have to last until the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  return response;
}

}  // namespace plat
