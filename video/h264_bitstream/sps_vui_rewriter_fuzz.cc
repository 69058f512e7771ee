// SPS payloads through the VUI rewriter: the first byte picks the colour
// space to write (or none), the rest is the escaped payload. A rewritten
// payload must parse again and grow by no more than the rewrite allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/sps_vui_rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  webrtc::ColorSpace color(pick & 0x0F, (pick >> 4) & 0x07, (pick >> 2) & 0x0F, pick >> 7);
  const webrtc::ColorSpace* cs = (pick & 0x80) ? &color : nullptr;
  std::optional<webrtc::SpsParser::SpsState> sps;
  rtc::BufferT<uint8_t> out;
  const auto result = webrtc::SpsVuiRewriter::ParseAndRewriteSps(data + 1, size - 1, &sps, &out, cs);
  if (result == webrtc::SpsVuiRewriter::kVuiRewritten) {
    // The rewrite adds at most kMaxVuiSpsIncrease bytes before escaping
    // (escaping a run of zeros that came unescaped may add more).
    const size_t in_rbsp = webrtc::H264::ParseRbsp(data + 1, size - 1).size();
    const size_t out_rbsp = webrtc::H264::ParseRbsp(out.data(), out.size()).size();
    if (out_rbsp > in_rbsp + webrtc::kMaxVuiSpsIncrease) std::abort();
    if (!webrtc::SpsParser::ParseSps(out.data(), out.size())) std::abort();
  }
  return 0;
}
