#include "diagnostics/report/report_redaction.h"

#include <cctype>
#include <utility>

#include "foundation/utils/url_mask.h"

namespace diagnostics {
namespace {

constexpr char kAuthKey[] = "auth_key=";
constexpr size_t kAuthKeyLength = sizeof(kAuthKey) - 1;

// Characters an "auth_key" value is made of (URL-unreserved, '%' and '+').
bool InAuthValue(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '+';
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

}  // namespace

ReportScrubber::ReportScrubber(std::string push_url)
    : push_url_(std::move(push_url)),
      masked_url_(push_url_.empty() ? std::string() : MaskUrlForLog(push_url_)) {}

std::string ReportScrubber::Scrub(const std::string& text) const {
  std::string replaced;
  const std::string* source = &text;
  if (!push_url_.empty() && text.find(push_url_) != std::string::npos) {
    size_t from = 0;
    for (size_t at = text.find(push_url_); at != std::string::npos;
         at = text.find(push_url_, from)) {
      replaced.append(text, from, at - from);
      replaced += masked_url_;
      from = at + push_url_.size();
    }
    replaced.append(text, from, std::string::npos);
    source = &replaced;
  }
  // Without a '=' there is no parameter value to hide.
  if (source->find('=') == std::string::npos) return *source;
  return HideAuthKeys(*source);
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
