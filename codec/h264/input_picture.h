#pragma once
// Copying a caller's I420 picture into an encoder picture.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/param_svc.h"

struct SPicture;

namespace VaroEnc {

// Copies the rectangle of the source that starts at (iLeft, iTop) of kRect
// into pDst at up to iWidth x iHeight samples (even sizes), then pads the
// rest of iWidth x iHeight with luma 0 and chroma 128. False, with pDst
// unchanged, for a format other than I420 or sizes that do not fit.
bool CopyInputPicture(const SSourcePicture* kpSrc, const SInputRect& kRect, SPicture* pDst, int32_t iWidth,
                      int32_t iHeight);

}  // namespace VaroEnc
