#pragma once
// The form of a real-time URL that may appear in logs and reports.
#include <string>

namespace mirel {

// The URL without its private part (from the first '@' on: server addresses,
// tokens), then masked as every push URL is (MaskUrlForLog): query dropped,
// stream name shortened. Without '@' it is exactly MaskUrlForLog(url). An
// '@' in the authority that is not followed by parameters ("k=v") ends a
// user and password: the authority is then shown as "***".
std::string RedactUrl(const std::string& url);

}  // namespace mirel
