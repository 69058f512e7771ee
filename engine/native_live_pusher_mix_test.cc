// Mixed video and audio streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::FakeCustomVideoPlugin;
using engine_testing::LogCapture;

// Drives the engine's mix-stream calls and compares what the render, custom video and audio
// process plugins recorded in a trace with literal call strings. A case first brings the engine to
// the state it needs and scripts the view ids the render will answer. It then calls Mark() where
// earlier calls must not count in the checks that follow. Frames are processed apart from the call
// that feeds them, so those cases wait on the trace before they compare. The zeroed C heap blocks
// fed as frames are given away with the call, so a test must not free them.
uint8_t* Block(size_t bytes) { return static_cast<uint8_t*>(std::calloc(1, bytes)); }

// The cases vary the format and the texture id; size, rate and placement stay the same, so a
// difference in the trace comes from those two. The stride equals the width, so rows carry no
// padding.
avcore::MixVideoStreamParam Stream(int32_t format, int32_t texture = 0) {
  avcore::MixVideoStreamParam p;
  p.width = 320;
  p.height = 180;
  p.stride = 320;
  p.fps = 15;
  p.format = format;
  p.texture_id = texture;
  p.x = 0.1f;
  p.y = 0.1f;
  p.w = 0.3f;
  p.h = 0.2f;
  return p;
}

class MixTest : public EngineFixture {
 protected:
  std::shared_ptr<FakeCustomVideoPlugin> Custom() {
    return FakeIn<FakeCustomVideoPlugin>(peer_->custom_video());
  }
  // False when either plugin is missing, so FindLink is reached with two real plugins. The order
  // of the arguments matters: the link runs from the custom video plugin to the render.
  bool CustomLinkedToRender() {
    auto custom = peer_->custom_video().Get();
    auto render = peer_->render().Get();
    return custom && render && engine_->micro_core()->FindLink(custom, render, nullptr);
  }
};

TEST_F(MixTest, FirstStreamMakesAndLinksTheCustomVideoPluginTheSecondReusesIt) {
  Ready();
  // The slot has to be empty here, or finding a plugin after the first add would not prove that
  // the add made it.
  ASSERT_FALSE(peer_->custom_video().Get());
  auto render = Render();
  ASSERT_TRUE(render);
  render->set_mix_view_id(61);
  EXPECT_EQ(engine_->AddMixVideoStream(Stream(1)), 61);
  auto custom = peer_->custom_video().Get();
  ASSERT_TRUE(custom);
  EXPECT_TRUE(CustomLinkedToRender());
  render->set_mix_view_id(62);
  EXPECT_EQ(engine_->AddMixVideoStream(Stream(1)), 62);
  // The same pointer as after the first add shows reuse, not a second plugin put in the slot.
  EXPECT_EQ(peer_->custom_video().Get(), custom);
  EXPECT_EQ(CallsOf("MixFlowVisible"),
            (std::vector<std::string>{"VideoRender6.MixFlowVisible(1,61)",
                                      "VideoRender6.MixFlowVisible(1,62)"}));
  // The shared plugin is still initialised per view: two streams, two requests.
  EXPECT_EQ(trace_->Count("InitReq", "CustomVideo9"), 2);
  // A raw format makes no texture.
  EXPECT_EQ(trace_->Count("CreateTexture"), 0);
  EXPECT_EQ(render->last_mix_request().texture_id, -1);
}

TEST_F(MixTest, RefusedOutsidePreview) {
  // Initialised but without a preview, which is the state the calls below must refuse with -4.
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Mark();
  LogCapture log;
  EXPECT_EQ(engine_->AddMixVideoStream(Stream(1)), -4);
  EXPECT_TRUE(log.Contains("AddMixVideoStream return invalid state"));
  EXPECT_EQ(engine_->MixVideoChangePosition(61, 0, 0, 1, 1), -4);
  EXPECT_EQ(engine_->AddMixAudioStream(1, 48000, 2), -4);
  EXPECT_FALSE(peer_->custom_video().Get());
  // Counts cannot be negative, so a sum of 0 means that neither call was made.
  EXPECT_EQ(trace_->Count("CreateRenderMixFlowView") + trace_->Count("AddAudioSource"), 0);
}

// The texture made for a view is the one removal destroys; the
// application's own texture stays.
TEST_F(MixTest, RemovalDestroysOnlyTheTextureTheEngineMade) {
  Ready();
  auto render = Render();
  ASSERT_TRUE(render);
  render->set_mix_view_id(61);
  // The application's texture is 77, while the request checked below carries 5, the id of the
  // texture that was created for the view.
  ASSERT_EQ(engine_->AddMixVideoStream(Stream(15, 77)), 61);
  EXPECT_EQ(CallsOf("CreateTexture"), std::vector<std::string>{"VideoRender6.CreateTexture(15)"});
  EXPECT_EQ(render->last_mix_request().texture_id, 5);
  render->set_mix_view_id(62);
  // A raw stream beside it, so that removing a view without a texture is covered too.
  ASSERT_EQ(engine_->AddMixVideoStream(Stream(1)), 62);
  Mark();
  engine_->RemoveMixVideoStream(61);
  engine_->RemoveMixVideoStream(62);
  // Two views go but one texture does: 5 is destroyed, and neither 77 nor the raw view's -1 is
  // passed on.
  EXPECT_EQ(CallsOf("DestroyTexture"), std::vector<std::string>{"VideoRender6.DestroyTexture(5)"});
  EXPECT_EQ(CallsOf("DestroyRenderMixFlowView"),
            (std::vector<std::string>{"VideoRender6.DestroyRenderMixFlowView(61)",
                                      "VideoRender6.DestroyRenderMixFlowView(62)"}));
  EXPECT_EQ(CallsOf("UnInitReq"), (std::vector<std::string>{"CustomVideo9.UnInitReq(61)",
                                                            "CustomVideo9.UnInitReq(62)"}));
}

TEST_F(MixTest, MirrorTogglesWhateverTheFlag) {
  Ready();
  // No stream 61 was added here; the engine hands the id to the render and answers 0.
  EXPECT_EQ(engine_->MixVideoMirror(61, true), 0);
  EXPECT_EQ(engine_->MixVideoMirror(61, true), 0);
  // Two toggles: the view is back unmirrored.
  EXPECT_EQ(CallsOf("MixFlowMirror"), (std::vector<std::string>{"VideoRender6.MixFlowMirror(61)",
                                                                "VideoRender6.MixFlowMirror(61)"}));
  EXPECT_EQ(engine_->MixVideoChangePosition(61, 0.5f, 0.5f, 0.1f, 0.1f), 0);
  EXPECT_EQ(CallsOf("MixFlowPosChange"),
            std::vector<std::string>{"VideoRender6.MixFlowPosChange(61)"});
}

TEST_F(MixTest, VideoFramesOfAnotherSizeAreDroppedOnlyWithoutARender) {
  Ready();
  ASSERT_GE(engine_->AddMixVideoStream(Stream(1)), 0);
  auto custom = Custom();
  ASSERT_TRUE(custom);
  // Chosen to differ from the 320x180 frame, which must get through all the same while there is a
  // render.
  peer_->SetEncodingSize(368, 640);
  Mark();
  engine_->InputMixVideoStreamData(61, Block(320 * 180 * 4), 320 * 180 * 4, 1000, 320, 180, 320,
                                   0);
  ASSERT_TRUE(trace_->WaitUntil([](const auto& entries) {
    for (const auto& e : entries) {
      if (e.call == "DataProcess") return true;
    }
    return false;
  }));
  EXPECT_EQ(CallsOf("DataProcess"), std::vector<std::string>{"CustomVideo9.DataProcess(61,320,180,0)"});
  // Without a render plugin only frames of the encoding size pass.
  peer_->render().Set(nullptr);
  // Without this the wait below would be met at once by the DataProcess of the first frame.
  Mark();
  engine_->InputMixVideoStreamData(61, Block(16), 16, 2000, 320, 180, 320, 0);
  engine_->InputMixVideoStreamData(61, Block(16), 16, 3000, 368, 640, 368, 0);
  ASSERT_TRUE(trace_->WaitUntil([](const auto& entries) {
    for (const auto& e : entries) {
      if (e.call == "DataProcess") return true;
    }
    return false;
  }));
  // The wait ends at the first DataProcess; draining lets later work finish, so that a frame
  // passed by mistake would show in the list.
  Drain();
  // The 320x180 frame was fed first, so its absence here means it was dropped and is not merely
  // late.
  EXPECT_EQ(CallsOf("DataProcess"), std::vector<std::string>{"CustomVideo9.DataProcess(61,368,640,1)"});
}

TEST_F(MixTest, AudioStreamsAreMixerSourcesFedWithoutACopy) {
  Ready();
  {
    LogCapture log;
    // The sample format 2 is refused even while previewing, with the code used for a wrong state,
    // and the arguments are logged.
    EXPECT_EQ(engine_->AddMixAudioStream(2, 48000, 2), -4);
    EXPECT_TRUE(log.Contains("AddMixAudioStream Sample=48000, Channel=2, Format=2"));
    EXPECT_FALSE(log.Contains("return invalid param"));
  }
  Mark();
  const int32_t id = engine_->AddMixAudioStream(1, 48000, 2);
  EXPECT_EQ(CallsOf("AddAudioSource"), std::vector<std::string>{"AudioProcess21.AddAudioSource(2,1)"});
  // 3840 bytes are 960 samples of 2 channels at 2 bytes each, which is 20 ms at 48000 Hz; the 960
  // turns up in the trace below.
  EXPECT_TRUE(engine_->InputMixAudioStreamData(id, Block(3840), 3840, 5000));
  // Unknown streams: refused, the block freed.
  EXPECT_FALSE(engine_->InputMixAudioStreamData(id + 100, Block(3840), 3840, 5000));
  ASSERT_TRUE(trace_->WaitUntil([](const auto& entries) {
    for (const auto& e : entries) {
      if (e.call == "DataProcess") return true;
    }
    return false;
  }));
  EXPECT_EQ(CallsOf("DataProcess"),
            std::vector<std::string>{"AudioProcess21.DataProcess(" + std::to_string(id) +
                                     ",960,2,48000,3840)"});
  engine_->RemoveMixAudioStream(id);
  EXPECT_EQ(CallsOf("RemoveAudioSource"),
            std::vector<std::string>{"AudioProcess21.RemoveAudioSource(" + std::to_string(id) + ")"});
  // A removed id is treated like an unknown one, so feeding it is refused.
  EXPECT_FALSE(engine_->InputMixAudioStreamData(id, Block(64), 64, 6000));
}

}  // namespace
}  // namespace engine
