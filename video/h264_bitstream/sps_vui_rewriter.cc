/*
 * Rebuilds an SPS so that its VUI states that no frames are reordered, and optionally carries a
 * given colour description. ParseAndRewriteSps parses up to the VUI flag, copies the bytes before
 * it unchanged, then runs a reader over the source and a writer over a scratch buffer side by
 * side. The copy helpers move both in step, one VUI section each, so they must be called in
 * bitstream order; where a field is replaced, the old value is consumed and the new one written.
 * What follows the VUI is then copied bit by bit, because inserted fields usually shift it off its
 * old alignment. Escaping comes last, on the finished bytes.
 */
#include "video/h264_bitstream/sps_vui_rewriter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/rtc_base/bit_buffer.h"
#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/logging.h"
#include "video/h264_bitstream/h264_common.h"

namespace webrtc {
namespace {

// Leaves the enclosing function with false, so this and the COPY macros fit only functions that
// return bool. Wrapped around a helper call it logs again at each level, which leaves a trail from
// the failing field up to the caller.
#define RETURN_FALSE_ON_FAIL(x)                                                         \
  if (!(x)) {                                                                           \
    RTC_LOG(LS_ERROR) << __func__ << ": " << " (line:" << __LINE__ << ") FAILED: " #x; \
    return false;                                                                       \
  }

#define COPY_UINT8(src, dest, tmp)           \
  do {                                       \
    RETURN_FALSE_ON_FAIL((src)->ReadBits(&tmp, 8)); \
    RETURN_FALSE_ON_FAIL((dest)->WriteBits(tmp, 8)); \
  } while (0)

// Decodes and encodes again instead of moving raw bits, as the code length is known only after
// reading. Each value has one code, so the output bits equal the input. `tmp` must be a uint32_t
// variable, since its address is taken.
#define COPY_EXP_GOLOMB(src, dest, tmp)                        \
  do {                                                         \
    RETURN_FALSE_ON_FAIL((src)->ReadExponentialGolomb(&tmp));  \
    RETURN_FALSE_ON_FAIL((dest)->WriteExponentialGolomb(tmp)); \
  } while (0)

// `bits` can be at most 32, the width of `tmp`, and is evaluated twice, so pass an expression
// without side effects.
#define COPY_BITS(src, dest, tmp, bits)                 \
  do {                                                  \
    RETURN_FALSE_ON_FAIL((src)->ReadBits(&tmp, bits));  \
    RETURN_FALSE_ON_FAIL((dest)->WriteBits(tmp, bits)); \
  } while (0)

using Result = SpsVuiRewriter::ParseResult;

// Writes a whole restriction block for an SPS that has none; the caller must already have written
// bitstream_restriction_flag as 1. The values before the reorder count are those the standard
// infers when the block is absent, so adding it tightens only the last two. With
// max_num_ref_frames 4 it takes 1 + 3 + 3 + 9 + 9 + 1 + 5 = 31 bits.
bool AddBitstreamRestriction(rtc::BitBufferWriter* destination, uint32_t max_num_ref_frames) {
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // motion_vectors_over_pic_boundaries_flag
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(2));   // max_bytes_per_pic_denom
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(1));   // max_bits_per_mb_denom
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(16));  // log2_max_mv_length_horizontal
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(16));  // log2_max_mv_length_vertical
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));   // max_num_reorder_frames
  // max_dec_frame_buffering may not be below max_num_ref_frames, so this is the smallest buffer
  // that still holds the references.
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_num_ref_frames));
  return true;
}

// Copies one HRD block unchanged. The NAL and VCL variants share this layout, so CopyTimingAndHrd
// calls it for either or both.
bool CopyHrdParameters(rtc::BitBuffer* source, rtc::BitBufferWriter* destination) {
  uint32_t golomb_tmp = 0;
  uint32_t bits_tmp = 0;
  uint32_t cbp_cnt_minus1 = 0;
  RETURN_FALSE_ON_FAIL((source)->ReadExponentialGolomb(&cbp_cnt_minus1));
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(cbp_cnt_minus1));
  COPY_BITS(source, destination, bits_tmp, 8);  // bit_rate_scale, cpb_size_scale
  // The index is 64 bits wide because the bound is inclusive: a 32-bit index could never exceed a
  // count of 0xFFFFFFFF. An oversized count ends when the source runs out and a copy fails.
  for (uint64_t i = 0; i <= cbp_cnt_minus1; ++i) {
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // bit_rate_value_minus1
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // cpb_size_value_minus1
    COPY_BITS(source, destination, bits_tmp, 1);       // cbr_flag
  }
  COPY_BITS(source, destination, bits_tmp, 5);  // initial_cpb_removal_delay_length_minus1
  COPY_BITS(source, destination, bits_tmp, 5);  // cpb_removal_delay_length_minus1
  COPY_BITS(source, destination, bits_tmp, 5);  // dpb_output_delay_length_minus1
  COPY_BITS(source, destination, bits_tmp, 5);  // time_offset_length
  return true;
}

// Moves whatever the source still holds, including the RBSP stop bit and its trailing zeros, to
// the writer's position, whatever its alignment.
bool CopyRemainingBits(rtc::BitBuffer* source, rtc::BitBufferWriter* destination) {
  uint32_t bits_tmp = 0;
  // Taking the odd bits first leaves a whole number of bytes. With 45 bits left it copies 5, then
  // the loop copies 32 and 8.
  if (source->RemainingBitCount() > 0 && source->RemainingBitCount() % 8 != 0) {
    const size_t misaligned_bits = source->RemainingBitCount() % 8;
    COPY_BITS(source, destination, bits_tmp, misaligned_bits);
  }
  while (source->RemainingBitCount() > 0) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(32u, source->RemainingBitCount()));
    COPY_BITS(source, destination, bits_tmp, count);
  }
  return true;
}

// Copies the fields in front of video_signal_type_present_flag.
bool CopyAspectAndOverscan(rtc::BitBuffer* source, rtc::BitBufferWriter* destination) {
  uint32_t bits_tmp = 0;
  uint32_t aspect_ratio_info_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&aspect_ratio_info_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(aspect_ratio_info_present_flag, 1));
  if (aspect_ratio_info_present_flag) {
    uint32_t aspect_ratio_idc = 0;
    RETURN_FALSE_ON_FAIL(source->ReadBits(&aspect_ratio_idc, 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(aspect_ratio_idc, 8));
    // 255 is the standard's escape for an explicit ratio; only then do two 16-bit sizes follow,
    // moved here as one 32-bit read.
    if (aspect_ratio_idc == 255) {
      COPY_BITS(source, destination, bits_tmp, 32);  // sar_width, sar_height
    }
  }
  uint32_t overscan_info_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&overscan_info_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(overscan_info_present_flag, 1));
  if (overscan_info_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 1);  // overscan_appropriate_flag
  }
  return true;
}

// Copies chroma location, timing, HRD and picture structure.
bool CopyTimingAndHrd(rtc::BitBuffer* source, rtc::BitBufferWriter* destination) {
  uint32_t bits_tmp = 0;
  uint32_t golomb_tmp = 0;
  uint32_t chroma_loc_info_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&chroma_loc_info_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(chroma_loc_info_present_flag, 1));
  if (chroma_loc_info_present_flag) {
    // The top and bottom field chroma sample locations.
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  }
  uint32_t timing_info_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&timing_info_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(timing_info_present_flag, 1));
  if (timing_info_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 32);  // num_units_in_tick
    COPY_BITS(source, destination, bits_tmp, 32);  // time_scale
    COPY_BITS(source, destination, bits_tmp, 1);   // fixed_frame_rate_flag
  }
  uint32_t nal_hrd_parameters_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&nal_hrd_parameters_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(nal_hrd_parameters_present_flag, 1));
  if (nal_hrd_parameters_present_flag) {
    // This cannot be skipped even though nothing in it changes: the restriction flag sits behind
    // it, at a position that depends on the HRD's variable-length codes.
    RETURN_FALSE_ON_FAIL(CopyHrdParameters(source, destination));
  }
  uint32_t vcl_hrd_parameters_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&vcl_hrd_parameters_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(vcl_hrd_parameters_present_flag, 1));
  if (vcl_hrd_parameters_present_flag) {
    RETURN_FALSE_ON_FAIL(CopyHrdParameters(source, destination));
  }
  // The low-delay flag is in the stream only if at least one HRD block was, so both presence flags
  // have to be kept until here.
  if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 1);  // low_delay_hrd_flag
  }
  COPY_BITS(source, destination, bits_tmp, 1);  // pic_struct_present_flag
  return true;
}

// Copies a present bitstream restriction up to the reorder values, which it
// sets to the optimum unless they already are. `already_optimal` tells which.
bool CopyRestriction(rtc::BitBuffer* source, rtc::BitBufferWriter* destination,
                     uint32_t max_num_ref_frames, bool stop_when_optimal, bool* already_optimal) {
  uint32_t bits_tmp = 0;
  uint32_t golomb_tmp = 0;
  COPY_BITS(source, destination, bits_tmp, 1);       // motion_vectors_over_pic_boundaries_flag
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // max_bytes_per_pic_denom
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // max_bits_per_mb_denom
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // log2_max_mv_length_horizontal
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // log2_max_mv_length_vertical
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 0;
  // These two are read without being written, since the decision below needs both before the first
  // goes out.
  RETURN_FALSE_ON_FAIL(source->ReadExponentialGolomb(&max_num_reorder_frames));
  RETURN_FALSE_ON_FAIL(source->ReadExponentialGolomb(&max_dec_frame_buffering));
  *already_optimal = max_num_reorder_frames == 0 && max_dec_frame_buffering <= max_num_ref_frames;
  if (*already_optimal) {
    RTC_LOG(LS_INFO) << "VUI bitstream already contains an optimal VUI.";
    // The caller discards the scratch output in this case, so the writer may stop in the middle of
    // the block. With the flag off, the output is kept and both values must still be written.
    if (stop_when_optimal) return true;
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_num_reorder_frames));
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_dec_frame_buffering));
  } else {
    // For example, reorder 2 and buffering 4 with max_num_ref_frames 1 become 0 and 1. Reorder 0
    // with buffering 1 would have passed the test above and stayed as it was.
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_num_ref_frames));
  }
  return true;
}

// Writes the VUI with the colour description taken from `color_space`, which must not be null.
// Success is always reported as kVuiRewritten, even if the source already held the same colours
// and an optimal restriction, because the two are not compared.
bool CopyAndRewriteVuiWithColorSpace(const SpsParser::SpsState& sps, rtc::BitBuffer* source,
                                     rtc::BitBufferWriter* destination,
                                     const ColorSpace* color_space, Result* out_vui_rewritten) {
  uint32_t bits_tmp = 0;
  // Only a range() value of 2 sets the full-range flag; any other value writes 0.
  const uint32_t full_range = color_space->range() == 2 ? 1 : 0;
  const uint32_t primary_id = color_space->primaries();
  const uint32_t transfer_id = color_space->transfer();
  const uint32_t matrix_id = color_space->matrix();

  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // vui_parameters_present_flag
  // With no VUI in the source there is nothing to read, so each field is made up here. The source
  // stays at the bits after the flag, which the caller copies behind the new VUI.
  if (!sps.vui_parameters_present_flag) {
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 1));  // aspect_ratio_info_present_flag
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 1));  // overscan_info_present_flag
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // video_signal_type_present_flag
    // 5 is the standard's code for an unspecified video format.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(5, 3));  // video_format
    RETURN_FALSE_ON_FAIL(destination->WriteBits(full_range, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // colour_description_present_flag
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(primary_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(transfer_id), 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(matrix_id), 8));
    // chroma location, timing, NAL HRD, VCL HRD, picture structure
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 5));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // bitstream_restriction_flag
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
    *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
    return true;
  }

  RETURN_FALSE_ON_FAIL(CopyAspectAndOverscan(source, destination));
  uint32_t video_signal_type_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&video_signal_type_present_flag, 1));
  // Written as 1 whatever the source says, since the colour description can only be carried inside
  // this block.
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  if (video_signal_type_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 3);  // video_format
    // The source's range flag is consumed but not copied. Reading and writing must stay paired
    // here, or the later fields would be taken from the wrong bits.
    RETURN_FALSE_ON_FAIL(source->ConsumeBits(1));  // video_full_range_flag
    RETURN_FALSE_ON_FAIL(destination->WriteBits(full_range, 1));
    uint32_t colour_description_present_flag = 0;
    RETURN_FALSE_ON_FAIL(source->ReadBits(&colour_description_present_flag, 1));
    if (colour_description_present_flag) {
      // Drops the three old 8-bit colour codes; their replacements are written below for both
      // branches.
      RETURN_FALSE_ON_FAIL(source->ConsumeBits(24));
    }
  } else {
    RETURN_FALSE_ON_FAIL(destination->WriteBits(5, 3));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(full_range, 1));
  }
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // colour_description_present_flag
  RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(primary_id), 8));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(transfer_id), 8));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(static_cast<uint8_t>(matrix_id), 8));
  RETURN_FALSE_ON_FAIL(CopyTimingAndHrd(source, destination));

  uint32_t bitstream_restriction_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&bitstream_restriction_flag, 1));
  // The output always has a restriction block, either copied and adjusted or newly added, so the
  // flag is 1 even where the source had 0.
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  if (bitstream_restriction_flag == 0) {
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
  } else {
    bool optimal = false;
    // Passing false for stop_when_optimal keeps the copy complete even when the restriction is
    // fine already, because the new colours still have to go out.
    RETURN_FALSE_ON_FAIL(
        CopyRestriction(source, destination, sps.max_num_ref_frames, false, &optimal));
  }
  *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
  return true;
}

// Leaves the colour fields as they are and changes only the restriction. Unlike the colour variant
// it can report kVuiOk, in which case the writer's content is incomplete and must not be used.
bool CopyAndRewriteVui(const SpsParser::SpsState& sps, rtc::BitBuffer* source,
                       rtc::BitBufferWriter* destination, Result* out_vui_rewritten) {
  uint32_t bits_tmp = 0;
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // vui_parameters_present_flag
  if (!sps.vui_parameters_present_flag) {
    // Eight absent sections as zero flags: aspect ratio, overscan, video signal type, chroma
    // location, timing, NAL HRD, VCL HRD and picture structure. With both HRD flags zero, no
    // low-delay flag belongs in between.
    RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 8));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));  // bitstream_restriction_flag
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
    *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
    return true;
  }
  RETURN_FALSE_ON_FAIL(CopyAspectAndOverscan(source, destination));
  uint32_t video_signal_type_present_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&video_signal_type_present_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(video_signal_type_present_flag, 1));
  if (video_signal_type_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 4);  // video_format, video_full_range_flag
    uint32_t colour_description_present_flag = 0;
    RETURN_FALSE_ON_FAIL(source->ReadBits(&colour_description_present_flag, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(colour_description_present_flag, 1));
    if (colour_description_present_flag) {
      // The three 8-bit colour codes, moved together.
      COPY_BITS(source, destination, bits_tmp, 24);
    }
  }
  RETURN_FALSE_ON_FAIL(CopyTimingAndHrd(source, destination));

  uint32_t bitstream_restriction_flag = 0;
  RETURN_FALSE_ON_FAIL(source->ReadBits(&bitstream_restriction_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  if (bitstream_restriction_flag == 0) {
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
    *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
    return true;
  }
  bool optimal = false;
  // Passing true lets the copy stop early if nothing needs changing; `optimal` then selects the
  // result below.
  RETURN_FALSE_ON_FAIL(CopyRestriction(source, destination, sps.max_num_ref_frames, true, &optimal));
  *out_vui_rewritten = optimal ? SpsVuiRewriter::kVuiOk : SpsVuiRewriter::kVuiRewritten;
  return true;
}

}  // namespace

// `sps` is filled as soon as the main part parses, so it can hold a value even when the VUI copy
// then fails. `destination` is touched only at the end, after the copying has succeeded.
SpsVuiRewriter::ParseResult SpsVuiRewriter::ParseAndRewriteSps(
    const uint8_t* buffer, size_t length, std::optional<SpsParser::SpsState>* sps,
    rtc::BufferT<uint8_t>* destination, const ColorSpace* color_space, bool profile_135_is_high) {
  std::vector<uint8_t> rbsp = H264::ParseRbsp(buffer, length);
  rtc::BitBuffer source(rbsp.data(), rbsp.size());
  // The second argument has to be false: the reader must stop right after
  // vui_parameters_present_flag, because the rewrite reads the VUI itself from its first field.
  std::optional<SpsParser::SpsState> parsed = SpsParser::ParseSpsUpToVui(&source, false, profile_135_is_high);
  if (!parsed) return kFailure;
  *sps = parsed;
  // With type 2 the output order equals the decoding order, so there is no reordering to rule out.
  // This returns before colours are considered, so `color_space` has no effect here.
  if (parsed->pic_order_cnt_type > 1) return kPocTypeUnchanged;

  // Unescaping never lengthens the data, so `length` covers the copied part and the constant
  // covers what is added. A missing VUI with max_num_ref_frames 4 gains 8 + 1 + 31 = 40 bits, or
  // 69 with a colour description.
  const size_t scratch_size = length + kMaxVuiSpsIncrease;
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[scratch_size]());
  rtc::BitBufferWriter writer(scratch.get(), scratch_size);

  size_t byte_offset = 0;
  size_t bit_offset = 0;
  source.GetCurrentOffset(&byte_offset, &bit_offset);
  // A partly read byte is copied whole, to keep its bits before the flag. At byte 9, bit 3 this
  // copies 10 bytes and the writer starts at byte 9, bit 2; at byte 9, bit 0 it copies 9 and
  // starts at byte 8, bit 7.
  std::memcpy(scratch.get(), rbsp.data(), byte_offset + (bit_offset > 0 ? 1 : 0));
  // Back over vui_parameters_present_flag, which the rewrite writes again.
  if (bit_offset == 0) {
    --byte_offset;
    bit_offset = 7;
  } else {
    --bit_offset;
  }
  // From here the writer is one bit behind the source, until it writes the flag as its first step.
  writer.Seek(byte_offset, bit_offset);

  ParseResult vui_result = kFailure;
  const bool copied =
      color_space ? CopyAndRewriteVuiWithColorSpace(*parsed, &source, &writer, color_space,
                                                    &vui_result)
                  : CopyAndRewriteVui(*parsed, &source, &writer, &vui_result);
  if (!copied) {
    RTC_LOG(LS_ERROR) << "Failed to parse/copy SPS VUI.";
    return kFailure;
  }
  // Must come before the remaining bits are copied: the writer may have stopped inside the
  // restriction block, and the caller keeps its original SPS.
  if (vui_result == kVuiOk) return kVuiOk;
  if (!CopyRemainingBits(&source, &writer)) {
    RTC_LOG(LS_ERROR) << "Failed to parse/copy SPS VUI.";
    return kFailure;
  }
  writer.GetCurrentOffset(&byte_offset, &bit_offset);
  // Fills the last byte with zeros and counts it. Ending at byte 20, bit 3 writes 5 bits and gives
  // a size of 21.
  if (bit_offset > 0) {
    writer.WriteBits(0, 8 - bit_offset);
    ++byte_offset;
  }
  RTC_CHECK(destination != nullptr);
  // Puts the emulation prevention bytes back. They have to be worked out anew, as shifted bits
  // form different byte patterns from those in the source.
  H264::WriteRbsp(scratch.get(), byte_offset, destination);
  return kVuiRewritten;
}

}  // namespace webrtc
