/*
 * Reads a Y4M header and then hands out frames one at a time, starting over at the end. Opening
 * checks the header, notes where the first frame begins and sizes a single buffer. Next refills
 * that buffer, so plane pointers show the latest frame read.
 */
#include "platform/camera/y4m_reader.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plat {
namespace {

// A size field: digits only, 1 to kMaxSide.
int ParseSide(const std::string& digits) {
  // Five digits cannot overflow a long, so strtol needs no error check.
  if (digits.empty() || digits.size() > 5) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  const long v = std::strtol(digits.c_str(), nullptr, 10);
  return v >= 1 && v <= Y4mReader::kMaxSide ? static_cast<int>(v) : 0;
}

}  // namespace

bool Y4mReader::Open(const std::string& path) {
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) return false;
  return Open(std::move(file));
}

bool Y4mReader::ReadLine(std::string* line) {
  line->clear();
  std::streambuf* buf = in_->rdbuf();
  while (line->size() <= kMaxHeaderLine) {
    // Reading the buffer directly bypasses the stream's state, so the flags are set by hand below.
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in_->setstate(std::ios::eofbit | std::ios::failbit);
      return false;
    }
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  in_->setstate(std::ios::failbit);
  return false;
}

bool Y4mReader::Open(std::unique_ptr<std::istream> in) {
  in_ = std::move(in);
  width_ = height_ = 0;
  frame_.clear();
  if (!in_ || !*in_) return false;
  std::string header;
  if (!ReadLine(&header) || header.rfind("YUV4MPEG2", 0) != 0) return false;
  std::istringstream fields(header.substr(9));
  std::string f;
  while (fields >> f) {
    if (f[0] == 'W') width_ = ParseSide(f.substr(1));
    if (f[0] == 'H') height_ = ParseSide(f.substr(1));
    // 4:2:0 in any of its sitings; anything else has another frame layout.
    if (f[0] == 'C' && f.rfind("C420", 0) != 0) return false;
  }
  if (width_ <= 0 || height_ <= 0) return false;
  data_start_ = in_->tellg();
  // Chroma halves are rounded up: 4x2 gives 8 + 2 * 2 * 1 = 12 bytes. After a refused header the
  // buffer stays empty, which makes Next return false.
  frame_.resize(static_cast<size_t>(width_) * height_ + 2 * static_cast<size_t>(CW()) * CH());
  return true;
}

bool Y4mReader::Next() {
  if (!in_ || frame_.empty()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string tag;
    if (ReadLine(&tag) && tag.rfind("FRAME", 0) == 0 &&
        in_->read(reinterpret_cast<char*>(frame_.data()), static_cast<std::streamsize>(frame_.size()))) {
      return true;
    }
    // The end of the file fails the first attempt. Clearing must come before seekg, which does
    // nothing on a failed stream.
    in_->clear();
    in_->seekg(data_start_);
  }
  return false;
}

}  // namespace plat
