#include "realtime/sdk/common/redact_url.h"

#include "foundation/utils/url_mask.h"

namespace mirel {

std::string RedactUrl(const std::string& url) {
  return MaskUrlForLog(url.substr(0, url.find('@')));
}

}  // namespace mirel
