/*
 * Gives plugins explicit numeric ids; 8 and 10 are skipped, so a loop or table over the ids must
 * allow for gaps.
 */
#pragma once
// Plugin id numbering.
#include <cstdint>

namespace avcore {

enum PluginId : uint32_t {
  kPluginIdAudioDevice = 0,
  kPluginIdAudioProcess = 1,
  kPluginIdLivePlayer = 2,
  kPluginIdAudioEncoder = 3,
  kPluginIdCapture = 4,
  kPluginIdVideoEncoder = 5,
  kPluginIdRender = 6,
  kPluginIdCanvas = 7,
  kPluginIdCustomVideo = 9,
  kPluginIdBoltPusher = 11,
  kPluginIdRtmpPusher = 12,
  kPluginIdDetect = 13,
  kPluginIdSharpen = 14,
};

}  // namespace avcore
