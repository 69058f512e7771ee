// Detect plugin: geometry log, detector calls on the plugin queue, backlog
// shedding and recovery, forwarding to every link.
#include "video/capture/video_detect_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/rtc_base/logging.h"
#include "video/capture/log_lines_for_test.h"

namespace avcore {
namespace {

// Counts its calls; Process may be held until released.
class CountingDetector : public ICustomDetector {
 public:
  int32_t Create() override { return ++creates, 0; }
  int32_t Destroy() override { return ++destroys, 0; }
  int32_t Process(const uint8_t* data, int32_t, int32_t, int32_t, int32_t, int64_t) override {
    thread = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mu);
    seen.push_back(data[0]);
    // Wakes WaitSeen before blocking, so a test knows the frame is inside Process while it is
    // still held.
    cv.notify_all();
    // Waiting gives up mu, so Hold, Release and Seen still work while the queue thread is parked
    // here.
    cv.wait(lock, [&] { return !hold; });
    return 0;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Has no timeout. The list is not cleared between rounds, so n counts from the start of the
  // test.
  void WaitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return seen.size() >= n; });
  }
  std::vector<uint8_t> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  std::atomic<int> creates{0}, destroys{0};
  std::thread::id thread;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<uint8_t> seen;
};

class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner) : PluginInterface(owner, 6, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    std::lock_guard<std::mutex> lock(mu);
    // A frame with null data_ still adds one mark, 0xFF.
    marks.push_back(frame->data_ ? frame->data_[0] : 0xFF);
    return 0;
  }
  std::vector<uint8_t> Marks() {
    // Drains the sink's own queue, so frames already forwarded to it are recorded before the copy
    // is taken.
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    return marks;
  }
  std::mutex mu;
  std::vector<uint8_t> marks;
};

std::shared_ptr<lynx::VideoFrame> Frame(int w, int h, uint8_t mark, int rotation = 0) {
  // Chroma strides round up, so a width of 5 would get 3 bytes a row.
  const int strides[4] = {w, (w + 1) / 2, (w + 1) / 2, 0};
  auto f = std::make_shared<lynx::VideoFrame>(w, h, strides, I420, 0, rotation);
  f->data_[0] = mark;
  return f;
}

// Links one plugin to one sink in a fresh core for each test. No detector is installed here, so
// tests that need one set it with their own target size.
class DetectPluginTest : public testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    plugin_ = std::make_shared<VideoDetectPlugin>(core_.get(), 13);
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<SinkPlugin>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
    ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  void TearDown() override {
    // A detector still held, for instance after a failed assertion, would keep the queue thread
    // stuck in Process during the shutdown below.
    detector_->Release();
    plugin_->CommonUninit();
    sink_->CommonUninit();
    core_->UnlinkAll();
  }
  void Send(std::shared_ptr<lynx::VideoFrame> f) { core_->SendData(plugin_, std::move(f)); }
  // Waits for the queue's data to drain before flushing, so that the flush
  // marker never counts as a waiting frame.
  void Settle() {
    while (plugin_->GetTaskQueue()->GetDataSize() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    plugin_->GetTaskQueue()->Flush(true, true);
  }

  capture_test::LogLines log_{rtc::LS_DEBUG, rtc::kLogTypePrintf};
  std::shared_ptr<CountingDetector> detector_ = std::make_shared<CountingDetector>();
  // Declared ahead of the plugin and sink, which were given its raw pointer, so it is destroyed
  // after them.
  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<VideoDetectPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
};

TEST_F(DetectPluginTest, GeometryIsLoggedOncePerSize) {
  const std::string same = "deleteX 0.000000, deleteY 0.000000, scaleX 1.000000, scaleY 1.000000";
  // 540 / 720 and 960 / 1280 are both 0.75, so nothing is cut.
  const std::string quarter = "deleteX 0.000000, deleteY 0.000000, scaleX 0.750000, scaleY 0.750000";
  plugin_->SetDetector(detector_, 720, 1280);
  EXPECT_EQ(detector_->creates, 1);
  Send(Frame(720, 1280, 1));
  Send(Frame(720, 1280, 2));
  Settle();
  EXPECT_EQ(log_.Count(same), 1);
  plugin_->SetResolution(540, 960);
  Send(Frame(720, 1280, 3));
  Settle();
  EXPECT_EQ(log_.Count(quarter), 1);
  plugin_->SetResolution(540, 960);  // same size: geometry kept
  Send(Frame(720, 1280, 4));
  Settle();
  // One line for each of the two sizes so far. Setting 540x960 a second time added none.
  EXPECT_EQ(log_.Count("DetectFaceAndLandmark"), 2);
  auto g = plugin_->GeometryForTesting();
  EXPECT_FLOAT_EQ(g.scaleX, 0.75f);

  plugin_->SetResolution(720, 1280);
  // A landscape frame for a portrait target keeps 405 of its 1280 columns, which leaves the 875
  // checked below.
  Send(Frame(1280, 720, 5));
  Settle();
  g = plugin_->GeometryForTesting();
  EXPECT_FLOAT_EQ(g.deleteX, 875.0f);
  EXPECT_FLOAT_EQ(g.deleteY, 0.0f);
  EXPECT_EQ(detector_->Seen(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sink_->Marks(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_NE(detector_->thread, std::this_thread::get_id());

  plugin_->ReleaseDetector();
  EXPECT_EQ(detector_->destroys, 1);
  Send(Frame(16, 16, 6));  // the detector stays held
  Settle();
  EXPECT_EQ(detector_->Seen().size(), 6u);
}

TEST_F(DetectPluginTest, PixelBufferFramesPassWithoutDetection) {
  plugin_->SetDetector(detector_, 720, 1280);
  auto monitor = plugin_->GetTaskQueue()->monitor();
  // The results are thrown away: these reads set the baseline, so the checks at the end cover just
  // the two frames sent below.
  monitor->GetIndexedDelta(kMonitorVideo, 1);
  monitor->GetIndexedDelta(kMonitorVideo, 0);
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, 64, 48);
  const int strides[4] = {64, 64, 0, 0};
  Send(std::make_shared<lynx::VideoFrame>(pb, 64, 48, TEXTURE_OES, strides, 0, 0));
  Send(Frame(64, 48, 7));
  Settle();
  EXPECT_EQ(detector_->Seen(), std::vector<uint8_t>{7});
  EXPECT_EQ(sink_->Marks().size(), 2u);
  // Two frames, one count under each state, because only the frame given to the detector had its
  // state set to normal.
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, 1), 1);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorVideo, 0), 1);
}

TEST_F(DetectPluginTest, SlowDetectorShedsTheFrameFindingABacklogOfSix) {
  plugin_->SetDetector(detector_, 16, 16);
  // Five frames waiting behind the one in the detector: all pass.
  detector_->Hold();
  Send(Frame(16, 16, 1));
  // Frame 1 must have left the queue before the others are sent, or it would count as waiting too.
  detector_->WaitSeen(1);
  // Frame 2 is taken with four still waiting, a backlog of 4 + 1 = 5, which is under the limit of
  // 6.
  for (uint8_t m = 2; m <= 6; ++m) Send(Frame(16, 16, m));
  detector_->Release();
  Settle();
  EXPECT_EQ(sink_->Marks(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Six waiting: the first of them finds a backlog of six and is dropped.
  detector_->Hold();
  Send(Frame(16, 16, 10));
  // Six frames from the first round plus frame 10 make seven.
  detector_->WaitSeen(7);
  // Frame 11 leaves five waiting, so its backlog is 6 and it is dropped. Frame 12 finds 4 + 1 = 5
  // and passes.
  for (uint8_t m = 11; m <= 16; ++m) Send(Frame(16, 16, m));
  detector_->Release();
  Settle();
  EXPECT_EQ(sink_->Marks(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 10, 12, 13, 14, 15, 16}));
  EXPECT_EQ(log_.Count("Video Remain Count: 6 > maxCount 5, ignore this frame"), 1);
}

TEST_F(DetectPluginTest, PathRecoversAfterTheQueueOverflowed) {
  plugin_->SetDetector(detector_, 16, 16);
  detector_->Hold();
  Send(Frame(16, 16, 1));
  detector_->WaitSeen(1);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    // The held detector keeps the queue from draining, and a non-zero result means the frame was
    // refused.
    refused += core_->SendData(plugin_, Frame(16, 16, 2)) != 0;
  }
  EXPECT_GT(refused, 0);  // past the queue's limit
  detector_->Release();
  Settle();
  const size_t before = sink_->Marks().size();
  for (uint8_t m = 100; m < 110; ++m) {
    Send(Frame(16, 16, m));
    // Settling after each frame keeps the backlog at 1, so all ten must get through.
    Settle();
  }
  auto marks = sink_->Marks();
  ASSERT_EQ(marks.size(), before + 10);
  EXPECT_EQ(marks.back(), 109);
  EXPECT_EQ(detector_->Seen().back(), 109);
}

TEST_F(DetectPluginTest, UnlinkOfAnUnknownLinkChangesNothing) {
  EXPECT_EQ(plugin_->LinkCountForTesting(), 1u);
  // Has the same ends as the real link but is a different object, so it must not match.
  auto stranger = std::make_shared<PluginLinkInfo>(plugin_, sink_, nullptr);
  // Runs on the plugin's queue because the link list has no lock of its own.
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    plugin_->OnSourceUnlink(stranger);
    plugin_->OnSourceUnlink(nullptr);
  });
  EXPECT_EQ(plugin_->LinkCountForTesting(), 1u);
  Send(Frame(16, 16, 3));
  Settle();
  EXPECT_EQ(sink_->Marks(), std::vector<uint8_t>{3});
  ASSERT_EQ(core_->UnLinkSourceDest(plugin_, sink_, nullptr), 0);
  Settle();
  EXPECT_EQ(plugin_->LinkCountForTesting(), 0u);
}

}  // namespace
}  // namespace avcore
