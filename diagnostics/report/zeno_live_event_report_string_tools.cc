#include "diagnostics/report/zeno_live_event_report_string_tools.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>
#include <cstdio>

#include "diagnostics/report/report_clock.h"
#include "platform/clock/clock.h"

namespace {

using diagnostics::ReportArray;
using diagnostics::ReportDict;
using diagnostics::ReportValue;
using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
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
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

void WriteString(Writer* w, const std::string& s) {
  const std::string text = ValidUtf8(s);
  w->String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void Write(Writer* w, const ReportValue& value) {
  struct Visitor {
    Writer* w;
    void operator()(std::nullptr_t) const { w->Null(); }
    void operator()(int64_t v) const { w->Int64(v); }
    void operator()(uint64_t v) const { w->Uint64(v); }
    void operator()(double v) const {
      if (std::isfinite(v)) {
        w->Double(v);
      } else {
        w->Null();
      }
    }
    void operator()(const std::string& v) const { WriteString(w, v); }
    void operator()(const ReportArray& v) const {
      w->StartArray();
      for (const ReportValue& item : v) Write(w, item);
      w->EndArray();
    }
    void operator()(const ReportDict& v) const {
      w->StartObject();
      for (const auto& [key, item] : v) {
        WriteString(w, key);
        Write(w, item);
      }
      w->EndObject();
    }
  };
  std::visit(Visitor{w}, value.storage());
}

}  // namespace

std::string ZenoLiveEventReportStringTools::idObjectToJson(const ReportValue& value) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.SetIndent(' ', 2);
  Write(&writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ZenoLiveEventReportStringTools::getCurrentzTimeStamp() {
  char text[32];
  snprintf(text, sizeof(text), "%.0f",
           static_cast<double>(diagnostics::ReportWallClockMicros()) / 1000.0);
  return text;
}

std::string ZenoLiveEventReportStringTools::getCurrentTimeFormat() {
  return plat::FormatLocalTime("yyyy-MM-dd HH:mm:ss SSS", diagnostics::ReportWallClockMicros());
}
