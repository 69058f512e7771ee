#include <gtest/gtest.h>

#include "engine/plugin_factory.h"
#include "foundation/micro_core.h"
#include "video/capture/custom_video_plugin.h"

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

}  // namespace
}  // namespace engine
