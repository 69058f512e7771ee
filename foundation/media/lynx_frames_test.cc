/*
 * Checks that the audio and video wrappers start with the expected type and defaults, and that the
 * audio wrapper shares ownership of its frame.
 */
#include "foundation/media/lynx_frames.h"

#include <gtest/gtest.h>

#include <memory>

namespace lynx {
namespace {

TEST(LynxFramesTest, WrappersHoldTheirFramesAsPluginData) {
  auto audio = std::make_shared<avbase::AudioFrame>(320u, 1, 1, 16000, 160, 3, 0, 0, 0);
  std::weak_ptr<avbase::AudioFrame> watch = audio;
  {
    std::shared_ptr<avcore::PluginData> data = std::make_shared<LYNXAudioFrame>(audio);
    EXPECT_EQ(data->type, 2u);
    EXPECT_EQ(audio.use_count(), 2);
    EXPECT_EQ(static_cast<LYNXAudioFrame*>(data.get())->source_, 0u);
    // Dropping the test's reference leaves the wrapper as sole owner, so the weak pointer expires
    // only once data leaves the scope.
    audio.reset();
    EXPECT_FALSE(watch.expired());  // the wrapper keeps the frame alive
  }
  EXPECT_TRUE(watch.expired());

  LYNXVideoFrame video;
  EXPECT_EQ(video.type, 11u);
  EXPECT_EQ(video.frame_, nullptr);
  EXPECT_EQ(video.kind_, 1u);
  EXPECT_EQ(video.stream_id_, 0u);
  EXPECT_FALSE(video.is_texture_input_);
}

}  // namespace
}  // namespace lynx
