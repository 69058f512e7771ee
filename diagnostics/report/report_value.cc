/*
 * Stores report maps as a plain list of entries and turns scalar values into text. Set, Find and
 * Erase each scan the list by key from the front, and since Set replaces a present key, a key
 * occurs at most once.
 */
#include "diagnostics/report/report_value.h"

#include <charconv>

namespace diagnostics {

void ReportDict::Set(std::string key, ReportValue value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer goes into the entry list: a later Set of a new key or an Erase can leave it
// dangling.
const ReportValue* ReportDict::Find(const std::string& key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

bool ReportDict::Erase(const std::string& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> ReportDict::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.first);
  return keys;
}

// Order counts: {a, b} and {b, a} differ.
bool ReportDict::operator==(const ReportDict& other) const { return entries_ == other.entries_; }

std::string ReportValue::Text() const {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return std::string(); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char text[64];
      // Without a precision, to_chars writes the shortest exact form, well under 64 characters,
      // and no terminating NUL, hence the end pointer.
      const auto result = std::to_chars(text, text + sizeof(text), v);
      return std::string(text, result.ptr);
    }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const ReportArray&) const { return std::string(); }
    std::string operator()(const ReportDict&) const { return std::string(); }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace diagnostics
