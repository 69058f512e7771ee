// Annex B access units through the bitstream parser (parameter sets, slice
// headers, slice QP).
#include <cstddef>
#include <cstdint>

#include "video/h264_bitstream/h264_bitstream_parser.h"
#include "video/h264_bitstream/h264_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::H264BitstreamParser parser;
  parser.ParseBitstream(data, size);
  int qp = 0;
  parser.GetLastSliceQp(&qp);
  // The same bytes as one NAL unit, header byte first.
  if (size > 0) parser.ParseSlice(data, size);
  for (const auto& index : webrtc::H264::FindNaluIndices(data, size)) {
    if (index.payload_start_offset + index.payload_size > size) __builtin_trap();
  }
  return 0;
}
