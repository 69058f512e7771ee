#pragma once
// Pictures of coloured blocks for tests of the roads a picture takes, and the
// measures taken of what comes back (decoded, read back or converted): each
// block's mean Y, Cb and Cr, and where a vertical edge between two chroma
// values lies on every chroma row.
#include <cstdint>
#include <string>
#include <vector>

namespace avcore {
namespace testing {

struct YCbCr {
  int y, cb, cr;
};

// Planes of an I420 picture of width x height: chroma planes of
// (width + 1) / 2 columns and (height + 1) / 2 rows; any strides.
struct I420Planes {
  const uint8_t* y = nullptr;
  int y_stride = 0;
  const uint8_t* cb = nullptr;
  int cb_stride = 0;
  const uint8_t* cr = nullptr;
  int cr_stride = 0;
  int width = 0;
  int height = 0;
};

// A packed I420 picture: Y, Cb and Cr planes one after another, rows without
// padding.
struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;

  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  size_t cb_offset() const { return static_cast<size_t>(width) * height; }
  size_t cr_offset() const { return cb_offset() + static_cast<size_t>(chroma_width()) * chroma_height(); }
  uint8_t* y() { return bytes.data(); }
  uint8_t* cb() { return bytes.data() + cb_offset(); }
  uint8_t* cr() { return bytes.data() + cr_offset(); }
  const uint8_t* y() const { return bytes.data(); }
  const uint8_t* cb() const { return bytes.data() + cb_offset(); }
  const uint8_t* cr() const { return bytes.data() + cr_offset(); }
  I420Planes planes() const;
};

// The first luma column (row) of block `index` of `count` across `size`
// pixels: index * size / count, rounded down to even so that every block
// edge falls between chroma samples.
int BlockStart(int size, int count, int index);

// `columns` x `rows` blocks of `colours` (row by row, columns * rows of them).
I420Picture BlockPicture(int width, int height, int columns, int rows, const std::vector<YCbCr>& colours);

// Copies `picture` into planes of other strides: Y, Cb and Cr, or with
// `semi_planar` Y and interleaved Cb Cr (NV12) in planes[0] and planes[1].
void CopyPicture(const I420Picture& picture, uint8_t* const planes[3], const int strides[3], bool semi_planar);

// The picture of `rgba` (4 bytes a pixel, R G B A, or B G R A when `bgra`)
// in full-range BT.601, the matrix of the render's I420 and NV12 programs;
// chroma is the mean of each 2 x 2 square.
I420Picture FromRgb(const uint8_t* rgba, int stride, int width, int height, bool bgra);

// `colour` with Cb and Cr scaled about 128 by `factor` (224 / 255 turns
// full-range chroma into video-range chroma).
YCbCr ScaleChroma(YCbCr colour, double factor);

struct BlockMean {
  double y, cb, cr;
};

struct BlockReport {
  std::vector<BlockMean> means;  // row by row
  double worst = 0;              // largest |Cb - want| or |Cr - want| of any block
  std::string errors;            // "" when every block is within the tolerance
  std::string Summary() const;   // "Cb/Cr means: (96.1,160.0) (159.8,96.3) ..."
};

// Means over the middle half (both ways) of each of `columns` x `rows`
// blocks laid out as BlockPicture lays them, compared with `want` (Cb and Cr
// within `tolerance` levels).
BlockReport CheckBlocks(const I420Planes& picture, int columns, int rows, const std::vector<YCbCr>& want,
                        double tolerance);

struct EdgeReport {
  double min_x = 0;      // extremes over the rows where an edge was found, in luma columns
  double max_x = 0;
  int rows_without = 0;  // chroma rows (of either plane) without an edge
  std::string errors;    // "" when every chroma row has its edge within the tolerance
  std::string Summary() const;
};

// On every chroma row of Cb and of Cr, the place (in luma columns) where the
// samples cross halfway from `left`'s value to `right`'s, interpolated between
// sample centres; where a row crosses more than once, the crossing nearest
// `x`. Errors name the rows without a crossing or with one further than
// `tolerance` from `x`.
EdgeReport CheckVerticalEdge(const I420Planes& picture, YCbCr left, YCbCr right, double x, double tolerance);

}  // namespace testing
}  // namespace avcore
