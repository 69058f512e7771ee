#pragma once
// Property-list values: the dictionaries, numbers, Booleans, strings, data
// and arrays that processes of one application group exchange. Reads XML and
// binary property lists, writes XML.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class PlistValue;
using PlistDict = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;

class PlistValue {
 public:
  enum class Type { kNone, kBool, kInteger, kReal, kString, kData, kArray, kDict, kDate };

  PlistValue() = default;
  static PlistValue Bool(bool value);
  static PlistValue Integer(int64_t value);
  static PlistValue Real(double value);
  static PlistValue String(std::string value);
  static PlistValue Data(std::string bytes);
  static PlistValue Array(PlistArray items);
  static PlistValue Dict(PlistDict items);

  Type type() const { return type_; }
  bool isNone() const { return type_ == Type::kNone; }
  // Numbers and Booleans as numbers; anything else reads 0.
  int64_t intValue() const;
  double doubleValue() const;
  bool boolValue() const { return intValue() != 0 || doubleValue() != 0.0; }
  // The text of a string, the bytes of data; empty for other types.
  const std::string& stringValue() const;
  const std::string& dataValue() const { return stringValue(); }
  // Empty for values that are not of that type.
  const PlistDict& dict() const;
  const PlistArray& array() const;
  // The dictionary's value for `key`; a none value when absent.
  const PlistValue& operator[](const std::string& key) const;

  bool operator==(const PlistValue& other) const;
  bool operator!=(const PlistValue& other) const { return !(*this == other); }

 private:
  Type type_ = Type::kNone;
  int64_t int_ = 0;
  double real_ = 0.0;
  std::string bytes_;
  std::shared_ptr<const PlistDict> dict_;
  std::shared_ptr<const PlistArray> array_;
};

// Largest property list read; larger input is refused before parsing.
constexpr size_t kMaxPropertyListBytes = 8u << 20;

// An XML or binary property list; nullopt for malformed input, input larger
// than kMaxPropertyListBytes, or nesting deeper than 32 levels.
std::optional<PlistValue> ParsePropertyList(const void* data, size_t size);
// The XML form of `value` (a none value gives an empty dictionary).
std::string PropertyListToXml(const PlistValue& value);

}  // namespace plat
