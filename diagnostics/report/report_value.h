#pragma once
// The values of event reports: null, signed and unsigned integers, doubles,
// text, arrays and maps that keep their keys in insertion order.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace diagnostics {

class ReportValue;
using ReportArray = std::vector<ReportValue>;

// Keys in insertion order; setting a present key replaces its value in place.
class ReportDict {
 public:
  using Entry = std::pair<std::string, ReportValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ReportDict() = default;
  ReportDict(std::initializer_list<Entry> entries);

  void Set(std::string key, ReportValue value);
  // Null when absent.
  const ReportValue* Find(const std::string& key) const;
  bool Contains(const std::string& key) const { return Find(key) != nullptr; }
  bool Erase(const std::string& key);

  // Defined below, where ReportValue is complete.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  std::vector<std::string> Keys() const;

  bool operator==(const ReportDict& other) const;

 private:
  std::vector<Entry> entries_;
};

class ReportValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, int64_t, uint64_t, double, std::string, ReportArray, ReportDict>;

  ReportValue() : value_(nullptr) {}
  ReportValue(std::nullptr_t) : value_(nullptr) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  ReportValue(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  ReportValue(bool) = delete;
  ReportValue(double v) : value_(v) {}                     // NOLINT
  ReportValue(const char* v) : value_(std::string(v)) {}   // NOLINT
  ReportValue(std::string v) : value_(std::move(v)) {}     // NOLINT
  ReportValue(ReportArray v) : value_(std::move(v)) {}     // NOLINT
  ReportValue(ReportDict v) : value_(std::move(v)) {}      // NOLINT

  // From any variant whose alternatives convert (such as the facade's
  // int64_t / uint64_t / double / string parameter variant), losslessly.
  template <typename... Ts>
  static ReportValue FromVariant(const std::variant<Ts...>& v) {
    return std::visit([](const auto& x) { return ReportValue(x); }, v);
  }

  const Storage& storage() const { return value_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
  // Null unless the value holds that kind.
  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const ReportArray* array() const { return std::get_if<ReportArray>(&value_); }
  const ReportDict* dict() const { return std::get_if<ReportDict>(&value_); }
  std::string* mutable_string() { return std::get_if<std::string>(&value_); }
  ReportArray* mutable_array() { return std::get_if<ReportArray>(&value_); }
  ReportDict* mutable_dict() { return std::get_if<ReportDict>(&value_); }

  // The text form of a scalar: text as it stands, integers in decimal, doubles
  // in the shortest form that reads back exactly ("0.5", "1e+20", "inf",
  // "nan"); empty for null, arrays and maps.
  std::string Text() const;

  bool operator==(const ReportValue& other) const { return value_ == other.value_; }

 private:
  Storage value_;
};

inline ReportDict::ReportDict(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) Set(e.first, e.second);
}
inline size_t ReportDict::size() const { return entries_.size(); }
inline bool ReportDict::empty() const { return entries_.empty(); }
inline ReportDict::const_iterator ReportDict::begin() const { return entries_.begin(); }
inline ReportDict::const_iterator ReportDict::end() const { return entries_.end(); }

}  // namespace diagnostics
