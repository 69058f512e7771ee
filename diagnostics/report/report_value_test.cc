/*
 * Checks report values from building to output: map order, conversion, text forms, and the JSON
 * that idObjectToJson writes, read back with RapidJSON. ExpectSame walks the parsed document and
 * the source value side by side, so a lost digit, key or order shows up with its path. The last
 * tests cover the Base64 check and the small string helpers.
 */
#include "diagnostics/report/report_value.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "diagnostics/report/zeno_live_event_report_string_tools.h"
#include "diagnostics/report/zeno_live_string_utils.h"

namespace diagnostics {
namespace {

// Setting "a" again changes its value and even its type, but not its second place; erasing an
// absent key returns false.
TEST(ReportValueTest, MapsKeepInsertionOrderAndReplaceInPlace) {
  ReportDict dict{{"b", 1}, {"a", "x"}};
  dict.Set("c", nullptr);
  dict.Set("a", 2.5);
  EXPECT_EQ(dict.Keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*dict.Find("a"), ReportValue(2.5));
  EXPECT_TRUE(dict.Find("c")->is_null());
  EXPECT_EQ(dict.Find("zz"), nullptr);
  EXPECT_TRUE(dict.Erase("b"));
  EXPECT_FALSE(dict.Erase("b"));
  EXPECT_EQ(dict.Keys(), (std::vector<std::string>{"a", "c"}));
}

// The facade's parameter variant converts without loss.
TEST(ReportValueTest, ConvertsFromTheFacadeVariantLosslessly) {
  using FacadeValue = std::variant<int64_t, uint64_t, double, std::string>;
  const FacadeValue values[] = {FacadeValue(std::numeric_limits<int64_t>::min()),
                                FacadeValue(std::numeric_limits<uint64_t>::max()),
                                FacadeValue(0.1), FacadeValue(std::string("t\xc3\xa9xt"))};
  // Comparing storage() checks the held alternative as well as the number: variants holding
  // different alternatives are unequal, so an int64_t that came back as a double would fail.
  EXPECT_EQ(ReportValue::FromVariant(values[0]).storage(),
            ReportValue::Storage(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(ReportValue::FromVariant(values[1]).storage(),
            ReportValue::Storage(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(ReportValue::FromVariant(values[2]).storage(), ReportValue::Storage(0.1));
  EXPECT_EQ(*ReportValue::FromVariant(values[3]).string(), "t\xc3\xa9xt");
}

TEST(ReportValueTest, TextForms) {
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal.
  const std::pair<ReportValue, std::string> cases[] = {
      {ReportValue(42), "42"},
      {ReportValue(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {ReportValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {ReportValue(0.5), "0.5"},
      {ReportValue(0.1), "0.1"},
      {ReportValue(1e20), "1e+20"},
      {ReportValue(-2.0), "-2"},
      {ReportValue(std::numeric_limits<double>::infinity()), "inf"},
      {ReportValue("text"), "text"},
      {ReportValue(), ""},
      {ReportValue(ReportArray{1, 2}), ""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.Text(), text);
}

// What idObjectToJson wrote, compared with what was given.
void ExpectSame(const rapidjson::Value& json, const ReportValue& value, const std::string& where) {
  // Failures are printed with the path of the value, such as $.nested.a.deep.
  SCOPED_TRACE(where);
  struct Visitor {
    const rapidjson::Value& json;
    const std::string& where;
    void operator()(std::nullptr_t) const { EXPECT_TRUE(json.IsNull()); }
    void operator()(int64_t v) const {
      ASSERT_TRUE(json.IsInt64());
      EXPECT_EQ(json.GetInt64(), v);
    }
    void operator()(uint64_t v) const {
      ASSERT_TRUE(json.IsUint64());
      EXPECT_EQ(json.GetUint64(), v);
    }
    void operator()(double v) const {
      // JSON has no NaN or infinity, so null is expected for them.
      if (!std::isfinite(v)) {
        EXPECT_TRUE(json.IsNull());
        return;
      }
      // IsNumber, not IsDouble, so that a whole value may be written without a fraction, 3.0 as 3.
      ASSERT_TRUE(json.IsNumber());
      EXPECT_EQ(json.GetDouble(), v);  // exactly
    }
    void operator()(const std::string& v) const {
      ASSERT_TRUE(json.IsString());
      // Built with the length, so a NUL inside the text would not cut the comparison short.
      EXPECT_EQ(std::string(json.GetString(), json.GetStringLength()), v);
    }
    void operator()(const ReportArray& v) const {
      ASSERT_TRUE(json.IsArray());
      // A fatal failure returns from this overload, so v[i] below is not read past its end.
      ASSERT_EQ(json.Size(), v.size());
      for (rapidjson::SizeType i = 0; i < json.Size(); ++i) {
        ExpectSame(json[i], v[i], where + "[" + std::to_string(i) + "]");
      }
    }
    void operator()(const ReportDict& v) const {
      ASSERT_TRUE(json.IsObject());
      ASSERT_EQ(json.MemberCount(), v.size());
      // Both sides advance together: members must come in insertion order, not just exist.
      auto member = json.MemberBegin();
      for (const auto& [key, item] : v) {
        EXPECT_EQ(std::string(member->name.GetString(), member->name.GetStringLength()), key);
        ExpectSame(member->value, item, where + "." + key);
        ++member;
      }
    }
  };
  std::visit(Visitor{json, where}, value.storage());
}

TEST(ReportStringToolsTest, JsonReadsBackEqual) {
  // The doubles are hard cases: 0.1 and 1/3 have no exact binary form, 5e-324 is the smallest
  // above zero and 1.7976931348623157e308 the largest finite one.
  const ReportValue value = ReportDict{
      {"int", std::numeric_limits<int64_t>::min()},
      {"uint", std::numeric_limits<uint64_t>::max()},
      {"tenth", 0.1},
      {"third", 1.0 / 3.0},
      {"tiny", 5e-324},
      {"big", 1.7976931348623157e308},
      {"whole", 3.0},
      {"text", "quote \" backslash \\ slash / tab \t nl \n ctl \x01 \xe4\xb8\xad\xe6\x96\x87"},
      {"list", ReportArray{1, "two", nullptr, ReportArray{}, ReportDict{}}},
      {"nested", ReportDict{{"z", 1}, {"a", ReportDict{{"deep", -0.25}}}}},
      {"null", nullptr},
  };
  const std::string json = ZenoLiveEventReportStringTools::idObjectToJson(value);
  EXPECT_NE(json.find("\n  \"int\""), std::string::npos) << json;  // pretty-printed
  rapidjson::Document doc;
  // The exact comparison of doubles needs full precision parsing; RapidJSON's default may be off
  // in the last digits.
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(json.c_str());
  ASSERT_FALSE(doc.HasParseError()) << json;
  ExpectSame(doc, value, "$");
}

TEST(ReportStringToolsTest, NonFiniteNumbersAndBadUtf8StayValidJson) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  const ReportValue value = ReportArray{std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(), "a\xff" "b\xc3"};
  const std::string json = ZenoLiveEventReportStringTools::idObjectToJson(value);
  rapidjson::Document doc;
  // With this flag the parse fails if an invalid UTF-8 byte got through.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
  ASSERT_FALSE(doc.HasParseError()) << json;
  ASSERT_EQ(doc.Size(), 4u);
  EXPECT_TRUE(doc[0].IsNull());
  EXPECT_TRUE(doc[1].IsNull());
  EXPECT_TRUE(doc[2].IsNull());
  // The stray byte and the cut-off sequence each become one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(std::string(doc[3].GetString()), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// Spaces, tabs and line breaks are ignored, and the rest must come in groups of four: "QUJDR" has
// five characters and fails. "QUJ-" and "QU_D" have four but use characters of the URL-safe
// alphabet. Text with nothing left is accepted.
TEST(ZenoLiveStringUtilsTest, Base64Table) {
  const std::pair<const char*, bool> cases[] = {
      {"QUJD", true},        {"QUJDRA==", true},   {"QQ==", true},
      {"QU JD", true},       {"QUJD\r\nRA==\n", true}, {"\t Q U J D \t", true},
      {"QUJ", false},        {"QUJDR", false},     {"QUJ-", false},
      {"QU_D", false},       {"QUJD!===", false},  {"", true},
      {" \n", true},         {"QUJD\xc3\xa9", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ZenoLiveStringUtils::isBase64Data(text), expected) << "\"" << text << "\"";
  }
}

TEST(ZenoLiveStringUtilsTest, EmptinessAndSubstrings) {
  EXPECT_TRUE(ZenoLiveStringUtils::isEmpty(std::nullopt));
  EXPECT_TRUE(ZenoLiveStringUtils::isEmpty(std::string()));
  EXPECT_FALSE(ZenoLiveStringUtils::isEmpty(std::string(" ")));
  EXPECT_TRUE(ZenoLiveStringUtils::isNotEmpty(std::string("a")));
  EXPECT_FALSE(ZenoLiveStringUtils::isNotEmpty(std::nullopt));
  EXPECT_TRUE(ZenoLiveStringUtils::stringA("rtmp://host/app", "://"));
  // The empty string counts as found in any text.
  EXPECT_TRUE(ZenoLiveStringUtils::stringA("abc", ""));
  EXPECT_FALSE(ZenoLiveStringUtils::stringA("abc", "abcd"));
}

}  // namespace
}  // namespace diagnostics
