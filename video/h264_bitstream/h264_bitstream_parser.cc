/*
 * Extracts the slice QP from H.264 NAL units by walking the slice header bit by bit up to its QP
 * delta, without decoding picture data. ParseBitstream splits the buffer and hands the units in
 * order to ParseSlice, which stores parameter sets and passes slices through
 * ParseNonParameterSetNalu to ParseSliceHeader. The stored SPS and PPS decide which header fields
 * are present and how wide they are, so both must arrive before a slice. The delta is kept until
 * GetLastSliceQp adds it to the base QP of the stored PPS.
 */
#include "video/h264_bitstream/h264_bitstream_parser.h"

#include <cstdlib>
#include <vector>

#include "foundation/rtc_base/bit_buffer.h"
#include "foundation/rtc_base/logging.h"
#include "video/h264_bitstream/h264_common.h"

namespace webrtc {
namespace {

// Bounds the delta alone while the header is parsed; GetLastSliceQp checks the sum against the two
// limits below. With pic_init_qp_minus26 at -26, a delta of -1 passes here, but the sum of -1 is
// refused there.
constexpr int kMaxAbsQpDeltaValue = 51;
constexpr int kMinQpValue = 0;
constexpr int kMaxQpValue = 51;

// Values of slice_type once ParseSliceHeader has reduced it modulo 5.
enum SliceType { kP = 0, kB = 1, kI = 2, kSp = 3, kSi = 4 };

class SliceReader : public rtc::BitBuffer {
 public:
  using rtc::BitBuffer::BitBuffer;
  // RETURN_INV_ON_FAIL turns the text of the call into the log message, so renaming this method
  // also changes what is logged.
  bool ReadExponentialGolombAndGetBitsNum(uint32_t* val, uint32_t* bits) {
    return ReadExponentialGolombWithLength(val, bits);
  }
};

}  // namespace

// Failed reads note their text; the caller logs it once the outcome is final.
#define RETURN_INV_ON_FAIL(x)         \
  if (!(x)) {                         \
    *failed_read = "FAILED: " #x;     \
    return kInvalidStream;            \
  }

namespace {
// Slice headers end well within this many bytes; longer units are unescaped
// whole only when the header runs past it.
constexpr size_t kSliceHeaderPrefix = 512;
}  // namespace

H264BitstreamParser::H264BitstreamParser() = default;
H264BitstreamParser::~H264BitstreamParser() = default;

H264BitstreamParser::Result H264BitstreamParser::ParseNonParameterSetNalu(
    const uint8_t* source, size_t source_length, uint8_t nalu_type) {
  // This check comes before the reset: a slice refused for want of an SPS or PPS leaves the
  // earlier delta readable, while one that fails later leaves none.
  if (!sps_ || !pps_) return kInvalidStream;
  last_slice_qp_delta_.reset();
  const char* failed_read = nullptr;
  Result result = kInvalidStream;
  bool done = false;
  if (source_length > kSliceHeaderPrefix) {
    const std::vector<uint8_t> prefix = H264::ParseRbsp(source, kSliceHeaderPrefix);
    result = ParseSliceHeader(prefix, nalu_type, &failed_read);
    // A null failed_read means that no read ran out of data, so the result is final even when it
    // is an error, such as a delta out of range. More bytes could not change it.
    done = failed_read == nullptr;
  }
  if (!done) {
    // Clears the note of the prefix attempt; otherwise a successful second attempt would still be
    // logged as a failure.
    failed_read = nullptr;
    const std::vector<uint8_t> slice_rbsp = H264::ParseRbsp(source, source_length);
    // ParseSliceHeader reads the header byte and subtracts one from the size, so it needs at least
    // one byte.
    if (slice_rbsp.empty()) return kInvalidStream;
    result = ParseSliceHeader(slice_rbsp, nalu_type, &failed_read);
  }
  if (failed_read) {
    RTC_LOG(LS_ERROR) << "ParseNonParameterSetNalu" << ": " << failed_read;
  }
  return result;
}

// Reads the fields in stream order, because the position of each depends on the length of those
// before it. A failed read sets failed_read; the unsupported type and the delta out of range leave
// it null, which stops the caller from retrying. The member delta is written only on the way to
// kOk.
H264BitstreamParser::Result H264BitstreamParser::ParseSliceHeader(
    const std::vector<uint8_t>& slice_rbsp, uint8_t nalu_type, const char** failed_read) {
  const uint8_t* source = slice_rbsp.data();
  // The header byte is not part of the slice header.
  SliceReader slice_reader(slice_rbsp.data() + 1, slice_rbsp.size() - 1);

  // These receive fields whose values are not needed but whose bits must be consumed to reach the
  // delta.
  uint32_t golomb_tmp = 0;
  uint32_t bits_tmp = 0;
  uint32_t num_bits = 0;
  const bool is_idr = (source[0] & 0x0F) == H264::kIdr;
  // Header 0x65 gives 3 and 0x41 gives 2. A nonzero value means that the marking syntax near the
  // end of the header is present.
  const uint8_t nal_ref_idc = (source[0] & 0x60) >> 5;

  // first_mb_in_slice
  RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolombAndGetBitsNum(&golomb_tmp, &num_bits));
  uint32_t slice_type = 0;
  RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolombAndGetBitsNum(&slice_type, &num_bits));
  // Values 5 to 9 name the same types as 0 to 4, so 7 becomes 2 (kI) and 5 becomes 0 (kP).
  slice_type %= 5;
  // pic_parameter_set_id
  RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolombAndGetBitsNum(&golomb_tmp, &num_bits));
  if (sps_->separate_colour_plane_flag == 1) {
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 2));  // colour_plane_id
  }
  RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, sps_->log2_max_frame_num_minus4 + 4));
  // Stays 0 when the SPS allows frames only, and the picture order count conditions below rely on
  // that.
  uint32_t field_pic_flag = 0;
  if (sps_->frame_mbs_only_flag == 0) {
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&field_pic_flag, 1));
    if (field_pic_flag != 0) {
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 1));  // bottom_field_flag
    }
  }
  if (is_idr) {
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));  // idr_pic_id
  }
  if (sps_->pic_order_cnt_type == 0) {
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(
        &bits_tmp, sps_->log2_max_pic_order_cnt_lsb_minus4 + 4));
    if (pps_->bottom_field_pic_order_in_frame_present_flag && field_pic_flag == 0) {
      // The field is signed, but signed and unsigned Exp-Golomb codes have the same length, so the
      // unsigned read skips it correctly.
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
  }
  if (sps_->pic_order_cnt_type == 1 && !sps_->delta_pic_order_always_zero_flag) {
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    if (pps_->bottom_field_pic_order_in_frame_present_flag && !field_pic_flag) {
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
  }
  if (pps_->redundant_pic_cnt_present_flag) {
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));  // redundant_pic_cnt
  }
  if (slice_type == kB) {
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 1));  // direct_spatial_mv_pred_flag
  }
  // The PPS defaults hold unless the slice overrides them. The final counts set how many entries
  // the weight table loops read.
  uint32_t num_ref_idx_l0_active_minus1 = pps_->num_ref_idx_l0_default_active_minus1;
  uint32_t num_ref_idx_l1_active_minus1 = pps_->num_ref_idx_l1_default_active_minus1;
  if (slice_type == kP || slice_type == kSp || slice_type == kB) {
    uint32_t num_ref_idx_active_override_flag = 0;
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&num_ref_idx_active_override_flag, 1));
    if (num_ref_idx_active_override_flag != 0) {
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&num_ref_idx_l0_active_minus1));
      if (slice_type == kB) {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&num_ref_idx_l1_active_minus1));
      }
    }
  }
  // Returns before any list or weight syntax is read and leaves the delta unset. A unit that runs
  // out of data in the fields above is reported as invalid instead.
  if (nalu_type == H264::kSliceExtension || nalu_type == H264::kSliceExtension3d) {
    RTC_LOG(LS_ERROR) << "Unsupported nal unit type.";
    return kUnsupportedStream;
  }
  // ref_pic_list_modification
  if (slice_type != kI && slice_type != kSi) {
    uint32_t ref_pic_list_modification_flag_l0 = 0;
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&ref_pic_list_modification_flag_l0, 1));
    if (ref_pic_list_modification_flag_l0) {
      uint32_t modification_of_pic_nums_idc = 0;
      // Operations 0 to 2 carry one operand and 3 ends the list, so the codes 0, x, 3 make two
      // passes. Each pass consumes bits, so a list without its end stops at a failed read.
      do {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb( &modification_of_pic_nums_idc));
        if (modification_of_pic_nums_idc <= 2) {
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
      } while (modification_of_pic_nums_idc != 3);
    }
  }
  if (slice_type == kB) {
    uint32_t ref_pic_list_modification_flag_l1 = 0;
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&ref_pic_list_modification_flag_l1, 1));
    if (ref_pic_list_modification_flag_l1) {
      uint32_t modification_of_pic_nums_idc = 0;
      do {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb( &modification_of_pic_nums_idc));
        if (modification_of_pic_nums_idc <= 2) {
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
      } while (modification_of_pic_nums_idc != 3);
    }
  }
  // pred_weight_table
  if ((pps_->weighted_pred_flag && (slice_type == kP || slice_type == kSp)) ||
      (pps_->weighted_bipred_idc == 1 && slice_type == kB)) {
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));  // luma_log2_weight_denom
    // Without chroma there is no chroma denominator here and no chroma flag in the entries below.
    if (sps_->chroma_array_type != 0) {
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
    // The bound is inclusive and comes from a 32-bit value. A 32-bit counter could never exceed
    // 0xFFFFFFFF, so the counter has 64 bits.
    for (uint64_t i = 0; i <= num_ref_idx_l0_active_minus1; ++i) {
      uint32_t luma_weight_l0_flag = 0;
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&luma_weight_l0_flag, 1));
      if (luma_weight_l0_flag) {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
      }
      if (sps_->chroma_array_type != 0) {
        uint32_t chroma_weight_l0_flag = 0;
        RETURN_INV_ON_FAIL(slice_reader.ReadBits(&chroma_weight_l0_flag, 1));
        if (chroma_weight_l0_flag) {
          // A weight and an offset for each of the two chroma components.
          for (int j = 0; j < 4; ++j) {
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
        }
      }
    }
    if (slice_type == kB) {
      for (uint64_t i = 0; i <= num_ref_idx_l1_active_minus1; ++i) {
        uint32_t luma_weight_l1_flag = 0;
        RETURN_INV_ON_FAIL(slice_reader.ReadBits(&luma_weight_l1_flag, 1));
        if (luma_weight_l1_flag) {
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
        if (sps_->chroma_array_type != 0) {
          uint32_t chroma_weight_l1_flag = 0;
          RETURN_INV_ON_FAIL(slice_reader.ReadBits(&chroma_weight_l1_flag, 1));
          if (chroma_weight_l1_flag) {
            for (int j = 0; j < 4; ++j) {
              RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
            }
          }
        }
      }
    }
  }
  // dec_ref_pic_marking
  if (nal_ref_idc != 0) {
    if (is_idr) {
      // Two one-bit flags, read together because neither value is used.
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 2));
    } else {
      uint32_t adaptive_ref_pic_marking_mode_flag = 0;
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&adaptive_ref_pic_marking_mode_flag, 1));
      if (adaptive_ref_pic_marking_mode_flag) {
        uint32_t memory_management_control_operation = 0;
        // The operand count depends on the operation: 1, 2, 4 and 6 take one, 3 matches two of the
        // conditions and takes two, and 5 takes none. Operation 0 ends the list.
        do {
          RETURN_INV_ON_FAIL(
              slice_reader.ReadExponentialGolomb( &memory_management_control_operation));
          if (memory_management_control_operation == 1 ||
              memory_management_control_operation == 3) {
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (memory_management_control_operation == 2) {
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (memory_management_control_operation == 3 ||
              memory_management_control_operation == 6) {
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (memory_management_control_operation == 4) {
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
        } while (memory_management_control_operation != 0);
      }
    }
  }
  // Intra slices carry no such field even with CABAC, so reading it there would shift the delta.
  if (pps_->entropy_coding_mode_flag && slice_type != kI && slice_type != kSi) {
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));  // cabac_init_idc
  }
  int32_t last_slice_qp_delta = 0;
  RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&last_slice_qp_delta));
  if (std::abs(last_slice_qp_delta) > kMaxAbsQpDeltaValue) {
    RTC_LOG(LS_WARNING) << "Parsed QP value out of range.";
    return kInvalidStream;
  }
  // Stored after the range check, so a rejected slice keeps the empty value set by the caller.
  last_slice_qp_delta_ = last_slice_qp_delta;
  return kOk;
}

bool H264BitstreamParser::ParseSlice(const uint8_t* slice, size_t length) {
  if (length == 0) return false;
  const uint8_t nalu_type = H264::ParseNaluType(slice[0]);
  switch (nalu_type) {
    case H264::kSps:
      // A failed parse overwrites the stored SPS with nothing, so later slices are refused until a
      // good SPS arrives. The PPS case works the same way.
      sps_ = SpsParser::ParseSps(slice + 1, length - 1);
      if (!sps_) {
        RTC_LOG(LS_WARNING) << "Unable to parse SPS from H264 bitstream.";
        return false;
      }
      return true;
    case H264::kPps:
      pps_ = PpsParser::ParsePps(slice + 1, length - 1);
      if (!pps_) {
        RTC_LOG(LS_WARNING) << "Unable to parse PPS from H264 bitstream.";
        return false;
      }
      return true;
    // Accepted unread; they affect neither the parameter sets nor the stored delta.
    case H264::kSei:
    case H264::kAud:
      return true;
    default: {
      const Result res = ParseNonParameterSetNalu(slice, length, nalu_type);
      if (res != kOk) {
        RTC_LOG(LS_INFO) << "Failed to parse bitstream. Error: " << static_cast<int>(res);
        return false;
      }
      return true;
    }
  }
}

bool H264BitstreamParser::ParseBitstream(const uint8_t* bitstream, size_t length) {
  const std::vector<H264::NaluIndex> indices = H264::FindNaluIndices(bitstream, length);
  bool ok = true;
  for (const H264::NaluIndex& index : indices) {
    ok = ParseSlice(bitstream + index.payload_start_offset, index.payload_size);
    // Units after the first failure are not parsed, but parameter sets stored before it remain in
    // use.
    if (!ok) break;
  }
  return ok;
}

bool H264BitstreamParser::GetLastSliceQp(int* qp) const {
  if (!last_slice_qp_delta_ || !pps_) return false;
  // Uses the PPS held at the time of the call, so a PPS that arrives after the slice changes the
  // result. A base of -2 and a delta of 4 give 26 - 2 + 4 = 28.
  const int parsed_qp = 26 + pps_->pic_init_qp_minus26 + *last_slice_qp_delta_;
  if (parsed_qp < kMinQpValue || parsed_qp > kMaxQpValue) {
    RTC_LOG(LS_ERROR) << "Parsed invalid QP from bitstream.";
    return false;
  }
  *qp = parsed_qp;
  return true;
}

}  // namespace webrtc
