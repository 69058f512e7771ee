/*
 * Loads a whole FLV file into memory and splits it into tags, and lists the .flv files of a
 * directory in name order.
 */
#include "publish/testing/flv_reader.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>

namespace avcore {
namespace testing {

bool ReadFlvFile(const std::string& path, std::vector<FlvTag>* tags) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> d;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
  fclose(f);
  if (d.size() < 13 || d[0] != 'F' || d[1] != 'L' || d[2] != 'V') return false;
  // Header size plus the 4-byte previous-tag size: a header of 9 puts the first tag at 13.
  size_t at = (d[5] << 24 | d[6] << 16 | d[7] << 8 | d[8]) + 4;
  while (at + 11 <= d.size()) {
    FlvTag t;
    t.type = d[at] & 0x1f;
    uint32_t size = d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
    // The fourth byte holds the top 8 bits of the time stamp.
    t.ts = (d[at + 4] << 16 | d[at + 5] << 8 | d[at + 6]) | (static_cast<uint32_t>(d[at + 7]) << 24);
    // A tag cut off at the end of the file is dropped; the read still succeeds.
    if (at + 11 + size > d.size()) break;
    t.data.assign(d.begin() + at + 11, d.begin() + at + 11 + size);
    tags->push_back(std::move(t));
    at += 11 + size + 4;
  }
  return true;
}

std::vector<std::string> ListRecordings(const std::string& dir) {
  std::vector<std::string> out;
  DIR* dp = opendir(dir.c_str());
  if (!dp) return out;
  while (dirent* e = readdir(dp)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".flv") out.push_back(dir + "/" + name);
  }
  closedir(dp);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing
}  // namespace avcore
