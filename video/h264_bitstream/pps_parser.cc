/*
 * Reads a PPS field by field up to redundant_pic_cnt_present_flag and keeps the values that
 * PpsState has room for. The payload is unescaped first, then one reader moves through it in
 * syntax order, so even unwanted fields must be consumed to reach the next. A failed read or a
 * rejected value ends the parse with nullopt, never with a partly filled state.
 */
#include "video/h264_bitstream/pps_parser.h"

#include <vector>

#include "foundation/rtc_base/bit_buffer.h"
#include "video/h264_bitstream/h264_common.h"

#define RETURN_EMPTY_ON_FAIL(x) \
  if (!(x)) {                   \
    return std::nullopt;        \
  }

namespace webrtc {

std::optional<PpsParser::PpsState> PpsParser::ParsePps(const uint8_t* data, size_t length) {
  // The reader works on this vector's memory, so the vector must stay alive and unchanged while
  // the reader is in use.
  std::vector<uint8_t> unpacked = H264::ParseRbsp(data, length);
  rtc::BitBuffer reader(unpacked.data(), unpacked.size());
  PpsState pps;
  uint32_t bits = 0;
  uint32_t golomb = 0;

  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&pps.id));
  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&pps.sps_id));
  RETURN_EMPTY_ON_FAIL(reader.ReadBits(&bits, 1));
  pps.entropy_coding_mode_flag = bits != 0;
  RETURN_EMPTY_ON_FAIL(reader.ReadBits(&bits, 1));
  pps.bottom_field_pic_order_in_frame_present_flag = bits != 0;

  uint32_t num_slice_groups_minus1 = 0;
  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&num_slice_groups_minus1));
  if (num_slice_groups_minus1 > 0) {
    uint32_t slice_group_map_type = 0;
    RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&slice_group_map_type));
    if (slice_group_map_type == 0) {
      // The 64-bit counter lets the loop end even when num_slice_groups_minus1 is the largest
      // 32-bit value, which a 32-bit i could not exceed.
      for (uint64_t i = 0; i <= num_slice_groups_minus1; ++i) {
        RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&golomb));  // run_length_minus1
      }
    } else if (slice_group_map_type == 2) {
      for (uint32_t i = 0; i < num_slice_groups_minus1; ++i) {
        RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&golomb));  // top_left
        RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&golomb));  // bottom_right
      }
    } else if (slice_group_map_type >= 3 && slice_group_map_type <= 5) {
      RETURN_EMPTY_ON_FAIL(reader.ConsumeBits(1));  // slice_group_change_direction_flag
      RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&golomb));
    } else if (slice_group_map_type == 6) {
      uint32_t pic_size_in_map_units_minus1 = 0;
      RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&pic_size_in_map_units_minus1));
      // Ceil(Log2(num_slice_groups_minus1 + 1)) bits per id.
      uint32_t id_bits = 0;
      while ((uint64_t{1} << id_bits) < uint64_t{num_slice_groups_minus1} + 1) ++id_bits;
      // With three groups an id takes 2 bits, so 100 map units take 200. The product is formed in
      // 64 bits and compared with what is left before it is narrowed to size_t.
      const uint64_t total = (uint64_t{pic_size_in_map_units_minus1} + 1) * id_bits;
      if (total > reader.RemainingBitCount()) return std::nullopt;
      RETURN_EMPTY_ON_FAIL(reader.ConsumeBits(static_cast<size_t>(total)));
    }
  }

  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&pps.num_ref_idx_l0_default_active_minus1));
  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&pps.num_ref_idx_l1_default_active_minus1));
  RETURN_EMPTY_ON_FAIL(reader.ReadBits(&bits, 1));
  pps.weighted_pred_flag = bits != 0;
  RETURN_EMPTY_ON_FAIL(reader.ReadBits(&pps.weighted_bipred_idc, 2));

  RETURN_EMPTY_ON_FAIL(reader.ReadSignedExponentialGolomb(&pps.pic_init_qp_minus26));
  // The initial QP must lie in 0 to 51, so -26 to 25 is accepted; the 64-bit sum cannot overflow
  // for extreme codes.
  if (26 + int64_t{pps.pic_init_qp_minus26} < 0 || 26 + int64_t{pps.pic_init_qp_minus26} > 51) {
    return std::nullopt;
  }
  // This and the next field are signed codes, but signed and unsigned codes have the same length,
  // so an unsigned read skips the right bits.
  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&golomb));  // pic_init_qs_minus26
  RETURN_EMPTY_ON_FAIL(reader.ReadExponentialGolomb(&golomb));  // chroma_qp_index_offset
  RETURN_EMPTY_ON_FAIL(reader.ConsumeBits(2));  // deblocking control, constrained intra
  RETURN_EMPTY_ON_FAIL(reader.ReadBits(&pps.redundant_pic_cnt_present_flag, 1));
  return pps;
}

}  // namespace webrtc
