#pragma once
// Fixture media made by ffmpeg at test time and read back into encoder-style
// packets (length-prefixed NAL units, parameter sets in front of key frames,
// an AudioSpecificConfig first).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_packet.h"
#include "foundation/media/packet.h"

namespace avcore {
namespace testing {

enum class FixtureKind { kH264Baseline, kH264MainBFrames, kH265 };

struct FixtureItem {
  bool video = false;
  std::shared_ptr<Packet> packet;  // VideoPacket or AudioPacket
  int64_t dts_us = 0;              // relative to the start
};

struct Fixture {
  std::vector<FixtureItem> items;  // dts order, video first on ties
  int video_frames = 0;
  int audio_frames = 0;            // AAC frames (without the config)
  std::vector<int> video_sizes;    // fed payload sizes, in order
  std::vector<int64_t> video_dts_ms;
  std::vector<int64_t> video_cts_ms;
  std::vector<int64_t> audio_dts_ms;
  int64_t video_bytes = 0;
  double duration_s = 0;
};

// Writes the fixture file (cached per kind and duration in `dir`); returns
// its path or an empty string, with ffmpeg's output in *error.
std::string MakeFixtureFile(FixtureKind kind, int seconds, const std::string& dir,
                            std::string* error);
// Reads a fixture file; time stamps are `start_us` plus the dts.
bool ReadFixture(const std::string& path, int64_t start_us, Fixture* out, std::string* error);
// A copy of a packet (fresh payload, same fields).
std::shared_ptr<Packet> ClonePacket(const std::shared_ptr<Packet>& p);

}  // namespace testing
}  // namespace avcore
