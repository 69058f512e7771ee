// Application callbacks, snapshots, display mode and the video canvas.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/live_custom_filter.h"
#include "engine/testing/engine_fixture.h"
#include "engine/testing/log_capture.h"

namespace engine {
namespace {

using engine_testing::EngineFixture;
using engine_testing::FakeCanvasPlugin;
using engine_testing::FakeDetectPlugin;
using engine_testing::LogCapture;

// Each test passes one of these as the context pointer, and the functions below cast it back to
// count their calls. It must outlive every call that can still use it.
struct Seen {
  int filter_creates = 0;
  int filter_processes = 0;
  int detector_creates = 0;
  int audio_blocks = 0;
  int pictures = 0;
};
void FilterCreate(void* c, void*) { ++static_cast<Seen*>(c)->filter_creates; }
// Returning the texture plus one makes a filtered frame recognisable: 12 becomes 13, while a frame
// that bypasses the function stays 12.
int FilterProcess(int texture, int, int, int64_t, void* c) {
  ++static_cast<Seen*>(c)->filter_processes;
  return texture + 1;
}
// Does nothing, but gives the sets below a non-null destroy function, without which they would be
// refused.
void Nothing(void*) {}
void DetectorCreate(void* c) { ++static_cast<Seen*>(c)->detector_creates; }
int64_t DetectorProcess(int64_t, int, int, int, int, int64_t, void*) { return 1; }
void OnAudio(const void*, int, int, int, int, void* c) { ++static_cast<Seen*>(c)->audio_blocks; }
void OnPicture(std::shared_ptr<avcore::SnapshotImage>, void* c) {
  ++static_cast<Seen*>(c)->pictures;
}

constexpr avcore::CustomFilterCallbacks kFilter{&FilterCreate, &FilterProcess, &Nothing};
constexpr avcore::CustomDetectorCallbacks kDetector{&DetectorCreate, &DetectorProcess, &Nothing};

class HooksTest : public EngineFixture {
 protected:
  // A canvas fake in the engine's canvas slot.
  std::shared_ptr<FakeCanvasPlugin> UseCanvas() {
    // The fake records into the fixture's trace and sits in the engine's slot, while the returned
    // pointer lets a test script its results.
    auto canvas = std::make_shared<FakeCanvasPlugin>(engine_->micro_core(), trace_);
    peer_->canvas().Set(canvas);
    return canvas;
  }
  std::shared_ptr<FakeDetectPlugin> Detect() { return FakeIn<FakeDetectPlugin>(peer_->detect()); }
};

TEST_F(HooksTest, ANullDestroyFunctionIsRefusedAndFramesKeepTheirTexture) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Seen seen;
  // Only the destroy function is missing here, so the -2 can be put down to that alone.
  EXPECT_EQ(engine_->SetCustomFilterCallbacks(&seen, {&FilterCreate, &FilterProcess, nullptr}),
            -2);
  EXPECT_EQ(engine_->SetCustomDetectorCallbacks(&seen, {&DetectorCreate, &DetectorProcess,
                                                        nullptr}),
            -2);
  // The view is just a number cast to a pointer, so nothing in these tests may dereference it.
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  auto filter = Render()->custom_beauty();
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->Process(12, 360, 640, nullptr), 12u);
  // The counters only ever grow, so a sum of 0 proves that each of them is 0.
  EXPECT_EQ(seen.filter_creates + seen.filter_processes + seen.detector_creates, 0);
}

TEST_F(HooksTest, CallbacksStoredAfterInitReachTheRenderAndTheDetector) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Seen seen;
  // Stored before the preview starts, so that the create functions are already known when the
  // render and the detector are set up; each is then expected to run once.
  ASSERT_EQ(engine_->SetCustomFilterCallbacks(&seen, kFilter), 0);
  ASSERT_EQ(engine_->SetCustomDetectorCallbacks(&seen, kDetector), 0);
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  EXPECT_EQ(seen.filter_creates, 1);
  ASSERT_TRUE(Detect());
  EXPECT_EQ(seen.detector_creates, 1);
  EXPECT_EQ(Render()->custom_beauty()->Process(12, 360, 640, nullptr), 13u);
  EXPECT_EQ(seen.filter_processes, 1);
}

// With a shared GL context the render is set up inside the initialisation,
// before the facade stores its callbacks.
TEST_F(HooksTest, SharedContextSetUpCallsNoCreateButFramesReachTheFilterOnceStored) {
  config_.requireGLSharedContext = true;
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  // Confirms the premise of the case: the render was already set up when Init returned, with no
  // callbacks stored yet.
  ASSERT_EQ(trace_->Count("Initial", "VideoRender6"), 1);
  Seen seen;
  ASSERT_EQ(engine_->SetCustomFilterCallbacks(&seen, kFilter), 0);
  ASSERT_EQ(engine_->SetCustomDetectorCallbacks(&seen, kDetector), 0);
  auto filter = Render()->custom_beauty();
  ASSERT_TRUE(filter);
  // Processing uses the callbacks stored at the time of the frame, so 20 becomes 21 although the
  // set-up came first.
  EXPECT_EQ(filter->Process(20, 1, 1, nullptr), 21u);
  // Storing callbacks late does not make up for the missed create calls; both counters stay at 0.
  EXPECT_EQ(seen.filter_creates, 0);
  EXPECT_EQ(seen.detector_creates, 0);
  EXPECT_EQ(seen.filter_processes, 1);
}

TEST_F(HooksTest, TeardownForgetsTheContextAndAnotherInitTakesNewCallbacks) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  Seen seen;
  ASSERT_EQ(engine_->SetCustomFilterCallbacks(&seen, kFilter), 0);
  // Held across the teardown so that the context of the old holder can still be inspected
  // afterwards.
  auto old_filter = peer_->custom_filter();
  ASSERT_EQ(engine_->UnInit(), 0);
  Drain();
  EXPECT_EQ(old_filter->context(), nullptr);
  // No holder after the teardown: nothing is stored.
  EXPECT_EQ(engine_->SetCustomFilterCallbacks(&seen, kFilter), 0);
  EXPECT_EQ(old_filter->context(), nullptr);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(engine_->SetCustomFilterCallbacks(&seen, kFilter), 0);
  // Looks at the holder that belongs to the second initialisation, which has to carry the new
  // context.
  EXPECT_EQ(peer_->custom_filter()->context(), &seen);
}

TEST_F(HooksTest, AudioObserverIsRegisteredWithTheDeviceOnly) {
  MakeEngine();
  Seen seen;
  // Before initialisation: nothing to register with, and nothing arrives.
  EXPECT_EQ(engine_->SetAudioDataObserver(&OnAudio, &seen), 0);
  ASSERT_EQ(Init(), 0);
  // The observer object exists since the first call, yet Init does not hand it to the device; only
  // the second SetAudioDataObserver does.
  EXPECT_EQ(trace_->Count("RegisterAudioDataObserver"), 0);
  EXPECT_EQ(engine_->SetAudioDataObserver(&OnAudio, &seen), 0);
  EXPECT_EQ(CallsOf("RegisterAudioDataObserver"),
            std::vector<std::string>{"audio_device0.RegisterAudioDataObserver(set)"});
  EXPECT_EQ(seen.audio_blocks, 0);
}

TEST_F(HooksTest, SnapshotOnlyWhilePreviewing) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  {
    LogCapture log;
    engine_->Snapshot(3, 500);
    EXPECT_TRUE(log.Contains("Snapshot return invalid state"));
  }
  // The refused call must stop in the engine and leave no trace at the render.
  EXPECT_EQ(trace_->Count("Snapshot"), 0);
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  engine_->Snapshot(3, 500);
  EXPECT_EQ(CallsOf("Snapshot"), std::vector<std::string>{"VideoRender6.Snapshot(3,500)"});
}

TEST_F(HooksTest, ASnapshotFunctionSetAfterTheRenderStartedGetsTheNextPicture) {
  Ready();
  Seen seen;
  auto picture = std::make_shared<avcore::SnapshotImage>();
  // The weak pointer does not keep the picture alive, so it expires as soon as the last real owner
  // lets go.
  std::weak_ptr<avcore::SnapshotImage> watch = picture;
  ASSERT_TRUE(Render()->DeliverSnapshot(std::move(picture)));
  EXPECT_TRUE(watch.expired());  // no function: released
  EXPECT_EQ(engine_->SetSnapshotCallback(&OnPicture, &seen), 0);
  // The render was started before the function was set, so this delivery shows that no restart is
  // needed for it to take effect.
  ASSERT_TRUE(Render()->DeliverSnapshot(std::make_shared<avcore::SnapshotImage>()));
  EXPECT_EQ(seen.pictures, 1);
}

TEST_F(HooksTest, DisplayModeWhilePreviewingOnly) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  {
    LogCapture log;
    engine_->SetDisplayMode(2);
    EXPECT_TRUE(log.Contains("SetDisplayMode return invalid state"));
  }
  ASSERT_EQ(engine_->StartPreview(reinterpret_cast<void*>(16), 360, 640, true), 0);
  // Marked after the preview has started, so the expectation below concerns the call made by
  // SetDisplayMode itself.
  Mark();
  engine_->SetDisplayMode(2);
  EXPECT_EQ(CallsOf("SetDisplayMode"), std::vector<std::string>{"VideoRender6.SetDisplayMode(2)"});
  // The mode has to reach the configuration as well as the render.
  EXPECT_EQ(peer_->config()->displayMode, 2);
}

// Walks through the results in the order of the method's own checks: -2 without a canvas, -1
// without a context, then 0 for the set-up and 0 again for the repeat.
TEST_F(HooksTest, VideoCanvasSetUp) {
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  peer_->canvas().Set(nullptr);
  EXPECT_EQ(engine_->InitVideoCanvas(), -2);
  auto canvas = UseCanvas();
  canvas->core().Script("AttachGLContext", 1);  // no context
  EXPECT_EQ(engine_->InitVideoCanvas(), -1);
  // Without a context the method returns before it gets to Initial.
  EXPECT_EQ(trace_->Count("Initial", "VideoCanvas7"), 0);
  canvas->core().Script("AttachGLContext", 0);
  // InitVideoCanvas takes the size from these two fields, so 368 and 640 must show up as the last
  // arguments of Initial.
  peer_->config()->videoEncodingWidht = 368;
  peer_->config()->videoEncodingHeight = 640;
  Mark();
  EXPECT_EQ(engine_->InitVideoCanvas(), 0);
  EXPECT_EQ(CallsOf("Initial", "VideoCanvas7"),
            std::vector<std::string>{"VideoCanvas7.Initial(0,3,368,640)"});
  // One event in total: the attempts that ended in -2 and -1 returned before sending it.
  EXPECT_EQ(CountEvent(0xF003020C), 1);
  // Once set up, a second call does nothing.
  EXPECT_EQ(engine_->InitVideoCanvas(), 0);
  EXPECT_EQ(trace_->Count("Initial", "VideoCanvas7"), 1);
}

TEST_F(HooksTest, VideoCanvasTakesI420ForTheSoftwareEncoderAndPassesFailures) {
  config_.encoderMode = 1;
  MakeEngine();
  ASSERT_EQ(Init(), 0);
  auto canvas = UseCanvas();
  // An arbitrary failure code, to show that it comes back unchanged and leaves render_initialised
  // at 0, which is what lets the second attempt reach the canvas.
  canvas->core().Script("Initial", 7);
  EXPECT_EQ(engine_->InitVideoCanvas(), 7);
  EXPECT_EQ(peer_->render_initialised(), 0);
  canvas->core().Script("Initial", 0);
  EXPECT_EQ(engine_->InitVideoCanvas(), 0);
  const auto calls = trace_->Calls("Initial", "VideoCanvas7");
  ASSERT_EQ(calls.size(), 2u);
  // Compares only the first two arguments, the leading 0 and format 5, since the size does not
  // matter here.
  EXPECT_EQ(calls[1].args.substr(0, 4), "0,5,");
  EXPECT_EQ(peer_->render_initialised(), 1);
}

}  // namespace
}  // namespace engine
