#pragma once
// Hands a fuzz input's 16-bit samples to the engine's capture side in frames
// of `frame` samples, repeating them to at least `min_frames` frames; traps
// when a call fails (or, with `whole_frames`, returns a short frame).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apm/corvan_apm.h"

namespace apm_fuzz {

inline void FeedCaptureFrames(CorvanAPHandle* h, const uint8_t* data, size_t size, size_t header,
                              size_t frame, size_t min_frames, bool whole_frames = false) {
  const size_t samples = (size - header) / 2;
  std::vector<int16_t> in(frame), out(frame);
  const size_t total =
      samples == 0 ? 0 : (samples > min_frames * frame ? samples : min_frames * frame);
  for (size_t at = 0; at + frame <= total; at += frame) {
    for (size_t i = 0; i < frame; ++i) {
      const size_t k = header + 2 * ((at + i) % samples);
      uint16_t v;
      std::memcpy(&v, data + k, 2);
      in[i] = static_cast<int16_t>(v);
    }
    int32_t n = 0;
    if (CorvanAP_ProcessCaptureAudio(h, in.data(), static_cast<int32_t>(frame), out.data(), &n) !=
            0 ||
        (whole_frames && n != static_cast<int32_t>(frame))) {
      __builtin_trap();
    }
  }
}

}  // namespace apm_fuzz
