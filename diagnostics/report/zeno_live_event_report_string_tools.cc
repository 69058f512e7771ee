/*
 * Turns report values into pretty-printed JSON text and the report clock into time stamps. The
 * JSON writer walks the value tree recursively: Write picks a branch by the stored type, arrays
 * and dictionaries call it again one level deeper, and both texts and keys pass through
 * WriteString. All output is appended to one string owned by idObjectToJson, so no state outlives
 * a call.
 */
#include "diagnostics/report/zeno_live_event_report_string_tools.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "diagnostics/report/report_clock.h"
#include "platform/clock/clock.h"

namespace {

using diagnostics::ReportArray;
using diagnostics::ReportDict;
using diagnostics::ReportValue;

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  // The caller must pass an `i` below the size, because the lead byte is read before any length
  // check.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this many bytes, so overlong forms can be
    // refused below.
    n = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is
    // U+20AC.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range and
  // UTF-16 surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// A JSON string: quotes, backslashes and control characters escaped, bytes
// that are not UTF-8 replaced by U+FFFD.
void WriteString(std::string* out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      out->append("\xEF\xBF\xBD");
      // Skips a single byte, so decoding resumes at the very next one; a text ending in the cut
      // sequence E2 82 yields two replacement characters.
      ++i;
      continue;
    }
    if (n > 1) {
      out->append(s, i, n);
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0x0F]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void NewLine(std::string* out, int depth) {
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

void Write(std::string* out, const ReportValue& value, int depth) {
  struct Visitor {
    std::string* out;
    int depth;
    void operator()(std::nullptr_t) const { out->append("null"); }
    void operator()(int64_t v) const { out->append(std::to_string(v)); }
    void operator()(uint64_t v) const { out->append(std::to_string(v)); }
    void operator()(double v) const {
      // JSON has no infinities and no NaN.
      if (!std::isfinite(v)) {
        out->append("null");
        return;
      }
      char text[64];
      // Gives the shortest digits that read back to the same double, independent of the locale.
      // The text is not null-terminated, hence the append up to result.ptr.
      const auto result = std::to_chars(text, text + sizeof(text), v);
      out->append(text, result.ptr);
    }
    void operator()(const std::string& v) const { WriteString(out, v); }
    void operator()(const ReportArray& v) const {
      if (v.empty()) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out->push_back(',');
        NewLine(out, depth + 1);
        Write(out, v[i], depth + 1);
      }
      // The closing bracket returns to the container's own depth, while its items sit two spaces
      // further in.
      NewLine(out, depth);
      out->push_back(']');
    }
    void operator()(const ReportDict& v) const {
      if (v.empty()) {
        out->append("{}");
        return;
      }
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v) {
        if (!first) out->push_back(',');
        first = false;
        NewLine(out, depth + 1);
        WriteString(out, key);
        out->append(" : ");
        Write(out, item, depth + 1);
      }
      NewLine(out, depth);
      out->push_back('}');
    }
  };
  std::visit(Visitor{out, depth}, value.storage());
}

}  // namespace

std::string ZenoLiveEventReportStringTools::idObjectToJson(const ReportValue& value) {
  std::string out;
  Write(&out, value, 0);
  return out;
}

std::string ZenoLiveEventReportStringTools::getCurrentzTimeStamp() {
  char text[32];
  // Rounds to whole milliseconds: 1234567 microseconds become 1234.567 and print as "1235".
  snprintf(text, sizeof(text), "%.0f",
           static_cast<double>(diagnostics::ReportWallClockMicros()) / 1000.0);
  return text;
}

std::string ZenoLiveEventReportStringTools::getCurrentTimeFormat() {
  return plat::FormatLocalTime("yyyy-MM-dd HH:mm:ss SSS", diagnostics::ReportWallClockMicros());
}
