/*
 * Adapts the shared webrtc SPS parser and VUI rewriter to the webrtc_qos types. Both entry points
 * call the webrtc code with fixed arguments and convert the resulting SpsState through FromState,
 * so the bit-level work and its failures come from there.
 */
#include "video/h264_bitstream/qos_sps_vui_rewriter.h"

#include "foundation/rtc_base/checks.h"
#include "video/h264_bitstream/sps_parser.h"
#include "video/h264_bitstream/sps_vui_rewriter.h"

namespace webrtc_qos {
namespace {

SpsParser::ParsedSps FromState(const webrtc::SpsParser::SpsState& state) {
  SpsParser::ParsedSps sps;
  sps.seq_parameter_set_id = state.id;
  sps.separate_colour_plane_flag = state.separate_colour_plane_flag;
  sps.delta_pic_order_always_zero_flag = state.delta_pic_order_always_zero_flag;
  sps.frame_mbs_only_flag = state.frame_mbs_only_flag;
  sps.log2_max_frame_num_minus4 = state.log2_max_frame_num_minus4;
  sps.log2_max_pic_order_cnt_lsb_minus4 = state.log2_max_pic_order_cnt_lsb_minus4;
  sps.pic_order_cnt_type = state.pic_order_cnt_type;
  sps.max_num_ref_frames = state.max_num_ref_frames;
  sps.vui_parameters_present_flag = state.vui_parameters_present_flag;
  return sps;
}

}  // namespace

std::optional<SpsParser::ParsedSps> SpsParser::ParseSpsToVuiFlag(rtc::BitBuffer* reader) {
  std::optional<webrtc::SpsParser::SpsState> state =
      webrtc::SpsParser::ParseSpsUpToVui(reader, false, true);
  if (!state) return std::nullopt;
  return FromState(*state);
}

SpsVuiRewriter::ParseResult SpsVuiRewriter::ParseAndRewriteSps(
    const uint8_t* payload, size_t length, std::optional<SpsParser::ParsedSps>* sps,
    rtc::BufferT<uint8_t>* destination) {
  RTC_CHECK(destination != nullptr);
  std::optional<webrtc::SpsParser::SpsState> state;
  const webrtc::SpsVuiRewriter::ParseResult result =
      webrtc::SpsVuiRewriter::ParseAndRewriteSps(payload, length, &state, destination, nullptr, true);
  // *sps is written only when a state was parsed; otherwise the caller's value stays as it was.
  if (state) *sps = FromState(*state);
  // The cast goes by number, so both ParseResult enums must keep the same values for the same
  // outcomes.
  return static_cast<ParseResult>(static_cast<int>(result));
}

}  // namespace webrtc_qos
