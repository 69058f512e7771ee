/*
 * Uploads one crash report as a form-data POST. Upload answers bad arguments itself; otherwise it
 * makes a boundary, wraps the content in a multipart body and hands the request to the
 * asynchronous HTTP layer. The completion lambda carries the callback along, logs the outcome and
 * passes on the status, with the error text if the transfer failed.
 */
#include "diagnostics/crash/tova_darwin_network_client.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "diagnostics/crash/tova_crash_log.h"
#include "platform/http/http.h"
#include "platform/http/http_async.h"

#define TOVA_CRASH_LOG_FILE "tova_darwin_network_client.cc"

namespace avbase::crash {
namespace {

uint32_t RandomWord() {
  uint32_t value = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(bytes + got, sizeof(value) - got, 0);
    // A short read advances got and the next call asks for the rest, for example 3 bytes and then
    // 1. A return of -1 must not be added, as it would wrap the size_t.
    if (n > 0) got += static_cast<size_t>(n);
  }
  return value;
}

// Strict UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the loop reads p[1] to p[len - 1], so a sequence cut off by the end of the
    // text is refused without reading past it.
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The decoded value must need its length: C0 AF gives 0x2F, below 0x80, so that two-byte form
    // is overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

}  // namespace

std::string UploadAnswerText(const std::string& body) {
  return IsValidUtf8(body) ? body : std::string();
}

std::string MakeUploadBoundary() {
  const uint32_t first = RandomWord();
  const uint32_t second = RandomWord();
  char text[64];
  std::snprintf(text, sizeof(text), "TovaBoundary+%08X%08X", first, second);
  return text;
}

std::string BuildUploadBody(const std::string& boundary, const std::string& fileName,
                            const std::string& content) {
  std::string body;
  // The fixed text below comes to 98 bytes, so the 128 extra bytes keep the appends from
  // reallocating.
  body.reserve(content.size() + fileName.size() + 2 * boundary.size() + 128);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n";
  body += "Content-Type: text/plain\r\n\r\n";
  body += content;
  // The line break before the closing delimiter belongs to the delimiter, so content keeps its own
  // last line break.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

void DarwinNetworkClient::Upload(const std::string& url, const std::string& fileName,
                                 const std::string& content, Callback callback) {
  Callback done = std::move(callback);
  if (url.empty() || fileName.empty() || content.empty()) {
    if (done) done(400, "Param error");
    return;
  }
  const std::string boundary = MakeUploadBoundary();
  if (!plat::IsHttpUrl(url)) {
    if (done) done(404, "Url error");
    return;
  }
  TOVA_CRASH_LOG(1, "start upload for file: %s", fileName.c_str());

  plat::HttpRequest request;
  request.method = plat::HttpRequest::Method::kPost;
  request.url = url;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = BuildUploadBody(boundary, fileName, content);
  // Only the callback is captured, not this, so the client may be destroyed while the transfer is
  // running.
  plat::HttpSendAsync(request, [done = std::move(done)](const plat::HttpSendResult& result) {
    const long long code = result.status;
    if (!result.error.empty()) {
      TOVA_CRASH_LOG(4, "upload error: %s", result.error.c_str());
      if (done) done(code, result.error);
      return;
    }
    const std::string answer = UploadAnswerText(result.body);
    TOVA_CRASH_LOG(1, "upload success with result: %s", answer.c_str());
    // Reached for error statuses such as 500 too: empty text says only that an answer came, so
    // callers must check code.
    if (done) done(code, std::string());
  });
}

std::shared_ptr<INetworkClient> CreateNetworkClient() {
  return std::make_shared<DarwinNetworkClient>();
}

}  // namespace avbase::crash
