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
  // by "***" where it is not part of a longer run of letters and digits. A
  // value is found in any spelling that reads the same: percent escapes in
  // either case (also escaped again), '+' for a space, JSON's "\/" for '/'.
  // Shorter values only after their parameter's "name=" (spelled any such
  // way, the name in any case), shorter users and passwords only in a URL's
  // "user:password@"; last the value of every "auth_key=" parameter (any
  // case) by "***".
  std::string Scrub(const std::string& text) const;
  // Every string inside `value`, at any depth.
  void ScrubValue(ReportValue* value) const;

 private:
  // A set of strings, all found in one pass over a text.
  class Patterns {
   public:
    Patterns();
    // `tag` comes back with each place the pattern is found; a pattern added
    // again with the same tag is kept once.
    void Add(const std::string& pattern, int tag);
    // Whether `pattern` was added with a tag for which same(tag) holds.
    template <typename Same>
    bool Has(const std::string& pattern, Same same) const;
    // After the last Add, before the first Find.
    void Build();
    bool empty() const { return next_.empty(); }
    // found(begin, end, tag) for each place in `text` where a pattern ends
    // at an `end` for which ends_at(end) holds, in order of end.
    template <typename EndsAt, typename Found>
    void Find(const std::string& text, EndsAt ends_at, Found found) const;

   private:
    struct Node {
      int parent;
      unsigned char last;  // the character from the parent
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

    int Next(int node, unsigned char c) const;

    // Node 0 is the empty string; a node's key is its parent's node and its
    // last character.
    std::unordered_map<uint64_t, int> next_;
    std::vector<Node> nodes_;
    std::vector<Tag> tags_;
  };

  // A "name=value" pattern: where its value starts, and the value as it reads.
  struct NamedValue {
    size_t value_begin;
    std::string value;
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
  // Parameter values long enough to be hidden on their own, as they read.
  Patterns values_;
  // "name=value" of every parameter as it reads, in lower case; the tag
  // indexes `named_values_`.
  Patterns names_;
  std::vector<NamedValue> named_values_;
  std::vector<std::string> user_forms_;
  std::vector<std::string> password_forms_;
};

}  // namespace diagnostics
