// Caller text in event reports: the first line is taken as the push URL, the
// rest as a caller's field. Scrubbing (which leaves no stream name behind),
// percent-encoding and JSON writing must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/report/report_query.h"
#include "diagnostics/report/report_redaction.h"
#include "diagnostics/report/zeno_live_event_report_string_tools.h"
#include "diagnostics/report/zeno_live_string_utils.h"
#include "foundation/json/json.h"

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only unreserved characters, "/", "?", and "%" with two upper-case digits.
bool IsEncoded(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string url = newline == std::string::npos ? std::string() : input.substr(0, newline);
  const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

  const diagnostics::ReportScrubber scrubber(url);
  const std::string scrubbed = scrubber.Scrub(text);
  // A stream name long enough to be hidden is gone, wherever it stood.
  const std::string& name = scrubber.stream_name();
  if (name.size() >= diagnostics::ReportScrubber::kMinHiddenStreamName &&
      name.find('*') == std::string::npos && scrubbed.find(name) != std::string::npos) {
    __builtin_trap();
  }
  diagnostics::ReportDict report{{text, scrubbed},
                                 {"nested", diagnostics::ReportDict{{url, diagnostics::ReportArray{text, nullptr}}}}};
  if (!IsEncoded(diagnostics::PercentEncode(text))) __builtin_trap();

  // Read back by the foundation's JSON reader: one object with every entry.
  // That reader ends keys at a NUL, so text holding one is only checked for
  // writing none itself.
  const std::string json = ZenoLiveEventReportStringTools::idObjectToJson(diagnostics::ReportValue(report));
  if (json.find('\0') != std::string::npos) __builtin_trap();
  if (text.find('\0') == std::string::npos && url.find('\0') == std::string::npos) {
    JSON_Value* parsed = json_parse_string(json.c_str());
    const JSON_Object* object = json_value_get_object(parsed);
    const bool whole = object && json_object_get_count(object) == report.size();
    json_value_free(parsed);
    if (!whole) __builtin_trap();
  }

  const std::string query = diagnostics::EncodeReportQuery(report);
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (!IsEncoded(pair.substr(0, eq)) || (eq != std::string::npos && !IsEncoded(pair.substr(eq + 1)))) {
      __builtin_trap();
    }
    start = end + 1;
  }
  ZenoLiveStringUtils::isBase64Data(text);
  return 0;
}
