/*
 * Reads an H.264 SPS field by field, in bitstream order, and turns it into picture size, reference
 * limits and colour codes. ParseSps unescapes the payload and puts a bit reader over it;
 * ParseSpsUpToVui does the reading and also serves callers that go on using the reader afterwards.
 * Fields whose values are dropped still have to be consumed, because a field can only be located
 * by reading those before it. A failed read ends the parse with nullopt, so a half-filled state
 * never reaches the caller.
 */
#include "video/h264_bitstream/sps_parser.h"

#include <vector>

#include "foundation/rtc_base/logging.h"
#include "video/h264_bitstream/h264_common.h"

// Expands to a bare if, so do not use it as the unbraced body of an if that has an else.
#define RETURN_EMPTY_ON_FAIL(x) \
  if (!(x)) {                   \
    return std::nullopt;        \
  }

namespace webrtc {

std::optional<SpsParser::SpsState> SpsParser::ParseSps(const uint8_t* data, size_t length) {
  // Emulation prevention bytes must be gone before bits are read, since each one would shift the
  // fields after it. The reader only points into `unpacked`, which has to outlive it.
  std::vector<uint8_t> unpacked = H264::ParseRbsp(data, length);
  rtc::BitBuffer reader(unpacked.data(), unpacked.size());
  return ParseSpsUpToVui(&reader, true);
}

std::optional<SpsParser::SpsState> SpsParser::ParseSpsUpToVui(rtc::BitBuffer* buffer,
                                                              bool read_video_signal_type,
                                                              bool profile_135_is_high) {
  SpsState sps;
  // The standard infers 4:2:0 (1) for profiles that do not carry this field, so the crop units
  // below depend on this default.
  uint32_t chroma_format_idc = 1;
  uint32_t golomb = 0;

  uint32_t profile_idc = 0;
  RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&profile_idc, 8));
  RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(8));  // constraint flags, reserved
  RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(8));  // level_idc
  RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&sps.id));

  // Treating 135 as 100 leads it into the branch below; otherwise it takes the default and the
  // chroma fields are not consumed.
  if (profile_135_is_high && profile_idc == 135) profile_idc = 100;
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: {
      RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&chroma_format_idc));
      if (chroma_format_idc == 3) {
        RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.separate_colour_plane_flag, 1));
      }
      RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&golomb));  // bit_depth_luma_minus8
      RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&golomb));  // bit_depth_chroma_minus8
      RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(1));  // qpprime_y_zero_transform_bypass_flag
      uint32_t scaling_matrix_present = 0;
      RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&scaling_matrix_present, 1));
      if (scaling_matrix_present) {
        uint32_t list_flags = 0;
        // One presence flag per list, read in a single go: 12 lists for 4:4:4, otherwise 8. If all
        // are zero no list data follows and parsing can go on; a set flag means variable-length
        // data that is not skipped here, so the parse gives up.
        RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&list_flags, chroma_format_idc == 3 ? 12 : 8));
        if (list_flags != 0) {
          RTC_LOG(LS_WARNING) << "SPS contains scaling lists, which are unsupported.";
          return std::nullopt;
        }
      }
      break;
    }
    default:
      break;
  }

  RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&sps.log2_max_frame_num_minus4));
  RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&sps.pic_order_cnt_type));
  if (sps.pic_order_cnt_type == 0) {
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&sps.log2_max_pic_order_cnt_lsb_minus4));
  } else if (sps.pic_order_cnt_type == 1) {
    RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.delta_pic_order_always_zero_flag, 1));
    // The offsets are signed codes, but signed and unsigned Exp-Golomb take the same number of
    // bits, and the values are dropped.
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&golomb));  // offset_for_non_ref_pic
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&golomb));  // offset_for_top_to_bottom
    uint32_t cycle = 0;
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&cycle));
    // `cycle` comes from the stream; a count larger than the data ends at the first failed read.
    for (uint32_t i = 0; i < cycle; ++i) {
      RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&golomb));
    }
  }

  RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&sps.max_num_ref_frames));
  RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(1));  // gaps_in_frame_num_value_allowed_flag
  uint32_t width_mbs_minus1 = 0;
  uint32_t height_map_units_minus1 = 0;
  RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&width_mbs_minus1));
  RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&height_map_units_minus1));
  RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.frame_mbs_only_flag, 1));
  if (!sps.frame_mbs_only_flag) {
    RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(1));  // mb_adaptive_frame_field_flag
  }
  RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(1));  // direct_8x8_inference_flag

  uint32_t cropping = 0;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&cropping, 1));
  if (cropping) {
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&crop_left));
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&crop_right));
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&crop_top));
    RETURN_EMPTY_ON_FAIL(buffer->ReadExponentialGolomb(&crop_bottom));
  }

  RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.vui_parameters_present_flag, 1));
  if (read_video_signal_type && sps.vui_parameters_present_flag) {
    uint32_t aspect_ratio_info_present = 0;
    RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&aspect_ratio_info_present, 1));
    if (aspect_ratio_info_present) {
      uint32_t aspect_ratio_idc = 0;
      RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&aspect_ratio_idc, 8));
      if (aspect_ratio_idc == 255) {
        RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(32));  // sar_width, sar_height
      }
    }
    uint32_t overscan_info_present = 0;
    RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&overscan_info_present, 1));
    if (overscan_info_present) {
      RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(1));
    }
    uint32_t video_signal_type_present = 0;
    RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&video_signal_type_present, 1));
    // When this block or the colour description is absent, the SpsState defaults stay in place.
    if (video_signal_type_present) {
      RETURN_EMPTY_ON_FAIL(buffer->ConsumeBits(3));  // video_format
      RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.video_full_range_flag, 1));
      uint32_t colour_description_present = 0;
      RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&colour_description_present, 1));
      if (colour_description_present) {
        RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.colour_primaries, 8));
        RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.transfer_characteristics, 8));
        RETURN_EMPTY_ON_FAIL(buffer->ReadBits(&sps.matrix_coefficients, 8));
      }
    }
  }

  // Separately coded planes are each treated as monochrome, so 4:4:4 with the flag set gives 0,
  // not 3.
  sps.chroma_array_type = sps.separate_colour_plane_flag == 1 ? 0 : chroma_format_idc;

  sps.width = (width_mbs_minus1 + 1) * 16;
  // A map unit spans two macroblock rows when field coding is allowed. A height field of 67 with
  // frame_mbs_only_flag 1 gives 68 * 16 * 1 = 1088; 33 with the flag 0 gives 34 * 16 * 2 = 1088.
  sps.height = (height_map_units_minus1 + 1) * 16 * (2 - sps.frame_mbs_only_flag);
  uint32_t crop_unit_x = 1;
  uint32_t crop_unit_y = 2 - sps.frame_mbs_only_flag;
  if (sps.chroma_array_type != 0) {
    // Crop offsets count chroma samples, so subsampled directions weigh two luma samples: both for
    // 4:2:0, only the horizontal one for 4:2:2.
    crop_unit_x = (chroma_format_idc == 1 || chroma_format_idc == 2) ? 2 : 1;
    crop_unit_y = (chroma_format_idc == 1 ? 2 : 1) * (2 - sps.frame_mbs_only_flag);
  }
  sps.width -= (crop_left + crop_right) * crop_unit_x;
  // For 1088 coded rows in 4:2:0 with frame_mbs_only_flag 1 the unit is 2, so crop_bottom 4 leaves
  // 1088 - 8 = 1080.
  sps.height -= (crop_top + crop_bottom) * crop_unit_y;
  return sps;
}

}  // namespace webrtc
