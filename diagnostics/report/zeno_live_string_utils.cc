/*
 * Stateless text tests: absent or empty text, a substring search, and a check of Base64 shape that
 * runs each character through a lookup table and decodes nothing.
 */
#include "diagnostics/report/zeno_live_string_utils.h"

#include <array>

namespace {

// Bytes outside the Base64 alphabet, built once.
const std::array<bool, 256>& NonBase64() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    t.fill(true);
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    for (char c : alphabet) t[static_cast<unsigned char>(c)] = false;
    return t;
  }();
  return table;
}

bool IsSpaceOrLineBreak(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool ZenoLiveStringUtils::isEmpty(const std::optional<std::string>& text) {
  return !text || text->empty();
}

bool ZenoLiveStringUtils::isNotEmpty(const std::optional<std::string>& text) {
  return !isEmpty(text);
}

bool ZenoLiveStringUtils::stringA(const std::string& text, const std::string& sub) {
  return text.find(sub) != std::string::npos;
}

bool ZenoLiveStringUtils::isBase64Data(const std::string& text) {
  const auto& bad = NonBase64();
  size_t length = 0;
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (IsSpaceOrLineBreak(u)) continue;
    if (bad[u]) return false;
    ++length;
  }
  // White space was not counted: "QU\nI=" has length 4 and passes, while "QUI" has 3 and fails.
  return length % 4 == 0;
}
