#pragma once
// Text tests used by the event reporter.
#include <optional>
#include <string>

class ZenoLiveStringUtils {
 public:
  // True for nothing (std::nullopt) or empty text.
  static bool isEmpty(const std::optional<std::string>& text);
  static bool isNotEmpty(const std::optional<std::string>& text);
  // True when `sub` occurs in `text`.
  static bool stringA(const std::string& text, const std::string& sub);
  // True when `text`, with white space and line breaks removed, has a length
  // that is a multiple of 4 and holds only "A-Z a-z 0-9 + / =" (so the empty
  // text is true, as is the encoding of no bytes).
  static bool isBase64Data(const std::string& text);
};
