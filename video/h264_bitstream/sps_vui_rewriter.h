#pragma once
// Rewrites the VUI of an SPS: colour description and a bitstream restriction
// that lets decoders output every frame right after decoding it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/media/color_space.h"
#include "foundation/rtc_base/buffer.h"
#include "video/h264_bitstream/sps_parser.h"

namespace webrtc {

class SpsVuiRewriter {
 public:
  enum ParseResult { kFailure = 0, kPocTypeUnchanged = 1, kVuiOk = 2, kVuiRewritten = 3 };

  // `buffer` is the escaped payload after the NAL header byte. The parsed
  // state goes to `sps`; a rewritten, escaped payload is appended to
  // `destination` (required) only for kVuiRewritten. `color_space` may be null.
  // `profile_135_is_high` as for SpsParser::ParseSpsUpToVui.
  static ParseResult ParseAndRewriteSps(const uint8_t* buffer, size_t length,
                                        std::optional<SpsParser::SpsState>* sps,
                                        rtc::BufferT<uint8_t>* destination,
                                        const ColorSpace* color_space,
                                        bool profile_135_is_high = false);
};

// Room a rewrite may add to an SPS.
inline constexpr size_t kMaxVuiSpsIncrease = 64;

}  // namespace webrtc
