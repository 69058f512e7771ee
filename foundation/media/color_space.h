#pragma once
// Colour description of a video frame; codes of ITU-T H.273.
#include <cstdint>

namespace webrtc {

class ColorSpace {
 public:
  ColorSpace() = default;
  ColorSpace(uint8_t primaries, uint8_t transfer, uint8_t matrix, uint32_t range)
      : primaries_(primaries), transfer_(transfer), matrix_(matrix), range_(range) {}

  uint8_t primaries() const { return primaries_; }
  uint8_t transfer() const { return transfer_; }
  uint8_t matrix() const { return matrix_; }
  uint32_t range() const { return range_; }

  // False, nothing changed, for the reserved matrix 3 and codes above 14.
  bool set_matrix_from_uint8(uint8_t matrix);
  // False, nothing changed, above 3.
  bool set_range_from_uint8(uint8_t range);

  bool operator==(const ColorSpace& o) const {
    return primaries_ == o.primaries_ && transfer_ == o.transfer_ && matrix_ == o.matrix_ &&
           range_ == o.range_;
  }

 private:
  uint8_t primaries_ = 2;  // unspecified
  uint8_t transfer_ = 2;
  uint8_t matrix_ = 2;
  uint32_t range_ = 0;
};

inline bool ColorSpace::set_matrix_from_uint8(uint8_t matrix) {
  if (matrix == 3 || matrix > 14) return false;
  matrix_ = matrix;
  return true;
}

inline bool ColorSpace::set_range_from_uint8(uint8_t range) {
  if (range > 3) return false;
  range_ = range;
  return true;
}

}  // namespace webrtc
