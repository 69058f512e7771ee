/*
 * Holds property-list values and converts them from XML or binary input and to XML output. Parsing
 * lets libplist build a tree, copies it node by node into PlistValue objects and frees the tree,
 * so a result does not depend on the library's memory. Writing walks the values recursively and
 * appends text to one string. The accessors give zero, an empty container or a none value on a
 * type mismatch, so callers can read untrusted shapes without checking each step.
 */
#include "platform/defaults/property_list.h"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

// Booleans share int_ with integers, so intValue and the comparison handle both in one case. The
// type tag still keeps them apart.
PlistValue PlistValue::Bool(bool value) {
  PlistValue v;
  v.type_ = Type::kBool;
  v.int_ = value ? 1 : 0;
  return v;
}
PlistValue PlistValue::Integer(int64_t value) {
  PlistValue v;
  v.type_ = Type::kInteger;
  v.int_ = value;
  return v;
}
PlistValue PlistValue::Real(double value) {
  PlistValue v;
  v.type_ = Type::kReal;
  v.real_ = value;
  return v;
}
PlistValue PlistValue::String(std::string value) {
  PlistValue v;
  v.type_ = Type::kString;
  v.bytes_ = std::move(value);
  return v;
}
// Shares bytes_ with strings. The length is kept, so zero bytes inside the data are preserved.
PlistValue PlistValue::Data(std::string bytes) {
  PlistValue v;
  v.type_ = Type::kData;
  v.bytes_ = std::move(bytes);
  return v;
}
// Copies of the value share one container. It is const, so no copy can change what another one
// sees.
PlistValue PlistValue::Array(PlistArray items) {
  PlistValue v;
  v.type_ = Type::kArray;
  v.array_ = std::make_shared<const PlistArray>(std::move(items));
  return v;
}
PlistValue PlistValue::Dict(PlistDict items) {
  PlistValue v;
  v.type_ = Type::kDict;
  v.dict_ = std::make_shared<const PlistDict>(std::move(items));
  return v;
}

int64_t PlistValue::intValue() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInteger:
      return int_;
    case Type::kReal:
      // Out-of-range reals read 0 rather than overflow.
      return (real_ > -9.2e18 && real_ < 9.2e18) ? static_cast<int64_t>(real_) : 0;
    default:
      return 0;
  }
}

double PlistValue::doubleValue() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInteger:
      return static_cast<double>(int_);
    case Type::kReal:
      return real_;
    default:
      return 0.0;
  }
}

const std::string& PlistValue::stringValue() const {
  // Returned by reference, so the empty result must outlive the call.
  static const std::string kEmpty;
  return (type_ == Type::kString || type_ == Type::kData) ? bytes_ : kEmpty;
}

const PlistDict& PlistValue::dict() const {
  static const PlistDict kEmpty;
  return dict_ ? *dict_ : kEmpty;
}

const PlistArray& PlistValue::array() const {
  static const PlistArray kEmpty;
  return array_ ? *array_ : kEmpty;
}

// Unlike the operator of std::map, this never inserts. A missing key or a value that is no
// dictionary gives the shared none value, so lookups can be chained. A found reference is good
// only as long as the dictionary lives.
const PlistValue& PlistValue::operator[](const std::string& key) const {
  static const PlistValue kNone;
  if (!dict_) return kNone;
  auto it = dict_->find(key);
  return it == dict_->end() ? kNone : it->second;
}

bool PlistValue::operator==(const PlistValue& o) const {
  // Types must match before contents are compared: Integer(1) equals neither Bool(true) nor
  // Real(1).
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::kNone:
      return true;
    case Type::kBool:
    case Type::kInteger:
      return int_ == o.int_;
    case Type::kReal:
    case Type::kDate:
      return real_ == o.real_;
    case Type::kString:
    case Type::kData:
      return bytes_ == o.bytes_;
    case Type::kArray:
      return array() == o.array();
    case Type::kDict:
      return dict() == o.dict();
  }
  return false;
}

namespace {

// Bounds the recursion in FromNode, so deeply nested input cannot exhaust the stack. The root is
// depth 0, and a node at depth 33 is refused.
constexpr int kMaxDepth = 32;

// Copies one libplist node and everything below it. A null node, an unsupported type or too much
// depth gives false, which passes up through all callers and refuses the whole list. out is
// written only on success.
bool FromNode(plist_t node, int depth, PlistValue* out) {
  if (!node || depth > kMaxDepth) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      *out = PlistValue::Bool(b != 0);
      return true;
    }
    case PLIST_UINT: {
      // Negative integers also come through the unsigned getter: -90 arrives as 2^64 - 90, and the
      // cast to int64_t turns it back into -90.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      *out = PlistValue::Integer(static_cast<int64_t>(u));
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      *out = PlistValue::Real(d);
      return true;
    }
    case PLIST_DATE: {
      // Dates become reals, in seconds with the microseconds as a fraction: 10 and 500000 give
      // 10.5.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      *out = PlistValue::Real(sec + usec / 1e6);
      return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      // libplist hands over an allocated copy that must be freed here. Each node type needs its
      // own getter, and a string left null reads as empty.
      char* s = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING) {
        plist_get_string_val(node, &s);
      } else {
        plist_get_key_val(node, &s);
      }
      *out = PlistValue::String(s ? s : "");
      free(s);
      return true;
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t n = 0;
      // The length comes separately because data may contain zero bytes, where a C string would
      // end.
      plist_get_data_val(node, &d, &n);
      *out = PlistValue::Data(d ? std::string(d, static_cast<size_t>(n)) : std::string());
      free(d);
      return true;
    }
    case PLIST_ARRAY: {
      PlistArray items;
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        PlistValue item;
        if (!FromNode(plist_array_get_item(node, i), depth + 1, &item)) return false;
        items.push_back(std::move(item));
      }
      *out = PlistValue::Array(std::move(items));
      return true;
    }
    case PLIST_DICT: {
      PlistDict items;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return false;
      bool ok = true;
      while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        // The key is an allocated copy to free on both paths below, while the value still belongs
        // to the tree. A null key marks the end.
        plist_dict_next_item(node, it, &key, &value);
        if (!key) break;
        PlistValue v;
        if (!FromNode(value, depth + 1, &v)) {
          free(key);
          ok = false;
          break;
        }
        items[key] = std::move(v);
        free(key);
      }
      // Failure leaves the loop by break instead of returning, so that the iterator is freed in
      // either case.
      free(it);
      if (!ok) return false;
      *out = PlistValue::Dict(std::move(items));
      return true;
    }
    default:
      return false;
  }
}

void Indent(std::string* out, int depth) { out->append(static_cast<size_t>(depth), '\t'); }

// Escapes what would be read as markup in element text: "a <b> & c" becomes "a &lt;b&gt; &amp; c".
// Quotes may stay, since the text is never put in an attribute.
void AppendEscaped(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      default: out->push_back(c);
    }
  }
}

// Every three bytes become four characters of six bits each. The bytes 00 01 ff 7f give "AAH/" for
// the first three and "fw==" for the last.
void AppendBase64(std::string* out, const std::string& bytes) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  const size_t n = bytes.size();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Written as i + 2 < n because n - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < n; i += 3) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left. Two fill three characters and need one '='; one byte fills two and
  // needs two.
  if (i < n) {
    uint32_t v = b[i] << 16;
    if (i + 1 < n) v |= b[i + 1] << 8;
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

void WriteXml(const PlistValue& v, int depth, std::string* out) {
  Indent(out, depth);
  switch (v.type()) {
    case PlistValue::Type::kBool:
      out->append(v.intValue() ? "<true/>\n" : "<false/>\n");
      return;
    case PlistValue::Type::kInteger:
      out->append("<integer>" + std::to_string(v.intValue()) + "</integer>\n");
      return;
    case PlistValue::Type::kReal:
    case PlistValue::Type::kDate: {
      char text[40];
      // Seventeen significant digits are enough for any finite double to read back as the same
      // value. The longest such text fits easily in the buffer.
      snprintf(text, sizeof(text), "%.17g", v.doubleValue());
      out->append(std::string("<real>") + text + "</real>\n");
      return;
    }
    case PlistValue::Type::kString:
      out->append("<string>");
      AppendEscaped(out, v.stringValue());
      out->append("</string>\n");
      return;
    case PlistValue::Type::kData:
      out->append("<data>");
      AppendBase64(out, v.dataValue());
      out->append("</data>\n");
      return;
    case PlistValue::Type::kArray:
      out->append("<array>\n");
      for (const PlistValue& item : v.array()) WriteXml(item, depth + 1, out);
      Indent(out, depth);
      out->append("</array>\n");
      return;
    case PlistValue::Type::kDict:
    // A none value has no XML form of its own. Its dict() is empty, so this branch writes an empty
    // dictionary.
    case PlistValue::Type::kNone:
      out->append("<dict>\n");
      // The map is sorted by key, so equal values give identical text.
      for (const auto& [key, item] : v.dict()) {
        Indent(out, depth + 1);
        out->append("<key>");
        AppendEscaped(out, key);
        out->append("</key>\n");
        WriteXml(item, depth + 1, out);
      }
      Indent(out, depth);
      out->append("</dict>\n");
      return;
  }
}

bool LooksLikeXml(const char* data, size_t size) {
  // libplist's XML reader wants a document element; skip leading space.
  size_t i = 0;
  while (i < size && (data[i] == ' ' || data[i] == '\n' || data[i] == '\r' || data[i] == '\t'))
    ++i;
  return i < size && data[i] == '<';
}

}  // namespace

std::optional<PlistValue> ParsePropertyList(const void* data, size_t size) {
  // The size limit also makes the casts to uint32_t below lossless.
  if (!data || size == 0 || size > kMaxPropertyListBytes) return std::nullopt;
  const char* bytes = static_cast<const char*>(data);
  plist_t root = nullptr;
  // The binary signature is eight bytes long, so shorter input is not offered to that check.
  if (size >= 8 && plist_is_binary(bytes, static_cast<uint32_t>(size))) {
    plist_from_bin(bytes, static_cast<uint32_t>(size), &root);
  } else if (LooksLikeXml(bytes, size)) {
    plist_from_xml(bytes, static_cast<uint32_t>(size), &root);
  }
  // Covers both input of neither form and input that the chosen parser rejected.
  if (!root) return std::nullopt;
  PlistValue value;
  const bool ok = FromNode(root, 0, &value);
  // FromNode has copied what it needs, so the tree is freed before the result is looked at, on
  // success and failure alike.
  plist_free(root);
  if (!ok) return std::nullopt;
  return value;
}

std::string PropertyListToXml(const PlistValue& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  WriteXml(value, 0, &out);
  out.append("</plist>\n");
  return out;
}

}  // namespace plat
