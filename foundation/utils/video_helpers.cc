/*
 * Hands plane pointers, strides and sizes unchanged to libyuv and returns its status, 0 for
 * success. No state is kept between calls, and the caller provides the output planes.
 */
#include "foundation/utils/video_helpers.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "platform/pixel_buffer/pixel_buffer.h"

int ConvertNV12ToI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                      int src_stride_uv, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
                      int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width, int height) {
  // Odd sizes need chroma planes rounded up: 33x17 takes 17x9 samples for U and for V.
  return libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u,
                            dst_stride_u, dst_v, dst_stride_v, width, height);
}

int ScaleI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
              const uint8_t* src_v, int src_stride_v, int src_width, int src_height,
              uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
              int dst_stride_v, int dst_width, int dst_height) {
  // Without a filter each output is a single source sample, which is fast but can alias when
  // shrinking.
  return libyuv::I420Scale(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v,
                           src_width, src_height, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                           dst_stride_v, dst_width, dst_height, libyuv::kFilterNone);
}

void ReleasePixelBufferIfAny(plat::PixelBuffer* pixel_buffer) {
  // Gives up one reference, so the caller must not use the pointer afterwards unless it holds
  // another.
  if (pixel_buffer) pixel_buffer->Release();
}
