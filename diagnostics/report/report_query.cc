/*
 * Flattens a nested report into one query string by walking it depth first, sorting each map on
 * the way. Keys grow unencoded during the descent, and each finished pair is percent-encoded as it
 * is appended to the shared output.
 */
#include "diagnostics/report/report_query.h"

#include <algorithm>
#include <vector>

namespace diagnostics {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
}

// The entries of a map, ordered by key.
std::vector<const ReportDict::Entry*> Sorted(const ReportDict& dict) {
  // Points into dict, which must outlive the result and stay unchanged.
  std::vector<const ReportDict::Entry*> entries;
  entries.reserve(dict.size());
  for (const auto& entry : dict) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ReportDict::Entry* a, const ReportDict::Entry* b) {
                     return a->first < b->first;
                   });
  return entries;
}

void Append(std::string* out, bool* first, const std::string& key, const ReportValue& value) {
  if (const ReportDict* dict = value.dict()) {
    for (const ReportDict::Entry* entry : Sorted(*dict)) {
      // The raw key is passed down and encoded once at the leaf; encoding at each level would turn
      // "%5B" into "%255B".
      Append(out, first, key + "[" + entry->first + "]", entry->second);
    }
    return;
  }
  if (const ReportArray* array = value.array()) {
    for (const ReportValue& item : *array) Append(out, first, key + "[]", item);
    return;
  }
  // Written only when a pair follows, so an empty map or array leaves no stray separator.
  if (!*first) *out += '&';
  *first = false;
  *out += PercentEncode(key);
  if (value.is_null()) return;
  *out += '=';
  *out += PercentEncode(value.Text());
}

}  // namespace

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A signed char above 0x7F would be negative and index outside kHex; as unsigned, 0xE4 gives
    // "%E4".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string EncodeReportQuery(const ReportDict& report) {
  std::string out;
  bool first = true;
  for (const ReportDict::Entry* entry : Sorted(report)) {
    Append(&out, &first, entry->first, entry->second);
  }
  return out;
}

}  // namespace diagnostics
