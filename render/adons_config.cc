/*
 * Turns the JSON description in an add-on folder into an AdonsConfig, or into null.
 * ParseAdonsConfig opens and streams the file, ParseAdonsConfigText wraps text in memory, and both
 * pass the parsed document to Build, where its contents are checked. A missing or mistyped number
 * reads as 0, while a bad prefix, list or picture number discards the whole config, so callers get
 * a complete object or none. No state is kept between calls.
 */
#include "render/adons_config.h"

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace avcore {
namespace {

// Strict JSON; nesting is parsed without recursion.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;
constexpr size_t kReadBuffer = 64 * 1024;

using Value = rapidjson::Value;

// Single-precision µs, truncated; out-of-range values saturate.
int64_t Truncate(float us) {
  constexpr float kLimit = 9.0e18f;  // below 2^63
  // Written as a negation so that NaN lands here too; casting NaN or an out-of-range float to
  // int64_t is undefined.
  if (!(us > -kLimit)) return -static_cast<int64_t>(kLimit);
  if (!(us < kLimit)) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(us);
}

float Number(const Value& object, const char* key) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsNumber()) return 0.0f;
  const double value = it->value.GetDouble();
  // Clamped before the cast, since a double outside float's range may not be converted. 1e300
  // becomes the largest float; a later product may reach infinity, which Truncate saturates.
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(value > kMax ? kMax : value < -kMax ? -kMax : value);
}

int32_t Integer(const Value& object, const char* key) {
  auto it = object.FindMember(key);
  // IsInt holds just for integers that fit 32 bits: 3.0, "3" and 3000000000 all read as 0.
  if (it == object.MemberEnd() || !it->value.IsInt()) return 0;
  return it->value.GetInt();
}

// "du": seconds × 1 000 000 in one product.
int64_t Duration(const Value& object, const char* key) {
  const float product = Number(object, key) * 1000000.0f;
  return Truncate(product);
}

// Other times: seconds × 1000 × 1000, both products in single precision.
int64_t Time(const Value& object, const char* key) {
  const float ms = Number(object, key) * 1000.0f;
  const float us = ms * 1000.0f;
  return Truncate(us);
}

// A prefix that keeps the picture files inside the folder.
bool SafePrefix(const Value& n) {
  if (!n.IsString()) return false;
  const char* s = n.GetString();
  const size_t length = n.GetStringLength();
  // Without this check the ".." search below would stop at the first NUL and miss the rest.
  if (std::strlen(s) != length) return false;  // NUL inside
  for (size_t i = 0; i < length; ++i) {
    if (s[i] == '/' || s[i] == '\\') return false;
  }
  return std::strstr(s, "..") == nullptr;
}

std::unique_ptr<AdonsConfig> Build(const rapidjson::Document& doc, const std::string& folder) {
  // FindMember needs an object, so this must come before the first key is read.
  if (doc.HasParseError() || !doc.IsObject()) return nullptr;
  auto config = std::make_unique<AdonsConfig>();
  AdonsConfig& c = *config;
  c.pid = Integer(doc, "pid");
  c.fid = Integer(doc, "fid");
  c.du = Duration(doc, "du");
  c.type = Integer(doc, "type");
  c.x = Number(doc, "x");
  c.y = Number(doc, "y");
  c.w = Number(doc, "w");
  c.h = Number(doc, "h");
  c.a = Number(doc, "a");
  c.fx = Number(doc, "fx");
  c.fy = Number(doc, "fy");
  c.fw = Number(doc, "fw");
  c.fh = Number(doc, "fh");
  auto n = doc.FindMember("n");
  if (n == doc.MemberEnd() || !SafePrefix(n->value)) return nullptr;
  c.n.assign(n->value.GetString(), n->value.GetStringLength());
  c.c = Number(doc, "c");
  c.pExtend = Integer(doc, "pExtend");
  c.extendSection = Integer(doc, "extendSection");

  auto frames = doc.FindMember("frameArry");
  if (frames == doc.MemberEnd() || !frames->value.IsArray()) return nullptr;
  for (const Value& frame : frames->value.GetArray()) {
    if (!frame.IsObject()) return nullptr;
    // Both lists grow together, so entry i of each describes the same frame.
    c.frame_times.push_back(Time(frame, "time"));
    c.frame_pictures.push_back(Integer(frame, "pic"));
  }
  auto sections = doc.FindMember("timeArry");
  if (sections == doc.MemberEnd() || !sections->value.IsArray()) return nullptr;
  for (const Value& section : sections->value.GetArray()) {
    if (!section.IsObject()) return nullptr;
    AdonsTimeSection s;
    s.begin = Time(section, "beginTime");
    s.end = Time(section, "endTime");
    // A JSON true is not an integer and therefore reads as false here.
    s.shrink = Integer(section, "shrink") != 0;
    s.min = Time(section, "minTime");
    s.max = Time(section, "maxTime");
    c.sections.push_back(s);
  }

  // The pictures index the path list and the picture cache: exactly 0 .. K - 1.
  std::vector<int32_t> pictures = c.frame_pictures;
  // Sorted and without duplicates, each number must equal its index: {0, 1, 0} becomes {0, 1} and
  // passes, {0, 2} fails at k = 1, a negative number fails at k = 0. No frames at all passes.
  std::sort(pictures.begin(), pictures.end());
  pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
  for (size_t k = 0; k < pictures.size(); ++k) {
    if (pictures[k] != static_cast<int32_t>(k)) return nullptr;
  }
  c.picture_paths.reserve(pictures.size());
  for (int32_t p : pictures) c.picture_paths.push_back(folder + "/" + c.n + std::to_string(p) + ".png");

  // Takes the end of the last section in list order, which need not be the latest end.
  if (!c.sections.empty() && c.du <= 0) c.du = c.sections.back().end;
  return config;
}

}  // namespace

std::unique_ptr<AdonsConfig> ParseAdonsConfigText(const std::string& folder, const char* text, size_t size) {
  if (!text || size > kMaxAdonsConfigBytes) return nullptr;
  rapidjson::MemoryStream stream(text, size);
  rapidjson::Document doc;
  doc.ParseStream<kParseFlags>(stream);
  return Build(doc, folder);
}

std::unique_ptr<AdonsConfig> ParseAdonsConfig(const char* folder) {
  if (!folder) return nullptr;
  const std::string dir(folder);
  const std::string path = dir + "/config.json";
  // Only a regular file is opened: a FIFO or a device of that name would
  // block the GL thread. The open never waits, and what it opened is checked
  // again.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  // The path may have changed since the stat; O_NONBLOCK keeps the open of a FIFO from waiting for
  // a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxAdonsConfigBytes) {
    close(fd);
    return nullptr;
  }
  // On success the FILE owns fd and fclose closes it; on failure fd must be closed here.
  FILE* file = fdopen(fd, "rb");
  if (!file) {
    close(fd);
    return nullptr;
  }
  std::vector<char> buffer(kReadBuffer);
  rapidjson::FileReadStream stream(file, buffer.data(), buffer.size());
  rapidjson::Document doc;
  doc.ParseStream<kParseFlags>(stream);
  // The document holds its own copies of the strings, so Build can run after the file is closed.
  std::fclose(file);
  return Build(doc, dir);
}

}  // namespace avcore
