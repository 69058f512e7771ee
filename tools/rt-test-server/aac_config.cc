/*
 * Converts between the bit-packed AAC config and a plain rate and channel count. Both directions
 * share one rate table, and index 15 marks a rate written out in 24 bits. For example, the bytes
 * 11 90 start with 00010 0011 0010: object type 2, index 3 for 48000 Hz, 2 channels.
 */
#include "tools/rt-test-server/aac_config.h"

namespace rtts {
namespace {

const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                        22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

bool ParseAudioSpecificConfig(const uint8_t* p, size_t n, AacParams* out) {
  if (!p || n < 2) return false;
  uint64_t bits = 0;
  size_t have = n < 8 ? n : 8;
  // The longest form read is 5+6+4+24+4 = 43 bits, so eight left-aligned bytes hold every field;
  // short input is padded with zeros.
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | (i < have ? p[i] : 0);
  size_t at = 0;
  auto take = [&](int k) {
    uint32_t v = static_cast<uint32_t>(bits >> (64 - at - k)) & ((1u << k) - 1);
    at += k;
    return v;
  };
  AacParams a;
  a.object_type = static_cast<int>(take(5));
  if (a.object_type == 31) {
    if (n < 3) return false;
    a.object_type = 32 + static_cast<int>(take(6));
  }
  uint32_t index = take(4);
  if (index == 15) {
    // An explicit rate makes 37 bits, or 43 with the escaped object type; fewer bytes would let
    // padding pass for fields.
    if (n < (a.object_type >= 32 ? 6u : 5u)) return false;
    a.sample_rate = static_cast<int>(take(24));
  } else if (index < 13) {
    a.sample_rate = kRates[index];
  } else {
    return false;
  }
  a.channels = static_cast<int>(take(4));
  if (a.sample_rate <= 0) return false;
  *out = a;
  return true;
}

Bytes BuildAudioSpecificConfig(int sample_rate, int channels, int object_type) {
  int index = 15;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == sample_rate) index = i;
  uint64_t bits = 0;
  int used = 0;
  auto put = [&](uint64_t v, int k) {
    bits = bits << k | (v & ((1ull << k) - 1));
    used += k;
  };
  put(static_cast<uint64_t>(object_type), 5);
  put(static_cast<uint64_t>(index), 4);
  if (index == 15) put(static_cast<uint64_t>(sample_rate), 24);
  put(static_cast<uint64_t>(channels), 4);
  put(0, 3);  // frame length 1024, no core coder, no extension
  int bytes = (used + 7) / 8;
  bits <<= bytes * 8 - used;
  Bytes b;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return b;
}

}  // namespace rtts
