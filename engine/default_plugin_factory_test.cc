// The default factory makes the real plugin classes.
#include <gtest/gtest.h>

#include "engine/plugin_factory.h"
#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "engine/testing/engine_fixture.h"
#include "audio/live_player_plugin.h"
#include "publish/bolt_pusher_plugin.h"
#include "render/video_canvas_plugin.h"
#include "video/capture/custom_video_plugin.h"
#include "video/capture/video_sharp_process_plugin.h"

namespace engine {
namespace {

// The cast proves which concrete class the slot makes. The queue name is built around the id, so 9
// gives "CustomVideo9_tid", and it can be read here without CommonInit().
TEST(DefaultPluginFactoryTest, MakesTheCustomVideoInput) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.custom_video);
  auto plugin = factory.custom_video(&owner, 9);
  ASSERT_NE(std::dynamic_pointer_cast<avcore::CustomVideoPlugin>(plugin), nullptr);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "CustomVideo9_tid");
  EXPECT_EQ(plugin->tag(), "cv");
}

TEST(DefaultPluginFactoryTest, MakesTheBackgroundMusicPlayer) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.live_player);
  auto plugin = factory.live_player(&owner, avcore::kPluginIdLivePlayer);
  ASSERT_NE(std::dynamic_pointer_cast<avcore::LivePlayerPlugin>(plugin), nullptr);
  // CommonInit() must succeed before the later checks and is paired with CommonUninit() at the
  // end, as in the tests below.
  EXPECT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "LivePlayerPlugin2_tid");
  EXPECT_EQ(plugin->tag(), "lp");
  EXPECT_EQ(plugin->bgm_source_id(), -112);
  plugin->CommonUninit();
}

TEST(DefaultPluginFactoryTest, SharpenMakerMakesTheSharpenPlugin) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.sharpen);
  auto plugin = factory.sharpen(&owner, avcore::kPluginIdSharpen);
  ASSERT_NE(std::dynamic_pointer_cast<avcore::VideoSharpProcessPlugin>(plugin), nullptr);
  EXPECT_EQ(plugin->CommonInit(), 0);
  // The 14 comes from kPluginIdSharpen, so this also fails if the constant changes.
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "VideoSharp14_tid");
  EXPECT_EQ(plugin->tag(), "vs");
  plugin->CommonUninit();
}

TEST(DefaultPluginFactoryTest, CanvasMakerMakesTheVideoCanvas) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.canvas);
  auto plugin = factory.canvas(&owner, 7);
  ASSERT_NE(std::dynamic_pointer_cast<avcore::VideoCanvasPlugin>(plugin), nullptr);
  EXPECT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "VideoCanvas7_tid");
  EXPECT_EQ(plugin->tag(), "vca");
  plugin->CommonUninit();
}

TEST(DefaultPluginFactoryTest, MakesTheRealTimePublisher) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.bolt_pusher);
  // The real-time publisher's slot takes the identity as a third argument.
  auto plugin = factory.bolt_pusher(&owner, avcore::kPluginIdBoltPusher, "lumen");
  ASSERT_NE(std::dynamic_pointer_cast<avcore::BoltPusherPlugin>(plugin), nullptr);
  EXPECT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "BoltPusher11_tid");
  EXPECT_EQ(plugin->tag(), "bolt");
  plugin->CommonUninit();
}

// The engine's canvas set-up with the real canvas; the other plugins are fakes.
class RealCanvasTest : public engine_testing::EngineFixture,
                       public ::testing::WithParamInterface<int> {};

TEST_P(RealCanvasTest, InitVideoCanvasAttachesAndInitialises) {
  // The mode is put into the configuration before the engine is made and initialised from it.
  config_.encoderMode = GetParam();
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  // The canvas is made by hand with the engine's core as owner and placed in the engine's slot, so
  // InitVideoCanvas() works on a real plugin. It needs its own CommonInit() first.
  auto canvas = std::make_shared<avcore::VideoCanvasPlugin>(engine_->micro_core(), 7);
  ASSERT_EQ(canvas->CommonInit(), 0);
  peer_->canvas().Set(canvas);
  peer_->config()->videoEncodingWidht = 368;
  peer_->config()->videoEncodingHeight = 640;
  // Events sent during the set-up are left out; only those from InitVideoCanvas() are counted.
  Mark();
  EXPECT_EQ(engine_->InitVideoCanvas(), 0);
  int ready = 0;
  for (const auto& e : EventsSinceMark()) {
    // The literal has its top bit set and is therefore unsigned; the cast keeps both sides of the
    // comparison unsigned.
    if (static_cast<uint32_t>(e.id) != 0xF003020C) continue;
    ++ready;
    EXPECT_NE(e.data.value, 0u);
  }
  EXPECT_EQ(ready, 1);
  int32_t format = -1;
  // The format is read on the canvas's own task queue. The call has to finish before the next
  // line, because the lambda writes to a local variable. The initial -1 matches neither expected
  // value.
  canvas->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { format = canvas->pixel_format(); });
  // A nonzero encoder mode expects format 5, mode 0 expects 3.
  EXPECT_EQ(format, GetParam() != 0 ? 5 : 3);
  canvas->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                         [&] { EXPECT_NE(canvas->gl_context(), nullptr); });
  canvas->Uninit();
  canvas->DetachGLContext();
  // The engine's slot is emptied before CommonUninit(), so the engine no longer holds the canvas
  // at that point; the local pointer keeps it alive.
  peer_->canvas().Set(nullptr);
  canvas->CommonUninit();
}

// Names the two runs by mode, 0 as "Hardware" and 1 as "Software". GoogleTest needs these suffixes
// to be unique, so a third value would need a name of its own.
INSTANTIATE_TEST_SUITE_P(EncoderModes, RealCanvasTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Software" : "Hardware"; });

}  // namespace
}  // namespace engine
