#pragma once
// Raw frames as plugin data, carried along plugin links.
#include <cstdint>
#include <memory>
#include <utility>

#include "foundation/media/audio_frame.h"
#include "foundation/media/video_frame.h"
#include "foundation/plugin_interface.h"

namespace lynx {

class LYNXAudioFrame : public avcore::PluginData {
 public:
  explicit LYNXAudioFrame(std::shared_ptr<avbase::AudioFrame> frame)
      : avcore::PluginData(avcore::kPluginDataRawAudio), frame_(std::move(frame)) {}

  std::shared_ptr<avbase::AudioFrame> frame_;
  uint32_t source_ = 0;  // the background-music plugin puts its id here
};

class LYNXVideoFrame : public avcore::PluginData {
 public:
  LYNXVideoFrame() : avcore::PluginData(avcore::kPluginDataRawVideo) {}

  std::shared_ptr<avbase::VideoFrame> frame_;  // set by the maker
  uint32_t kind_ = 1;
  uint32_t stream_id_ = 0;
  bool is_texture_input_ = false;
};

}  // namespace lynx
