#pragma once
// Turns a raw frame of the render plugin, the canvas or the custom video
// input into the frame an encoder takes.
#include <memory>

#include "foundation/media/lynx_frames.h"
#include "foundation/media/lynx_video_frame.h"

namespace avcore {

// `is_hardware` is the encoder's answer to option 4: 1 hardware, 0 software,
// -1 unknown. A pixel buffer is taken by its own format (NV12 and I420 of
// either range, BGRA), whatever format the frame is marked with, and goes
// to a software encoder as I420 of its size. An I420 block holds its planes
// one after the other, each its stride times its rows (zero strides: the
// packed layout). NV12, NV21, ARGB and ABGR pictures in memory (the
// application's, laid out as RawPictureLayout lays them) go to either
// encoder as I420 of the even size at or below theirs. Null for a format
// without an encoder frame (a pixel buffer's own format included), a block
// smaller than its picture or strides narrower than the picture, or a
// failed conversion.
std::shared_ptr<lynx::LYNXVideoFrame> MakeEncoderInput(const lynx::VideoFrame& raw,
                                                       int is_hardware);

}  // namespace avcore
