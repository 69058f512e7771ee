/*
 * Reads JSON text into a tree of heap values, looks members up, builds or changes trees by hand,
 * and writes them back as compact text. Parsing recurses from ParseValue and gathers the children
 * of each open container in a scratch level for its depth, then moves them into arrays of exact
 * size. A container owns its children, so freeing the root frees the whole tree. Writing runs one
 * template twice, first to measure and then to fill the buffer. Nothing here locks, so threads
 * that share a tree while it changes must take turns.
 */
#include "foundation/json/json.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/utils/utf8.h"

namespace {

constexpr size_t kStartCapacity = 15;

// ---------------------------------------------------------------- memory

JSON_Value* NewValue(int type) {
  auto* v = static_cast<JSON_Value*>(malloc(sizeof(JSON_Value)));
  if (v == nullptr) return nullptr;
  v->parent = nullptr;
  v->type = type;
  memset(&v->value, 0, sizeof(v->value));
  return v;
}

char* CopyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Next capacity for a full container, or 0 when the limit forbids growing.
size_t NextCapacity(size_t count, size_t capacity, size_t limit) {
  if (count >= limit) return 0;
  // Doubles with a floor of 15, giving 15, 30, 60 and so on, with the last step cut to the limit.
  // A parsed container has no spare room, so adding to one with 3 members takes its capacity from
  // 3 to 15.
  size_t next = capacity * 2 > kStartCapacity ? capacity * 2 : kStartCapacity;
  return next > limit ? limit : next;
}

bool ObjectResize(JSON_Object* object, size_t capacity) {
  auto* names = static_cast<char**>(realloc(object->names, capacity * sizeof(char*)));
  // A failed realloc leaves the old block alone, so the object still points at valid memory and
  // its capacity stays true.
  if (names == nullptr && capacity != 0) return false;
  object->names = names;
  auto* values =
      static_cast<JSON_Value**>(realloc(object->values, capacity * sizeof(JSON_Value*)));
  if (values == nullptr && capacity != 0) return false;  // names only grew: still consistent
  object->values = values;
  object->capacity = capacity;
  return true;
}

bool ArrayResize(JSON_Array* array, size_t capacity) {
  auto* items = static_cast<JSON_Value**>(realloc(array->items, capacity * sizeof(JSON_Value*)));
  if (items == nullptr && capacity != 0) return false;
  array->items = items;
  array->capacity = capacity;
  return true;
}

// Frees the members and both arrays but not the JSON_Object itself, which lies in its value's
// block and goes with it in json_value_free.
void FreeObject(JSON_Object* object) {
  for (size_t i = 0; i < object->count; ++i) {
    free(object->names[i]);
    json_value_free(object->values[i]);
  }
  free(object->names);
  free(object->values);
}

void FreeArray(JSON_Array* array) {
  for (size_t i = 0; i < array->count; ++i) json_value_free(array->items[i]);
  free(array->items);
}

// Index of the member called name (same length and bytes), or -1.
long FindMember(const JSON_Object* object, const char* name) {
  for (size_t i = 0; i < object->count; ++i) {
    const char* candidate = object->names[i];
    if (candidate[0] == name[0] && strcmp(candidate, name) == 0) return static_cast<long>(i);
  }
  return -1;
}

// RFC 3629 well-formedness.
bool IsValidUtf8(const unsigned char* s) {
  while (*s != 0) {
    unsigned char c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    int extra;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2, whose
    // smallest value is 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;  // C0, C1, F5-FF or a lone continuation byte
    }
    for (int i = 1; i <= extra; ++i) {
      // The terminator is not a continuation byte, so a sequence cut off by the end of the text
      // fails here before anything beyond it is read.
      if ((s[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800. The next two checks
    // refuse surrogates and values past the last code point, such as F4 90 80 80, which gives
    // 0x110000.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    s += extra + 1;
  }
  return true;
}

// ---------------------------------------------------------------- parsing

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SkipSpace(const char** p) {
  while (IsSpace(**p)) ++*p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (bounded by end), or -1.
int ReadHex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

// Decodes the string whose opening quotation mark is at *p; moves *p past the
// closing one. Returns new memory or null.
char* ParseString(const char** p) {
  const char* start = *p + 1;
  const char* end = start;
  bool escaped = false;
  // This first pass finds the closing mark and notes whether there are escapes. A backslash takes
  // the next character with it, so \" does not end the string.
  while (*end != '"') {
    if (*end == '\0') return nullptr;
    if (*end == '\\') {
      escaped = true;
      ++end;
      if (*end == '\0') return nullptr;
    }
    ++end;
  }
  size_t raw_length = static_cast<size_t>(end - start);
  auto* out = static_cast<char*>(malloc(raw_length + 1));
  if (out == nullptr) return nullptr;
  char* o = out;
  if (!escaped) {
    for (const char* s = start; s < end; ++s) {
      if (static_cast<unsigned char>(*s) < 0x20) {
        free(out);
        return nullptr;
      }
    }
    memcpy(out, start, raw_length);
    out[raw_length] = '\0';
    *p = end + 1;
    return out;
  }
  for (const char* s = start; s < end;) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20) {
      free(out);
      return nullptr;
    }
    if (c != '\\') {
      *o++ = static_cast<char>(c);
      ++s;
      continue;
    }
    // The first pass stepped over escapes in pairs, so a backslash always has its partner before
    // end and s[1] is inside the string.
    char e = s[1];
    s += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *o++ = e;
        break;
      case 'b':
        *o++ = '\b';
        break;
      case 'f':
        *o++ = '\f';
        break;
      case 'n':
        *o++ = '\n';
        break;
      case 'r':
        *o++ = '\r';
        break;
      case 't':
        *o++ = '\t';
        break;
      case 'u': {
        int cp = ReadHex4(s, end);
        // A low surrogate is accepted only as the second half of a pair, which is read below.
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
          free(out);
          return nullptr;
        }
        s += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int low = -1;
          if (end - s >= 6 && s[0] == '\\' && s[1] == 'u') low = ReadHex4(s + 2, end);
          if (low < 0xDC00 || low > 0xDFFF) {
            free(out);
            return nullptr;
          }
          s += 6;
          uint32_t full = 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                          (static_cast<uint32_t>(low) - 0xDC00);
          o = PutUtf8(o, full);
        } else {
          o = PutUtf8(o, static_cast<uint32_t>(cp));
        }
        break;
      }
      default:
        free(out);
        return nullptr;
    }
  }
  *o = '\0';
  size_t length = static_cast<size_t>(o - out);
  // Gives back the bytes that the escapes saved. If realloc fails, the larger block is still valid
  // and is returned instead.
  char* exact = static_cast<char*>(realloc(out, length + 1));
  *p = end + 1;
  return exact != nullptr ? exact : out;
}

// Members and items collected per nesting level while a container is being
// read, so that each container is allocated once at its exact size.
struct Level {
  // Holds one entry more than values when a member's value fails to parse after its name was
  // stored, so Discard walks each list by its own length. Arrays leave it empty.
  std::vector<char*> names;
  std::vector<JSON_Value*> values;

  void Discard() {
    for (char* name : names) free(name);
    for (JSON_Value* value : values) json_value_free(value);
    names.clear();
    values.clear();
  }
};

struct Scratch {
  // A container collects in the level of its own depth and its children in deeper ones, so their
  // lists do not mix. A level is empty again once its container has succeeded or failed.
  Level levels[kJsonMaxNesting + 1];
};

JSON_Value* ParseValue(Scratch* scratch, const char** p, int nesting);

// Moves the collected values into new memory of their exact count.
bool TakeValues(Level* level, JSON_Value* wrapper, JSON_Value*** out) {
  size_t count = level->values.size();
  auto* values = static_cast<JSON_Value**>(malloc(count * sizeof(JSON_Value*)));
  if (values == nullptr) return false;
  memcpy(values, level->values.data(), count * sizeof(JSON_Value*));
  for (JSON_Value* v : level->values) v->parent = wrapper;
  // Clearing the list hands the values over to the new array, so a later Discard does not free
  // them again. On the failure return above, the level still owns them.
  level->values.clear();
  *out = values;
  return true;
}

JSON_Value* ParseObject(Scratch* scratch, const char** p, int nesting) {
  ++*p;
  SkipSpace(p);
  // The empty object returns before the level is used, so further down count is at least 1 and
  // malloc is not asked for 0 bytes.
  if (**p == '}') {
    ++*p;
    return json_value_init_object();
  }
  Level* level = &scratch->levels[nesting];
  while (**p != '\0') {
    // Also reached after a comma, so the trailing comma in {"a":1,} fails here on the brace.
    if (**p != '"') goto fail;
    {
      char* name = ParseString(p);
      if (name == nullptr) goto fail;
      // Stored before the checks that follow, so that Discard frees the name whichever of them
      // fails.
      level->names.push_back(name);
      // Compares the new name with those before it; a duplicate makes the whole parse fail.
      // json_object_add refuses duplicates in objects built by hand.
      for (size_t i = 0; i + 1 < level->names.size(); ++i) {
        if (level->names[i][0] == name[0] && strcmp(level->names[i], name) == 0) goto fail;
      }
      if (level->names.size() > kJsonMaxObjectMembers) goto fail;
      SkipSpace(p);
      if (**p != ':') goto fail;
      ++*p;
      JSON_Value* member = ParseValue(scratch, p, nesting + 1);
      if (member == nullptr) goto fail;
      level->values.push_back(member);
    }
    SkipSpace(p);
    if (**p != ',') break;
    ++*p;
    SkipSpace(p);
  }
  SkipSpace(p);
  if (**p != '}') goto fail;
  ++*p;
  {
    JSON_Value* value = json_value_init_object();
    if (value == nullptr) goto fail;
    JSON_Object* object = value->value.object;
    size_t count = level->names.size();
    object->names = static_cast<char**>(malloc(count * sizeof(char*)));
    if (object->names == nullptr || !TakeValues(level, value, &object->values)) {
      // count is still 0, so this frees the wrapper and its names array only. The names and values
      // are still in the level, where Discard frees them.
      json_value_free(value);
      goto fail;
    }
    memcpy(object->names, level->names.data(), count * sizeof(char*));
    level->names.clear();
    object->count = object->capacity = count;
    return value;
  }
fail:
  level->Discard();
  return nullptr;
}

JSON_Value* ParseArray(Scratch* scratch, const char** p, int nesting) {
  ++*p;
  SkipSpace(p);
  if (**p == ']') {
    ++*p;
    return json_value_init_array();
  }
  Level* level = &scratch->levels[nesting];
  while (**p != '\0') {
    // After a comma a value must follow, so [1,] fails here because ] starts none.
    JSON_Value* item = ParseValue(scratch, p, nesting + 1);
    if (item == nullptr) goto fail;
    level->values.push_back(item);
    if (level->values.size() > kJsonMaxArrayItems) goto fail;
    SkipSpace(p);
    if (**p != ',') break;
    ++*p;
    SkipSpace(p);
  }
  SkipSpace(p);
  if (**p != ']') goto fail;
  ++*p;
  {
    JSON_Value* value = json_value_init_array();
    if (value == nullptr) goto fail;
    JSON_Array* array = value->value.array;
    size_t count = level->values.size();
    if (!TakeValues(level, value, &array->items)) {
      json_value_free(value);
      goto fail;
    }
    array->count = array->capacity = count;
    return value;
  }
fail:
  level->Discard();
  return nullptr;
}

JSON_Value* ParseNumber(const char** p) {
  const char* start = *p;
  // Short plain integers are exact without strtod; the result and the checks
  // below are the same as strtod's.
  {
    // Up to 15 digits stay below 10^15, well under 2^53, so the double is exact. The loop reads as
    // many as 16, which lets a longer number show itself and fall through to strtod.
    const char* d = start + (*start == '-' ? 1 : 0);
    const char* q = d;
    int64_t n = 0;
    while (*q >= '0' && *q <= '9' && q - d < 16) n = n * 10 + (*q++ - '0');
    size_t digits = static_cast<size_t>(q - d);
    char next = *q;
    if (digits > 0 && digits < 16 && next != '.' && next != 'e' && next != 'E' && next != 'x' &&
        next != 'X' && !(next >= '0' && next <= '9')) {
      if (digits >= 2 && d[0] == '0') return nullptr;  // "01", "-01"
      *p = q;
      double number = static_cast<double>(n);
      // The sign is applied to the double rather than to n, so -0 gives negative zero, as strtod
      // would.
      return json_value_init_number(*start == '-' ? -number : number);
    }
  }
  char* end = nullptr;
  errno = 0;
  double number = strtod(start, &end);
  // errno turns away values outside the range of a double, such as 1e999.
  if (errno != 0 || end == start) return nullptr;  // a lone '-' is refused outright
  size_t length = static_cast<size_t>(end - start);
  // Refuses a leading zero as in 01.5, while 0.5 passes. The next line does the same after a minus
  // sign.
  if (length >= 2 && start[0] == '0' && start[1] != '.') return nullptr;
  if (length >= 3 && start[0] == '-' && start[1] == '0' && start[2] != '.') return nullptr;
  if (memchr(start, 'x', length) != nullptr || memchr(start, 'X', length) != nullptr) {
    return nullptr;
  }
  *p = end;
  return json_value_init_number(number);
}

bool MatchWord(const char** p, const char* word, size_t length) {
  if (strncmp(*p, word, length) != 0) return false;
  *p += length;
  return true;
}

JSON_Value* ParseValue(Scratch* scratch, const char** p, int nesting) {
  // Checked before a level is indexed, so nesting is a valid index in ParseObject and ParseArray.
  // It also bounds the recursion, here and when a parsed tree is written or freed.
  if (nesting > kJsonMaxNesting) return nullptr;
  SkipSpace(p);
  switch (**p) {
    case '{':
      return ParseObject(scratch, p, nesting);
    case '[':
      return ParseArray(scratch, p, nesting);
    case '"': {
      char* text = ParseString(p);
      if (text == nullptr) return nullptr;
      JSON_Value* v = NewValue(kJsonString);
      if (v == nullptr) {
        free(text);
        return nullptr;
      }
      v->value.string = text;
      return v;
    }
    case 'n':
      return MatchWord(p, "null", 4) ? json_value_init_null() : nullptr;
    case 't':
      return MatchWord(p, "true", 4) ? json_value_init_boolean(1) : nullptr;
    case 'f':
      return MatchWord(p, "false", 5) ? json_value_init_boolean(0) : nullptr;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ParseNumber(p);
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------- writing

// Counts the length of the text, and writes it to out when kWrite.
template <bool kWrite>
struct Writer {
  char* out;
  size_t length;

  void Put(const char* s, size_t n) {
    // Has no bounds check of its own: the caller must have sized the buffer from a counting pass
    // over the same, unchanged tree.
    if constexpr (kWrite) memcpy(out + length, s, n);
    length += n;
  }
  void Put(char c) {
    if constexpr (kWrite) out[length] = c;
    ++length;
  }
};

// Bytes written unchanged.
struct PlainBytes {
  bool plain[256];
  constexpr PlainBytes() : plain() {
    // The terminator is not plain, so a run stops at it. Bytes from 0x80 up are plain, so UTF-8
    // text goes out as it is.
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\' && c != '/';
  }
};
constexpr PlainBytes kPlain;

template <typename W>
void WriteString(W* w, const char* text) {
  w->Put('"');
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    const unsigned char* run = s;
    while (kPlain.plain[*s]) ++s;
    if (s != run) w->Put(reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
    unsigned char c = *s;
    if (c == 0) break;
    ++s;
    switch (c) {
      case '"':
        w->Put("\\\"", 2);
        break;
      case '\\':
        w->Put("\\\\", 2);
        break;
      case '/':
        w->Put("\\/", 2);
        break;
      case '\b':
        w->Put("\\b", 2);
        break;
      case '\t':
        w->Put("\\t", 2);
        break;
      case '\n':
        w->Put("\\n", 2);
        break;
      case '\f':
        w->Put("\\f", 2);
        break;
      case '\r':
        w->Put("\\r", 2);
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        w->Put(escape, sizeof(escape));
      }
    }
  }
  w->Put('"');
}

// Decimal digits of v, as "%llu" writes them (and "%d"/"%u" after the sign).
template <typename W>
void WriteUnsigned(W* w, uint64_t v) {
  // Exactly enough for the largest uint64_t, 18446744073709551615.
  char digits[20];
  int n = 0;
  do {
    // Digits fill the buffer from its end: 42 puts 2 at index 19 and 4 at index 18, and two bytes
    // are then written from index 18. The do loop runs once for 0, so it prints a digit.
    digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  w->Put(digits + sizeof(digits) - n, static_cast<size_t>(n));
}

// Integers print as integers ("%d", then "%u", then "%llu"), the rest with
// "%f". Every conversion is preceded by a range check (out-of-range
// conversions are undefined).
template <typename W>
void WriteNumber(W* w, double x) {
  if (x >= -2147483648.0 && x <= 2147483647.0 &&
      static_cast<double>(static_cast<int32_t>(x)) == x) {
    int32_t i = static_cast<int32_t>(x);
    if (i < 0) w->Put('-');
    // Widened before it is negated, because -2147483648 has no positive counterpart in int32_t;
    // here it becomes 2147483648.
    WriteUnsigned(w, i < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(i))
                           : static_cast<uint64_t>(i));
    return;
  }
  // The round trip through uint32_t shows whether the value fits: 3000000000 comes back equal and
  // is written here, while 5000000000 comes back as 705032704 and goes on to the next check.
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 &&
      static_cast<double>(static_cast<uint32_t>(static_cast<int64_t>(x))) == x) {
    WriteUnsigned(w, static_cast<uint32_t>(static_cast<int64_t>(x)));
    return;
  }
  // The upper bound is 2^64 and is excluded, since it no longer fits a uint64_t.
  if (x >= 0.0 && x < 18446744073709551616.0 &&
      static_cast<double>(static_cast<uint64_t>(x)) == x) {
    WriteUnsigned(w, static_cast<uint64_t>(x));
    return;
  }
  char text[512];
  // Fractions get six decimals, so 2.5 is written as 2.500000. The longest finite double takes 317
  // characters, which the buffer holds.
  int n = snprintf(text, sizeof(text), "%f", x);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof(text)) n = sizeof(text) - 1;
  w->Put(text, static_cast<size_t>(n));
}

template <typename W>
bool WriteValue(W* w, const JSON_Value* value) {
  if (value == nullptr) return false;
  switch (value->type) {
    case kJsonNull:
      w->Put("null", 4);
      return true;
    case kJsonBoolean:
      if (value->value.boolean) {
        w->Put("true", 4);
      } else {
        w->Put("false", 5);
      }
      return true;
    case kJsonString:
      WriteString(w, value->value.string);
      return true;
    case kJsonNumber:
      WriteNumber(w, value->value.number);
      return true;
    case kJsonObject: {
      const JSON_Object* object = value->value.object;
      w->Put('{');
      for (size_t i = 0; i < object->count; ++i) {
        if (i != 0) w->Put(',');
        WriteString(w, object->names[i]);
        w->Put(':');
        // One child that cannot be written makes the whole tree fail.
        if (!WriteValue(w, object->values[i])) return false;
      }
      w->Put('}');
      return true;
    }
    case kJsonArray: {
      const JSON_Array* array = value->value.array;
      w->Put('[');
      for (size_t i = 0; i < array->count; ++i) {
        if (i != 0) w->Put(',');
        if (!WriteValue(w, array->items[i])) return false;
      }
      w->Put(']');
      return true;
    }
    default:
      return false;
  }
}

// Length of the compact text without its terminator, or -1.
long MeasuredLength(const JSON_Value* value) {
  Writer<false> w{nullptr, 0};
  // A null value or unknown type is found here, before any byte is written, which is why the
  // writing passes can ignore WriteValue's result.
  if (!WriteValue(&w, value)) return -1;
  return static_cast<long>(w.length);
}

}  // namespace

// ---------------------------------------------------------------- reading

JSON_Value* json_parse_string(const char* text) {
  if (text == nullptr) return nullptr;
  // Skips a UTF-8 byte order mark. The bytes are tested in order, so a shorter text stops the test
  // at its terminator.
  if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    text += 3;
  }
  const char* p = text;
  Scratch scratch;
  return ParseValue(&scratch, &p, 0);
}

JSON_Value* json_object_get_value(const JSON_Object* object, const char* name) {
  if (object == nullptr || name == nullptr) return nullptr;
  long i = FindMember(object, name);
  return i < 0 ? nullptr : object->values[i];
}

// The text belongs to the tree and is valid until its value is replaced or freed. Null stands for
// a missing member or one that is not a string.
const char* json_object_get_string(const JSON_Object* object, const char* name) {
  return json_value_get_string(json_object_get_value(object, name));
}

// Gives 0 for a missing member or one of another type, the same as for a stored 0;
// json_object_has_value_of_type tells them apart.
double json_object_get_number(const JSON_Object* object, const char* name) {
  return json_value_get_number(json_object_get_value(object, name));
}

JSON_Object* json_object_get_object(const JSON_Object* object, const char* name) {
  return json_value_get_object(json_object_get_value(object, name));
}

JSON_Object* json_value_get_object(const JSON_Value* value) {
  return value != nullptr && value->type == kJsonObject ? value->value.object : nullptr;
}

// Gives 1 or 0, or -1 when there is no such boolean, so a bare truth test would take a missing
// member for true.
int json_object_get_boolean(const JSON_Object* object, const char* name) {
  return json_value_get_boolean(json_object_get_value(object, name));
}

int json_object_has_value(const JSON_Object* object, const char* name) {
  return json_object_get_value(object, name) != nullptr ? 1 : 0;
}

int json_object_has_value_of_type(const JSON_Object* object, const char* name, int type) {
  const JSON_Value* v = json_object_get_value(object, name);
  return v != nullptr && v->type == type ? 1 : 0;
}

int json_value_get_type(const JSON_Value* value) { return value != nullptr ? value->type : -1; }

const char* json_value_get_string(const JSON_Value* value) {
  return value != nullptr && value->type == kJsonString ? value->value.string : nullptr;
}

double json_value_get_number(const JSON_Value* value) {
  return value != nullptr && value->type == kJsonNumber ? value->value.number : 0;
}

int json_value_get_boolean(const JSON_Value* value) {
  return value != nullptr && value->type == kJsonBoolean ? value->value.boolean : -1;
}

JSON_Array* json_value_get_array(const JSON_Value* value) {
  return value != nullptr && value->type == kJsonArray ? value->value.array : nullptr;
}

size_t json_object_get_count(const JSON_Object* object) {
  return object != nullptr ? object->count : 0;
}

const char* json_object_get_name(const JSON_Object* object, size_t index) {
  return object != nullptr && index < object->count ? object->names[index] : nullptr;
}

JSON_Value* json_object_get_value_at(const JSON_Object* object, size_t index) {
  return object != nullptr && index < object->count ? object->values[index] : nullptr;
}

size_t json_array_get_count(const JSON_Array* array) { return array != nullptr ? array->count : 0; }

JSON_Value* json_array_get_value(const JSON_Array* array, size_t index) {
  return array != nullptr && index < array->count ? array->items[index] : nullptr;
}

// ---------------------------------------------------------------- building

// A container value and its container share one block, freed with the value.
JSON_Value* json_value_init_object() {
  auto* v = static_cast<JSON_Value*>(malloc(sizeof(JSON_Value) + sizeof(JSON_Object)));
  if (v == nullptr) return nullptr;
  auto* object = reinterpret_cast<JSON_Object*>(v + 1);
  // Null arrays and capacity 0 let the first add allocate them through realloc, and let an unused
  // object be freed as it is.
  memset(object, 0, sizeof(*object));
  object->wrapping_value = v;
  v->parent = nullptr;
  v->type = kJsonObject;
  v->value.object = object;
  return v;
}

JSON_Value* json_value_init_array() {
  auto* v = static_cast<JSON_Value*>(malloc(sizeof(JSON_Value) + sizeof(JSON_Array)));
  if (v == nullptr) return nullptr;
  auto* array = reinterpret_cast<JSON_Array*>(v + 1);
  memset(array, 0, sizeof(*array));
  array->wrapping_value = v;
  v->parent = nullptr;
  v->type = kJsonArray;
  v->value.array = array;
  return v;
}

JSON_Value* json_value_init_string(const char* text) {
  // The text is checked before anything is allocated and then copied, so the caller keeps its own.
  if (text == nullptr || !IsValidUtf8(reinterpret_cast<const unsigned char*>(text))) {
    return nullptr;
  }
  char* copy = CopyText(text, strlen(text));
  if (copy == nullptr) return nullptr;
  JSON_Value* v = NewValue(kJsonString);
  if (v == nullptr) {
    free(copy);
    return nullptr;
  }
  v->value.string = copy;
  return v;
}

JSON_Value* json_value_init_number(double number) {
  JSON_Value* v = NewValue(kJsonNumber);
  if (v != nullptr) v->value.number = number;
  return v;
}

JSON_Value* json_value_init_boolean(int boolean) {
  JSON_Value* v = NewValue(kJsonBoolean);
  if (v != nullptr) v->value.boolean = boolean ? 1 : 0;
  return v;
}

JSON_Value* json_value_init_null() { return NewValue(kJsonNull); }

int json_object_set_value(JSON_Object* object, const char* name, JSON_Value* value) {
  // A value with a parent already belongs to a container, and a second owner would free it twice.
  // The check also stops a member from replacing itself, which would free it first. On -1 the
  // caller still owns the value.
  if (object == nullptr || name == nullptr || value == nullptr || value->parent != nullptr) {
    return -1;
  }
  long i = FindMember(object, name);
  if (i < 0) return json_object_add(object, name, value);
  json_value_free(object->values[i]);
  object->values[i] = value;
  value->parent = object->wrapping_value;
  return 0;
}

int json_object_set_string(JSON_Object* object, const char* name, const char* text) {
  JSON_Value* value = json_value_init_string(text);
  if (value == nullptr) return -1;
  if (json_object_set_value(object, name, value) != 0) {
    // The value was made here and the object did not take it, so it has to be freed here.
    json_value_free(value);
    return -1;
  }
  return 0;
}

int json_object_add(JSON_Object* object, const char* name, JSON_Value* value) {
  if (object == nullptr || name == nullptr || value == nullptr) return -1;
  if (FindMember(object, name) >= 0) return -1;
  if (object->count == object->capacity) {
    size_t next = NextCapacity(object->count, object->capacity, kJsonMaxObjectMembers);
    if (next == 0 || !ObjectResize(object, next)) return -1;
  }
  // Room and name are secured before the count moves, so a failed add leaves the members as they
  // were and the value with the caller.
  char* copy = CopyText(name, strlen(name));
  if (copy == nullptr) return -1;
  object->names[object->count] = copy;
  object->values[object->count] = value;
  ++object->count;
  value->parent = object->wrapping_value;
  return 0;
}

int json_array_add(JSON_Array* array, JSON_Value* value) {
  if (array == nullptr || value == nullptr) return -1;
  if (array->count == array->capacity) {
    size_t next = NextCapacity(array->count, array->capacity, kJsonMaxArrayItems);
    if (next == 0 || !ArrayResize(array, next)) return -1;
  }
  array->items[array->count++] = value;
  value->parent = array->wrapping_value;
  return 0;
}

// Frees everything below the value but does not take it out of a container that holds it, so
// outside callers should pass only a root or a value not yet added.
void json_value_free(JSON_Value* value) {
  if (value == nullptr) return;
  switch (value->type) {
    case kJsonString:
      free(value->value.string);
      break;
    case kJsonObject:
      FreeObject(value->value.object);
      break;
    case kJsonArray:
      FreeArray(value->value.array);
      break;
    default:
      break;
  }
  free(value);
}

// ---------------------------------------------------------------- writing

int json_serialize_to_buffer(const JSON_Value* value, char* buffer, size_t size) {
  if (buffer == nullptr) return -1;
  long length = MeasuredLength(value);
  // size must include the terminator: {} has length 2 and needs 3 bytes. On failure the buffer is
  // left untouched.
  if (length < 0 || static_cast<size_t>(length) + 1 > size) return -1;
  Writer<true> w{buffer, 0};
  WriteValue(&w, value);
  buffer[w.length] = '\0';
  return 0;
}

char* json_serialize_to_string(const JSON_Value* value) {
  long length = MeasuredLength(value);
  if (length < 0) return nullptr;
  // The caller owns the result and releases it with json_free_serialized_string.
  auto* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  Writer<true> w{text, 0};
  WriteValue(&w, value);
  text[w.length] = '\0';
  return text;
}

void json_free_serialized_string(char* text) { free(text); }
