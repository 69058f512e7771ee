#include "diagnostics/report/report_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "diagnostics/report/report_redaction.h"

namespace diagnostics {
namespace {

TEST(ReportQueryTest, PercentEncodingKeepsOnlyUnreservedAndSlashAndQuestionMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~/?", "AZaz09-._~/?"},
      {"a b&c", "a%20b%26c"},
      {":#[]@!$&'()*+,;=", "%3A%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"%\"<>\\^`{|}", "%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xe4\xb8\xad\xe6\x96\x87", "%E4%B8%AD%E6%96%87"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(PercentEncode(text), encoded) << text;
}

TEST(ReportQueryTest, KeysAscendNestedValuesExpandAndNullIsTheKeyAlone) {
  const ReportDict report{
      {"b", "2"},
      {"a", "1"},
      {"map", ReportDict{{"y", "v y"}, {"x", ReportDict{{"in", 1}}}}},
      {"list", ReportArray{1, "two", nullptr, ReportArray{3}}},
      {"null", nullptr},
      {"Upper", -5},
      {"u", std::numeric_limits<uint64_t>::max()},
      {"d", 0.5},
      {"empty", ReportArray{}},
  };
  EXPECT_EQ(EncodeReportQuery(report),
            "Upper=-5&a=1&b=2&d=0.5&"
            "list%5B%5D=1&list%5B%5D=two&list%5B%5D&list%5B%5D%5B%5D=3&"
            "map%5Bx%5D%5Bin%5D=1&map%5By%5D=v%20y&null&u=18446744073709551615");
  EXPECT_EQ(EncodeReportQuery(ReportDict{{"only", nullptr}}), "only");
  EXPECT_EQ(EncodeReportQuery(ReportDict{}), "");
}

TEST(ReportScrubberTest, HidesThePushUrlAndAuthKeys) {
  const std::string url = "rtmp://h:1935/app/s3cr3tKey?auth_key=1700000000-0-0-d34db33f";
  const ReportScrubber scrubber(url);
  EXPECT_EQ(scrubber.masked_url(), "rtmp://h:1935/app/s3c***");
  const std::pair<std::string, std::string> cases[] = {
      {"failed: " + url + " (twice: " + url + ")",
       "failed: rtmp://h:1935/app/s3c*** (twice: rtmp://h:1935/app/s3c***)"},
      {"rtmp://other/app/s?auth_key=1-0-0-abc&x=1", "rtmp://other/app/s?auth_key=***&x=1"},
      {"AUTH_KEY=123 and Auth_Key=9%2B9 end", "AUTH_KEY=*** and Auth_Key=*** end"},
      {"auth_key=", "auth_key="},
      {"nothing secret", "nothing secret"},
      {"", ""},
  };
  for (const auto& [text, scrubbed] : cases) EXPECT_EQ(scrubber.Scrub(text), scrubbed) << text;

  ReportValue nested = ReportDict{{"list", ReportArray{"x " + url, 5}},
                                  {"map", ReportDict{{"k", "auth_key=77"}}}};
  scrubber.ScrubValue(&nested);
  EXPECT_EQ(nested, ReportValue(ReportDict{{"list", ReportArray{"x rtmp://h:1935/app/s3c***", 5}},
                                           {"map", ReportDict{{"k", "auth_key=***"}}}}));

  const ReportScrubber no_url("");
  EXPECT_EQ(no_url.masked_url(), "");
  EXPECT_EQ(no_url.Scrub(url), "rtmp://h:1935/app/s3cr3tKey?auth_key=***");
}

}  // namespace
}  // namespace diagnostics
