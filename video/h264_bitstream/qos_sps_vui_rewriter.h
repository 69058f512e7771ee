#pragma once
// The send path's SPS rewriter: the VUI gains a bitstream restriction with no
// reordering and buffering equal to the reference frames, nothing else. It
// runs the same copy as webrtc::SpsVuiRewriter without a colour description.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/rtc_base/bit_buffer.h"
#include "foundation/rtc_base/buffer.h"

namespace webrtc_qos {

class SpsParser {
 public:
  struct ParsedSps {
    uint32_t seq_parameter_set_id = 0;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t delta_pic_order_always_zero_flag = 0;
    uint32_t frame_mbs_only_flag = 0;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t max_num_ref_frames = 0;
    uint32_t vui_parameters_present_flag = 0;
  };

  // `reader` stands after the NAL header over the unescaped payload; on
  // success it stands right after vui_parameters_present_flag.
  static std::optional<ParsedSps> ParseSpsToVuiFlag(rtc::BitBuffer* reader);
};

class SpsVuiRewriter {
 public:
  enum ParseResult { kFailure = 0, kPocTypeUnchanged = 1, kVuiOk = 2, kVuiRewritten = 3 };

  // `payload` is the escaped SPS after its NAL header byte. `destination`
  // (required) already holds the header byte; the rewritten, escaped payload
  // is appended to it only for kVuiRewritten.
  static ParseResult ParseAndRewriteSps(const uint8_t* payload, size_t length,
                                        std::optional<SpsParser::ParsedSps>* sps,
                                        rtc::BufferT<uint8_t>* destination);
};

}  // namespace webrtc_qos
