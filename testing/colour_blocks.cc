/*
 * Draws pictures of flat coloured blocks and measures where and how well the colours survive.
 * BlockPicture and CheckBlocks both take their block bounds from Span, so a picture that comes
 * back unchanged is measured exactly where it was drawn. CopyPicture and FromRgb convert between
 * the packed I420 form and other layouts. The two checks gather failures as text, with an empty
 * string for success.
 */
#include "testing/colour_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace avcore {
namespace testing {
namespace {

// Clamping comes before rounding and the cast: the Cb of pure blue is 255.5, which would round to
// 256 and wrap to 0.
uint8_t Clamp8(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// [begin, end) of block `index` of `count` across `full` pixels, in luma
// samples (`shift` 0) or chroma samples (`shift` 1).
void Span(int full, int count, int index, int shift, int* begin, int* end) {
  // Rounds up for chroma, so 367 luma columns give 184 samples. The last block ends at this size
  // and not at BlockStart, which would give 366 >> 1 = 183 and leave the final sample in no block.
  const int plane = (full + shift) >> shift;
  *begin = BlockStart(full, count, index) >> shift;
  *end = index + 1 == count ? plane : BlockStart(full, count, index + 1) >> shift;
}

// Mean of the middle half of [x0, x1) x [y0, y1) of a plane.
double MiddleMean(const uint8_t* plane, int stride, int x0, int x1, int y0, int y1) {
  // Trims a quarter off each side to keep blurred block edges out of the mean: 92 columns lose 23
  // on each side and 46 remain. Spans under 4 samples are not trimmed.
  const int qx = (x1 - x0) / 4, qy = (y1 - y0) / 4;
  x0 += qx, x1 -= qx, y0 += qy, y1 -= qy;
  // Trimming leaves at least half of a span, so only a block that was empty to begin with gives
  // NaN.
  if (x1 <= x0 || y1 <= y0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += plane[static_cast<size_t>(y) * stride + x];
  }
  return sum / (static_cast<double>(x1 - x0) * (y1 - y0));
}

// The crossing of `row` (n samples) from the side of `from` to that of `to`
// nearest `want` (in samples), or NaN.
double Crossing(const uint8_t* row, int n, int from, int to, double want) {
  const double mid = (from + to) / 2.0;
  // The sign makes samples on the `from` side negative for rising and falling edges alike.
  const double dir = to > from ? 1.0 : -1.0;
  double best = std::numeric_limits<double>::quiet_NaN();
  int last = -1;  // last sample on the `from` side
  for (int i = 0; i < n; ++i) {
    const double s = (row[i] - mid) * dir;
    // A sample exactly at the midpoint matches neither branch, so the interpolation below runs
    // across it.
    if (s < 0) {
      last = i;
    } else if (s > 0 && last >= 0) {
      const double a = row[last], b = row[i];
      // Sample i has its centre at i + 0.5. Going from 96 to 160 between samples 90 and 91, the
      // midpoint 128 lies at 90 + 0.5 + 32 / 64 = 91.0, which is luma column 182.
      const double at = last + 0.5 + (i - last) * (mid - a) / (b - a);
      if (std::isnan(best) || std::fabs(at - want) < std::fabs(best - want)) best = at;
      // Another crossing counts only after a new sample on the `from` side, so the rest of the
      // `to` side adds none.
      last = -1;
    }
  }
  return best;
}

}  // namespace

// The pointers lead into `bytes`: they hold only while this picture lives and its vector is not
// reallocated.
I420Planes I420Picture::planes() const {
  I420Planes p;
  p.y = y();
  p.y_stride = width;
  p.cb = cb();
  p.cb_stride = chroma_width();
  p.cr = cr();
  p.cr_stride = chroma_width();
  p.width = width;
  p.height = height;
  return p;
}

int BlockStart(int size, int count, int index) {
  // The product is taken in 64 bits so that it cannot overflow an int. Block 1 of 2 across 367
  // starts at 183, made even as 182.
  return static_cast<int>(static_cast<int64_t>(index) * size / count) & ~1;
}

I420Picture BlockPicture(int width, int height, int columns, int rows, const std::vector<YCbCr>& colours) {
  I420Picture p;
  p.width = width;
  p.height = height;
  // Chroma sizes round up, so a 3 x 3 picture takes 9 + 4 + 4 = 17 bytes.
  p.bytes.resize(p.cr_offset() + static_cast<size_t>(p.chroma_width()) * p.chroma_height());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const YCbCr& colour = colours[static_cast<size_t>(r * columns + c)];
      // Luma and chroma are filled in separate passes because they differ in bounds and stride; Cb
      // and Cr share both.
      for (int shift : {0, 1}) {
        int x0, x1, y0, y1;
        Span(width, columns, c, shift, &x0, &x1);
        Span(height, rows, r, shift, &y0, &y1);
        const int stride = shift ? p.chroma_width() : width;
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const size_t at = static_cast<size_t>(y) * stride + x;
            if (shift == 0) {
              p.y()[at] = static_cast<uint8_t>(colour.y);
            } else {
              p.cb()[at] = static_cast<uint8_t>(colour.cb);
              p.cr()[at] = static_cast<uint8_t>(colour.cr);
            }
          }
        }
      }
    }
  }
  return p;
}

void CopyPicture(const I420Picture& picture, uint8_t* const planes[3], const int strides[3], bool semi_planar) {
  const I420Picture& p = picture;
  const int w = p.width, cw = p.chroma_width();
  // Rows are copied one at a time because the strides may differ; padding after each destination
  // row is left untouched.
  for (int y = 0; y < p.height; ++y) {
    std::copy_n(p.y() + static_cast<size_t>(y) * w, w, planes[0] + static_cast<size_t>(y) * strides[0]);
  }
  for (int y = 0; y < p.chroma_height(); ++y) {
    const uint8_t* cb = p.cb() + static_cast<size_t>(y) * cw;
    const uint8_t* cr = p.cr() + static_cast<size_t>(y) * cw;
    if (semi_planar) {
      uint8_t* row = planes[1] + static_cast<size_t>(y) * strides[1];
      // A row takes 2 * cw bytes, so strides[1] must be at least that, which is one more than an
      // odd width. planes[2] and strides[2] are not read in this layout.
      for (int x = 0; x < cw; ++x) row[2 * x] = cb[x], row[2 * x + 1] = cr[x];
    } else {
      std::copy_n(cb, cw, planes[1] + static_cast<size_t>(y) * strides[1]);
      std::copy_n(cr, cw, planes[2] + static_cast<size_t>(y) * strides[2]);
    }
  }
}

I420Picture FromRgb(const uint8_t* rgba, int stride, int width, int height, bool bgra) {
  I420Picture p;
  p.width = width;
  p.height = height;
  p.bytes.resize(p.cr_offset() + static_cast<size_t>(p.chroma_width()) * p.chroma_height());
  const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  auto pixel = [&](int x, int y, int c) {
    return static_cast<double>(rgba[static_cast<size_t>(y) * stride + x * 4 + c]);
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p.y()[static_cast<size_t>(y) * width + x] =
          Clamp8(0.299 * pixel(x, y, ri) + 0.587 * pixel(x, y, 1) + 0.114 * pixel(x, y, bi));
    }
  }
  for (int cy = 0; cy < p.chroma_height(); ++cy) {
    for (int cx = 0; cx < p.chroma_width(); ++cx) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      // At an odd width or height the last square is cut short, and n counts the 1 or 2 pixels it
      // still has. It is at least 1, since the chroma size is half the picture rounded up.
      for (int y = 2 * cy; y < std::min(2 * cy + 2, height); ++y) {
        for (int x = 2 * cx; x < std::min(2 * cx + 2, width); ++x) {
          r += pixel(x, y, ri), g += pixel(x, y, 1), b += pixel(x, y, bi), ++n;
        }
      }
      r /= n, g /= n, b /= n;
      const size_t at = static_cast<size_t>(cy) * p.chroma_width() + cx;
      // The three weights of each chroma row sum to zero, so any grey gives exactly 128.
      p.cb()[at] = Clamp8(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      p.cr()[at] = Clamp8(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  }
  return p;
}

YCbCr ScaleChroma(YCbCr colour, double factor) {
  // Only the distance from 128 is scaled, and Y stays as it is: 96 at 224 / 255 becomes 128 -
  // 28.1, rounded to 100.
  colour.cb = static_cast<int>(std::lround(128 + (colour.cb - 128) * factor));
  colour.cr = static_cast<int>(std::lround(128 + (colour.cr - 128) * factor));
  return colour;
}

std::string BlockReport::Summary() const {
  std::string s = "Cb/Cr means:";
  char buf[64];
  for (const BlockMean& m : means) {
    std::snprintf(buf, sizeof(buf), " (%.1f,%.1f)", m.cb, m.cr);
    s += buf;
  }
  return s;
}

BlockReport CheckBlocks(const I420Planes& picture, int columns, int rows, const std::vector<YCbCr>& want,
                        double tolerance) {
  BlockReport report;
  char buf[160];
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      int x0, x1, y0, y1, cx0, cx1, cy0, cy1;
      Span(picture.width, columns, c, 0, &x0, &x1);
      Span(picture.height, rows, r, 0, &y0, &y1);
      Span(picture.width, columns, c, 1, &cx0, &cx1);
      Span(picture.height, rows, r, 1, &cy0, &cy1);
      BlockMean m{MiddleMean(picture.y, picture.y_stride, x0, x1, y0, y1),
                  MiddleMean(picture.cb, picture.cb_stride, cx0, cx1, cy0, cy1),
                  MiddleMean(picture.cr, picture.cr_stride, cx0, cx1, cy0, cy1)};
      report.means.push_back(m);
      const YCbCr& w = want[static_cast<size_t>(r * columns + c)];
      const double off = std::max(std::fabs(m.cb - w.cb), std::fabs(m.cr - w.cr));
      // An empty block has a NaN mean and makes the worst infinite, which no later block can
      // lower.
      report.worst = std::isnan(off) ? std::numeric_limits<double>::infinity() : std::max(report.worst, off);
      // Written as a negation so that NaN, for which every comparison is false, counts as an
      // error.
      if (!(off <= tolerance)) {
        std::snprintf(buf, sizeof(buf), "block (%d,%d): Cb %.1f Cr %.1f, want %d %d (within %.1f); ", c, r, m.cb,
                      m.cr, w.cb, w.cr, tolerance);
        report.errors += buf;
      }
    }
  }
  return report;
}

std::string EdgeReport::Summary() const {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "edge from x=%.1f to x=%.1f, %d chroma rows without one", min_x, max_x,
                rows_without);
  return buf;
}

EdgeReport CheckVerticalEdge(const I420Planes& picture, YCbCr left, YCbCr right, double x, double tolerance) {
  EdgeReport report;
  // Starting from the infinities lets the first edge found set both extremes; with no edge at all
  // they stay infinite.
  report.min_x = std::numeric_limits<double>::infinity();
  report.max_x = -std::numeric_limits<double>::infinity();
  const int cw = (picture.width + 1) / 2, ch = (picture.height + 1) / 2;
  int far_rows = 0;
  std::string first_far;
  char buf[96];
  const struct {
    const char* name;
    const uint8_t* plane;
    int stride, from, to;
  } planes[] = {{"Cb", picture.cb, picture.cb_stride, left.cb, right.cb},
                {"Cr", picture.cr, picture.cr_stride, left.cr, right.cr}};
  for (const auto& p : planes) {
    // With equal values on both sides this plane has no edge to find, and its rows are not counted
    // as missing one.
    if (p.from == p.to) continue;
    for (int row = 0; row < ch; ++row) {
      // `x` is halved into chroma samples for the search, and the result is doubled back into luma
      // columns.
      const double at = 2 * Crossing(p.plane + static_cast<size_t>(row) * p.stride, cw, p.from, p.to, x / 2);
      if (std::isnan(at)) {
        ++report.rows_without;
        continue;
      }
      report.min_x = std::min(report.min_x, at);
      report.max_x = std::max(report.max_x, at);
      if (std::fabs(at - x) > tolerance) {
        // All far rows are counted but only the first is described, which keeps the message short.
        if (far_rows++ == 0) {
          std::snprintf(buf, sizeof(buf), " (first: %s row %d at x=%.1f)", p.name, row, at);
          first_far = buf;
        }
      }
    }
  }
  if (report.rows_without > 0) {
    std::snprintf(buf, sizeof(buf), "%d chroma rows without an edge; ", report.rows_without);
    report.errors += buf;
  }
  if (far_rows > 0) {
    std::snprintf(buf, sizeof(buf), "%d chroma rows with the edge further than %.1f from x=%.1f", far_rows,
                  tolerance, x);
    report.errors += buf + first_far + "; ";
  }
  // Added only after a failure, since callers take empty errors as success.
  if (!report.errors.empty()) report.errors += report.Summary();
  return report;
}

}  // namespace testing
}  // namespace avcore
