// Watermarks, stickers, push images and SEI. Pixel blocks are malloc blocks
// that the engine owns from the call on; the sanitizer build checks that each
// is freed once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::LogCapture;

// Checks which requests the overlay and SEI calls make, which they refuse and what they log. The
// watermark and sticker cases read the render's recorded requests right after the call, whereas
// push images run as a task and need Drain() first. The SEI cases script the publishers' answers
// to see who is offered the copy and in which order. Blocks passed to the engine are its own from
// then on, so a test may compare their addresses but not free them.
uint8_t* Block(size_t bytes = 64) { return static_cast<uint8_t*>(std::calloc(1, bytes)); }

// The refusal tests count just these names. An overlay operation with a new request has to be
// added here, or those tests would not notice it.
const char* kRenderRequests[] = {"AddWatermark", "AddWatermarkByBuffer", "AddDynamicAdons",
                                 "RemoveDynamicAdons", "SetWaterMarkVisible", "SetImage"};

class OverlayTest : public EngineFixture {
 protected:
  // A sum of 0 proves that none of the listed requests was made, since counts cannot be negative.
  int RenderRequests() {
    int n = 0;
    for (const char* c : kRenderRequests) n += trace_->Count(c);
    return n;
  }
  // Every overlay operation once; the sticker's id into `sticker`.
  void CallAll(int* sticker) {
    engine_->SetWaterMarkVisible(false);
    engine_->AddWaterMark("/w.png", 0.2f, 0.1f, 0.5f, 0.6f);
    engine_->AddWaterMarkBuffer(Block(), 4, 4, 4, 0.1f, 0.1f, 0.2f, 0.2f);
    *sticker = engine_->AddAnimatedImages("/sticker", 0, 1000, 0.5f, 0.5f, 0.2f, 0.2f, 0, false);
    engine_->RemoveAnimatedImages(3);
    engine_->AddPushImage(Block(), 4, 4, 4, Block(), 4, 4, 4);
    // The push image is handled in a task; without the drain its request or refusal could come
    // after the checks.
    Drain();
  }
};

TEST_F(OverlayTest, RefusedOperationsMakeNoRequestAndFreeTheirBlocks) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // The states OverlayRender refuses, in the order it tests them: not initialised, not previewing,
  // no render in the slot.
  const std::vector<Case> cases = {
      {"not initialised", [this] { MakeEngine(); }},
      {"not previewing", [this] {
         MakeEngine();
         ASSERT_EQ(Init(), 0);
       }},
      {"no render plugin", [this] {
         Ready();
         peer_->render().Set(nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's engine goes first, so that no state carries over from one setup to the
    // next.
    engine_.reset();
    c.setup();
    // Calls made while setting up must not count as requests of the refused operations.
    Mark();
    LogCapture log;
    // Starts at 0 so that the -1 below can only come from the call.
    int sticker = 0;
    CallAll(&sticker);
    EXPECT_EQ(sticker, -1);
    EXPECT_EQ(RenderRequests(), 0);
    EXPECT_TRUE(log.Contains("AddWaterMark invalid state"));
    EXPECT_TRUE(log.Contains("AddWaterMarkBuffer() invalid state"));
    EXPECT_TRUE(log.Contains("AddAnimatedImages invalid state"));
    EXPECT_TRUE(log.Contains("RemoveAnimatedImages invalid state"));
    // The push image's refusal is logged inside its task, so it is expected only of an initialised
    // engine.
    if (engine_->initialised()) {
      EXPECT_TRUE(log.Contains("AddPushImage invalid state"));
    }
  }
}

TEST_F(OverlayTest, AudioOnlyAcceptsSilentlyAndFreesTheBlocks) {
  // Set before Ready(), which brings up the engine with this configuration.
  config_.audioOnly = true;
  Ready();
  LogCapture log;
  int sticker = 0;
  CallAll(&sticker);
  EXPECT_EQ(sticker, -1);
  EXPECT_EQ(RenderRequests(), 0);
  // Separates this from a refusal: the calls do nothing, but they do not report a wrong state
  // either.
  EXPECT_FALSE(log.Contains("invalid state"));
}

TEST_F(OverlayTest, RequestsCarryThePlacement) {
  Ready();
  engine_->AddWaterMark("/w.png", 0.2f, 0.1f, 0.5f, 0.6f);
  // The trace lists position before size, the reverse of the call's 0.2, 0.1, 0.5, 0.6.
  EXPECT_EQ(CallsOf("AddWatermark"),
            std::vector<std::string>{"VideoRender6.AddWatermark(/w.png,0.5,0.6,0.2,0.1)"});
  uint8_t* block = Block();
  // Width 4, height 3 and stride 5 all differ, as do the four placement values, so two swapped
  // fields would show in the trace.
  engine_->AddWaterMarkBuffer(block, 4, 3, 5, 0.1f, 0.2f, 0.3f, 0.4f);
  auto request = Render()->last_watermark_buffer();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->pixels, block);  // handed on, not copied
  EXPECT_EQ(CallsOf("AddWatermarkByBuffer"),
            std::vector<std::string>{"VideoRender6.AddWatermarkByBuffer(4,3,5,0.1,0.2,0.3,0.4)"});
  engine_->SetWaterMarkVisible(false);
  EXPECT_EQ(CallsOf("SetWaterMarkVisible"),
            std::vector<std::string>{"VideoRender6.SetWaterMarkVisible(0)"});
  {
    LogCapture log;
    // The engine is previewing here, so the state check passes and the null checks behind it are
    // reached.
    engine_->AddWaterMark(nullptr, 1, 1, 0, 0);
    engine_->AddWaterMarkBuffer(nullptr, 1, 1, 1, 0, 0, 1, 1);
    EXPECT_TRUE(log.Contains("AddWaterMark watermark path is null"));
    EXPECT_TRUE(log.Contains("AddWaterMarkBuffer() watermark buffer is null"));
  }
}

TEST_F(OverlayTest, StickerIdComesFromTheRender) {
  Ready();
  auto render = Render();
  ASSERT_TRUE(render);
  // Makes the fake render answer with 9, a number the engine could not have arrived at by itself.
  render->set_adons_id(9);
  EXPECT_EQ(engine_->AddAnimatedImages("/s", 5, 2000, 0.5f, 0.5f, 0.25f, 0.25f, 1, true), 9);
  auto request = render->last_adons_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->start_time, 5);
  EXPECT_EQ(request->duration, 2000);
  EXPECT_TRUE(request->flip);
  // The id is still set to 9, so a -1 below shows that a failed result outweighs the id.
  render->core().Script("AddDynamicAdons", -1);
  EXPECT_EQ(engine_->AddAnimatedImages("/s", 0, 0, 0, 0, 0, 0, 0, false), -1);
  EXPECT_EQ(engine_->AddAnimatedImages(nullptr, 0, 0, 0, 0, 0, 0, 0, false), -1);
  engine_->RemoveAnimatedImages(9);
  EXPECT_EQ(CallsOf("RemoveDynamicAdons"),
            std::vector<std::string>{"VideoRender6.RemoveDynamicAdons(9)"});
}

TEST_F(OverlayTest, PushImageWithOneBufferKeepsTheOtherSlotNull) {
  Ready();
  {
    LogCapture log;
    // With neither buffer the call ends before a task is made.
    engine_->AddPushImage(nullptr, 0, 0, 0, nullptr, 0, 0, 0);
    Drain();
    EXPECT_TRUE(log.Contains("AddPushImage image buffer is null"));
    EXPECT_EQ(trace_->Count("SetImage"), 0);
  }
  uint8_t* poor = Block();
  engine_->AddPushImage(nullptr, 0, 0, 0, poor, 8, 2, 8);
  Drain();
  auto request = Render()->last_image_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->pixels, nullptr);
  EXPECT_EQ(request->poor_pixels, poor);
  // The first four values describe the empty main slot and the next four, 1,8,2,8, the filled one;
  // the last four are the fixed placement.
  EXPECT_EQ(CallsOf("SetImage"),
            std::vector<std::string>{"VideoRender6.SetImage(0,0,0,0,1,8,2,8,0.5,0.5,1,1)"});
}

class SeiTest : public OverlayTest {
 protected:
  // No terminator follows the five bytes, so the engine has to go by the size it is given.
  const uint8_t kSei[5] = {'h', 'e', 'l', 'l', 'o'};
};

TEST_F(SeiTest, RefusalsOfSizeAndState) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  {
    LogCapture log;
    engine_->AddSeiInfo(kSei, 5, 1, 0, false, false);
    EXPECT_TRUE(log.Contains("AddSeiInfo invalid state"));
  }
  // The view is just a number that is not null; 16 is no real window.
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  LogCapture log;
  engine_->AddSeiInfo(kSei, 0, 1, 0, false, false);
  EXPECT_TRUE(log.Contains("AddSeiInfo SEI info is null"));
  engine_->AddSeiInfo(nullptr, 5, 1, 0, false, false);
  // An empty size and a null pointer share one message, hence two.
  EXPECT_EQ(log.Count("AddSeiInfo SEI info is null"), 2);
  // A negative size is reported like a failed allocation, not like missing data.
  engine_->AddSeiInfo(kSei, -3, 1, 0, false, false);
  EXPECT_TRUE(log.Contains("AddSeiInfo malloc fail"));
  // Previewing without a push: no publisher, nothing sent, the copy freed.
  engine_->AddSeiInfo(kSei, 5, 1, 0, false, false);
  EXPECT_EQ(trace_->Count("PusherAddSeiInfoReq"), 0);
}

TEST_F(SeiTest, TheRunningPublisherTakesTheCopy) {
  Ready();
  ASSERT_EQ(engine_->StartPush(kRtmpUrl, true), 0);
  Mark();
  engine_->AddSeiInfo(kSei, 5, 3, 20, true, false);
  // The values are size, repeat, delay, key_frame_only and g_delay in the order of the call.
  EXPECT_EQ(CallsOf("PusherAddSeiInfoReq"),
            std::vector<std::string>{"RtmpPusher12.PusherAddSeiInfoReq(5,3,20,1,0)"});
}

TEST_F(SeiTest, WithGDelayOnlyTheRtmpPublisherIsOffered) {
  Ready();
  peer_->FillAllSlots();  // both publishers exist
  // Both publishers refuse, so who gets asked depends on the engine alone.
  Rtmp()->core().Script("PusherAddSeiInfoReq", 0x30020901);  // not started
  Bolt()->core().Script("PusherAddSeiInfoReq", 0x30020901);
  Mark();
  engine_->AddSeiInfo(kSei, 5, 1, 0, false, true);
  // One entry although the second publisher exists and the first refused: g_delay stops the offer
  // from moving on.
  EXPECT_EQ(CallsOf("PusherAddSeiInfoReq"),
            std::vector<std::string>{"RtmpPusher12.PusherAddSeiInfoReq(5,1,0,0,1)"});
  Mark();
  engine_->AddSeiInfo(kSei, 5, 1, 0, false, false);
  // Without g_delay the refused copy is offered to the second publisher too; after two refusals
  // the engine frees it.
  EXPECT_EQ(trace_->Count("PusherAddSeiInfoReq"), 2);
  // Taken by the RTMP publisher: the real-time one is not offered it.
  Rtmp()->core().Script("PusherAddSeiInfoReq", 0);
  Mark();
  engine_->AddSeiInfo(kSei, 5, 1, 0, false, false);
  EXPECT_EQ(CallsOf("PusherAddSeiInfoReq"),
            std::vector<std::string>{"RtmpPusher12.PusherAddSeiInfoReq(5,1,0,0,0)"});
}

}  // namespace
}  // namespace engine
