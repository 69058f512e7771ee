/*
 * Splits an Annex B byte stream into NAL units and converts unit payloads between their escaped
 * and raw forms. FindNaluIndices returns offsets into the caller's buffer, with no bytes copied,
 * while ParseRbsp undoes on one payload what WriteRbsp inserted. No state is kept between calls.
 */
#include "video/h264_bitstream/h264_common.h"

#include <cstring>

namespace webrtc {
namespace H264 {

std::vector<NaluIndex> FindNaluIndices(const uint8_t* buffer, size_t buffer_size) {
  std::vector<NaluIndex> sequences;
  if (buffer_size < 4) return sequences;
  // The last start tried is buffer_size - 4, so a code is reported only if at least one byte
  // follows it.
  const size_t end = buffer_size - 3;
  for (size_t i = 0; i < end;) {
    if (buffer[i + 2] > 1) {
      i += 3;
    } else if (buffer[i + 2] == 1 && buffer[i + 1] == 0 && buffer[i] == 0) {
      NaluIndex index;
      // A zero before the three-byte code goes with the code, which keeps it out of the previous
      // unit's payload_size.
      index.start_offset = (i > 0 && buffer[i - 1] == 0) ? i - 1 : i;
      index.payload_start_offset = i + 3;
      if (!sequences.empty()) {
        NaluIndex& last = sequences.back();
        last.payload_size = index.start_offset - last.payload_start_offset;
      }
      sequences.push_back(index);
      i += 3;
    } else {
      ++i;
    }
  }
  if (!sequences.empty()) {
    NaluIndex& last = sequences.back();
    last.payload_size = buffer_size - last.payload_start_offset;
  }
  return sequences;
}

std::vector<uint8_t> ParseRbsp(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out(length);
  size_t written = 0;
  size_t run_start = 0;
  size_t i = 0;
  // Copies runs between escapes; a third byte above 3 rules out an escape
  // starting at any of the three positions.
  while (i + 2 < length) {
    if (data[i + 2] > 3) {
      i += 3;
    } else if (data[i + 2] == 3 && data[i] == 0 && data[i + 1] == 0) {
      std::memcpy(out.data() + written, data + run_start, i + 2 - run_start);
      written += i + 2 - run_start;
      i += 3;
      run_start = i;
    } else {
      ++i;
    }
  }
  if (run_start < length) {
    std::memcpy(out.data() + written, data + run_start, length - run_start);
    written += length - run_start;
  }
  out.resize(written);
  return out;
}

void WriteRbsp(const uint8_t* data, size_t length, rtc::BufferT<uint8_t>* destination) {
  destination->EnsureCapacityWithHeadroom(destination->size() + length, false);
  // Bytes are appended into spare capacity, growing with headroom when an
  // emulation byte needs room.
  size_t size = destination->size();
  size_t zeros = 0;
  auto put = [&](uint8_t b) {
    if (size == destination->capacity()) {
      destination->SetSize(size);  // growth keeps only the bytes in use
      destination->EnsureCapacityWithHeadroom(size + 1, true);
    }
    destination->data()[size++] = b;
  };
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (zeros >= 2 && b <= 3) {
      put(3);
      // The count restarts at the inserted 3, so five zeros become 00 00 03 00 00 03 00.
      zeros = 0;
    }
    put(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  destination->SetSize(size);
}

}  // namespace H264
}  // namespace webrtc
