#pragma once
// How the engine makes its plugins: one creation function per plugin id. An
// empty function, or one that answers null, leaves the slot empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/services/audio_device_plugin_interface.h"
#include "foundation/services/audio_encoder_plugin_interface.h"
#include "foundation/services/audio_process_plugin2_interface.h"
#include "foundation/services/bolt_pusher_plugin_interface.h"
#include "foundation/services/capture_video_plugin_interface.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/services/live_player_plugin_interface.h"
#include "foundation/services/rtmp_pusher_plugin_interface.h"
#include "foundation/services/video_canvas_plugin_interface.h"
#include "foundation/services/video_detect_plugin_interface.h"
#include "foundation/services/video_encoder_plugin_interface.h"
#include "foundation/services/video_render_plugin_interface.h"
#include "foundation/services/video_sharp_process_plugin_interface.h"

namespace avcore {
class MicroCoreHandler;
}

namespace engine {

template <typename T>
using PluginMaker = std::function<std::shared_ptr<T>(avcore::MicroCoreHandler*, uint32_t id)>;
// The publishers also take the identity text.
template <typename T>
using PublisherMaker = std::function<std::shared_ptr<T>(avcore::MicroCoreHandler*, uint32_t id,
                                                        const std::string& identity)>;

struct PluginFactory {
  PluginMaker<avcore::AudioDevicePluginInterface> audio_device;            // id 0
  PluginMaker<avcore::AudioProcessPlugin2Interface> audio_process;         // id 1
  PluginMaker<avcore::LivePlayerPluginInterface> live_player;              // id 2
  PluginMaker<avcore::AudioEncoderPluginInterface> audio_encoder;          // id 3
  PluginMaker<avcore::CaptureVideoPluginInterface> capture;                // id 4
  PluginMaker<avcore::VideoEncoderPluginInterface> video_encoder;          // id 5
  PluginMaker<avcore::VideoRenderPluginInterface> render;                  // id 6
  PluginMaker<avcore::VideoCanvasPluginInterface> canvas;                  // id 7
  PluginMaker<avcore::CustomVideoPluginInterface> custom_video;            // id 9
  PublisherMaker<avcore::BoltPusherPluginInterface> bolt_pusher;           // id 11
  PublisherMaker<avcore::RtmpPusherPluginInterface> rtmp_pusher;           // id 12
  PluginMaker<avcore::VideoDetectPluginInterface> detect;                  // id 13
  PluginMaker<avcore::VideoSharpProcessPluginInterface> sharpen;           // id 14
};

// The real plugins that exist; null for the others. Defined in
// lumen_plugin_factory, which programs using the default factory link.
PluginFactory MakeDefaultPluginFactory();

}  // namespace engine
