#pragma once
// Sequential reader of a 4:2:0 Y4M file (or stream) that starts over at its
// end. Headers come from outside: sizes are bounded before anything is
// allocated and header lines are read up to a fixed length.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class Y4mReader {
 public:
  static constexpr int kMaxSide = 8192;
  static constexpr size_t kMaxHeaderLine = 1024;

  // False for a missing file, a header without a usable size, or a colour
  // space other than 4:2:0.
  bool Open(const std::string& path);
  bool Open(std::unique_ptr<std::istream> in);
  // The next frame (the first again after the last); false when none reads.
  bool Next();

  int width() const { return width_; }
  int height() const { return height_; }
  int CW() const { return (width_ + 1) / 2; }
  int CH() const { return (height_ + 1) / 2; }
  const uint8_t* Y() const { return frame_.data(); }
  const uint8_t* U() const { return Y() + static_cast<size_t>(width_) * height_; }
  const uint8_t* V() const { return U() + static_cast<size_t>(CW()) * CH(); }
  size_t frame_size() const { return frame_.size(); }

 private:
  bool ReadLine(std::string* line);

  std::unique_ptr<std::istream> in_;
  std::streampos data_start_;
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> frame_;
};

}  // namespace plat
