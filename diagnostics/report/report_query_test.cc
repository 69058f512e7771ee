#include "diagnostics/report/report_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
  EXPECT_EQ(no_url.stream_name(), "");
  EXPECT_EQ(no_url.Scrub(url), "rtmp://h:1935/app/s3cr3tKey?auth_key=***");
}

TEST(ReportScrubberTest, HidesEveryFormOfThePushUrlAndItsStreamName) {
  const ReportScrubber scrubber("rtmp://h:1935/app/s3cr3tKey?auth_key=1700000000-0-0-d34db33f");
  EXPECT_EQ(scrubber.stream_name(), "s3cr3tKey");
  const std::pair<std::string, std::string> cases[] = {
      {"connect rtmp://h:1935/app/s3cr3tKey failed", "connect rtmp://h:1935/app/s3c*** failed"},
      {"rtmp://h:1935/app/s3cr3tKey?other=1&auth=x:y refused",
       "rtmp://h:1935/app/s3c*** refused"},
      {"(rtmp://h:1935/app/s3cr3tKey#part)", "(rtmp://h:1935/app/s3c***)"},
      {"\"rtmp://h:1935/app/s3cr3tKey?a=b\", next", "\"rtmp://h:1935/app/s3c***\", next"},
      {"rtmp://127.0.0.1/app/s3cr3tKey?x=1", "rtmp://127.0.0.1/app/s3c***?x=1"},
      {"stream s3cr3tKey is busy", "stream s3c*** is busy"},
      {"rtmp%3A%2F%2Fh%3A1935%2Fapp%2Fs3cr3tKey", "rtmp%3A%2F%2Fh%3A1935%2Fapp%2Fs3c***"},
      {"s3cr3tKeys3cr3tKey", "s3c***s3c***"},
      {"rtmp://h:1935/app/s3cr", "rtmp://h:1935/app/s3cr"},
  };
  for (const auto& [text, scrubbed] : cases) {
    EXPECT_EQ(scrubber.Scrub(text), scrubbed) << text;
    EXPECT_EQ(scrubber.Scrub(text).find("s3cr3tKey"), std::string::npos) << text;
  }

  // A real-time URL: the private part after '@' goes with the URL.
  const ReportScrubber bolt("bolt://h:1106/live/stream01@sfu_ip=1.2.3.4&token=T0KEN");
  EXPECT_EQ(bolt.masked_url(), "bolt://h:1106/live/str***");
  EXPECT_EQ(bolt.stream_name(), "stream01");
  EXPECT_EQ(bolt.Scrub("pub bolt://h:1106/live/stream01@sfu_ip=1.2.3.4&token=T0KEN: 5"),
            "pub bolt://h:1106/live/str*** 5");
  EXPECT_EQ(bolt.Scrub("bolt://h:1106/live/stream01?auth_key=1-0-0-x"), "bolt://h:1106/live/str***");

  // A stream name this short is hidden only inside the URL.
  const ReportScrubber short_name("rtmp://h/live/abc?k=1");
  EXPECT_EQ(short_name.stream_name(), "abc");
  EXPECT_EQ(short_name.Scrub("rtmp://h/live/abc?k=2 abc"), "rtmp://h/live/*** abc");

  // Without a path, or not a URL: the URL as it is given.
  const ReportScrubber no_path("rtmp://h:1935?k=v");
  EXPECT_EQ(no_path.stream_name(), "");
  EXPECT_EQ(no_path.Scrub("at rtmp://h:1935?k=v&more end"), "at rtmp://h:1935 end");
  const ReportScrubber not_url("not a url/s3cr3tKey");
  EXPECT_EQ(not_url.stream_name(), "");
  EXPECT_EQ(not_url.Scrub("x not a url/s3cr3tKey y"), "x <invalid url> y");
}

// The values of the push URL's parameters, its user and its password, in
// whatever URL or text they stand and however they are spelled.
TEST(ReportScrubberTest, HidesThePushUrlsSecretsInEveryForm) {
  const std::string with_user =
      "rtmp://pub:pw@h:1935/app/s3cr3tKey?token=abc123&sig=Zm9v%2Bbar%3D&k=1";
  const std::string encoded = "rtmp://h/app/key01?sign=ab%2Fcd%2Bef%3D%3D&tok=a%20b%20c%20d";
  const std::string raw = "rtmp://h/app/key01?sign=ab/cd+ef==";
  const std::string words = "rtmp://h/app/key01?vhost=live&bitrate=1500";
  const std::string escapes = raw + "&expires=4102444800";
  const struct {
    const std::string& url;
    std::string text;
    std::string scrubbed;
  } cases[] = {
      // The port left off, an IP host, an upper-case scheme.
      {with_user, "rtmp://h/app/s3cr3tKey?token=abc123", "rtmp://h/app/s3c***?token=***"},
      {with_user, "rtmp://10.0.0.7:1935/app/s3cr3tKey?token=abc123",
       "rtmp://10.0.0.7:1935/app/s3c***?token=***"},
      {with_user, "RTMP://h:1935/app/s3cr3tKey?token=abc123", "RTMP://h:1935/app/s3c***?token=***"},
      // Parameters in another order; a short value as its parameter's value.
      {with_user, "rtmp://h/app/s3cr3tKey?k=1&sig=Zm9v%2Bbar%3D&token=abc123",
       "rtmp://h/app/s3c***?k=***&sig=***&token=***"},
      {with_user, "k=10 k=1 K=1&j=1 1935", "k=10 k=*** K=***&j=1 1935"},
      // A value alone, decoded, or inside an encoded URL.
      {with_user, "publish refused: bad token abc123", "publish refused: bad token ***"},
      {with_user, "signature Zm9v+bar= does not match", "signature *** does not match"},
      {with_user, "url=rtmp%3A%2F%2Fh%2Fapp%3Ftoken%3Dabc123%26k%3D1%26sig%3DZm9v%252Bbar%253D",
       "url=rtmp%3A%2F%2Fh%2Fapp%3Ftoken%3D***%26k%3D***%26sig%3D***"},
      // The user and password without the stream name, and another URL's.
      {with_user, "connect rtmp://pub:pw@h:1935/app failed",
       "connect rtmp://***:***@h:1935/app failed"},
      {with_user, "rtmp://pub@h/app rtmp://other:pw2@h/app",
       "rtmp://***@h/app rtmp://other:pw2@h/app"},
      // Escapes in lower case, also escaped again.
      {encoded, "signature ab%2fcd%2bef%3d%3d does not match", "signature *** does not match"},
      {encoded, "retry sign=ab%2fcd%2bef%3d%3d", "retry sign=***"},
      {encoded, "next=%3fsign%3dab%252fcd%252bef%253d%253d", "next=%3fsign%3d***"},
      // '+' for a space, as a form encodes it.
      {encoded, "form tok=a+b+c+d&x=1", "form tok=***&x=1"},
      {encoded, "token a+b+c+d expired", "token *** expired"},
      // Inside a JSON string that escapes its slashes.
      {encoded, R"({"sign":"ab\/cd+ef==","url":"rtmp:\/\/h\/app\/key01"})",
       R"({"sign":"***","url":"rtmp:\/\/h\/app\/***"})"},
      // A value the URL carries raw, fully percent-encoded.
      {raw, "signature ab%2Fcd%2Bef%3D%3D does not match", "signature *** does not match"},
      {raw, "sent sign%3Dab%2Fcd%2Bef%3D%3D%26", "sent sign%3D***%26"},
      // A value that is a word or a number of its own.
      {words, "frames delivered to the live server", "frames delivered to the *** server"},
      {words, "bitrate 1500/1500, 15000 kbps", "bitrate ***/***, 15000 kbps"},
      // Right after a backslash escape, which reads as the character it stands for.
      {escapes, R"({"msg":"denied\nab/cd+ef== again"})", R"({"msg":"denied\n*** again"})"},
      {escapes, R"(line\r\nab%2Fcd%2Bef%3D%3D)", R"(line\r\n***)"},
      {escapes, R"(tab\t4102444800)", R"(tab\t***)"},
      {escapes, R"("\u00224102444800\u0022")", R"("\u0022***\u0022")"},
      {with_user, R"(["retry\nk=1"])", R"(["retry\nk=***"])"},
      // An escaped '%' before hex digits reads both as '%' and as the escape it completes.
      {escapes, "50%254102444800", "50%25***"},
      {escapes, "next%3Fsign%3D%25ab/cd+ef==", "next%3Fsign%3D%25***"},
  };
  for (const auto& [url, text, scrubbed] : cases) {
    const std::string out = ReportScrubber(url).Scrub(text);
    EXPECT_EQ(out, scrubbed) << text;
    for (const char* secret : {"s3cr3tKey", "abc123", "Zm9v", ":pw@", "pub:", "key01", "ab%2",
                               "ab/cd", "ab\\/cd", "cd%2", "cd+", "a+b", "a b c d", "4102444800"})
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }

  // A real-time URL's private part holds parameters too.
  const ReportScrubber bolt("bolt://h:1106/live/stream01@sfu_ip=1.2.3.4&token=T0KEN");
  EXPECT_EQ(bolt.Scrub("token T0KEN expired"), "token *** expired");
}

// A value is hidden where it stands as a word or number of its own, not
// where it is part of a longer one: a report's own words and figures stay.
TEST(ReportScrubberTest, KeepsWordsAndNumbersThatHoldAValue) {
  const ReportScrubber scrubber(
      "rtmp://h/app/key01?vhost=live&bitrate=1500&sign=ab%2Fcd%2Bef%3D%3D&expires=4102444800");
  const std::string texts[] = {
      "frames delivered to the server",
      "liveness probe ok; olive",
      "15000 kbps, peak 21500, 115001 bytes",
      "bitrate=15000 expires=41024448001",
      "x=grab%2Fcd%2Bef%3D%3D",
      "path /grab/cd+ef==",
      "value 4102444800123",
  };
  for (const std::string& text : texts) EXPECT_EQ(scrubber.Scrub(text), text);
}

// Generated values in every spelling the scrubber reads, beside every kind of
// neighbour: each is gone where it stands on its own, and one that begins and
// ends with a letter or digit is kept inside a longer run of them.
TEST(ReportScrubberTest, HidesGeneratedValuesInEverySpellingBesideEveryNeighbour) {
  std::mt19937 random(20261216);
  const auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string reserved = ":/?#[]@!$&'()*+,;=";
  const auto is_alnum = [&alnum](char c) { return alnum.find(c) != std::string::npos; };
  const auto one_of = [&below](const std::string& from) { return from[below(from.size())]; };
  const auto escaped = [](const std::string& value, bool lower, const auto& escape) {
    std::string out;
    for (const char c : value) {
      if (!escape(c)) {
        out += c;
        continue;
      }
      const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
      out += '%';
      out += digits[static_cast<unsigned char>(c) >> 4];
      out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
  };
  const auto replaced = [](const std::string& value, char from, const std::string& to) {
    std::string out;
    for (const char c : value) out += c == from ? to : std::string(1, c);
    return out;
  };

  const std::vector<std::string> sides = {
      "", " ", "(", ",", "\"", R"(\n)", R"(\r)", R"(\t)", R"(\b)", R"(\f)", R"(\")", R"(\\)",
      R"(\/)", R"(\u0022)", R"(\u00e9)", R"(\ud83d\ude00)", "%0A", "%25", "\xc3\xa9",
      "\xe4\xb8\xad", "\xff"};
  size_t hidden = 0, kept = 0;
  for (int n = 0; n < 2000; ++n) {
    // Letters, digits, URL-reserved characters and now and then a space;
    // every fourth value repeats its start ("ab-ab-c"), so that a false
    // start of it ("ab-") can stand right before it.
    std::string value, false_start;
    if (n % 4 == 0) {
      for (size_t k = 2 + below(3); k > 0; --k) false_start += below(3) ? one_of(alnum) : one_of(reserved);
      false_start.back() = one_of(reserved);
      std::string tail(1, one_of(alnum + reserved));
      while (tail[0] == false_start[0]) tail[0] = one_of(alnum + reserved);
      for (size_t k = below(5); k > 0; --k) tail += one_of(alnum + reserved);
      value = false_start + false_start + tail;
    } else {
      for (size_t k = 4 + below(21); k > 0; --k) {
        const size_t kind = below(20);
        value += kind < 12 ? one_of(alnum) : kind < 19 ? one_of(reserved) : ' ';
      }
      const size_t cut = value.find_first_not_of(alnum, 1);
      if (cut != std::string::npos && cut + 1 < value.size()) false_start = value.substr(0, cut + 1);
    }
    // Carried raw where the URL allows it, or percent-encoded.
    const auto write = [n, &escaped](const std::string& v) {
      return n % 2 ? escaped(v, false, [](char c) { return std::string("&#% ").find(c) != std::string::npos; })
                   : PercentEncode(v);
    };
    const ReportScrubber scrubber("rtmp://h/app/key01?sign=" + write(value));

    const auto fully = [&](const std::string& v, bool lower) {
      return escaped(v, lower, [&is_alnum](char c) { return !is_alnum(c); });
    };
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> spellings = {
        {"as written", write},
        {"decoded", [](const std::string& v) { return v; }},
        {"fully encoded", [&](const std::string& v) { return fully(v, false); }},
        {"lower-case escapes", [&](const std::string& v) { return fully(v, true); }},
        {"'+' for a space", [&](const std::string& v) { return replaced(v, ' ', "+"); }},
        {"JSON", [&](const std::string& v) { return replaced(v, '/', R"(\/)"); }},
    };
    for (const auto& [how, spell] : spellings) {
      const std::string spelled = spell(value);
      const std::string spelled_false_start = false_start.empty() ? "" : spell(false_start);
      std::vector<std::string> befores = sides;
      if (!false_start.empty()) befores.push_back(spelled_false_start);
      for (size_t i = 0; i < std::max(befores.size(), sides.size()); ++i) {
        const std::string& before = befores[i % befores.size()];
        const std::string& after = sides[(i + static_cast<size_t>(n)) % sides.size()];
        const std::string text = before + spelled + after;
        const std::string out = scrubber.Scrub(text);
        ++hidden;
        if (!false_start.empty() && before == spelled_false_start) {
          EXPECT_EQ(out.find(spelled), std::string::npos) << how << ": " << text << " -> " << out;
        } else {
          EXPECT_EQ(out, before + "***" + after) << how << ": " << text;
        }
      }
      // A '?' or '@' the URL carries raw may start further parameters, so
      // what stands before it is a value of its own too.
      const bool parts = write(value).find_first_of("?@") != std::string::npos;
      if (is_alnum(value.front()) && is_alnum(value.back()) && !parts) {
        const std::string run_before(1 + below(3), one_of(alnum));
        const std::string run_after(1 + below(3), one_of(alnum));
        for (const std::string& text :
             {run_before + spelled + run_after, run_before + spelled + " ", "(" + spelled + run_after}) {
          EXPECT_EQ(scrubber.Scrub(text), text) << how;
          ++kept;
        }
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(hidden, 200000u);
  EXPECT_GT(kept, 3000u);
}

}  // namespace
}  // namespace diagnostics
