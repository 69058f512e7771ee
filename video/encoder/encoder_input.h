#pragma once
// Turns a raw frame of the render plugin into the frame an encoder takes.
#include <memory>

#include "foundation/media/lynx_frames.h"
#include "foundation/media/lynx_video_frame.h"

namespace avcore {

// `is_hardware` is the encoder's answer to option 4: 1 hardware, 0 software,
// -1 unknown. Pixel buffers go to a software encoder as I420. An I420 block
// holds its planes one after the other, each its stride times its rows (zero
// strides: the packed layout). Null for a format without an encoder frame, an
// I420 block smaller than its planes or strides narrower than the picture,
// or a failed conversion.
std::shared_ptr<lynx::LYNXVideoFrame> MakeEncoderInput(const lynx::VideoFrame& raw,
                                                       int is_hardware);

}  // namespace avcore
