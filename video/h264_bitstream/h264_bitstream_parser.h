#pragma once
// Reads the QP of the last slice of H.264 Annex B access units, keeping the
// latest SPS and PPS between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "video/h264_bitstream/pps_parser.h"
#include "video/h264_bitstream/sps_parser.h"

namespace webrtc {

class H264BitstreamParser {
 public:
  enum Result { kOk = 0, kInvalidStream = 1, kUnsupportedStream = 2 };

  H264BitstreamParser();
  virtual ~H264BitstreamParser();

  // True when every NAL unit parsed, or when there was none.
  bool ParseBitstream(const uint8_t* bitstream, size_t length);
  // One NAL unit, header byte first.
  bool ParseSlice(const uint8_t* slice, size_t length);
  Result ParseNonParameterSetNalu(const uint8_t* source, size_t source_length,
                                  uint8_t nalu_type);
  // Writes the QP only when it returns true.
  bool GetLastSliceQp(int* qp) const;

 private:
  // Reads the header of one unescaped slice (header byte first).
  Result ParseSliceHeader(const std::vector<uint8_t>& slice_rbsp, uint8_t nalu_type,
                          const char** failed_read);

  std::optional<SpsParser::SpsState> sps_;
  std::optional<PpsParser::PpsState> pps_;
  std::optional<int32_t> last_slice_qp_delta_;
};

}  // namespace webrtc
