/*
 * Checks property lists in three ways: values written as XML and read back, lists produced by
 * Python's plistlib, and input that must be refused. Sample is the shared reference value, and the
 * Python command spells out the same content by hand, so a change to one needs the same change in
 * the other.
 */
#include "platform/defaults/property_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>

namespace plat {
namespace {

// Covers the awkward cases: a negative integer, one beyond 32 bits, text that needs escaping, and
// empty data. The four-byte data gives its length because it starts with a zero byte, where a C
// string would end.
PlistValue Sample() {
  return PlistValue::Dict({
      {"int", PlistValue::Integer(-90)},
      {"big", PlistValue::Integer(int64_t{1} << 40)},
      {"real", PlistValue::Real(1280.5)},
      {"yes", PlistValue::Bool(true)},
      {"no", PlistValue::Bool(false)},
      {"text", PlistValue::String("a <b> & c")},
      {"data", PlistValue::Data(std::string("\x00\x01\xff\x7f", 4))},
      {"empty", PlistValue::Data("")},
      {"list", PlistValue::Array({PlistValue::Integer(1), PlistValue::String("two")})},
      {"nested", PlistValue::Dict({{"bitrate", PlistValue::Integer(900)}})},
  });
}

TEST(PropertyListTest, XmlRoundTripKeepsEveryType) {
  const std::string xml = PropertyListToXml(Sample());
  const std::optional<PlistValue> back = ParsePropertyList(xml.data(), xml.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Sample());
  EXPECT_EQ((*back)["int"].intValue(), -90);
  EXPECT_EQ((*back)["data"].dataValue().size(), 4u);
  // A missing key gives a none value that still answers with 0, so callers need no check before
  // reading it.
  EXPECT_TRUE((*back)["missing"].isNone());
  EXPECT_EQ((*back)["missing"].intValue(), 0);
}

// The other process's independent implementation writes binary and XML.
TEST(PropertyListTest, ReadsWhatPythonWrites) {
  for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
    SCOPED_TRACE(format);
    char path[] = "/tmp/plist_test_XXXXXX";
    // mkstemp creates the file under a unique name. Only the name is needed, since the shell
    // redirection below writes the content.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string command =
        std::string("python3 -c \"import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
                    "{'int': -90, 'big': 1<<40, 'real': 1280.5, 'yes': True, 'no': False, "
                    "'text': 'a <b> & c', 'data': bytes([0,1,255,127]), 'empty': b'', "
                    "'list': [1, 'two'], 'nested': {'bitrate': 900}}, fmt=plistlib.") +
        format + "))\" > " + path;
    // Needs python3 on the path; a failing command ends the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::remove(path);
    const std::string s = bytes.str();
    const std::optional<PlistValue> value = ParsePropertyList(s.data(), s.size());
    ASSERT_TRUE(value);
    // Equality includes the types, so Python's True must arrive as a Boolean and not as the
    // integer 1.
    EXPECT_EQ(*value, Sample());
  }
}

TEST(PropertyListTest, MalformedInputIsRefused) {
  const std::string xml = PropertyListToXml(Sample());
  // The rows are refused at different points: by size, by having neither signature nor '<', or
  // inside a parser. The last row starts like XML but is one byte over the limit.
  const std::string cases[] = {
      "",
      "not a plist",
      xml.substr(0, xml.size() / 2),
      "bplist00",
      std::string("bplist00\xff\xff\xff\xff\xff\xff\xff\xff", 16),
      std::string(kMaxPropertyListBytes + 1, '<'),
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(ParsePropertyList(c.data(), c.size())) << c.substr(0, 20);
  }
  std::string deep;
  // The innermost of 40 arrays is at depth 39, past the limit of 32, though the XML itself is well
  // formed.
  for (int i = 0; i < 40; ++i) deep += "<array>";
  for (int i = 0; i < 40; ++i) deep += "</array>";
  deep = "<plist version=\"1.0\">" + deep + "</plist>";
  EXPECT_FALSE(ParsePropertyList(deep.data(), deep.size()));
  EXPECT_FALSE(ParsePropertyList(nullptr, 10));
}

}  // namespace
}  // namespace plat
