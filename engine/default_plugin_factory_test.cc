// The default factory makes the real plugin classes.
#include <gtest/gtest.h>

#include "engine/plugin_factory.h"
#include "foundation/micro_core.h"
#include "foundation/services/plugin_id.h"
#include "video/capture/custom_video_plugin.h"
#include "video/capture/video_sharp_process_plugin.h"

namespace engine {
namespace {

TEST(DefaultPluginFactoryTest, MakesTheCustomVideoInput) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.custom_video);
  auto plugin = factory.custom_video(&owner, 9);
  ASSERT_NE(std::dynamic_pointer_cast<avcore::CustomVideoPlugin>(plugin), nullptr);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "CustomVideo9_tid");
  EXPECT_EQ(plugin->tag(), "cv");
}

TEST(DefaultPluginFactoryTest, SharpenMakerMakesTheSharpenPlugin) {
  avcore::MicroCoreHandler owner;
  PluginFactory factory = MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.sharpen);
  auto plugin = factory.sharpen(&owner, avcore::kPluginIdSharpen);
  ASSERT_NE(std::dynamic_pointer_cast<avcore::VideoSharpProcessPlugin>(plugin), nullptr);
  EXPECT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "VideoSharp14_tid");
  EXPECT_EQ(plugin->tag(), "vs");
  plugin->CommonUninit();
}

}  // namespace
}  // namespace engine
