#pragma once
// Sequence parameter set parsing, up to the colour fields of the VUI.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/rtc_base/bit_buffer.h"

namespace webrtc {

class SpsParser {
 public:
  struct SpsState {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t delta_pic_order_always_zero_flag = 0;
    uint32_t separate_colour_plane_flag = 0;
    uint32_t chroma_array_type = 1;
    uint32_t frame_mbs_only_flag = 0;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t max_num_ref_frames = 0;
    uint32_t vui_parameters_present_flag = 0;
    uint32_t video_full_range_flag = 1;
    uint32_t colour_primaries = 2;
    uint32_t transfer_characteristics = 2;
    uint32_t matrix_coefficients = 2;
    uint32_t id = 0;
  };

  // `data` is the payload after the NAL header byte, still escaped.
  static std::optional<SpsState> ParseSps(const uint8_t* data, size_t length);
  // Leaves the reader right after vui_parameters_present_flag, or after the
  // last VUI field read when `read_video_signal_type` is set. With
  // `profile_135_is_high` profile 135 carries the high-profile fields too.
  static std::optional<SpsState> ParseSpsUpToVui(rtc::BitBuffer* buffer,
                                                 bool read_video_signal_type,
                                                 bool profile_135_is_high = false);
};

}  // namespace webrtc
