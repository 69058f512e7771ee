#include "diagnostics/report/report_redaction.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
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

bool EscapeAt(const std::string& text, size_t i) {
  return i + 2 < text.size() && text[i] == '%' && IsHex(text[i + 1]) && IsHex(text[i + 2]);
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (EscapeAt(text, i)) {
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

// Text as it reads, whatever its spelling: a percent escape in either case
// (also one whose '%' is escaped again) reads as its byte, JSON's "\/" as
// '/', and '+' and a space alike as ' '. `starts[k]` is where the text of
// `chars[k]` begins; `starts` ends with the text's size.
struct Reading {
  std::string chars;
  std::vector<size_t> starts;
};

Reading Read(const std::string& text) {
  Reading reading;
  reading.chars.reserve(text.size());
  reading.starts.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    reading.starts.push_back(i);
    char c = text[i];
    if (EscapeAt(text, i)) {
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 3;
      while (c == '%' && i + 1 < text.size() && IsHex(text[i]) && IsHex(text[i + 1])) {
        c = static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
        i += 2;
      }
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
      c = '/';
      i += 2;
    } else {
      i += 1;
    }
    reading.chars += c == '+' ? ' ' : c;
  }
  reading.starts.push_back(text.size());
  return reading;
}

bool InWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `chars[k - 1]` and `chars[k]` belong to one run of letters and digits.
bool InsideWord(const std::string& chars, size_t k) {
  return k > 0 && k < chars.size() && InWord(chars[k - 1]) && InWord(chars[k]);
}

// Whether a parameter name may start at `k`: not inside a longer name.
bool NameStartsAt(const std::string& chars, size_t k) {
  return k == 0 || !InParamText(static_cast<unsigned char>(chars[k - 1]));
}

// Whether a value may end at `k`: not inside a longer value.
bool ValueEndsAt(const std::string& chars, size_t k) {
  return k == chars.size() || !InParamText(static_cast<unsigned char>(chars[k]));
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
  for (const auto* forms : {&user_forms_, &password_forms_}) {
    for (const std::string& form : *forms) {
      if (form.size() >= kMinHiddenValue) hidden_.emplace_back(form, kHidden);
    }
  }
  values_.Build();
  names_.Build();
}

ReportScrubber::Patterns::Patterns() : nodes_{Node{0, 0, 0}} {}

int ReportScrubber::Patterns::Next(int node, unsigned char c) const {
  const auto child = next_.find(static_cast<uint64_t>(node) << 8 | c);
  return child == next_.end() ? -1 : child->second;
}

void ReportScrubber::Patterns::Add(const std::string& pattern, int tag) {
  if (pattern.empty()) return;
  int node = 0;
  for (const char ch : pattern) {
    const auto c = static_cast<unsigned char>(ch);
    const auto [child, added] =
        next_.try_emplace(static_cast<uint64_t>(node) << 8 | c, static_cast<int>(nodes_.size()));
    if (added) nodes_.push_back(Node{node, c, nodes_[static_cast<size_t>(node)].depth + 1});
    node = child->second;
  }
  int& head = nodes_[static_cast<size_t>(node)].tags;
  for (int t = head; t >= 0; t = tags_[static_cast<size_t>(t)].next) {
    if (tags_[static_cast<size_t>(t)].tag == tag) return;
  }
  tags_.push_back(Tag{tag, head});
  head = static_cast<int>(tags_.size() - 1);
}

template <typename Same>
bool ReportScrubber::Patterns::Has(const std::string& pattern, Same same) const {
  int node = 0;
  for (const char c : pattern) {
    node = Next(node, static_cast<unsigned char>(c));
    if (node < 0) return false;
  }
  for (int t = nodes_[static_cast<size_t>(node)].tags; t >= 0;) {
    const Tag& here = tags_[static_cast<size_t>(t)];
    if (same(here.tag)) return true;
    t = here.next;
  }
  return false;
}

void ReportScrubber::Patterns::Build() {
  // Shallower nodes first: a node's fallback goes from its parent's.
  size_t depth = 0;
  for (const Node& node : nodes_) depth = std::max(depth, node.depth);
  std::vector<size_t> first(depth + 2, 0);
  for (const Node& node : nodes_) ++first[node.depth + 1];
  for (size_t d = 1; d < first.size(); ++d) first[d] += first[d - 1];
  std::vector<int> order(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) order[first[nodes_[i].depth]++] = static_cast<int>(i);

  for (const int index : order) {
    Node& node = nodes_[static_cast<size_t>(index)];
    if (node.depth < 2) continue;
    int from = nodes_[static_cast<size_t>(node.parent)].fallback;
    int to = Next(from, node.last);
    while (to < 0 && from != 0) {
      from = nodes_[static_cast<size_t>(from)].fallback;
      to = Next(from, node.last);
    }
    node.fallback = to < 0 ? 0 : to;
    const Node& fallback = nodes_[static_cast<size_t>(node.fallback)];
    node.shorter_match = fallback.tags >= 0 ? node.fallback : fallback.shorter_match;
  }
}

template <typename EndsAt, typename Found>
void ReportScrubber::Patterns::Find(const std::string& text, EndsAt ends_at, Found found) const {
  if (empty()) return;
  int node = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    int next = Next(node, c);
    while (next < 0 && node != 0) {
      node = nodes_[static_cast<size_t>(node)].fallback;
      next = Next(node, c);
    }
    node = next < 0 ? 0 : next;
    if (node == 0 || !ends_at(i + 1)) continue;
    const Node& here = nodes_[static_cast<size_t>(node)];
    for (int match = here.tags >= 0 ? node : here.shorter_match; match != 0;) {
      const Node& m = nodes_[static_cast<size_t>(match)];
      for (int t = m.tags; t >= 0; t = tags_[static_cast<size_t>(t)].next) {
        found(i + 1 - m.depth, i + 1, tags_[static_cast<size_t>(t)].tag);
      }
      match = m.shorter_match;
    }
  }
}

void ReportScrubber::AddParams(const std::string& pairs) {
  // Pairs are split at '&'; a '?' or '@' inside a value may start further
  // pairs, so both readings count.
  for (const char* separators : {"&", "&?@"}) {
    for (size_t start = 0; start <= pairs.size();) {
      size_t end = pairs.find_first_of(separators, start);
      if (end == std::string::npos) end = pairs.size();
      const size_t eq = static_cast<size_t>(
          std::find(pairs.begin() + static_cast<std::ptrdiff_t>(start),
                    pairs.begin() + static_cast<std::ptrdiff_t>(end), '=') -
          pairs.begin());
      if (eq > start && eq + 1 < end) {
        AddParam(pairs.substr(start, eq - start), pairs.substr(eq + 1, end - eq - 1));
      }
      start = end + 1;
    }
  }
}

void ReportScrubber::AddParam(const std::string& name, const std::string& value) {
  // Read decoded, the value as written and once decoded read alike but for
  // escapes of escapes.
  const std::string lower = Lower(Read(name).chars);
  for (const std::string& form : {value, PercentDecode(value)}) {
    std::string reads = Read(form).chars;
    if (reads.size() >= kMinHiddenValue) values_.Add(reads, 0);
    const std::string pattern = lower + "=" + Lower(reads);
    const auto same = [this, &reads](int tag) {
      return named_values_[static_cast<size_t>(tag)].value == reads;
    };
    if (names_.Has(pattern, same)) continue;
    names_.Add(pattern, static_cast<int>(named_values_.size()));
    named_values_.push_back(NamedValue{lower.size() + 1, std::move(reads)});
  }
}

std::string ReportScrubber::HideSecrets(const std::string& text) const {
  if (hidden_.empty() && values_.empty()) return text;
  static const std::string kHiddenValue(kHidden);
  // The longest value that starts at each read character, neither its start
  // nor its end inside a word.
  const Reading reading = values_.empty() ? Reading{} : Read(text);
  const std::string& chars = reading.chars;
  std::vector<size_t> value_end(chars.size(), 0);
  values_.Find(
      chars, [&chars](size_t end) { return !InsideWord(chars, end); },
      [&chars, &value_end](size_t begin, size_t end, int) {
        if (!InsideWord(chars, begin)) value_end[begin] = std::max(value_end[begin], end);
      });

  // From the left, the longest secret that starts at each place.
  std::string out;
  size_t copied = 0;
  size_t k = 0;  // the first read character at or after `i`
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    const std::string* replacement = nullptr;
    for (const auto& [secret, masked] : hidden_) {
      if (secret.size() > end - i && text[i] == secret[0] &&
          text.compare(i, secret.size(), secret) == 0) {
        end = i + secret.size();
        replacement = &masked;
      }
    }
    while (k < chars.size() && reading.starts[k] < i) ++k;
    if (k < chars.size() && reading.starts[k] == i && value_end[k] != 0 &&
        reading.starts[value_end[k]] > end) {
      end = reading.starts[value_end[k]];
      replacement = &kHiddenValue;
    }
    if (replacement == nullptr) {
      ++i;
      continue;
    }
    out.append(text, copied, i - copied);
    out += *replacement;
    copied = i = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string ReportScrubber::HideParams(const std::string& text) const {
  if (names_.empty() || text.find_first_of("=%") == std::string::npos) return text;
  // Where each name in any case starts: where its longest value that ends
  // where a value may starts and ends.
  const Reading reading = Read(text);
  const std::string& chars = reading.chars;
  std::vector<std::pair<size_t, size_t>> value_at(chars.size(), {0, 0});
  names_.Find(
      Lower(chars), [&chars](size_t end) { return ValueEndsAt(chars, end); },
      [this, &chars, &value_at](size_t begin, size_t end, int tag) {
        const NamedValue& named = named_values_[static_cast<size_t>(tag)];
        const size_t value = begin + named.value_begin;
        if (NameStartsAt(chars, begin) && end > value_at[begin].second &&
            chars.compare(value, end - value, named.value) == 0) {
          value_at[begin] = {value, end};
        }
      });

  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < chars.size(); ++k) {
    const auto [value, end] = value_at[k];
    if (end == 0) continue;
    out.append(text, copied, reading.starts[value] - copied);
    out += kHidden;
    copied = reading.starts[end];
    k = end - 1;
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
  std::string out = HideSecrets(ReplaceAll(text, url_base_, masked_url_, true));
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
