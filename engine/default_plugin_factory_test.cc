// The default factory makes the real plugin classes.
#include <gtest/gtest.h>

#include "engine/plugin_factory.h"
#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "video/capture/video_sharp_process_plugin.h"

namespace engine {
namespace {

TEST(DefaultPluginFactoryTest, SharpenMakerMakesTheSharpenPlugin) {
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.sharpen);
  avcore::MicroCoreHandler core;
  auto plugin = factory.sharpen(&core, avcore::kPluginIdSharpen);
  ASSERT_NE(plugin, nullptr);
  EXPECT_NE(dynamic_cast<avcore::VideoSharpProcessPlugin*>(plugin.get()), nullptr);
  EXPECT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "VideoSharp14_tid");
  plugin->CommonUninit();
}

}  // namespace
}  // namespace engine
