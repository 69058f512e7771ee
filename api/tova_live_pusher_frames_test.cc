// The per-frame functions the pusher hands the engine (filter, detector,
// snapshot), driven through what the recording engine fake kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher_for_call.h"
#include "api/testing/fake_engine.h"
#include "api/testing/recording_frame_delegates.h"
#include "api/testing/tova_live_pusher_test_peer.h"
#include "api/tova_live_pusher.h"
#include "platform/thread/thread.h"

namespace {

using api_testing::FakeEnvironment;
using api_testing::RecordingFrameDelegates;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Runs `fn` on a thread with the given name and waits for it.
template <typename Fn>
void OnThread(const std::string& name, Fn fn) {
  // Capturing by reference works because join() keeps this frame alive until the thread ends. The
  // name is set before `fn` runs so that recorded calls carry it.
  std::thread t([&] {
    plat::SetCurrentThreadName(name);
    fn();
  });
  t.join();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the deadline is looked at, so it runs at least once even with a
  // limit of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A render picture that counts its destructions.
std::atomic<int> g_pictures_freed{0};
class CountedPicture : public avcore::SnapshotImage {
 public:
  // Runs when the last shared_ptr goes, whichever of the test, a queued block or an image held it,
  // so the counter marks the real end of the pixels.
  ~CountedPicture() override { ++g_pictures_freed; }
};
// The defaults pass the checks in SnapshotImageFromPicture: 720 * 4 = 2880 bytes per row, and 2880
// * 1280 = 3686400 bytes in all. Other sizes get a buffer of exactly stride * height.
std::shared_ptr<avcore::SnapshotImage> Picture(int width = 720, int height = 1280,
                                                int stride = 2880) {
  auto picture = std::make_shared<CountedPicture>();
  picture->width = width;
  picture->height = height;
  picture->stride = stride;
  picture->rgba.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0xff);
  return picture;
}

class PusherFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by the whole process, so each test starts it again from zero.
    g_pictures_freed = 0;
    pusher_ = TovaLivePusher::initWithConfig(nullptr);
    ASSERT_TRUE(pusher_);
    engine_ = env_.engine();
    ASSERT_TRUE(engine_);
  }
  // The hook set by HoldSnapshotBlocks captures the fixture; left in place, it would push into a
  // destroyed object during a later test.
  void TearDown() override { api::SetSnapshotQueueForTesting(nullptr); }

  // Snapshot deliveries are kept here instead of reaching the global queue.
  void HoldSnapshotBlocks() {
    api::SetSnapshotQueueForTesting([this](plat::Block block) {
      std::lock_guard<std::mutex> l(blocks_lock_);
      blocks_.push_back(std::move(block));
    });
  }
  // Empties the list and gives the blocks to the caller, who runs them without the lock. The
  // return value is built before the guard lets go, so a block queued at the same moment cannot
  // slip into a half-moved list.
  std::vector<plat::Block> TakeBlocks() {
    std::lock_guard<std::mutex> l(blocks_lock_);
    return std::move(blocks_);
  }

  FakeEnvironment env_;
  std::shared_ptr<TovaLivePusher> pusher_;
  // Not an owner: a test that drops the pusher and still calls the engine has to hold the engine
  // itself.
  api_testing::FakeLivePusherEngine* engine_ = nullptr;
  std::mutex blocks_lock_;
  std::vector<plat::Block> blocks_;
};

// kNone sets no delegate, kSilent sets a plain base-class object that overrides nothing, and
// kAnswers sets the recorder. kNullContext also sets the recorder but calls with a null context,
// so a missing call is due to the context alone.
enum class Delegate { kNullContext, kNone, kSilent, kAnswers };

// Runs six engine functions through four delegate cases each, 24 rows, and compares the value
// returned and the delegate call recorded with the row.
TEST_F(PusherFramesTest, ForwardingTable) {
  // Registered once at creation, with the pusher as context.
  ASSERT_TRUE(engine_->filter_create() && engine_->filter_process() &&
              engine_->filter_destroy());
  ASSERT_TRUE(engine_->detector_create() && engine_->detector_process() &&
              engine_->detector_destroy());
  EXPECT_EQ(engine_->filter_context(), api::CallContext(pusher_.get()));
  EXPECT_EQ(engine_->detector_context(), api::CallContext(pusher_.get()));

  struct Row {
    const char* function;
    Delegate delegate;
    // The create and destroy functions return nothing, so their rows expect the 0 that `result`
    // starts with.
    int64_t result;  // for the process functions
    const char* call;  // the delegate call, or "" for none
  };
  // Too large for 32 bits, so a detector answer cut down to int on its way back would show.
  constexpr int64_t kDetected = 1234567890123;
  // The recorder writes numbers in decimal: 4660 is the 0x1234 passed as gl_context and 20480 is
  // the 0x5000 passed as data. For filter.process the fall-back is 7, the texture passed in, while
  // the answering delegate gives 0.
  const Row rows[] = {
      {"filter.create", Delegate::kNullContext, 0, ""},
      {"filter.create", Delegate::kNone, 0, ""},
      {"filter.create", Delegate::kSilent, 0, ""},
      {"filter.create", Delegate::kAnswers, 0, "onCreate 4660"},
      {"filter.process", Delegate::kNullContext, 7, ""},
      {"filter.process", Delegate::kNone, 7, ""},
      {"filter.process", Delegate::kSilent, 7, ""},
      {"filter.process", Delegate::kAnswers, 0, "onProcess 7 64 32 99"},
      {"filter.destroy", Delegate::kNullContext, 0, ""},
      {"filter.destroy", Delegate::kNone, 0, ""},
      {"filter.destroy", Delegate::kSilent, 0, ""},
      {"filter.destroy", Delegate::kAnswers, 0, "onDestory"},
      {"detector.create", Delegate::kNullContext, 0, ""},
      {"detector.create", Delegate::kNone, 0, ""},
      {"detector.create", Delegate::kSilent, 0, ""},
      {"detector.create", Delegate::kAnswers, 0, "onCreateDetector"},
      {"detector.process", Delegate::kNullContext, 0, ""},
      {"detector.process", Delegate::kNone, 0, ""},
      {"detector.process", Delegate::kSilent, 0, ""},
      {"detector.process", Delegate::kAnswers, kDetected,
       "onDetectorProcess 20480 640 480 90 3 77"},
      {"detector.destroy", Delegate::kNullContext, 0, ""},
      {"detector.destroy", Delegate::kNone, 0, ""},
      {"detector.destroy", Delegate::kSilent, 0, ""},
      {"detector.destroy", Delegate::kAnswers, 0, "onDestoryDetector"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.function) + " case " +
                 std::to_string(static_cast<int>(row.delegate)));
    // A new recorder for each row, so calls from earlier rows cannot be counted.
    auto recording = std::make_shared<RecordingFrameDelegates>();
    recording->filter_answer = 0;  // a texture id of 0 is passed back as it is
    recording->detector_answer = kDetected;
    auto silent_filter = std::make_shared<TovaLivePusherCustomFilterDelegate>();
    auto silent_detector = std::make_shared<TovaLivePusherCustomDetectorDelegate>();
    switch (row.delegate) {
      case Delegate::kNone:
        pusher_->setCustomFilterDelegate(nullptr);
        pusher_->setCustomDetectorDelegate(nullptr);
        break;
      case Delegate::kSilent:
        pusher_->setCustomFilterDelegate(silent_filter);
        pusher_->setCustomDetectorDelegate(silent_detector);
        break;
      default:  // a null context must not reach an answering delegate either
        pusher_->setCustomFilterDelegate(recording);
        pusher_->setCustomDetectorDelegate(recording);
    }
    void* context = row.delegate == Delegate::kNullContext ? nullptr : api::CallContext(pusher_.get());
    const std::string fn = row.function;
    int64_t result = 0;
    OnThread("VideoRender6_tid", [&] {
      if (fn == "filter.create") engine_->filter_create()(context, reinterpret_cast<void*>(0x1234));
      if (fn == "filter.process") result = engine_->filter_process()(7, 64, 32, 99, context);
      if (fn == "filter.destroy") engine_->filter_destroy()(context);
      if (fn == "detector.create") engine_->detector_create()(context);
      if (fn == "detector.process") {
        result = engine_->detector_process()(0x5000, 640, 480, 90, 3, 77, context);
      }
      if (fn == "detector.destroy") engine_->detector_destroy()(context);
    });
    EXPECT_EQ(result, row.result);
    const auto calls = recording->Calls();
    if (*row.call) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].text, row.call);
      EXPECT_EQ(calls[0].pusher, pusher_.get());
      // The delegate runs on the very thread the engine called from, with no hop to a queue.
      EXPECT_EQ(calls[0].thread, "VideoRender6_tid");
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(PusherFramesTest, ProcessAnswersPassBackUnchanged) {
  auto recording = std::make_shared<RecordingFrameDelegates>();
  pusher_->setCustomFilterDelegate(recording);
  pusher_->setCustomDetectorDelegate(recording);
  // 0 and -1 are ordinary answers here; taking either for "no answer" would give 9, the texture
  // passed in.
  for (int answer : {0, 1, 42, -1}) {
    recording->filter_answer = answer;
    EXPECT_EQ(engine_->filter_process()(9, 1, 1, 0, api::CallContext(pusher_.get())), answer);
  }
  // The last value, 2^40, needs more than 32 bits, and -5 checks that the sign survives.
  for (int64_t answer : {int64_t{0}, int64_t{-5}, int64_t{1} << 40}) {
    recording->detector_answer = answer;
    EXPECT_EQ(engine_->detector_process()(1, 1, 1, 0, 0, 0, api::CallContext(pusher_.get())), answer);
  }
}

// The application drops its last reference from inside the delegate: the
// call finishes on a live pusher and the teardown leaves the render thread.
TEST_F(PusherFramesTest, PusherOutlivesACallThatDropsTheLastReference) {
  auto recording = std::make_shared<RecordingFrameDelegates>();
  recording->filter_answer = 11;
  pusher_->setCustomFilterDelegate(recording);
  // Watches the pusher without keeping it alive.
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  bool alive_after_drop = false;
  // Runs inside the delegate call. Resetting pusher_ drops the test's reference, so a pusher that
  // is still alive afterwards is held by the call in progress.
  recording->SetObserver([&](const api_testing::FrameCall& call) {
    pusher_.reset();
    alive_after_drop = !weak.expired();
    call.pusher->getLiveStatus();  // still safe to use
  });
  void* context = engine_->filter_context();
  int result = 0;
  OnThread("VideoRender6_tid", [&] { result = engine_->filter_process()(5, 8, 8, 0, context); });
  EXPECT_EQ(result, 11);
  EXPECT_TRUE(alive_after_drop);
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  // expired() turns true as soon as the last reference goes, before the destructor has finished,
  // so the engine's own end is waited for separately.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : env_.log.Calls()) {
      if (c.name == "~Engine") return true;
    }
    return false;
  }));
  for (const auto& c : env_.log.Calls()) {
    if (c.name == "~Engine") {
      // A teardown on the calling thread would be logged as VideoRender6_tid.
      EXPECT_EQ(c.thread_name, "global_queue");
    }
  }
}

// The engine outlives the pusher (another thread still holds it): its
// functions keep the pusher's number as context and may still run. They
// find no pusher and give the fall-backs; nothing reads the freed pusher.
TEST_F(PusherFramesTest, EngineFunctionsAfterThePusherHasGoneFindNothing) {
  auto recording = std::make_shared<RecordingFrameDelegates>();
  recording->filter_answer = 11;
  recording->detector_answer = 12;
  pusher_->setCustomFilterDelegate(recording);
  pusher_->setCustomDetectorDelegate(recording);
  pusher_->setSnapshotDelegate(recording);
  pusher_->setAudioSampleDelegate(std::make_shared<TovaLivePusherAudioSampleDelegate>());
  // The snapshot receiver is registered by a request, not at creation, so one is made here to give
  // the engine a function and context to call later.
  pusher_->snapshot(1, 0);
  HoldSnapshotBlocks();
  // Keeps engine_ usable after the pusher is reset below.
  std::shared_ptr<api::LivePusherEngine> held = TovaLivePusherTestPeer(pusher_.get()).sharedEngine();
  ASSERT_TRUE(held);
  void* filter = engine_->filter_context();
  void* detector = engine_->detector_context();
  void* snapshot = engine_->snapshot_context();
  void* audio = engine_->audio_observer_context();
  // Shows that the delegate answers while the pusher lives, so the 5 expected further down is the
  // fall-back and not a delegate that was never set.
  ASSERT_EQ(engine_->filter_process()(5, 8, 8, 0, filter), 11);
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  pusher_.reset();
  ASSERT_TRUE(weak.expired());
  // Forgets the call just made, so the final check sees only calls made after the pusher went.
  recording->Clear();

  EXPECT_EQ(engine_->filter_process()(5, 8, 8, 0, filter), 5);
  EXPECT_EQ(engine_->detector_process()(1, 8, 8, 0, 0, 0, detector), 0);
  engine_->filter_create()(filter, nullptr);
  engine_->filter_destroy()(filter);
  engine_->detector_create()(detector);
  engine_->detector_destroy()(detector);
  engine_->snapshot_function()(Picture(), snapshot);
  EXPECT_EQ(g_pictures_freed.load(), 1);
  EXPECT_TRUE(TakeBlocks().empty());
  int16_t block[480] = {};
  engine_->audio_observer()(block, 480, 2, 1, 48000, audio);
  EXPECT_TRUE(recording->Calls().empty());
  // Gives up the test's hold on the engine, so engine_ must not be used past this point.
  held.reset();
}

// The application drops its last reference on its own thread while a call
// is in flight on the detector's thread: the call ends on a live pusher and
// the teardown still leaves the engine's thread.
TEST_F(PusherFramesTest, ALastReferenceDroppedElsewhereDuringACallLeavesTheEngineThread) {
  auto recording = std::make_shared<RecordingFrameDelegates>();
  recording->detector_answer = 3;
  pusher_->setCustomDetectorDelegate(recording);
  // `inside` tells the test that the call has reached the delegate, and `dropped` lets it go on.
  // Without the first, pusher_.reset() could run before the call began, which would then find no
  // pusher and return 0 instead of 3.
  std::promise<void> inside;
  std::promise<void> dropped;
  // Good for a single call: a second set_value() on the same promise would throw.
  recording->SetObserver([&](const api_testing::FrameCall&) {
    inside.set_value();
    dropped.get_future().wait();
  });
  std::weak_ptr<TovaLivePusher> weak = pusher_;
  void* context = engine_->detector_context();
  int64_t result = 0;
  std::thread detect([&] {
    plat::SetCurrentThreadName("VideoDet13_tid");
    result = engine_->detector_process()(1, 8, 8, 0, 0, 0, context);
  });
  inside.get_future().wait();
  pusher_.reset();
  EXPECT_FALSE(weak.expired());  // the call holds it
  dropped.set_value();
  detect.join();
  EXPECT_EQ(result, 3);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : env_.log.Calls()) {
      if (c.name == "~Engine") return true;
    }
    return false;
  }));
  for (const auto& c : env_.log.Calls()) {
    if (c.name == "~Engine") {
      EXPECT_EQ(c.thread_name, "global_queue");
    }
  }
}

TEST_F(PusherFramesTest, SnapshotRequestRegistersTheReceiverFirst) {
  // Drops what creating the pusher logged, so the checks below see the snapshot requests alone.
  env_.log.Clear();
  // Requests with a first argument of 0 or below make no engine call, not even the one that
  // registers the receiver.
  pusher_->snapshot(0, 500);
  pusher_->snapshot(-1, 500);
  EXPECT_TRUE(env_.log.Names().empty());
  pusher_->snapshot(3, 500);
  Lines calls;
  for (const auto& c : env_.log.Calls()) calls.push_back(c.name + " " + c.args);
  // The order matters: an engine asked for pictures before it has a receiver could have one ready
  // with nowhere to send it.
  EXPECT_EQ(calls, (Lines{"SetSnapshotCallback function context", "Snapshot 3 500"}));
  EXPECT_EQ(engine_->snapshot_context(), api::CallContext(pusher_.get()));
}

TEST_F(PusherFramesTest, SnapshotReachesTheDelegateOnAGlobalQueueThread) {
  auto recording = std::make_shared<RecordingFrameDelegates>();
  pusher_->setSnapshotDelegate(recording);
  pusher_->snapshot(1, 0);
  auto picture = Picture();
  // Taken before the picture is moved away. Moving the shared_ptr leaves the byte buffer where it
  // is, so the address can be compared with the image's.
  const uint8_t* pixels = picture->rgba.data();
  OnThread("VideoRender6_tid", [&] {
    engine_->snapshot_function()(std::move(picture), engine_->snapshot_context());
  });
  // No hook is set in this test, so the delivery goes through the real global queue and has to be
  // waited for.
  ASSERT_TRUE(recording->WaitFor("onSnapshot", 1));
  auto calls = recording->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "onSnapshot 720x1280");
  EXPECT_EQ(calls[0].thread, "global_queue");
  EXPECT_EQ(calls[0].pusher, pusher_.get());
  const auto& image = calls[0].image;
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bytesPerRow(), 2880);
  EXPECT_TRUE(image->premultiplied());
  EXPECT_EQ(image->data(), pixels);  // no copy
  // The picture lives exactly as long as the image.
  EXPECT_EQ(g_pictures_freed.load(), 0);
  // `calls` and the recorder each hold the image, so both are cleared before the picture can go.
  // `image` refers into `calls` and must not be read after this.
  calls.clear();
  recording->Clear();
  // The delivery block may still be returning.
  EXPECT_TRUE(WaitUntil([] { return g_pictures_freed.load() > 0; }));
  EXPECT_EQ(g_pictures_freed.load(), 1);
}

TEST_F(PusherFramesTest, SnapshotWithoutAReceiverIsFreedAtOnce) {
  HoldSnapshotBlocks();
  auto fn = &api::SnapshotImageCallback;
  // No context, then no delegate, then a delegate that has gone.
  fn(Picture(), nullptr);
  // The temporary picture has no other owner, so a count of 1 right after the call means that
  // nothing kept it.
  EXPECT_EQ(g_pictures_freed.load(), 1);
  fn(Picture(), pusher_.get());
  EXPECT_EQ(g_pictures_freed.load(), 2);
  {
    auto gone = std::make_shared<RecordingFrameDelegates>();
    pusher_->setSnapshotDelegate(gone);
  }
  fn(Picture(), pusher_.get());
  EXPECT_EQ(g_pictures_freed.load(), 3);
  EXPECT_TRUE(TakeBlocks().empty());
}

TEST_F(PusherFramesTest, SnapshotForAPusherGoneBeforeDeliveryIsFreedInTheBlock) {
  HoldSnapshotBlocks();
  auto recording = std::make_shared<RecordingFrameDelegates>();
  pusher_->setSnapshotDelegate(recording);
  api::SnapshotImageCallback(Picture(), api::CallContext(pusher_.get()));
  auto blocks = TakeBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  // The waiting block owns the picture, so nothing is freed yet.
  EXPECT_EQ(g_pictures_freed.load(), 0);
  pusher_.reset();
  blocks[0]();
  // Checked before blocks.clear(): running the block frees the picture, though the block itself
  // still exists.
  EXPECT_EQ(g_pictures_freed.load(), 1);
  blocks.clear();
  EXPECT_EQ(g_pictures_freed.load(), 1);
  EXPECT_TRUE(recording->Calls().empty());
}

TEST_F(PusherFramesTest, SnapshotToADelegateWithoutTheMethodIsDroppedAfterDelivery) {
  HoldSnapshotBlocks();
  // The base-class object is not null, so the receiver still queues a block; only the delivery
  // itself does nothing.
  auto silent = std::make_shared<TovaLivePusherSnapshotDelegate>();
  pusher_->setSnapshotDelegate(silent);
  api::SnapshotImageCallback(Picture(), api::CallContext(pusher_.get()));
  auto blocks = TakeBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  blocks[0]();
  // The image was made and passed to onSnapshot, then released with the block's local variables,
  // taking the picture with it.
  EXPECT_EQ(g_pictures_freed.load(), 1);
}

// Pictures whose rows do not fit their bytes never become images.
TEST_F(PusherFramesTest, MalformedSnapshotPicturesAreDropped) {
  HoldSnapshotBlocks();
  auto recording = std::make_shared<RecordingFrameDelegates>();
  // Without a delegate the receiver would return before queueing, and the malformed picture would
  // never reach the check in the block.
  pusher_->setSnapshotDelegate(recording);
  struct Case {
    int width, height, stride;
    size_t bytes;
  };
  // In turn: a stride one byte under 720 * 4, a buffer one byte short of 3686400, a zero width, a
  // negative height, and a negative width. In the last, the stride of -16 equals width * 4, so the
  // row check alone would let it through.
  const Case cases[] = {{720, 1280, 2879, 2880u * 1280}, {720, 1280, 2880, 2880u * 1280 - 1},
                        {0, 1280, 2880, 2880u * 1280},   {720, -1, 2880, 2880u * 1280},
                        {-4, 2, -16, 64}};
  int freed = 0;
  for (const Case& c : cases) {
    // Starts as a valid 4x4 picture with 16 bytes per row; the fields are then overwritten with
    // the case's values.
    auto picture = Picture(4, 4, 16);
    picture->width = c.width;
    picture->height = c.height;
    picture->stride = c.stride;
    picture->rgba.assign(c.bytes, 0);
    // Passed as a copy, so the picture survives this direct check. The next call moves the test's
    // own reference away, leaving the queued block as the sole owner.
    EXPECT_FALSE(api::SnapshotImageFromPicture(picture));
    api::SnapshotImageCallback(std::move(picture), api::CallContext(pusher_.get()));
    // The returned list lives until the loop ends, so each block still exists while it runs.
    for (auto& block : TakeBlocks()) block();
    // Each picture must be gone by the end of its own round, so a leak shows at the case that
    // caused it.
    EXPECT_EQ(g_pictures_freed.load(), ++freed);
  }
  EXPECT_TRUE(recording->Calls().empty());
}

}  // namespace
