/*
 * Rebuilds a URL for logging from checked pieces instead of editing the original text. Scheme,
 * host and port are validated first, and a failed check returns one fixed marker with no part of
 * the input in it. The path is then appended with its last non-empty segment masked, while user
 * info, query and fragment are never copied to the output.
 */
#include "foundation/utils/url_mask.h"

#include <cctype>

namespace {

constexpr char kInvalid[] = "<invalid url>";

bool IsSchemeChar(char c) {
  // The cast is needed because isalnum is undefined for negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string MaskStreamNameForLog(const std::string& name) {
  if (name.size() > 6) return name.substr(0, 3) + "***";
  return "***";
}

std::string MaskUrlForLog(const std::string& url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Spaces, control characters and DEL reject the whole text, so the result can't split a log
    // line; bytes from 0x80 up pass.
    if (u <= 0x20 || u == 0x7F) return kInvalid;
  }
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return kInvalid;
  const std::string scheme = url.substr(0, scheme_end);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return kInvalid;
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return kInvalid;
  }

  const size_t authority_begin = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(authority_begin, authority_end - authority_begin);
  // Searching from the right removes a password that itself contains '@': "u:p@q@h" leaves "h".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);

  // Host, with an optional bracketed IPv6 literal, and an optional numeric port.
  std::string host = authority;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return kInvalid;
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return kInvalid;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return kInvalid;
    }
  }
  // A colon left in an unbracketed host means a bare IPv6 address: "::1" was split at its last
  // colon into host ":" and port "1", and is refused here.
  if (host.empty() || (host.find(':') != std::string::npos && host[0] != '[')) return kInvalid;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return kInvalid;
  }
  if (port.size() > 5) return kInvalid;

  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;

  // The path runs to the query or the fragment.
  if (authority_end < url.size() && url[authority_end] == '/') {
    size_t path_end = url.find_first_of("?#", authority_end);
    if (path_end == std::string::npos) path_end = url.size();
    std::string path = url.substr(authority_end, path_end - authority_end);
    // The stream name is the last non-empty segment.
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end > 0) {
      const size_t begin = path.rfind('/', end - 1) + 1;
      // For "/app/streamkey/", end is 14 and begin is 5, which gives "/app/" + "str***" + "/".
      path = path.substr(0, begin) + MaskStreamNameForLog(path.substr(begin, end - begin)) + path.substr(end);
    }
    out += path;
  }
  return out;
}
