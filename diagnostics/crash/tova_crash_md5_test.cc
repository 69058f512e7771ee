/*
 * Compares the MD5 helpers with the md5sum command as an independent reference, and toHexString
 * with fixed bytes. Md5sum puts the input in a temporary file, runs the command through a pipe and
 * cuts the digest from its output.
 */
#include "diagnostics/crash/tova_crash_md5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace avbase::crash {
namespace {

// What coreutils' md5sum prints for the bytes.
std::string Md5sum(const std::string& bytes) {
  // A writable array, because mkstemp fills in the X characters in place.
  char path[] = "/tmp/crash_md5_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  const std::string command = std::string("md5sum ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  char line[128] = {};
  const bool got = pipe && fgets(line, sizeof(line), pipe) != nullptr;
  if (pipe) pclose(pipe);
  unlink(path);
  EXPECT_TRUE(got);
  return std::string(line).substr(0, 32);
}

TEST(CrashMd5Test, EqualsMd5sumAtBlockBoundaries) {
  // MD5 adds at least 9 bytes of padding and length to fill 64-byte blocks: 55 bytes fit in one
  // block, 56 need a second.
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 200}) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(md5Hex(text), Md5sum(text)) << size;
    EXPECT_EQ(md5Digest(text.data(), text.size()).size(), 16u);
  }
}

TEST(CrashMd5Test, HashesBinaryBytes) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37) & 0xFF);
  // A zero byte inside shows that the size, not a terminator, ends the input.
  bytes[10] = '\0';
  bytes[11] = '\xFF';
  EXPECT_EQ(md5Hex(bytes), Md5sum(bytes));
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CrashMd5Test, HexText) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(toHexString(bytes, 4), "000fa0ff");
  EXPECT_EQ(toHexString(bytes, 0), "");
}

}  // namespace
}  // namespace avbase::crash
