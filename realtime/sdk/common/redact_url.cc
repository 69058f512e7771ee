#include "realtime/sdk/common/redact_url.h"

#include "foundation/utils/url_mask.h"

namespace mirel {
namespace {

constexpr char kInvalid[] = "<invalid url>";

}  // namespace

std::string RedactUrl(const std::string& url) {
  const size_t at = url.find('@');
  if (at == std::string::npos) return MaskUrlForLog(url);
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos && scheme_end < at) {
    const size_t authority_begin = scheme_end + 3;
    const size_t authority_end = url.find_first_of("/?#", authority_begin);
    if (at < authority_end) {
      // An '@' inside the authority: parameters after it make it the private
      // part with the host before it; anything else (a host, a path) makes
      // the text before it a user and password. Then none of the authority
      // is shown.
      const size_t next = url.find_first_of("/?#@", at + 1);
      const std::string after = url.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      if (after.find('=') == std::string::npos) {
        const std::string scheme = url.substr(0, authority_begin);
        if (MaskUrlForLog(scheme + "h") == kInvalid) return kInvalid;
        return scheme + "***";
      }
    }
  }
  return MaskUrlForLog(url.substr(0, at));
}

}  // namespace mirel
