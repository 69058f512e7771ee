#pragma once
// Turns a length-prefixed sample of the compression session into one Annex B
// access unit, parameter sets first on key frames, with an index of its units.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/rtc_base/buffer.h"
#include "platform/videotoolbox/videotoolbox.h"

namespace avbase {

inline constexpr size_t kAvccHeaderByteSize = 4;

struct FragmentationHeader {
  // Grows the arrays to `count` entries (new ones zero, old ones kept).
  void VerifyAndAllocateFragmentationHeader(size_t count);

  uint16_t count = 0;
  std::vector<size_t> offsets;   // first byte after each start code
  std::vector<size_t> lengths;   // without the start code
  std::vector<uint16_t> time_diffs;
  std::vector<uint8_t> payload_types;
};

// `codec_type` 3 for H.264, any other value for H.265. On false the buffer
// is undefined and the index empty.
bool SampleBufferToAnnexB(const plat::CMSampleBufferRef& sample, bool is_keyframe,
                          rtc::Buffer* annexb_buffer,
                          std::unique_ptr<FragmentationHeader>* out_header, uint32_t codec_type);

}  // namespace avbase
