#pragma once
// Keeps push-URL secrets (the stream key, its parameters' values, its user
// and password, "auth_key") out of event reports.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagnostics/report/report_value.h"

namespace diagnostics {

// One push URL's scrubbing rule.
class ReportScrubber {
 public:
  // Stream names shorter than this are hidden only inside the push URL's forms.
  static constexpr size_t kMinHiddenStreamName = 4;
  // Parameter values (counted as they read decoded), users and passwords
  // shorter than this are hidden only as "name=value" of their parameter or in
  // a URL's "user:password@".
  static constexpr size_t kMinHiddenValue = 4;

  // `push_url` may be empty: then only "auth_key" values are hidden.
  explicit ReportScrubber(std::string push_url);

  // The URL as reports carry it (MaskUrlForLog); empty for an empty URL.
  const std::string& masked_url() const { return masked_url_; }
  // The URL's stream name (its last path segment, before any query or
  // private part); empty when the URL has none or is not a URL.
  const std::string& stream_name() const { return stream_name_; }

  // Every form of the push URL (its scheme, host and path with whatever
  // query, fragment or private part follows) replaced by its masked form.
  // Then, from the left, the longest secret at each place: the stream name
  // by its masked form; the user and password (as written, decoded or
  // percent-encoded) by "***"; a parameter value (query and private part)
  // by "***" where it is not part of a longer run of letters and digits.
  // Texts are compared as they read: percent escapes in either case, '+'
  // for a space, and backslash escapes ("\n", "\u0022", JSON's "\/", ...)
  // as the characters they stand for. An escaped '%' before hex digits reads
  // both as '%' and as the escape it completes; a value found in any reading
  // is hidden. Shorter values only after their parameter's "name=" (spelled
  // any such way, the name in any case, not inside a longer name or value),
  // shorter users and passwords only in a URL's "user:password@"; last the
  // value of every "auth_key=" parameter (any case) by "***".
  std::string Scrub(const std::string& text) const;
  // Every string inside `value`, at any depth.
  void ScrubValue(ReportValue* value) const;

 private:
  // Characters (0-255) and, between two that are not both of one class
  // (letters and digits for values, a parameter's characters for
  // "name=value"), a boundary (256); a string begins and ends with one.
  using Symbols = std::vector<uint16_t>;

  // A symbol as read from a text: where the text of its character starts,
  // and the character before case folding, or the boundary.
  struct ReadSymbol {
    size_t at;
    uint16_t symbol;
  };

  // A set of symbol strings, all found in one pass over every reading of a
  // text.
  class Patterns {
   public:
    Patterns();
    // `tag` comes back with each place the pattern is found; a pattern added
    // again with the same tag is kept once.
    void Add(const Symbols& pattern, int tag);
    // Whether `pattern` was added with a tag for which same(tag) holds.
    template <typename Same>
    bool Has(const Symbols& pattern, Same same) const;
    // After the last Add, before the first Find.
    void Build();
    bool empty() const { return next_.empty(); }
    // found(tag, end, symbols) for each place where a pattern is found in a
    // reading of `text`, boundaries between characters by `in_class`, the
    // characters in lower case with `fold`: `symbols` are the pattern's, as
    // read, and `end` is where the text of its last one ends.
    template <typename Found>
    void Find(const std::string& text, bool (*in_class)(unsigned char), bool fold,
              Found found) const;

   private:
    struct Node {
      int parent;
      uint16_t last;  // the symbol from the parent
      size_t depth;
      int fallback = 0;       // the longest proper suffix that is a node
      int shorter_match = 0;  // the longest proper suffix that ends a pattern
      int tags = -1;          // into `tags_`
    };
    // A tag of a node and the index of its next one.
    struct Tag {
      int tag;
      int next;
    };

    int Next(int node, uint16_t symbol) const;
    int Advance(int node, uint16_t symbol) const;

    // Node 0 is the empty string; a node's key is its parent's node and its
    // last symbol.
    std::unordered_map<uint64_t, int> next_;
    std::vector<Node> nodes_;
    std::vector<Tag> tags_;
    std::vector<int> root_next_;  // the root's children by symbol, once built
  };

  // A "name=value" pattern: the index of its value's first symbol, and the
  // value's symbols as they read, not folded.
  struct NamedValue {
    size_t value_begin;
    Symbols value;
  };

  void AddParams(const std::string& pairs);
  void AddParam(const std::string& name, const std::string& value);
  std::string HideSecrets(const std::string& text) const;
  std::string HideParams(const std::string& text) const;
  std::string HideUserInfo(const std::string& text) const;

  std::string url_base_;  // up to the end of the path; the whole text when not a URL
  std::string masked_url_;
  std::string stream_name_;
  std::string masked_stream_name_;
  // Hidden wherever they appear, as written: text and its replacement.
  std::vector<std::pair<std::string, std::string>> hidden_;
  // Parameter values long enough to be hidden on their own, in every
  // reading.
  Patterns values_;
  // "name=value" of every parameter in every reading, in lower case; the tag
  // indexes `named_values_`.
  Patterns names_;
  std::vector<NamedValue> named_values_;
  std::vector<std::string> user_forms_;
  std::vector<std::string> password_forms_;
};

}  // namespace diagnostics
