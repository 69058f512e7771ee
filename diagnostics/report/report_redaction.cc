#include "diagnostics/report/report_redaction.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "diagnostics/report/report_query.h"
#include "foundation/utils/url_mask.h"

namespace diagnostics {
namespace {

constexpr char kAuthKey[] = "auth_key=";
constexpr size_t kAuthKeyLength = sizeof(kAuthKey) - 1;
constexpr char kInvalidUrl[] = "<invalid url>";
constexpr char kHidden[] = "***";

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

// Characters a parameter name or value keeps unencoded.
bool InParamText(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A secret as written in the URL, decoded, and percent-encoded from either.
std::vector<std::string> Forms(const std::string& value) {
  const std::string decoded = PercentDecode(value);
  std::vector<std::string> forms;
  for (std::string form : {value, decoded, PercentEncode(decoded), PercentEncode(value)}) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
      forms.push_back(std::move(form));
  }
  return forms;
}

// Whether a parameter name may start at `i`: not inside a longer name, also
// after an encoded separator ("%26name").
bool NameStartsAt(const std::string& text, size_t i) {
  if (i == 0) return true;
  const auto before = static_cast<unsigned char>(text[i - 1]);
  if (!InParamText(before) && before != '%') return true;
  return i >= 3 && text[i - 3] == '%' && IsHex(text[i - 2]) && IsHex(text[i - 1]);
}

// Whether a value may end at `i`: not inside a longer value.
bool ValueEndsAt(const std::string& text, size_t i) {
  return i == text.size() || !InParamText(static_cast<unsigned char>(text[i]));
}

bool Matches(const std::string& text, size_t begin, size_t end,
             const std::vector<std::string>& forms) {
  return std::find(forms.begin(), forms.end(), text.substr(begin, end - begin)) != forms.end();
}

}  // namespace

ReportScrubber::ReportScrubber(std::string push_url)
    : url_base_(std::move(push_url)),
      masked_url_(url_base_.empty() ? std::string() : MaskUrlForLog(url_base_)) {
  const size_t scheme_end = url_base_.find("://");
  if (scheme_end != std::string::npos) {
    // Secrets: the user and password, or a real-time private part after the
    // host; the query and the private part after the path, up to the fragment.
    const size_t authority_begin = scheme_end + 3;
    size_t authority_end = url_base_.find_first_of("/?#", authority_begin);
    if (authority_end == std::string::npos) authority_end = url_base_.size();
    const std::string authority =
        url_base_.substr(authority_begin, authority_end - authority_begin);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.find('=', at) != std::string::npos) {
      AddParams(authority.substr(at + 1));
    } else if (at != std::string::npos) {
      const std::string user_info = authority.substr(0, at);
      const size_t colon = user_info.find(':');
      user_forms_ = Forms(user_info.substr(0, colon));
      if (colon != std::string::npos) password_forms_ = Forms(user_info.substr(colon + 1));
    }
    const size_t params = url_base_.find_first_of("?@", authority_end);
    if (params != std::string::npos) {
      size_t params_end = url_base_.find('#', params);
      if (params_end == std::string::npos) params_end = url_base_.size();
      AddParams(url_base_.substr(params + 1, params_end - params - 1));
    }
  }

  // The stream name.
  [this, scheme_end] {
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
  }();

  if (stream_name_.size() >= kMinHiddenStreamName) {
    hidden_.emplace_back(stream_name_, masked_stream_name_);
  }
  const auto hide_long = [this](const std::vector<std::string>& forms) {
    for (const std::string& form : forms) {
      if (form.size() >= kMinHiddenValue) hidden_.emplace_back(form, kHidden);
    }
  };
  for (const Param& param : params_) hide_long(param.forms);
  hide_long(user_forms_);
  hide_long(password_forms_);
  // A secret that holds another goes first, whole.
  std::stable_sort(hidden_.begin(), hidden_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void ReportScrubber::AddParams(const std::string& pairs) {
  // Pairs are split at '&'; a '?' or '@' inside a value may start further
  // pairs, so both readings count.
  for (const char* separators : {"&", "&?@"}) {
    for (size_t start = 0; start <= pairs.size();) {
      size_t end = pairs.find_first_of(separators, start);
      if (end == std::string::npos) end = pairs.size();
      const size_t eq = pairs.find('=', start);
      if (eq != std::string::npos && eq > start && eq + 1 < end) {
        AddParam(pairs.substr(start, eq - start), pairs.substr(eq + 1, end - eq - 1));
      }
      start = end + 1;
    }
  }
}

void ReportScrubber::AddParam(const std::string& name, const std::string& value) {
  const std::string lower = Lower(name);
  auto param = std::find_if(params_.begin(), params_.end(),
                            [&lower](const Param& p) { return p.name == lower; });
  if (param == params_.end()) param = params_.insert(params_.end(), Param{lower, {}});
  for (std::string& form : Forms(value)) {
    if (std::find(param->forms.begin(), param->forms.end(), form) == param->forms.end())
      param->forms.push_back(std::move(form));
  }
}

std::string ReportScrubber::HideParams(const std::string& text) const {
  if (params_.empty() || text.find_first_of("=%") == std::string::npos) return text;
  const std::string lower = Lower(text);
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!NameStartsAt(text, i)) continue;
    for (const Param& param : params_) {
      if (lower.compare(i, param.name.size(), param.name) != 0) continue;
      size_t value = i + param.name.size();
      if (value < text.size() && text[value] == '=') {
        value += 1;
      } else if (lower.compare(value, 3, "%3d") == 0) {
        value += 3;
      } else {
        continue;
      }
      size_t end = value;
      for (const std::string& form : param.forms) {
        if (form.size() > end - value && text.compare(value, form.size(), form) == 0 &&
            ValueEndsAt(text, value + form.size())) {
          end = value + form.size();
        }
      }
      if (end == value) continue;
      out.append(text, copied, value - copied);
      out += kHidden;
      copied = end;
      i = end - 1;
      break;
    }
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string ReportScrubber::HideUserInfo(const std::string& text) const {
  if (user_forms_.empty() && password_forms_.empty()) return text;
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t begin = at + 3;
    size_t end = begin;
    while (end < text.size() && InUrlTail(static_cast<unsigned char>(text[end])) &&
           std::strchr("/?#", text[end]) == nullptr) {
      ++end;
    }
    const size_t sign = end > begin ? text.find_last_of('@', end - 1) : std::string::npos;
    if (sign == std::string::npos || sign < begin) continue;
    size_t colon = text.find(':', begin);
    if (colon > sign) colon = sign;
    out.append(text, copied, begin - copied);
    const auto part = [&text](size_t from, size_t to, const std::vector<std::string>& forms) {
      return Matches(text, from, to, forms) ? std::string(kHidden) : text.substr(from, to - from);
    };
    out += part(begin, colon, user_forms_);
    if (colon < sign) out += ":" + part(colon + 1, sign, password_forms_);
    copied = sign;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string ReportScrubber::Scrub(const std::string& text) const {
  std::string out = ReplaceAll(text, url_base_, masked_url_, true);
  for (const auto& [secret, replacement] : hidden_) {
    out = ReplaceAll(out, secret, replacement, false);
  }
  out = HideUserInfo(HideParams(out));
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
