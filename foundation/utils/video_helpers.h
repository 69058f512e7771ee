/*
 * Declares image conversion and scaling on planes supplied by the caller, and a null-tolerant
 * release for pixel buffers.
 */
#pragma once
// Pass-throughs to libyuv for the engine's image helpers.
#include <cstdint>

namespace plat {
// Declared here because a pointer needs no full definition, which spares includers the pixel
// buffer header.
class PixelBuffer;
}

// Returns 0 on success; strides are in bytes and may exceed the row width.
int ConvertNV12ToI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                      int src_stride_uv, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
                      int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width, int height);

// Nearest-sample scaling (no filter).
int ScaleI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
              const uint8_t* src_v, int src_stride_v, int src_width, int src_height,
              uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
              int dst_stride_v, int dst_width, int dst_height);

// Drops one reference; null is ignored.
void ReleasePixelBufferIfAny(plat::PixelBuffer* pixel_buffer);
