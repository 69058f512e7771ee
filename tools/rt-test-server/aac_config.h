#pragma once
// The AAC AudioSpecificConfig: read its rate and channels, or build one.
#include <cstdint>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

struct AacParams {
  int object_type = 2;  // AAC-LC
  int sample_rate = 0;
  int channels = 0;
};

// Needs 2 bytes (5 with an explicit rate); false on a reserved rate index.
bool ParseAudioSpecificConfig(const uint8_t* p, size_t n, AacParams* out);
// An AAC-LC config for a rate and channel count; rates without an index
// use the explicit 24-bit form.
Bytes BuildAudioSpecificConfig(int sample_rate, int channels, int object_type = 2);

}  // namespace rtts
