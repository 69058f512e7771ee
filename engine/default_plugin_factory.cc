// The default plugin factory: the real plugin classes that exist. Kept out of
// lumen_engine so that the engine links no plugin library.
#include "audio/audio_device_plugin.h"
#include "audio/audio_encoder_plugin.h"
#include "audio/audio_process_plugin2.h"
#include "audio/live_player_plugin.h"
#include "engine/native_live_pusher.h"
#include "engine/plugin_factory.h"
#include "video/encoder/video_encoder_plugin.h"
#include "publish/bolt_pusher_plugin.h"
#include "publish/rtmp_pusher_plugin.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/custom_video_plugin.h"
#include "video/capture/video_detect_plugin.h"
#include "video/capture/video_sharp_process_plugin.h"

namespace engine {

// Fills each slot with a maker; no plugin exists until a slot is called. The lambdas capture
// nothing, so the factory stays valid after this function returns and can be used more than once.
// Owner and id come from the caller each time.
PluginFactory MakeDefaultPluginFactory() {
  PluginFactory factory;
  factory.audio_device = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::AudioDevicePlugin>(owner, id);
  };
  factory.capture = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::CaptureVideoPlugin>(owner, id);
  };
  factory.detect = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::VideoDetectPlugin>(owner, id);
  };
  factory.custom_video = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::CustomVideoPlugin>(owner, id);
  };
  factory.sharpen = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::VideoSharpProcessPlugin>(owner, id);
  };
  factory.render = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::VideoRenderPlugin>(owner, id);
  };
  factory.canvas = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::VideoCanvasPlugin>(owner, id);
  };
  // Goes through the plugin library's own Make function rather than make_shared, as do the audio
  // encoder and the two pushers, so the concrete class is not named here.
  factory.audio_process = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return avcore::MakeAudioProcessPlugin2(owner, id);
  };
  factory.live_player = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::LivePlayerPlugin>(owner, id);
  };
  factory.audio_encoder = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return avcore::MakeAudioEncoderPlugin(owner, id);
  };
  factory.video_encoder = [](avcore::MicroCoreHandler* owner, uint32_t id) {
    return std::make_shared<avcore::VideoEncoderPlugin>(owner, id);
  };
  // The two pusher slots take an identity string besides owner and id, so they cannot be called
  // like the other slots.
  factory.rtmp_pusher = [](avcore::MicroCoreHandler* owner, uint32_t id,
                           const std::string& identity) {
    return avcore::MakeRtmpPusherPlugin(owner, id, identity);
  };
  factory.bolt_pusher = [](avcore::MicroCoreHandler* owner, uint32_t id,
                           const std::string& identity) {
    return avcore::MakeBoltPusherPlugin(owner, id, identity);
  };
  return factory;
}

// Defined here and not with the rest of the engine, because it refers to every plugin class above.
// Code that passes its own factory to the other constructor needs none of these plugin libraries;
// only users of this default constructor have to link them.
NativeLivePusher::NativeLivePusher() : NativeLivePusher(MakeDefaultPluginFactory()) {}

}  // namespace engine
