#include "diagnostics/report/report_redaction.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <utility>

#include "diagnostics/report/report_query.h"
#include "foundation/utils/url_mask.h"
#include "foundation/utils/utf8.h"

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

bool InWord(unsigned char c) { return std::isalnum(c) != 0; }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
}

bool EscapeAt(const std::string& text, size_t i) {
  return i + 2 < text.size() && text[i] == '%' && IsHex(text[i + 1]) && IsHex(text[i + 2]);
}

char HexByte(const std::string& text, size_t i) {
  return static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
}

// The four hex digits at `i` as a number, or -1.
int Hex4At(const std::string& text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    if (!IsHex(text[k])) return -1;
    value = value * 16 + HexValue(text[k]);
  }
  return value;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (EscapeAt(text, i)) {
      out += HexByte(text, i + 1);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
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

// How deep an escaped '%' is read as the start of a further escape.
constexpr size_t kMaxEscapeDepth = 4;
// Readings of one value found depth first at most, besides the deepest.
constexpr size_t kMaxReadings = 8;

// One way to read the text at a place: the character (in UTF-8, up to four
// bytes) it stands for, and where the text goes on.
struct Step {
  char bytes[4];
  uint8_t size;
  size_t next;
};

// Every way to read the text at a place.
struct Steps {
  Step step[kMaxEscapeDepth + 1];
  size_t size = 0;

  void Add(char c, size_t next) { step[size++] = Step{{c == '+' ? ' ' : c}, 1, next}; }
  // In UTF-8; a lone surrogate as its three bytes.
  void AddCodePoint(uint32_t cp, size_t next) {
    if (cp < 0x80) return Add(static_cast<char>(cp), next);
    Step& s = step[size++];
    s.next = next;
    s.size = static_cast<uint8_t>(PutUtf8(s.bytes, cp) - s.bytes);
  }
};

// The text at `i` as it reads: a percent escape in either case as its byte,
// and an escaped '%' before two hex digits also as the escape it completes
// (again, to a depth); with `backslashes`, a backslash escape ("\n", "\"",
// "\\", "\/", "\u00e9", a surrogate pair) as the character it stands for;
// '+' and a space alike as ' '.
void ReadAt(const std::string& text, size_t i, bool backslashes, Steps* out) {
  out->size = 0;
  const char c = text[i];
  if (EscapeAt(text, i)) {
    char byte = HexByte(text, i + 1);
    size_t next = i + 3;
    out->Add(byte, next);
    for (size_t depth = 1; byte == '%' && depth <= kMaxEscapeDepth && next + 1 < text.size() &&
                           IsHex(text[next]) && IsHex(text[next + 1]);
         ++depth) {
      byte = HexByte(text, next);
      next += 2;
      out->Add(byte, next);
    }
    return;
  }
  if (c == '\\' && backslashes && i + 1 < text.size()) {
    const char* const kEscapes = "n\nr\rt\tb\bf\f\"\"\\\\//";
    for (const char* e = kEscapes; *e != '\0'; e += 2) {
      if (text[i + 1] == e[0]) {
        out->Add(e[1], i + 2);
        return;
      }
    }
    const int unit = text[i + 1] == 'u' ? Hex4At(text, i + 2) : -1;
    if (unit >= 0) {
      uint32_t cp = static_cast<uint32_t>(unit);
      size_t next = i + 6;
      const int low = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u'
                          ? Hex4At(text, next + 2)
                          : -1;
      if (cp >= 0xD800 && cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        next += 6;
      }
      out->AddCodePoint(cp, next);
      return;
    }
  }
  out->Add(c, i + 1);
}

// The ways `text` reads (the first escape reading and the deepest always,
// a few mixed ones), added to `out` once each.
void AddReadings(const std::string& text, bool backslashes, std::vector<std::string>* out) {
  const auto add = [out](std::string reading) {
    if (std::find(out->begin(), out->end(), reading) == out->end()) out->push_back(std::move(reading));
  };
  Steps steps;
  // The deepest reading.
  std::string deepest;
  for (size_t i = 0; i < text.size();) {
    ReadAt(text, i, backslashes, &steps);
    const Step& last = steps.step[steps.size - 1];
    deepest.append(last.bytes, last.size);
    i = last.next;
  }
  add(std::move(deepest));
  // Depth first, the first way at each place first.
  struct Partial {
    size_t at;
    std::string read;
  };
  std::vector<Partial> pending{{0, std::string()}};
  for (size_t found = 0; !pending.empty() && found < kMaxReadings; ++found) {
    Partial partial = std::move(pending.back());
    pending.pop_back();
    while (partial.at < text.size()) {
      ReadAt(text, partial.at, backslashes, &steps);
      for (size_t k = steps.size; k-- > 1;) {
        pending.push_back({steps.step[k].next, partial.read});
        pending.back().read.append(steps.step[k].bytes, steps.step[k].size);
      }
      partial.read.append(steps.step[0].bytes, steps.step[0].size);
      partial.at = steps.step[0].next;
    }
    add(std::move(partial.read));
  }
}

bool Matches(const std::string& text, size_t begin, size_t end,
             const std::vector<std::string>& forms) {
  return std::find(forms.begin(), forms.end(), text.substr(begin, end - begin)) != forms.end();
}

constexpr uint16_t kBoundary = 256;

// `text` as symbols: each character after a boundary unless it continues a
// run of `in_class` characters, and a boundary at the end.
std::vector<uint16_t> ToSymbols(const std::string& text, bool (*in_class)(unsigned char),
                                bool fold) {
  std::vector<uint16_t> symbols;
  bool run = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool in = in_class(c);
    if (!(run && in)) symbols.push_back(kBoundary);
    symbols.push_back(static_cast<uint16_t>(fold ? std::tolower(c) : c));
    run = in;
  }
  symbols.push_back(kBoundary);
  return symbols;
}

// Every reading of `text`, backslash escapes read and not.
std::vector<std::string> Readings(const std::string& text) {
  std::vector<std::string> readings;
  AddReadings(text, true, &readings);
  AddReadings(text, false, &readings);
  return readings;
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

int ReportScrubber::Patterns::Next(int node, uint16_t symbol) const {
  if (node == 0 && !root_next_.empty()) return root_next_[symbol];
  const auto child = next_.find(static_cast<uint64_t>(node) << 9 | symbol);
  return child == next_.end() ? -1 : child->second;
}

int ReportScrubber::Patterns::Advance(int node, uint16_t symbol) const {
  int next = Next(node, symbol);
  while (next < 0 && node != 0) {
    node = nodes_[static_cast<size_t>(node)].fallback;
    next = Next(node, symbol);
  }
  return next < 0 ? 0 : next;
}

void ReportScrubber::Patterns::Add(const Symbols& pattern, int tag) {
  if (pattern.empty()) return;
  int node = 0;
  for (const uint16_t symbol : pattern) {
    const auto [child, added] = next_.try_emplace(static_cast<uint64_t>(node) << 9 | symbol,
                                                  static_cast<int>(nodes_.size()));
    if (added) nodes_.push_back(Node{node, symbol, nodes_[static_cast<size_t>(node)].depth + 1});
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
bool ReportScrubber::Patterns::Has(const Symbols& pattern, Same same) const {
  int node = 0;
  for (const uint16_t symbol : pattern) {
    node = Next(node, symbol);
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
  // Most reads start again from the root.
  root_next_.assign(kBoundary + 1, -1);
  for (const auto& [key, child] : next_) {
    if (key >> 9 == 0) root_next_[key & 511] = child;
  }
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

template <typename Found>
void ReportScrubber::Patterns::Find(const std::string& text, bool (*in_class)(unsigned char),
                                    bool fold, Found found) const {
  if (empty()) return;
  // Every symbol read, each with the one read before it on its reading.
  struct Trace {
    size_t at;
    int64_t previous;
    uint16_t symbol;
  };
  std::vector<Trace> traces;
  traces.reserve(2 * text.size() + 2);
  // A reading up to a place: the node it reached, whether its last
  // character is of the class, its last symbol's trace.
  struct State {
    int node;
    bool in_class;
    int64_t trace;
  };
  // Where a state's node begins in the text: its oldest symbol's place.
  const auto origin = [this, &traces](const State& s) {
    int64_t t = s.trace;
    for (size_t k = nodes_[static_cast<size_t>(s.node)].depth; k > 1 && t >= 0; --k) {
      t = traces[static_cast<size_t>(t)].previous;
    }
    return t < 0 ? size_t{0} : traces[static_cast<size_t>(t)].at;
  };
  std::vector<ReadSymbol> match;
  const auto read = [&](State* s, uint16_t symbol, size_t at, size_t end) {
    traces.push_back(Trace{at, s->trace, symbol});
    s->trace = static_cast<int64_t>(traces.size() - 1);
    s->node = Advance(s->node, fold && symbol != kBoundary
                                   ? static_cast<uint16_t>(std::tolower(symbol))
                                   : symbol);
    // Every pattern ends with a boundary.
    if (symbol != kBoundary) return;
    const Node& here = nodes_[static_cast<size_t>(s->node)];
    for (int m = here.tags >= 0 ? s->node : here.shorter_match; m != 0;) {
      const Node& node = nodes_[static_cast<size_t>(m)];
      match.resize(node.depth);
      int64_t t = s->trace;
      for (size_t k = node.depth; k-- > 0; t = traces[static_cast<size_t>(t)].previous) {
        match[k] = ReadSymbol{traces[static_cast<size_t>(t)].at, traces[static_cast<size_t>(t)].symbol};
      }
      for (int g = node.tags; g >= 0; g = tags_[static_cast<size_t>(g)].next) {
        found(tags_[static_cast<size_t>(g)].tag, end, match);
      }
      m = node.shorter_match;
    }
  };

  // The states on their way to a later place, and those at this one.
  struct Pending {
    size_t at;
    State state;
  };
  std::vector<Pending> pending{{0, State{0, false, -1}}};
  std::vector<State> here;
  Steps steps;
  for (size_t p = 0; !pending.empty(); ++p) {
    here.clear();
    for (size_t k = 0; k < pending.size();) {
      if (pending[k].at != p) {
        ++k;
        continue;
      }
      here.push_back(pending[k].state);
      pending[k] = pending.back();
      pending.pop_back();
    }
    // Readings that met again go on as one: the one whose node begins first.
    if (here.size() > 1) {
      std::sort(here.begin(), here.end(), [&origin](const State& a, const State& b) {
        if (a.node != b.node) return a.node < b.node;
        if (a.in_class != b.in_class) return a.in_class < b.in_class;
        return origin(a) < origin(b);
      });
      here.erase(std::unique(here.begin(), here.end(),
                             [](const State& a, const State& b) {
                               return a.node == b.node && a.in_class == b.in_class;
                             }),
                 here.end());
    }
    if (p == text.size()) {
      for (State s : here) read(&s, kBoundary, p, p);
      return;
    }
    // Inside a longer step of every reading.
    if (here.empty()) continue;
    ReadAt(text, p, true, &steps);
    for (size_t k = 0; k < steps.size; ++k) {
      const Step& step = steps.step[k];
      for (State s : here) {
        for (size_t b = 0; b < step.size; ++b) {
          const auto c = static_cast<unsigned char>(step.bytes[b]);
          const bool in = in_class(c);
          // A boundary inside a character's text ends with it.
          if (!(s.in_class && in)) read(&s, kBoundary, p, b == 0 ? p : step.next);
          read(&s, c, p, step.next);
          s.in_class = in;
        }
        pending.push_back(Pending{step.next, s});
      }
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
  // The value as written and once decoded, in every reading of each.
  std::vector<std::string> values = Readings(value);
  for (std::string& reading : Readings(PercentDecode(value))) {
    if (std::find(values.begin(), values.end(), reading) == values.end()) {
      values.push_back(std::move(reading));
    }
  }
  for (const std::string& reading : values) {
    if (reading.size() >= kMinHiddenValue) values_.Add(ToSymbols(reading, InWord, false), 0);
  }
  for (const std::string& name_reading : Readings(name)) {
    const std::string named = name_reading + "=";
    // Its symbols up to the value, without the closing boundary.
    const size_t value_begin = ToSymbols(named, InParamText, false).size() - 1;
    for (const std::string& reading : values) {
      const Symbols exact = ToSymbols(named + reading, InParamText, false);
      Symbols value_symbols(exact.begin() + static_cast<std::ptrdiff_t>(value_begin), exact.end());
      const Symbols pattern = ToSymbols(named + reading, InParamText, true);
      const auto same = [this, &value_symbols](int tag) {
        return named_values_[static_cast<size_t>(tag)].value == value_symbols;
      };
      if (names_.Has(pattern, same)) continue;
      names_.Add(pattern, static_cast<int>(named_values_.size()));
      named_values_.push_back(NamedValue{value_begin, std::move(value_symbols)});
    }
  }
}

std::string ReportScrubber::HideSecrets(const std::string& text) const {
  if (hidden_.empty() && values_.empty()) return text;
  static const std::string kHiddenValue(kHidden);
  // The longest value that starts at each place, in any reading.
  std::vector<size_t> value_end(values_.empty() ? 0 : text.size() + 1, 0);
  values_.Find(text, InWord, false,
               [&value_end](int, size_t end, const std::vector<ReadSymbol>& match) {
                 size_t& longest = value_end[match.front().at];
                 longest = std::max(longest, end);
               });

  // From the left, the longest secret that starts at each place.
  std::string out;
  size_t copied = 0;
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
    if (!value_end.empty() && value_end[i] > end) {
      end = value_end[i];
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
  if (names_.empty() || text.find_first_of("=%\\") == std::string::npos) return text;
  // Where each name in any case starts: where its longest value, in the
  // case it has in the URL, starts and ends.
  std::vector<std::pair<size_t, size_t>> value_at(text.size() + 1, {0, 0});
  names_.Find(text, InParamText, true,
              [this, &value_at](int tag, size_t end, const std::vector<ReadSymbol>& match) {
                const NamedValue& named = named_values_[static_cast<size_t>(tag)];
                for (size_t k = 0; k < named.value.size(); ++k) {
                  if (match[named.value_begin + k].symbol != named.value[k]) return;
                }
                auto& [value, longest] = value_at[match.front().at];
                if (end > longest) {
                  value = match[named.value_begin].at;
                  longest = end;
                }
              });

  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    const auto [value, end] = value_at[k];
    if (end == 0) continue;
    out.append(text, copied, value - copied);
    out += kHidden;
    copied = end;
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
