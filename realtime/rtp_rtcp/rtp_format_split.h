#pragma once
// Fragmentation plan shared by the H.264 and HEVC packetisers.
#include <algorithm>
#include <cstddef>

namespace webrtc_qos {

// Splits `payload` bytes, with `reserved` more kept free in the last piece,
// into at least `min_pieces` pieces of at most `capacity` bytes each, as even
// as possible: the larger pieces come last, and a last piece that would take
// everything left leaves one byte to the piece after it. Calls
// `piece(offset, length, last)` for each piece in order. Returns false, with
// the offending length in `*bad_length`, when a piece would be empty or longer
// than `capacity` (the pieces before it were already handed out).
template <typename Piece>
bool SplitEvenly(size_t payload, size_t reserved, size_t capacity, size_t min_pieces,
                 Piece&& piece, size_t* bad_length) {
  const size_t total = payload + reserved;
  const size_t num_packets = std::max((total + capacity - 1) / capacity, min_pieces);
  size_t per_packet = total / num_packets;
  const size_t num_larger = total % num_packets;
  size_t offset = 0;
  size_t left = payload;
  size_t k = num_packets;
  while (left > 0) {
    if (k == num_larger) ++per_packet;
    size_t length = per_packet;
    if (left <= per_packet) {
      length = left;
      if (k == 2) length = left - 1;
    }
    if (length == 0 || length > capacity) {
      *bad_length = length;
      return false;
    }
    piece(offset, length, length == left);
    offset += length;
    left -= length;
    if (k > 0) --k;
  }
  return true;
}

}  // namespace webrtc_qos
