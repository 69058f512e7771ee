/*
 * Turns a raw picture into another size, pixel format and orientation, going through I420 in
 * between. SetOutput and SetCrop fill in the geometry, Init derives the copy decision and
 * allocates the work buffers, and Process then runs once per picture. Process crops and rotates
 * into converted_, flips into mirrored_ if asked, scales into output_ and converts from there into
 * dst. When Init has set pass_through, it copies the source directly. Reset frees the buffers, so
 * Init has to run again before the next Process.
 */
#include "render/image_matrix.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/video_common.h>

#include <cmath>
#include <cstring>

#include "foundation/rtc_base/logging.h"

#define IM_LOG(sev, ...) LogPrintf(sev, "image_matrix", "image_matrix", __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

// Marks a format as unset or unsupported; Init refuses to go on while either format has this
// value.
constexpr uint32_t kNoFourCC = 0xFFFFFFFFu;

// Puts the first character in the lowest byte, as libyuv's codes do: "I420" gives 0x30323449.
constexpr uint32_t Code(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// Indexed by the format number given to ToFourCC, so the order matters and the length must agree
// with the 13 checked there. Some numbers share a code, such as 5 and 9.
constexpr uint32_t kCodes[] = {Code("BGR3"), Code("RGB3"), Code("BGRA"), Code("ARGB"), Code("ABGR"),
                               Code("I420"), Code("YV12"), Code("NV21"), Code("NV12"), Code("I420"),
                               Code("NV21"), Code("YU24"), Code("YU24")};

// Bytes of a whole picture of `fourcc`, in eighths of a byte per pixel.
int64_t EighthsPerPixel(uint32_t fourcc) {
  // Canonicalising folds aliases together, so the table's "YU24" arrives here as I444 and "RGB3"
  // as RAW.
  switch (libyuv::CanonicalFourCC(fourcc)) {
    case libyuv::FOURCC_ARGB:
    case libyuv::FOURCC_BGRA:
    case libyuv::FOURCC_ABGR:
    case libyuv::FOURCC_RGBA:
      return 32;
    case libyuv::FOURCC_24BG:
    case libyuv::FOURCC_RAW:
    case libyuv::FOURCC_I444:
      return 24;
    default:
      // 12 eighths are the 1.5 bytes per pixel of 4:2:0 formats, which whole bytes could not
      // express. A 640x480 picture takes 307200 * 12 / 8 = 460800 bytes.
      return 12;
  }
}

}  // namespace

ImageMatrix::~ImageMatrix() = default;

void ImageMatrix::ToFourCC(int32_t format, uint32_t* fourcc) {
  if (format < 0 || format >= 13) {
    IM_LOG(rtc::LS_DEBUG, "not support foramt %d", format);
    *fourcc = kNoFourCC;
    return;
  }
  *fourcc = kCodes[format];
}

// Returns how many align-sized units one row spans. Width 100 with align 16 gives padded = 115, a
// stride of 115 - 3 = 112 and a return of 7. align must be positive, since it is a divisor.
int32_t ImageMatrix::SetOutput(int32_t width, int32_t height, int32_t format, int32_t align) {
  IM_LOG(rtc::LS_DEBUG, "out pix %d\n", format);
  ToFourCC(format, &mdstPixFormt);
  dst_width = width;
  dst_height = height;
  alignment = align;
  const int32_t padded = width + align - 1;
  dst_stride = padded - padded % align;
  return padded / align;
}

// Takes the rectangle in the coordinates of the rotated picture and stores it in those of the
// source. It reads src_width and src_height, so they must be set beforehand.
void ImageMatrix::SetCrop(int32_t r, int32_t x, int32_t y, int32_t w, int32_t h) {
  rotation = r;
  switch (r) {
    case 90:
      // For a 640x480 source shown as 480x640, x 10, y 20, w 100, h 200 becomes crop_x 20, crop_y
      // 480 - 110 = 370, crop_width 200, crop_height 100.
      crop_x = y, crop_y = src_height - (x + w), crop_width = h, crop_height = w;
      break;
    case 180:
      crop_x = src_width - (w + x), crop_y = src_height - (h + y), crop_width = w, crop_height = h;
      break;
    case 270:
      crop_x = src_width - (y + h), crop_y = x, crop_width = h, crop_height = w;
      break;
    default:
      crop_x = x, crop_y = y, crop_width = w, crop_height = h;
      break;
  }
}

int32_t ImageMatrix::Init() {
  if (src_width <= 0 || dst_width <= 0 || crop_width <= 0 || mSrcPixFormat == kNoFourCC ||
      mdstPixFormt == kNoFourCC) {
    IM_LOG(rtc::LS_ERROR, "src_width %d, dst_width %d crop_width %d mSrcPixFormat %d mdstPixFormt %d",
           src_width, dst_width, crop_width, static_cast<int>(mSrcPixFormat),
           static_cast<int>(mdstPixFormt));
    return -1;
  }
  // The width must be a multiple of the alignment, as otherwise the output rows need padding that
  // a plain copy would not add.
  pass_through = dst_width == src_width && mSrcPixFormat == mdstPixFormt &&
                 dst_height == src_height && rotation == 0 && !mirror && src_width % alignment == 0;
  // Sized by the source's own format, so a pass-through copies the whole picture.
  mSrcDataSize = static_cast<int32_t>(static_cast<int64_t>(src_width) * src_height *
                                      EighthsPerPixel(mSrcPixFormat) / 8);
  // Rotation swaps the sides but keeps the area, so one size serves every angle.
  const size_t work = static_cast<size_t>(crop_width) * crop_height * 3 / 2;
  converted_.reset(new uint8_t[work]);
  mirrored_.reset(new uint8_t[work]);
  output_.reset(new uint8_t[static_cast<size_t>(dst_height) * dst_stride * 3 / 2]);
  return 0;
}

// Returns 0 on success, -1 for a null pointer or a failed conversion or mirroring, -3 when scaling
// fails and -4 when the final format conversion fails.
int32_t ImageMatrix::Process(const uint8_t* src, uint8_t* dst) {
  if (!src || !dst) {
    IM_LOG(rtc::LS_ERROR, "src %p dst %p", static_cast<const void*>(src), static_cast<void*>(dst));
    return -1;
  }
  if (pass_through) {
    std::memcpy(dst, src, static_cast<size_t>(mSrcDataSize));
    return 0;
  }
  // The stored crop is in source orientation, so a quarter turn swaps its sides: a 640x480 crop
  // leaves the conversion as 480x640.
  const bool turned = rotation == 90 || rotation == 270;
  const int rw = turned ? crop_height : crop_width;
  const int rh = turned ? crop_width : crop_height;
  const int area = crop_width * crop_height;
  uint8_t* y = converted_.get();
  // The chroma planes follow the luma plane in the same buffer. For 640x480 they start at 307200
  // and at 76800 * 5 = 384000.
  uint8_t* u = y + area;
  uint8_t* v = y + area / 4 * 5;
  if (libyuv::CanonicalFourCC(mSrcPixFormat) == libyuv::FOURCC_YV12) std::swap(u, v);
  int rv = libyuv::ConvertToI420(src, static_cast<size_t>(mSrcDataSize), y, rw, u, rw / 2, v, rw / 2,
                                 crop_x, crop_y, src_width, src_height, crop_width, crop_height,
                                 static_cast<libyuv::RotationMode>(rotation), mSrcPixFormat);
  if (rv != 0) {
    IM_LOG(rtc::LS_ERROR,
           "convert to i420 failed,src %p mSrcDataSize %d dst_width %d,crop_x %d,cropy %d src_width %d,"
           "src_hegiht %d ,crop_width %d,crop_height %d ,rotate %d src_pix %d rv %d \n",
           static_cast<const void*>(src), mSrcDataSize, dst_width, crop_x, crop_y, src_width, src_height,
           crop_width, crop_height, rotation, static_cast<int>(mSrcPixFormat), rv);
    IM_LOG(rtc::LS_ERROR, "convert packet failed");
    return -1;
  }
  const uint8_t* picture = converted_.get();
  // Runs after the rotation, so the flip is left to right in the upright picture. It writes to a
  // second buffer and picture then points there.
  if (mirror) {
    uint8_t* m = mirrored_.get();
    const uint8_t* c = converted_.get();
    if (libyuv::I420Mirror(c, rw, c + area, rw / 2, c + area / 4 * 5, rw / 2, m, rw, m + area, rw / 2,
                           m + area / 4 * 5, rw / 2, rw, rh) != 0) {
      IM_LOG(rtc::LS_ERROR, "mirror packet failed");
      return -1;
    }
    picture = m;
  }
  // Source pixels per output pixel on each axis; the larger ratio is the axis that limits the
  // scale.
  const float ratio_w = static_cast<float>(rw) / static_cast<float>(dst_width);
  const float ratio_h = static_cast<float>(rh) / static_cast<float>(dst_height);
  int scaled_w = dst_width;
  int scaled_h = dst_height;
  const size_t y_size = static_cast<size_t>(dst_height) * dst_stride;
  // A smaller difference is absorbed by stretching to the full output. Otherwise the aspect ratio
  // is kept, and the frame is first filled with limited-range black (luma 16, chroma 128) to form
  // the bars.
  if (std::fabs(ratio_h - ratio_w) >= 0.02f) {
    std::memset(output_.get(), 16, y_size);
    std::memset(output_.get() + y_size, 128, y_size / 2);
    if (ratio_w > ratio_h) {
      const int t = static_cast<int>(static_cast<float>(rh) / ratio_w);
      // 640x480 into 320x320 has ratios 2 and 1.5, so the height becomes 480 / 2 = 240. An odd
      // result is raised to the next even number, as chroma has half the rows.
      scaled_h = t + t % 2;
    } else {
      const int t = static_cast<int>(static_cast<float>(rw) / ratio_h);
      scaled_w = t + t % 2;
    }
  }
  // One block copy works only if nothing is scaled and the rows carry no padding; otherwise
  // I420Scale places the picture using the output stride.
  if (rw == scaled_w && rh == scaled_h && rw == dst_width && rh == dst_height && rw % alignment == 0) {
    std::memcpy(output_.get(), picture, static_cast<size_t>(rw) * rh * 3 / 2);
  } else {
    const int dx = dst_width - scaled_w;
    const int dy = dst_height - scaled_h;
    uint8_t* out = output_.get();
    uint8_t* out_u = out + y_size;
    uint8_t* out_v = out + y_size / 4 * 5;
    const int cstride = dst_stride / 2;
    const int pic = rw * rh;
    // Half of the spare space goes before the picture. With dy = 80 the luma starts 40 rows down
    // and the half-height chroma 20.
    if (libyuv::I420Scale(picture, rw, picture + pic, rw / 2, picture + pic / 4 * 5, rw / 2, rw, rh,
                          out + (dy / 2) * dst_stride + dx / 2, dst_stride,
                          out_u + (dy / 4) * cstride + dx / 4, cstride,
                          out_v + (dy / 4) * cstride + dx / 4, cstride, scaled_w, scaled_h,
                          libyuv::kFilterBilinear) != 0) {
      IM_LOG(rtc::LS_ERROR,
             "scale failed scaleInputData %p ,cwidth %d,cheight %d,scale_width %d scale_height %d "
             "dstwidth %d ,dst_height %d,dst %p \n",
             static_cast<const void*>(picture), rw, rh, scaled_w, scaled_h, dst_width, dst_height,
             static_cast<void*>(out));
      return -3;
    }
  }
  // The same rounding up as in SetOutput, so rows in output_ are read at the stride they were
  // written with.
  const int aw = (dst_width + alignment - 1) / alignment * alignment;
  if (libyuv::CanonicalFourCC(mdstPixFormt) == libyuv::FOURCC_I420) {
    std::memcpy(dst, output_.get(), static_cast<size_t>(aw) * dst_height * 3 / 2);
  } else {
    const uint8_t* o = output_.get();
    const size_t oy = static_cast<size_t>(aw) * dst_height;
    // The 0 selects libyuv's default tightly packed destination stride for the padded width aw, so
    // dst has to be large enough for padded rows.
    if (libyuv::ConvertFromI420(o, aw, o + oy, aw / 2, o + oy / 4 * 5, aw / 2, dst, 0, aw, dst_height,
                                mdstPixFormt) != 0) {
      IM_LOG(rtc::LS_ERROR, " dst_width %d dst_height %d \n", dst_width, dst_height);
      IM_LOG(rtc::LS_ERROR, "failed to convert to format %d", static_cast<int>(mdstPixFormt));
      return -4;
    }
  }
  return 0;
}

// Zero sizes and unset formats make Init fail until the geometry has been supplied again.
void ImageMatrix::Reset() {
  rotation = src_width = src_height = 0;
  dst_width = dst_stride = dst_height = 0;
  crop_x = crop_y = crop_width = crop_height = 0;
  pass_through = false;
  mirror = false;
  mSrcPixFormat = mdstPixFormt = kNoFourCC;
  converted_.reset();
  mirrored_.reset();
  output_.reset();
}

}  // namespace avcore
