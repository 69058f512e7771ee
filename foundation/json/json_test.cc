/*
 * Checks the JSON tree with fixed tables of texts and numbers, with direct calls that build and
 * read objects, and with random trees on a round trip. The table tests parse or create a value,
 * write it back as compact text and compare that with the expected text. For the round trip,
 * RandomTree grows trees from a seeded generator, SameTree compares two of them node by node, and
 * ThroughPython passes the text through a child Python process. Values are held in ValuePtr until
 * they are added to a container; from then on the test frees the root alone.
 */
#include "foundation/json/json.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tree comes from malloc, so the default deleter's delete would not match it; this hands the
// root back to json_value_free.
struct ValueDeleter {
  void operator()(JSON_Value* v) const { json_value_free(v); }
};
using ValuePtr = std::unique_ptr<JSON_Value, ValueDeleter>;

// Written text must go back through json_free_serialized_string, also when a test leaves early.
struct TextDeleter {
  void operator()(char* t) const { json_free_serialized_string(t); }
};

// Copies the written text so that the malloc buffer is released before returning. A failed write
// becomes "<null>", which cannot be mistaken for JSON output and shows up readably in a failed
// comparison.
std::string Serialize(const JSON_Value* v) {
  std::unique_ptr<char, TextDeleter> text(json_serialize_to_string(v));
  return text ? std::string(text.get()) : std::string("<null>");
}

// Nested(2, "1") gives [[1]]. With an empty inner text the innermost array is empty, so the tree
// is one level shallower for the same number of brackets.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Builds an object of n distinct names, so that the duplicate-name rule does not interfere with
// the size limit: Members(2) gives {"k0":0,"k1":1}.
std::string Members(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

// Items(3) gives [0,0,0]; n = 0 gives an empty array.
std::string Items(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// One row of the parser table; a refused text leaves written empty, and it is then not compared.
struct ParseCase {
  std::string name;
  std::string text;
  bool parses;
  std::string written;  // compact text of the result, when it parses
};

// The nesting rows pin down how levels are counted. The root is level 0 and level 19 is the
// deepest allowed: inside 19 arrays the 1 sits at level 19 and parses, inside 20 it would sit at
// level 20 and is refused. Twenty empty arrays still parse, because the innermost one is itself at
// level 19.
TEST(JsonTest, ParsesOrRefusesByTheRules) {
  const ParseCase cases[] = {
      {"empty object", "{}", true, "{}"},
      {"empty array", "[]", true, "[]"},
      {"empty object with space", "{ }", true, "{}"},
      {"white space everywhere", " \t\n\v\f\r{ \"a\" : [ 1 , true , null ] }", true,
       "{\"a\":[1,true,null]}"},
      {"trailing comma in array", "[1,2,]", false, ""},
      {"trailing comma in object", "{\"a\":1,}", false, ""},
      {"duplicate name", "{\"a\":1,\"a\":2}", false, ""},
      {"name without value", "{\"a\" }", false, ""},
      {"missing colon", "{\"a\" 1}", false, ""},
      {"unterminated array", "[1,2", false, ""},
      {"unterminated string", "\"abc", false, ""},
      {"leading zero", "01", false, ""},
      {"negative leading zero", "-01", false, ""},
      {"hexadecimal", "0x10", false, ""},
      {"lone minus", "-", false, ""},
      {"lone minus in array", "[-]", false, ""},
      {"out of range", "1e400", false, ""},
      {"zero", "0", true, "0"},
      {"minus zero", "-0", true, "0"},
      {"half", "0.5", true, "0.500000"},
      {"minus half", "-0.5", true, "-0.500000"},
      {"exponent", "1e3", true, "1000"},
      {"19 nested arrays", Nested(19, "1"), true, Nested(19, "1")},
      {"20 nested arrays", Nested(20, "1"), false, ""},
      {"20 nested empty arrays", Nested(20, ""), true, Nested(20, "")},
      {"21 nested empty arrays", Nested(21, ""), false, ""},
      {"surrogate pair", "\"\\ud83d\\ude00\"", true, "\"\xF0\x9F\x98\x80\""},
      {"upper-case hex", "\"\\u00E9\"", true, "\"\xC3\xA9\""},
      {"lone low surrogate", "\"\\ude00\"", false, ""},
      {"high surrogate alone", "\"\\ud83d\"", false, ""},
      {"high surrogate and letter", "\"\\ud83dx\"", false, ""},
      {"high surrogate and non-low", "\"\\ud83d\\u0041\"", false, ""},
      {"short escape", "\"\\u12\"", false, ""},
      {"bad hex digit", "\"\\u12g4\"", false, ""},
      {"unknown escape", "\"\\q\"", false, ""},
      {"raw control byte", "\"a\tb\"", false, ""},
      {"simple escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""},
      {"byte-order mark", "\xEF\xBB\xBF[1]", true, "[1]"},
      {"text after the value", "[1] xyz", true, "[1]"},
      {"words", "[true,false,null]", true, "[true,false,null]"},
      {"misspelt word", "[nul]", false, ""},
      {"misspelt true", "tru", false, ""},
      {"empty text", "", false, ""},
      {"white space only", "  ", false, ""},
      {"non-ASCII bytes copied", "\"\xFF\xFE\"", true, "\"\xFF\xFE\""},
  };
  // The row's name goes into the trace, since a bare failure would not tell which text caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValuePtr v(json_parse_string(c.text.c_str()));
    EXPECT_EQ(v != nullptr, c.parses);
    // A row that parses against expectation has already failed above, so its text is not compared
    // as well.
    if (v && c.parses) {
      EXPECT_EQ(Serialize(v.get()), c.written);
    }
  }
  // Null needs its own check, because the table holds std::string and cannot carry it.
  EXPECT_EQ(json_parse_string(nullptr), nullptr);
}

// Tests both sides of the member and item limits, first by parsing and then by adding to an
// existing object.
TEST(JsonTest, ContainerLimits) {
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {Members(960), true},
      {Members(961), false},
      {Items(122880), true},
      {Items(122881), false},
  };
  for (const auto& c : cases) {
    // The texts run up to 245763 bytes, so the trace shows the start and the length instead of the
    // whole.
    SCOPED_TRACE(c.text.substr(0, 20) + "... of " + std::to_string(c.text.size()) + " bytes");
    ValuePtr v(json_parse_string(c.text.c_str()));
    ASSERT_EQ(v != nullptr, c.parses);
    // Each getter returns null for the other kind of container, so one of the two checks applies
    // to a given row.
    if (v) {
      // Parsed containers are shrunk to their exact size.
      if (JSON_Object* o = json_value_get_object(v.get())) {
        EXPECT_EQ(o->capacity, o->count);
      }
      if (JSON_Array* a = json_value_get_array(v.get())) {
        EXPECT_EQ(a->capacity, a->count);
      }
    }
  }

  // Building stops at the same limit, also when growing from a shrunk size.
  ValuePtr parsed(json_parse_string(Members(17).c_str()));
  // The 17 parsed members fill the object exactly, so the first addition below already has to grow
  // it, and from a capacity that is not a round number.
  JSON_Object* object = json_value_get_object(parsed.get());
  ASSERT_NE(object, nullptr);
  // Names k0 to k16 exist already. Starting at 17 makes each call add a member instead of
  // replacing one, which brings the count to exactly 960.
  for (int i = 17; i < 960; ++i) {
    ASSERT_EQ(json_object_set_string(object, ("k" + std::to_string(i)).c_str(), "v"), 0) << i;
  }
  EXPECT_EQ(json_object_get_count(object), 960u);
  // The name is new, so this would be member 961; the count afterwards shows that the refusal left
  // nothing behind.
  EXPECT_EQ(json_object_set_string(object, "one more", "v"), -1);
  EXPECT_EQ(json_object_get_count(object), 960u);
}

// Whole numbers from -2147483648 up to just below 2^64 are written without decimals, and other
// finite values with six. So -2147483649 gets ".000000" although it is whole, and so does 2^64.
// The literal 9007199254740993 has no exact double and is already 9007199254740992 before it
// reaches the writer.
TEST(JsonTest, WritesNumbers) {
  const struct {
    double number;
    const char* written;
  } cases[] = {
      {3, "3"},
      {-3, "-3"},
      {-0.0, "0"},
      {2147483647.0, "2147483647"},
      {-2147483648.0, "-2147483648"},
      {2147483648.0, "2147483648"},
      {4294967295.0, "4294967295"},
      {4294967296.0, "4294967296"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709549568.0, "18446744073709549568"},
      {18446744073709551616.0, "18446744073709551616.000000"},
      {0.5, "0.500000"},
      {-4294967296.0, "-4294967296.000000"},
      {-2147483649.0, "-2147483649.000000"},
      {1e-7, "0.000000"},
      {1e300, nullptr},  // long, but written without undefined conversions
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    ValuePtr v(json_value_init_number(c.number));
    std::string written = Serialize(v.get());
    // Rows without an expected text ask just for some output, as the spelling of NaN differs
    // between C libraries.
    if (c.written != nullptr) {
      EXPECT_EQ(written, c.written);
    } else {
      EXPECT_FALSE(written.empty());
    }
  }
}

// Covers escaping, the order of members after a replacement, and the size rule of the buffer
// writer.
TEST(JsonTest, WritesStringsAndObjects) {
  ValuePtr root(json_value_init_object());
  JSON_Object* o = json_value_get_object(root.get());
  EXPECT_EQ(json_object_set_string(o, "s", "/\t"), 0);
  EXPECT_EQ(json_object_set_string(o, "c", "\x01\x1f\"\\\b\f\n\r"), 0);
  EXPECT_EQ(json_object_set_value(o, "n", json_value_init_number(7)), 0);
  // Replacing keeps the position.
  EXPECT_EQ(json_object_set_string(o, "s", "x"), 0);
  // "s" was set again after "c" and "n" were added and still comes first, now with its new text.
  EXPECT_EQ(Serialize(root.get()), "{\"s\":\"x\",\"c\":\"\\u0001\\u001f\\\"\\\\\\b\\f\\n\\r\",\"n\":7}");
  EXPECT_EQ(json_object_set_string(o, "s", "/\t"), 0);
  EXPECT_EQ(Serialize(json_object_get_value(o, "s")), "\"\\/\\t\"");

  // Buffer writing: the terminator must fit, and nothing is written otherwise.
  ValuePtr small(json_parse_string("[12]"));
  char buffer[8];
  // Fills the buffer with a known byte, so that the check after the refused call can tell an
  // untouched buffer from a written one.
  memset(buffer, 'z', sizeof(buffer));
  // "[12]" is four characters plus the terminator, so size 4 is one short and size 5 is the
  // smallest that works.
  EXPECT_EQ(json_serialize_to_buffer(small.get(), buffer, 4), -1);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(json_serialize_to_buffer(small.get(), buffer, 5), 0);
  EXPECT_STREQ(buffer, "[12]");
  EXPECT_EQ(json_serialize_to_buffer(nullptr, buffer, 8), -1);
  EXPECT_EQ(json_serialize_to_string(nullptr), nullptr);
}

// Each refused call is followed by a look at the object, which must keep its one member "a".
TEST(JsonTest, BuildingRefusesBadInputAndLeavesTheObjectUnchanged) {
  ValuePtr root(json_value_init_object());
  JSON_Object* o = json_value_get_object(root.get());
  ASSERT_EQ(json_object_set_string(o, "a", "old"), 0);

  // Each entry breaks a different UTF-8 rule, mostly at its edge: F4 90 80 80 would be U+110000,
  // the first value past the Unicode range, and ED A0 80 would be U+D800, the first surrogate.
  const char* invalid_utf8[] = {
      "\xC0\x80",          // overlong
      "\xC1\xBF",          // overlong lead
      "\xE0\x80\x80",      // overlong three bytes
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead F5
      "\x80",              // lone continuation
      "\xE2\x82",          // cut short
  };
  // Tries both ways in. The second targets the existing name "a", so a replacement that dropped
  // the old value before checking the new text would be noticed below.
  for (const char* text : invalid_utf8) {
    EXPECT_EQ(json_value_init_string(text), nullptr);
    EXPECT_EQ(json_object_set_string(o, "a", text), -1);
  }
  EXPECT_STREQ(json_object_get_string(o, "a"), "old");
  // The counterpart to the table: well-formed sequences of four, three and two bytes in one
  // string.
  ValuePtr valid(json_value_init_string("\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9"));
  EXPECT_NE(valid, nullptr);

  EXPECT_EQ(json_object_set_string(nullptr, "a", "x"), -1);
  EXPECT_EQ(json_object_set_string(o, nullptr, "x"), -1);
  EXPECT_EQ(json_object_set_string(o, "a", nullptr), -1);
  EXPECT_EQ(json_value_init_string(nullptr), nullptr);

  // A value that already has a parent is not placed twice.
  JSON_Value* placed = json_object_get_value(o, "a");
  EXPECT_EQ(placed->parent, root.get());
  // Placing it under "b" too would give one value two owners, and it would be freed twice with the
  // tree.
  EXPECT_EQ(json_object_set_value(o, "b", placed), -1);
  // A refused value still belongs to the caller, which is why it is freed by hand here.
  JSON_Value* refused = json_value_init_null();
  EXPECT_EQ(json_object_add(o, "a", refused), -1);  // name taken
  json_value_free(refused);
  // Still one member: neither "b" nor a second "a" was added.
  EXPECT_EQ(json_object_get_count(o), 1u);
}

// Shows what each typed getter returns when the member has another type or does not exist.
TEST(JsonTest, TypedMemberAccess) {
  ValuePtr v(json_parse_string(
      "{\"s\":\"t\",\"n\":2.5,\"o\":{\"x\":1},\"b\":false,\"t\":true,\"z\":null,\"a\":[1]}"));
  ASSERT_NE(v, nullptr);
  JSON_Object* o = json_value_get_object(v.get());
  EXPECT_STREQ(json_object_get_string(o, "s"), "t");
  EXPECT_EQ(json_object_get_string(o, "n"), nullptr);
  EXPECT_EQ(json_object_get_number(o, "n"), 2.5);
  // A mismatch reads as 0, the same as a stored zero; callers that must tell them apart need
  // json_object_has_value_of_type.
  EXPECT_EQ(json_object_get_number(o, "s"), 0);
  EXPECT_EQ(json_object_get_number(json_object_get_object(o, "o"), "x"), 1);
  EXPECT_EQ(json_object_get_object(o, "s"), nullptr);
  EXPECT_EQ(json_object_get_boolean(o, "b"), 0);
  EXPECT_EQ(json_object_get_boolean(o, "t"), 1);
  // Here -1 keeps a wrong type or a missing name apart from false, which is 0.
  EXPECT_EQ(json_object_get_boolean(o, "s"), -1);
  EXPECT_EQ(json_object_get_boolean(o, "missing"), -1);
  // A member whose value is null counts as present.
  EXPECT_EQ(json_object_has_value(o, "z"), 1);
  EXPECT_EQ(json_object_has_value(o, "missing"), 0);
  EXPECT_EQ(json_object_has_value_of_type(o, "a", kJsonArray), 1);
  EXPECT_EQ(json_object_has_value_of_type(o, "a", kJsonObject), 0);
  // The name ends at its first zero byte, so this looks up plain "s".
  EXPECT_EQ(json_object_get_value(o, "s\0x"), json_object_get_value(o, "s"));
  // A longer name that merely starts with an existing one must not match.
  EXPECT_EQ(json_object_get_value(o, "ss"), nullptr);
  EXPECT_EQ(json_object_get_value(nullptr, "s"), nullptr);
  EXPECT_EQ(json_value_get_object(nullptr), nullptr);
  // Parents are set while parsing.
  JSON_Value* inner = json_object_get_value(o, "o");
  EXPECT_EQ(inner->parent, v.get());
  EXPECT_EQ(json_object_get_value(json_value_get_object(inner), "x")->parent, inner);
}

// ---------------------------------------------------------------- round trip

class RandomTree {
 public:
  // The same seed gives the same trees with a given standard library, so a failing tree can be
  // produced again.
  explicit RandomTree(uint32_t seed) : rng_(seed) {}

  // Returns a random tree whose root sits at level depth; the caller owns it.
  JSON_Value* Make(int depth) {
    // Kinds 0 to 3 are scalars, 4 is an object and 5 an array. At level 19 the choice stops at 3,
    // because a child of a container there would be at level 20, which the parser refuses.
    int kind = Pick(depth >= kJsonMaxNesting ? 4 : 6);
    switch (kind) {
      case 0:
        return json_value_init_null();
      case 1:
        return json_value_init_boolean(Pick(2));
      case 2:
        return json_value_init_number(Number());
      case 3: {
        JSON_Value* v = json_value_init_string(Text().c_str());
        EXPECT_NE(v, nullptr);
        return v;
      }
      case 4: {
        JSON_Value* v = json_value_init_object();
        // Up to five members near the root and up to two from level 3 on. Two kinds in six are
        // containers, so deeper levels average a third of a container per container and the tree
        // dies out quickly.
        int n = Pick(depth < 3 ? 6 : 3);
        for (int i = 0; i < n; ++i) {
          JSON_Value* member = Make(depth + 1);
          if (json_object_add(json_value_get_object(v), Text().c_str(), member) != 0) {
            json_value_free(member);  // a repeated name
          }
        }
        return v;
      }
      default: {
        JSON_Value* v = json_value_init_array();
        int n = Pick(depth < 3 ? 6 : 3);
        for (int i = 0; i < n; ++i) json_array_add(json_value_get_array(v), Make(depth + 1));
        return v;
      }
    }
  }

  // A chain from depth down to the deepest allowed level.
  JSON_Value* MakeDeep(int depth) {
    // MakeDeep(1) puts this array at level 1, random containers at levels 2 to 18 and a string at
    // level 19. Make seldom gets that deep by chance.
    JSON_Value* root = json_value_init_array();
    JSON_Value* cur = root;
    for (++depth; depth <= kJsonMaxNesting; ++depth) {
      JSON_Value* next = depth == kJsonMaxNesting ? json_value_init_string(Text().c_str())
                         : Pick(2)                ? json_value_init_array()
                                                  : json_value_init_object();
      // A null array means cur is an object. It is still empty at this point, so the random name
      // cannot be taken already.
      if (JSON_Array* a = json_value_get_array(cur)) {
        json_array_add(a, next);
      } else {
        json_object_add(json_value_get_object(cur), Text().c_str(), next);
      }
      cur = next;
    }
    return root;
  }

 private:
  // The distribution includes both ends, hence n - 1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Yields just numbers that survive being written and read again, since SameTree compares them
  // exactly. A value such as 1e-7 would come back as 0.
  double Number() {
    switch (Pick(4)) {
      case 0:
        return std::uniform_int_distribution<int32_t>(INT32_MIN, INT32_MAX)(rng_);
      case 1:
        // Whole numbers up to 2^53 are all exact in a double.
        return static_cast<double>(std::uniform_int_distribution<uint64_t>(0, 1ull << 53)(rng_));
      case 2:  // at most six decimals, exactly as "%f" writes them
        // Dividing and going through text gives the double nearest to a six-decimal number:
        // 1234567 becomes 1.234567, which the writer and the parser reproduce.
        return std::strtod(std::to_string(std::uniform_int_distribution<int64_t>(
                                              -1'000'000'000'000, 1'000'000'000'000)(rng_) /
                                          1e6)
                               .c_str(),
                           nullptr);
      default:
        // Reaches below -2147483648, where whole numbers are written with decimals. A drawn 0
        // becomes -0, is written as 0 and still compares equal.
        return -static_cast<double>(std::uniform_int_distribution<uint32_t>(0, UINT32_MAX)(rng_));
    }
  }

  // Joins up to seven pieces. The result can be empty and can repeat, which is how Make comes to
  // draw a name twice. No piece holds a zero byte, as that would end the C string early.
  std::string Text() {
    static const char* const kPieces[] = {"a", "Z", "/", "\\", "\"", " ", "\t", "\n", "\x01",
                                          "\x1f", "\b", "\f", "\r", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "0", "~", "\x7f"};
    std::string s;
    int n = Pick(8);
    for (int i = 0; i < n; ++i) s += kPieces[Pick(sizeof(kPieces) / sizeof(kPieces[0]))];
    return s;
  }

  // Each draw moves the generator on, so adding or reordering draws changes all the trees that
  // follow.
  std::mt19937 rng_;
};

// Compares type, content and order of members; parents and capacities play no part.
bool SameTree(const JSON_Value* a, const JSON_Value* b) {
  // With the types equal, the getter chosen for a below also fits b.
  if (json_value_get_type(a) != json_value_get_type(b)) return false;
  switch (json_value_get_type(a)) {
    case kJsonNull:
      return true;
    case kJsonBoolean:
      return json_value_get_boolean(a) == json_value_get_boolean(b);
    case kJsonNumber:
      return json_value_get_number(a) == json_value_get_number(b);
    case kJsonString:
      // The left side is a std::string so that the characters are compared and not two pointers.
      return std::string(json_value_get_string(a)) == json_value_get_string(b);
    case kJsonObject: {
      const JSON_Object* oa = json_value_get_object(a);
      const JSON_Object* ob = json_value_get_object(b);
      // Equal counts keep the index valid for both objects in the loop.
      if (json_object_get_count(oa) != json_object_get_count(ob)) return false;
      for (size_t i = 0; i < json_object_get_count(oa); ++i) {
        if (std::string(json_object_get_name(oa, i)) != json_object_get_name(ob, i)) return false;
        if (!SameTree(json_object_get_value_at(oa, i), json_object_get_value_at(ob, i))) {
          return false;
        }
      }
      return true;
    }
    case kJsonArray: {
      const JSON_Array* aa = json_value_get_array(a);
      const JSON_Array* ab = json_value_get_array(b);
      if (json_array_get_count(aa) != json_array_get_count(ab)) return false;
      for (size_t i = 0; i < json_array_get_count(aa); ++i) {
        if (!SameTree(json_array_get_value(aa, i), json_array_get_value(ab, i))) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Runs Python's JSON module over text and returns what it writes back.
bool ThroughPython(const std::string& text, std::string* out) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/json_test_XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  std::string in_path = std::string(dir) + "/in.json";
  std::string out_path = std::string(dir) + "/out.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // child reads it.
  std::ofstream(in_path, std::ios::binary) << text;
  // Python reads raw bytes from sys.stdin.buffer, so the locale does not affect how the UTF-8 is
  // decoded.
  std::string command = "python3 -c 'import json,sys; json.dump(json.load(sys.stdin.buffer), "
                        "sys.stdout)' < " +
                        in_path + " > " + out_path;
  int status = std::system(command.c_str());
  std::ifstream result(out_path, std::ios::binary);
  std::stringstream buffer;
  buffer << result.rdbuf();
  *out = buffer.str();
  // The files go first, because rmdir removes nothing but an empty directory.
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  rmdir(dir);
  // Failure to start the shell, death by a signal and a non-zero exit, as when Python rejects the
  // text, all count as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each tree is first checked against this parser alone, then all of them together through Python,
// so a fault shared by writer and parser does not go unnoticed.
TEST(JsonTest, RandomTreesRoundTripThroughPython) {
  RandomTree gen(20261212);
  // The trees sit one level down in one document, so that one child process
  // checks them all; the document reaches the deepest allowed nesting.
  ValuePtr document(json_value_init_array());
  JSON_Array* trees = json_value_get_array(document.get());
  for (int i = 0; i < 200; ++i) {
    // One tree in twenty is a deep chain, ten in all. Depth 1 accounts for the enclosing array at
    // level 0.
    JSON_Value* tree = i % 20 == 0 ? gen.MakeDeep(1) : gen.Make(1);
    // From here the document owns the tree, so it is not put into a ValuePtr of its own.
    ASSERT_EQ(json_array_add(trees, tree), 0);
    // Our parser reads our own text back to an equal tree.
    std::string text = Serialize(tree);
    ValuePtr back(json_parse_string(text.c_str()));
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(SameTree(tree, back.get())) << text;
  }
  std::string text = Serialize(document.get());
  std::string python_text;
  ASSERT_TRUE(ThroughPython(text, &python_text));
  ASSERT_NE(python_text, text);  // Python writes its own forms (escapes, blanks, floats)
  ValuePtr from_python(json_parse_string(python_text.c_str()));
  ASSERT_NE(from_python, nullptr) << python_text.substr(0, 500);
  const JSON_Array* read = json_value_get_array(from_python.get());
  // Must hold before the loop, which uses one index for both arrays.
  ASSERT_EQ(json_array_get_count(read), json_array_get_count(trees));
  for (size_t i = 0; i < json_array_get_count(trees); ++i) {
    // The order of members can be compared too, because Python's dictionaries keep the order in
    // which names were read.
    EXPECT_TRUE(SameTree(json_array_get_value(trees, i), json_array_get_value(read, i)))
        << i << ": " << Serialize(json_array_get_value(trees, i));
  }
}

}  // namespace
