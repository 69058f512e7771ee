#include "diagnostics/report/report_redaction.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "foundation/utils/url_mask.h"

namespace diagnostics {
namespace {

constexpr char kAuthKey[] = "auth_key=";
constexpr size_t kAuthKeyLength = sizeof(kAuthKey) - 1;
constexpr char kInvalidUrl[] = "<invalid url>";

// Characters an "auth_key" value is made of (URL-unreserved, '%' and '+').
bool InAuthValue(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '+';
}

// Characters that may continue a URL after its path in running text: the
// query's, without the quotes and brackets that usually end a URL in text.
bool InUrlTail(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("-._~%!$&*+,;=:@/?#", c) != nullptr);
}

bool AuthKeyAt(const std::string& text, size_t i) {
  if (i + kAuthKeyLength > text.size()) return false;
  for (size_t k = 0; k < kAuthKeyLength; ++k) {
    if (std::tolower(static_cast<unsigned char>(text[i + k])) != kAuthKey[k]) return false;
  }
  return true;
}

std::string HideAuthKeys(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (AuthKeyAt(text, i)) {
      out.append(text, i, kAuthKeyLength);
      i += kAuthKeyLength;
      const size_t value_start = i;
      while (i < text.size() && InAuthValue(static_cast<unsigned char>(text[i]))) ++i;
      if (i > value_start) out += "***";
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Each occurrence of `needle` replaced by `replacement`; with `take_tail`, a
// query, fragment or private part right after it goes too.
std::string ReplaceAll(const std::string& text, const std::string& needle,
                       const std::string& replacement, bool take_tail) {
  if (needle.empty() || text.find(needle) == std::string::npos) return text;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + needle.size();
    if (take_tail && from < text.size() && std::strchr("?#@", text[from]) != nullptr) {
      while (from < text.size() && InUrlTail(static_cast<unsigned char>(text[from]))) ++from;
    }
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

ReportScrubber::ReportScrubber(std::string push_url)
    : url_base_(std::move(push_url)),
      masked_url_(url_base_.empty() ? std::string() : MaskUrlForLog(url_base_)) {
  const size_t scheme_end = url_base_.find("://");
  if (url_base_.empty() || masked_url_ == kInvalidUrl || scheme_end == std::string::npos) return;
  // The path ends at the query, the fragment or the private part.
  const size_t authority_end = url_base_.find_first_of("/?#", scheme_end + 3);
  if (authority_end == std::string::npos) return;
  const size_t path_end = url_base_.find_first_of("?#@", authority_end);
  if (path_end != std::string::npos) url_base_.erase(path_end);
  size_t end = url_base_.size();
  while (end > authority_end && url_base_[end - 1] == '/') --end;
  if (end <= authority_end) return;
  const size_t begin = url_base_.rfind('/', end - 1) + 1;
  stream_name_ = url_base_.substr(begin, end - begin);
  masked_stream_name_ = MaskStreamNameForLog(stream_name_);
}

std::string ReportScrubber::Scrub(const std::string& text) const {
  std::string out = ReplaceAll(text, url_base_, masked_url_, true);
  if (stream_name_.size() >= kMinHiddenStreamName)
    out = ReplaceAll(out, stream_name_, masked_stream_name_, false);
  // Without a '=' there is no parameter value to hide.
  if (out.find('=') == std::string::npos) return out;
  return HideAuthKeys(out);
}

void ReportScrubber::ScrubValue(ReportValue* value) const {
  if (std::string* text = value->mutable_string()) {
    *text = Scrub(*text);
    return;
  }
  if (ReportArray* array = value->mutable_array()) {
    for (ReportValue& item : *array) ScrubValue(&item);
    return;
  }
  if (ReportDict* dict = value->mutable_dict()) {
    ReportDict scrubbed;
    for (const auto& [key, item] : *dict) {
      ReportValue copy = item;
      ScrubValue(&copy);
      scrubbed.Set(key, std::move(copy));
    }
    *dict = std::move(scrubbed);
  }
}

}  // namespace diagnostics
