#pragma once
// Picture parameter set parsing, up to redundant_pic_cnt_present_flag.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc {

class PpsParser {
 public:
  struct PpsState {
    bool bottom_field_pic_order_in_frame_present_flag = false;
    bool weighted_pred_flag = false;
    bool entropy_coding_mode_flag = false;
    uint32_t weighted_bipred_idc = 0;
    uint32_t redundant_pic_cnt_present_flag = 0;
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    int32_t pic_init_qp_minus26 = 0;
    uint32_t id = 0;
    uint32_t sps_id = 0;
  };

  // `data` is the payload after the NAL header byte, still escaped.
  static std::optional<PpsState> ParsePps(const uint8_t* data, size_t length);
};

}  // namespace webrtc
