/*
 * Drives a VideoEncoderPlugin through the message core and checks the packets, state reports and
 * notices that come out. A test configures the plugin with InitEnc, links it to a recording sink,
 * sends raw frames into its task queue and then waits, because encoding and delivery run on other
 * threads. A probe encoder sits between the plugin and the hardware encoder to record the calls
 * made on it. In scripted mode it encodes nothing and the test plays the output itself. The
 * plugin's clock is a variable that the tests move by hand, so rates and time limits have exact
 * expected values. Draining the plugin's queue shows that frames were handled, while packets need
 * a separate wait on the sink.
 */
#include "video/encoder/video_encoder_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/media/lynx_frames.h"
#include "foundation/media/lynx_video_frame.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "engine/plugin_factory.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/encoder/component/video_toolbox_encoder.h"
#include "foundation/media/packet.h"
#include "platform/videotoolbox/videotoolbox.h"

namespace avcore {
namespace {

using std::chrono::milliseconds;

// One VideoEncoderStateRsp in flat form: param1 holds its target_fps and param2 its result. For
// kVencError these two carry the major and minor error codes, which are negative numbers, so the
// error test casts them back to int32_t.
struct StateReport {
  uint32_t code;
  uint32_t param1;
  uint32_t param2;
};

// The part of an ExEventMsg that the tests compare. The 64-bit value has room for a pointer, which
// the surface window notice sends.
struct Notice {
  uint64_t id;
  uint32_t param0;
  uint32_t param1;
  uint64_t value;
};

// Records what arrives on its link or by message.
class Recorder : public PluginInterface {
 public:
  Recorder(MicroCoreHandler* owner, uint32_t id) : PluginInterface(owner, id, "Recorder", "rec", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  // Keeps packets in order of arrival and ignores other data. The waiting test is woken under the
  // same lock that guards the vector, so it can't miss a packet.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    if (auto packet = std::dynamic_pointer_cast<VideoPacket>(data)) {
      std::lock_guard<std::mutex> lock(mu);
      packets.push_back(packet);
      cv.notify_all();
    }
    return 0;
  }
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override {
    if (auto* ex = dynamic_cast<ExEventMsg*>(msg.get())) {
      std::lock_guard<std::mutex> lock(mu);
      notices.push_back({ex->event_id, ex->param0, ex->param1, ex->value});
      cv.notify_all();
    }
    return 0;
  }
  // Waits until `pred` holds (under the lock) or 20 s passed.
  bool WaitFor(const std::function<bool()>& pred) {
    // The predicate runs with mu held, so it must read packets or notices directly. Calling
    // Packets() or Notices() inside it would lock the same non-recursive mutex twice.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  // Returns a copy, so a test can index it while later packets still arrive. The packets
  // themselves are shared, not cloned.
  std::vector<std::shared_ptr<VideoPacket>> Packets() {
    std::lock_guard<std::mutex> lock(mu);
    return packets;
  }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(mu);
    return notices;
  }

  // Public so that a test can hold it while clearing notices between two pushes.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<VideoPacket>> packets;
  std::vector<Notice> notices;
};

// Fills the three planes with one shade. The render times are offset from the pts so that a test
// can see where a packet took them from: a pts of 80000 us gives begin 82 ms and end 85 ms, while
// MakeEncoded would give 83 and 87.
std::shared_ptr<lynx::VideoFrame> MakeI420(int w, int h, int64_t pts_us, uint8_t shade = 80) {
  const int strides[4] = {w, w / 2, w / 2, 0};
  auto frame = std::make_shared<lynx::VideoFrame>(w, h, strides, I420, pts_us, 0);
  std::memset(frame->data_, shade, static_cast<size_t>(frame->size_));
  frame->render_begin_ms_ = pts_us / 1000 + 2;
  frame->render_end_ms_ = pts_us / 1000 + 5;
  return frame;
}

// Wraps a BGRA pixel buffer in a frame marked ARGB. The mismatch matters: the refusal test expects
// the log to name both formats.
std::shared_ptr<lynx::VideoFrame> MakeBgra(int w, int h, int64_t pts_us) {
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, w, h);
  buffer->LockBaseAddress(0);
  // Goes row by row because a row of the buffer may be longer than w * 4 bytes. Each row gets its
  // own number as fill, wrapping to 0 at row 256, so the picture isn't flat. The base address is
  // used only between the lock and unlock calls.
  for (int y = 0; y < h; ++y) std::memset(buffer->BaseAddress() + y * buffer->BytesPerRow(), y & 0xFF, w * 4);
  buffer->UnlockBaseAddress(0);
  const int strides[4] = {static_cast<int>(buffer->BytesPerRow()), 0, 0, 0};
  auto frame = std::make_shared<lynx::VideoFrame>(buffer, w, h, ARGB, strides, pts_us, 0);
  frame->render_begin_ms_ = pts_us / 1000 + 2;
  frame->render_end_ms_ = pts_us / 1000 + 5;
  return frame;
}


// An encoder that forwards to the hardware encoder when it has one, and
// records what the plugin asks of it.
class ProbeEncoder : public avbase::VideoEncoder {
 public:
  // A null inner encoder means scripted mode: calls then succeed without doing anything, except
  // that InitEncode and GetOption answer from the public fields below.
  explicit ProbeEncoder(std::unique_ptr<avbase::VideoEncoder> inner) : inner_(std::move(inner)) {}
  int InitEncode(const avbase::VideoCodecSettings* settings, int mode) override {
    // A copy, since the test reads the settings after InitEnc has returned and the plugin's own
    // object may be gone.
    settings_ = *settings;
    mode_ = mode;
    return inner_ ? inner_->InitEncode(settings, mode) : init_result;
  }
  int Release() override {
    ++releases;
    return inner_ ? inner_->Release() : 0;
  }
  int RegisterEncodeCompleteCallback(avbase::VideoEncoderCallback* callback) override {
    callback_ = callback;
    return inner_ ? inner_->RegisterEncodeCompleteCallback(callback) : 0;
  }
  int Encode(std::shared_ptr<avbase::VideoFrame> frame, int frame_type) override {
    {
      // The lock covers only the recording and is released before forwarding. The inner Encode can
      // block on purpose, and UnInitEncDropsQueuedFramesAndReleasesOnce polls FrameTypes()
      // meanwhile; holding the lock across the call would hang that test.
      std::lock_guard<std::mutex> lock(mu);
      frame_types.push_back(frame_type);
      frames.push_back(frame);
    }
    return inner_ ? inner_->Encode(frame, frame_type) : 0;
  }
  int Flush() override { return inner_ ? inner_->Flush() : 0; }
  std::vector<int> GetSupportedBufferTypes() override { return {0, 15}; }
  int SetRates(uint32_t bitrate_bps, uint32_t frame_rate) override {
    // Not guarded by mu, unlike the frame lists, so a test should drain the plugin's queue before
    // it reads the rates.
    rates.push_back({bitrate_bps, frame_rate});
    return inner_ ? inner_->SetRates(bitrate_bps, frame_rate) : 0;
  }
  int SetOption(std::shared_ptr<avbase::VideoEncoderOptionBase> option) override {
    options.push_back({option->id, option->value});
    return inner_ ? inner_->SetOption(option) : 0;
  }
  int GetOption(std::shared_ptr<avbase::VideoEncoderOptionBase> option) override {
    // Without an inner encoder only these two options are answered. For other ids the value stays
    // as the caller set it, and the result is still 0.
    if (inner_) return inner_->GetOption(option);
    if (option->id == avbase::kOptionIsHardware) option->value = is_hardware;
    if (option->id == avbase::kOptionWidthAlignment) option->value = alignment;
    return 0;
  }
  // The cast is unchecked, so this is for probes over the hardware encoder. On a scripted probe it
  // returns null.
  avbase::VideoToolboxEncoder* hardware() { return static_cast<avbase::VideoToolboxEncoder*>(inner_.get()); }
  avbase::VideoEncoderCallback* callback() { return callback_; }
  std::vector<int> FrameTypes() {
    std::lock_guard<std::mutex> lock(mu);
    return frame_types;
  }

  // This field and the next two count only in scripted mode. The factory overwrites them with its
  // own values at creation, so tests set them on the factory before InitEnc.
  int init_result = 0;
  int64_t is_hardware = 1;
  int64_t alignment = 2;
  int releases = 0;
  avbase::VideoCodecSettings settings_;
  int mode_ = -1;
  std::vector<std::pair<uint32_t, uint32_t>> rates;
  std::vector<std::pair<uint32_t, int64_t>> options;
  std::mutex mu;
  std::vector<int> frame_types;
  // Holds a reference to each frame, which keeps them alive as long as the probe.
  std::vector<std::shared_ptr<avbase::VideoFrame>> frames;

 private:
  std::unique_ptr<avbase::VideoEncoder> inner_;
  avbase::VideoEncoderCallback* callback_ = nullptr;
};

// Makes ProbeEncoders, over the hardware encoder unless `scripted`.
class ProbeFactory : public avbase::VideoEncoderFactory {
 public:
  explicit ProbeFactory(bool scripted) : scripted_(scripted) {}
  avbase::VideoEncoder* CreateVideoEncoder(const avbase::VideoEncoderFormat& format) override {
    // Counts attempts, not encoders: a refused call still adds one. RefusedInitialisations relies
    // on this to tell a configuration turned down before the factory was asked from one turned
    // down after.
    ++created;
    last_format = format;
    if (refuse) return nullptr;
    std::unique_ptr<avbase::VideoEncoder> inner;
    if (!scripted_) inner.reset(hardware_.CreateVideoEncoder(format));
    auto* encoder = new ProbeEncoder(std::move(inner));
    // Set before the encoder is returned, because the plugin calls InitEncode on it inside the
    // same InitEnc. Later changes to the factory's fields reach only encoders made afterwards.
    encoder->init_result = init_result;
    encoder->is_hardware = is_hardware;
    encoder->alignment = alignment;
    last = encoder;
    // The factory is the owner, and the plugin gets a plain pointer. That is why
    // DestroyVideoEncoder deletes nothing and only counts.
    made_.emplace_back(encoder);
    return encoder;
  }
  // Encoders stay alive with the factory, so tests can read them afterwards.
  void DestroyVideoEncoder(avbase::VideoEncoder*) override { ++destroyed; }
  const std::vector<avbase::VideoEncoderFormat>& GetSupportedFormats() override {
    return hardware_.GetSupportedFormats();
  }

  int created = 0;
  int destroyed = 0;
  bool refuse = false;
  int init_result = 0;
  int64_t is_hardware = 1;
  int64_t alignment = 2;
  avbase::VideoEncoderFormat last_format;
  // Borrowed from made_. It is null until the first encoder is made, and a refused creation leaves
  // it pointing at the previous one.
  ProbeEncoder* last = nullptr;

 private:
  bool scripted_;
  avbase::VideoToolboxVideoEncoderFactory hardware_;
  std::vector<std::unique_ptr<ProbeEncoder>> made_;
};

// An encoded unit as the hardware encoder hands it over (start codes).
std::shared_ptr<avbase::EncodedVideoFrame> MakeEncoded(uint32_t type, int64_t pts_us) {
  // Eight bytes, which is where the 64 bits per frame in RatesAreComputedAfterMoreThanASecond come
  // from.
  static const uint8_t kSlice[] = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
  // A heap copy, not a pointer to the static bytes, because the buffer is handed to the frame and
  // isn't freed here.
  auto* data = static_cast<uint8_t*>(std::malloc(sizeof(kSlice)));
  std::memcpy(data, kSlice, sizeof(kSlice));
  auto frame = std::make_shared<avbase::EncodedVideoFrame>(data, sizeof(kSlice), 64, 48, 0, pts_us / 1000,
                                                           pts_us, type, 0, avbase::kVideoCodecH264);
  frame->pts_us_ = pts_us;
  frame->dts_us_ = pts_us;
  // The offsets 3 and 7 differ from the 2 and 5 of the raw frames, so a packet shows whether its
  // render times came from the encoded unit or from the input.
  frame->render_begin_ms_ = pts_us / 1000 + 3;
  frame->render_end_ms_ = pts_us / 1000 + 7;
  return frame;
}

// A small 25 fps push with a key frame every 50 frames, that is every 2 seconds. Tests change
// single fields of the returned copy before InitEnc.
VideoEncoderConfig Config(uint32_t w, uint32_t h, uint32_t input_format = 5) {
  VideoEncoderConfig c;
  c.width = w;
  c.height = h;
  c.bitrate_kbps = 300;
  c.max_bitrate_kbps = 500;
  c.fps = 25;
  c.gop_frames = 50;
  c.input_format = input_format;
  return c;
}

// Sets up one plugin with id 5, a sink with id 12 and a render plugin with id 6 on a shared core.
// Messages sent to id 5 reach the plugin under test, and its notices go to id 6. Derived fixtures
// choose the encoder through scripted_ and default_factory_, which must be set in their
// constructors because SetUp reads them.
class VideoEncoderPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The faults are shared by the whole process, so they are reset both here and in TearDown. A
    // test that ends early can't then pass its faults to the next one.
    plat::VTResetFaultsForTesting();
    // Registered before the plugin exists, so that no report is lost.
    core_.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (auto* rsp = dynamic_cast<const VideoEncoderStateRsp*>(msg.get())) {
        std::function<void(const StateReport&)> hook;
        {
          std::lock_guard<std::mutex> lock(mu_);
          reports_.push_back({rsp->state, rsp->target_fps, rsp->result});
          // The hook is copied under the lock and called after it is released. It can therefore
          // call Reports(), which takes mu_ itself, or call back into the plugin without a
          // deadlock.
          hook = on_report_;
        }
        if (hook) hook({rsp->state, rsp->target_fps, rsp->result});
      }
      return 0;
    });
    // With default_factory_ set, factory_ stays null and the plugin makes its own encoders. Such
    // tests can't use factory_->last.
    if (!default_factory_) factory_ = std::make_shared<ProbeFactory>(scripted_);
    plugin_ = std::make_shared<VideoEncoderPlugin>(&core_, 5, factory_);
    // The plugin reads this on its own thread while the test moves it, which is why now_ms_ is
    // atomic. Time stands still between the explicit steps.
    plugin_->SetTimeSourceForTesting([this] { return now_ms_.load(); });
    sink_ = std::make_shared<Recorder>(&core_, 12);
    render_ = std::make_shared<Recorder>(&core_, 6);
    plugin_->CommonInit();
    sink_->CommonInit();
    render_->CommonInit();
    plugin_->SetRenderPluginId(6);
  }
  void TearDown() override {
    // The result is ignored, because a test may already have reset the plugin, and then this
    // returns kVencWrongState. The plugin is shut down before the two recorders it sends to.
    plugin_->UnInitEnc(0);
    plugin_->CommonUninit();
    sink_->CommonUninit();
    render_->CommonUninit();
    core_.UnlinkAll();
    plat::VTResetFaultsForTesting();
  }
  void Link() {
    ASSERT_EQ(core_.LinkSourceDest(plugin_, sink_, nullptr), 0);
    // Lets work that linking put on the plugin's queue finish before a test sends its first frame.
    Drain();
  }
  void Send(std::shared_ptr<PluginData> data) { core_.SendData(plugin_, std::move(data)); }
  // Returns when every frame sent before has been handled (without adding
  // to the data queue, whose size the plugin samples).
  void Drain() {
    // An empty data queue isn't enough, since the last frame may have been taken out but still be
    // in the encoder. The blocking call that follows runs on the plugin's thread and so returns
    // only after that frame is done. Packets may still be on their way to the sink afterwards.
    // With the encoder blocked, this wouldn't return until someone unblocks it.
    auto queue = plugin_->GetTaskQueue();
    while (queue->GetDataSize() > 0) std::this_thread::sleep_for(milliseconds(1));
    queue->InvokeInternal(rtc::Location("Drain", "test"), [] {});
  }
  std::vector<StateReport> Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  std::vector<StateReport> ReportsOf(uint32_t code) {
    std::vector<StateReport> out;
    for (const auto& r : Reports()) {
      if (r.code == code) out.push_back(r);
    }
    return out;
  }
  bool WaitPackets(size_t n) {
    // Satisfied by n or more packets, so a test that must exclude extra ones also checks the exact
    // count.
    return sink_->WaitFor([&] { return sink_->packets.size() >= n; });
  }

  // Frames sent while the hardware encoder blocks, released together.
  void SendBlocked(int count, int64_t* pts_us, bool release = true) {
    // The block has to be in place before the first frame is sent. Of 15 frames, the first then
    // sits in the encoder and the other 14 pile up in the queue. The caller's pts moves on by
    // 40000 us a frame, so its timeline continues after the call. With release false the caller
    // has to unblock the encoder itself.
    plat::VTFaults faults;
    faults.block_encode = true;
    plat::VTSetFaultsForTesting(faults);
    for (int i = 0; i < count; ++i) {
      Send(MakeI420(160, 96, *pts_us));
      *pts_us += 40000;
    }
    if (release) plat::VTUnblockEncodeForTesting();
  }
  // Frames that the plugin took in but dropped without encoding. Index 0 of the same monitor
  // counts the consumed ones.
  int64_t NotConsumed() { return plugin_->GetTaskQueue()->monitor()->GetIndexedDelta(kMonitorVideo, 1); }

  // Outlives the plugins and their threads, which read the time.
  std::unique_ptr<rtc::ScopedFakeClock> fake_clock_;
  bool scripted_ = false;
  bool default_factory_ = false;  // the plugin's own factory instead of a ProbeFactory
  std::shared_ptr<ProbeFactory> factory_;
  // Declared before the plugin and the recorders, which are built with a pointer to it. Members
  // are destroyed in reverse order, so it goes after them.
  MicroCoreHandler core_;
  // In milliseconds, the same instant as the 1700000000000000 us that many tests use as their
  // first pts.
  std::atomic<int64_t> now_ms_{1700000000000};
  std::shared_ptr<VideoEncoderPlugin> plugin_;
  std::shared_ptr<Recorder> sink_;
  std::shared_ptr<Recorder> render_;
  std::mutex mu_;
  std::vector<StateReport> reports_;
  // Set it before any frame is sent: the tests assign it without taking mu_, while reports may
  // arrive from the plugin's thread.
  std::function<void(const StateReport&)> on_report_;
};

TEST_F(VideoEncoderPluginTest, EncodesI420AndPixelBufferFramesOntoTheLink) {
  ASSERT_EQ(plugin_->InitEnc(Config(320, 180, 3)), 0);
  Link();
  const int64_t base = 1700000000000000;
  for (int i = 0; i < 6; ++i) Send(MakeI420(320, 180, base + i * 40000));
  // The source changes from memory to pixel buffers within one push. The loop below expects no new
  // parameter sets at packet 6, so the change must not restart the stream.
  for (int i = 6; i < 12; ++i) Send(MakeBgra(320, 180, base + i * 40000));
  ASSERT_TRUE(WaitPackets(12));
  const auto packets = sink_->Packets();
  EXPECT_EQ(packets[0]->frame_type, kPacketVideoKeyFrame);
  EXPECT_TRUE(packets[0]->sps_changed);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    // Packets number the codecs from 1: H.264 is 1 here and HEVC is 2, while the configuration
    // uses 0 and 1.
    EXPECT_EQ(packets[i]->codec, 1u);
    EXPECT_EQ(packets[i]->pts, packets[i]->dts);
    EXPECT_EQ(packets[i]->pts, base + static_cast<int64_t>(i) * 40000);
    EXPECT_EQ(packets[i]->pts_ms, (base + static_cast<int64_t>(i) * 40000) / 1000);
    EXPECT_EQ(packets[i]->width, 320u);
    EXPECT_EQ(packets[i]->height, 180u);
    EXPECT_EQ(packets[i]->render_begin_ms, packets[i]->pts_ms + 2);
    EXPECT_EQ(packets[i]->render_end_ms, packets[i]->pts_ms + 5);
    // Exact equality works because the test never moves the clock.
    EXPECT_EQ(packets[i]->encode_input_ms, now_ms_.load());
    EXPECT_GT(packets[i]->size, 4);
    if (i > 0) {
      EXPECT_FALSE(packets[i]->sps_changed);
    }
  }
  // Read before UnInitEnc, since resetting the plugin also clears this information.
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().total_frames, 12);
  EXPECT_EQ(plugin_->UnInitEnc(0), 0);
  EXPECT_EQ(plugin_->state(), VideoEncoderPlugin::kReset);
}


// The plugin over its default factory: the dynamic encoder with the software
// encoder and the compression-session encoder.
class DefaultFactoryPluginTest : public VideoEncoderPluginTest {
 protected:
  DefaultFactoryPluginTest() { default_factory_ = true; }
};

// Collects log lines, printf-style ones included.
class LogLines : public rtc::LogSink {
 public:
  // Collects from construction to destruction at the lowest severity. A test narrows what it
  // counts by the scope of the object, for example one per push.
  LogLines() : rtc::LogSink(rtc::kLogTypePrintf) { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    // Log lines can come from the plugin's thread while the test searches the text.
    std::lock_guard<std::mutex> lock(mu);
    text += line;
  }
  bool Has(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    return text.find(needle) != std::string::npos;
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string text;
};

TEST_F(DefaultFactoryPluginTest, SoftwareConfigurationRunsTheSoftwareEncoder) {
  LogLines log;
  VideoEncoderConfig config = Config(320, 180, 3);
  config.use_software = true;
  ASSERT_EQ(plugin_->InitEnc(config), 0);
  EXPECT_EQ(plugin_->state(), VideoEncoderPlugin::kInitialised);
  EXPECT_FALSE(log.Has("software encoder not available"));
  // The notice says software and asks the renderer for I420 in memory.
  ASSERT_TRUE(render_->WaitFor([&] { return !render_->notices.empty(); }));
  // The first parameter is 0 for software and 1 for hardware. The second is the format wanted from
  // the renderer: I420 here, although the same input format 3 gives ARGB in the hardware push at
  // the end of this test.
  const Notice kind = render_->Notices().back();
  EXPECT_EQ(kind.id, 4u);
  EXPECT_EQ(kind.param0, 0u);
  EXPECT_EQ(kind.param1, static_cast<uint32_t>(I420));
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().is_software, 1u);
  Link();
  // Frames in memory and pixel buffers both reach the software encoder.
  const int64_t base = 1700000000000000;
  for (int i = 0; i < 4; ++i) Send(MakeI420(320, 180, base + i * 40000));
  for (int i = 4; i < 8; ++i) Send(MakeBgra(320, 180, base + i * 40000));
  ASSERT_TRUE(WaitPackets(8));
  const auto packets = sink_->Packets();
  EXPECT_EQ(packets[0]->frame_type, kPacketVideoKeyFrame);
  EXPECT_TRUE(packets[0]->sps_changed);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i]->codec, 1u);
    EXPECT_EQ(packets[i]->pts, base + static_cast<int64_t>(i) * 40000);
    EXPECT_EQ(packets[i]->width, 320u);
    EXPECT_EQ(packets[i]->height, 180u);
    EXPECT_GT(packets[i]->size, 4);
  }
  EXPECT_EQ(plugin_->UnInitEnc(0), 0);
  // Without use_software the compression-session encoder is in use.
  {
    // Without clearing, the wait below would be satisfied at once by the notice of the software
    // push.
    std::lock_guard<std::mutex> lock(render_->mu);
    render_->notices.clear();
  }
  ASSERT_EQ(plugin_->InitEnc(Config(320, 180, 3)), 0);
  ASSERT_TRUE(render_->WaitFor([&] { return !render_->notices.empty(); }));
  EXPECT_EQ(render_->Notices().back().param0, 1u);
  EXPECT_EQ(render_->Notices().back().param1, static_cast<uint32_t>(ARGB));
}

// The plugin over an encoder that encodes nothing; the test plays the
// encoder's output through the registered callback.
class ScriptedEncoderPluginTest : public VideoEncoderPluginTest {
 protected:
  ScriptedEncoderPluginTest() { scripted_ = true; }
  // Valid only after an InitEnc that got as far as registering the callback. Fetch it again after
  // another InitEnc, because the factory then has a new last encoder.
  avbase::VideoEncoderCallback* Output() { return factory_->last->callback(); }
};

// The test seam that makes a push lose a share of its pictures drops N of
// every M before the encoder, spread evenly, the first of each M kept; set
// again, it counts from the next picture.
TEST_F(VideoEncoderPluginTest, TheDropSeamDropsNOfEveryMPictures) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  struct Case {
    int drop, of;
    std::vector<int> kept;  // of the ten pictures sent
  };
  // For 2 of 5, pictures 2 and 4 of each five are dropped, which keeps 0, 1, 3 and then 5, 6, 8.
  // With 3 of 3 nothing is left to keep, so even the first of each three goes.
  const Case cases[] = {
      {0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {1, 2, {0, 2, 4, 6, 8}},
      {4, 5, {0, 5}},
      {2, 5, {0, 1, 3, 5, 6, 8}},
      {3, 3, {}},
  };
  const int64_t base = 1700000000000000;
  int64_t pts = base;
  size_t packets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.drop) + "/" + std::to_string(c.of));
    VideoEncoderPlugin::SetDropPicturesForTesting(c.drop, c.of);
    // The timeline runs on through the cases. Subtracting the first pts of the case and dividing
    // by 40000 turns a packet's pts back into the index of its picture.
    const int64_t first = pts;
    for (int i = 0; i < 10; ++i, pts += 40000) Send(MakeI420(160, 96, pts));
    // Also needed so that no picture of this case is still queued when the next case changes the
    // setting.
    Drain();
    ASSERT_TRUE(WaitPackets(packets + c.kept.size()));
    const auto all = sink_->Packets();
    std::vector<int> kept;
    for (size_t i = packets; i < all.size(); ++i) kept.push_back(static_cast<int>((all[i]->pts - first) / 40000));
    EXPECT_EQ(kept, c.kept);
    packets = all.size();
  }
  // The setting is static and would otherwise go on dropping pictures in later tests.
  VideoEncoderPlugin::SetDropPicturesForTesting(0, 1);
}

TEST_F(VideoEncoderPluginTest, QueueFullIsReportedOnceAndEmptyOnceAfterDraining) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  int64_t pts = 1700000000000000;
  for (int i = 0; i < 10; ++i, pts += 40000) Send(MakeI420(160, 96, pts));
  ASSERT_TRUE(WaitPackets(10));
  // Ten frames over two seconds: the next queue check measures 5 fps.
  now_ms_ += 2000;
  // One frame blocks in the encoder and 14 wait behind it, enough to pass the plugin's limit for a
  // full queue.
  SendBlocked(15, &pts);
  Drain();
  ASSERT_TRUE(WaitPackets(25));
  const auto full = ReportsOf(kVencQueueFull);
  ASSERT_EQ(full.size(), 1u);
  // The measured rate, 10 frames in 2000 ms, and not the 25 fps of the configuration.
  EXPECT_EQ(full[0].param1, 5u);
  EXPECT_EQ(full[0].param2, 0u);
  ASSERT_EQ(ReportsOf(kVencQueueEmpty).size(), 1u);
  // The queue drained to nothing: further frames report nothing new.
  for (int i = 0; i < 3; ++i, pts += 40000) Send(MakeI420(160, 96, pts));
  Drain();
  EXPECT_EQ(ReportsOf(kVencQueueFull).size(), 1u);
  EXPECT_EQ(ReportsOf(kVencQueueEmpty).size(), 1u);
}

TEST_F(VideoEncoderPluginTest, ClearingTheQueueOnAFullReportDropsTheBacklog) {
  // What the engine does on a full report.
  on_report_ = [this](const StateReport& r) {
    // Runs while the report is being delivered, so the backlog is gone before the plugin gets to
    // the frames behind the one that reported.
    if (r.code == kVencQueueFull) plugin_->ClearFrameQueue();
  };
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  int64_t pts = 1700000000000000;
  SendBlocked(15, &pts);
  Drain();
  // The blocked frame and the one whose check reported went through.
  ASSERT_TRUE(WaitPackets(2));
  EXPECT_EQ(ReportsOf(kVencQueueFull).size(), 1u);
  EXPECT_EQ(plugin_->GetTaskQueue()->GetDataSize(), 0);
  for (int i = 0; i < 3; ++i, pts += 40000) Send(MakeI420(160, 96, pts));
  Drain();
  // Clearing the queue ends the full state silently. An empty report comes only when a reported
  // backlog drains by itself, as in the test before.
  EXPECT_TRUE(ReportsOf(kVencQueueEmpty).empty());
  // A new backlog is reported again.
  SendBlocked(15, &pts);
  Drain();
  EXPECT_EQ(ReportsOf(kVencQueueFull).size(), 2u);
  EXPECT_TRUE(ReportsOf(kVencQueueEmpty).empty());
  // Two from the first backlog, three sent singly and two from the second backlog.
  ASSERT_TRUE(WaitPackets(7));
  EXPECT_EQ(sink_->Packets().size(), 7u);
}

TEST_F(VideoEncoderPluginTest, ForceIdrAsksForExactlyTheNextFrame) {
  // This fake clock drives the rtc time functions and is separate from now_ms_, which feeds the
  // plugin's own time source. It is stored in the fixture so that it outlives the plugin's
  // threads.
  fake_clock_ = std::make_unique<rtc::ScopedFakeClock>();
  rtc::ScopedFakeClock& clock = *fake_clock_;
  clock.SetTimeMillis(1000000);
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  int64_t pts = 1700000000000000;
  auto send = [&] {
    Send(MakeI420(160, 96, pts));
    pts += 40000;
    // Draining after each frame puts a later request exactly between two known frames.
    Drain();
  };
  send();
  ASSERT_TRUE(WaitPackets(1));
  clock.AdvanceTimeMillis(700);
  EXPECT_EQ(plugin_->ForceIdr(0), 0);
  // Two requests before the same frame ask for one key frame only, as the single 1 in the recorded
  // types shows.
  EXPECT_EQ(plugin_->ForceIdr(0), 0);
  send();
  send();
  clock.AdvanceTimeMillis(700);
  // A publisher's key-frame request.
  core_.SendMsg(5, std::make_shared<ExEventMsg>(1, 0, 0, 0, 0, 0, 0, "", ""));
  send();
  send();
  // The 1s are the frames for which a key frame was asked: the second through ForceIdr, the fourth
  // through the message. The first frame is passed as an ordinary 2 and still comes out as a key
  // frame, because it opens the stream.
  EXPECT_EQ(factory_->last->FrameTypes(), (std::vector<int>{2, 1, 2, 1, 2}));
  ASSERT_TRUE(WaitPackets(5));
  std::vector<uint32_t> types;
  for (const auto& p : sink_->Packets()) types.push_back(p->frame_type);
  EXPECT_EQ(types, (std::vector<uint32_t>{5, 5, 1, 5, 1}));
  // Only the first key frame carries new parameter sets.
  EXPECT_TRUE(sink_->Packets()[0]->sps_changed);
  EXPECT_FALSE(sink_->Packets()[1]->sps_changed);
  EXPECT_FALSE(sink_->Packets()[3]->sps_changed);
}

TEST_F(VideoEncoderPluginTest, BitrateMessageSetsTheSessionRate) {
  VideoEncoderConfig c = Config(160, 96);
  c.bitrate_kbps = 1000;
  ASSERT_EQ(plugin_->InitEnc(c), 0);
  Link();
  // The session is made when a frame is encoded, not in InitEnc, so one frame must pass before the
  // session's property log can be read.
  Send(MakeI420(160, 96, 1700000000000000));
  ASSERT_TRUE(WaitPackets(1));
  // The message gives the rate in bits per second, and the plugin reports it in kilobits: 1500000
  // becomes 1500. The frame rate passed on to the encoder stays at the configured 25.
  core_.SendMsg(5, std::make_shared<ExEventMsg>(2, 1500000, 0, 0, 0, 0, 0, "", ""));
  Drain();
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().target_bitrate_kbps, 1500u);
  ASSERT_FALSE(factory_->last->rates.empty());
  EXPECT_EQ(factory_->last->rates.back(), (std::pair<uint32_t, uint32_t>(1500000, 25)));
  const auto log = plat::VTSessionPropertyLog(factory_->last->hardware()->session_for_testing());
  bool found = false;
  for (const auto& [key, value] : log) {
    // Searches the whole log, since other properties are set on the session too. The braces make
    // the value an int64_t, so that it compares with the same type.
    if (key == plat::kVTCompressionPropertyKey_AverageBitRate && value == plat::VTValue(int64_t{1500000})) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(VideoEncoderPluginTest, HevcConfigGivesCodecTwoPackets) {
  if (!plat::VTIsHEVCSupported()) GTEST_SKIP() << "no HEVC encoder";
  VideoEncoderConfig c = Config(160, 96);
  c.codec = 1;
  ASSERT_EQ(plugin_->InitEnc(c), 0);
  EXPECT_EQ(factory_->last_format.codec_type, avbase::kVideoCodecH265);
  EXPECT_EQ(factory_->last_format.h265_profile, 1u);
  Link();
  Send(MakeI420(160, 96, 1700000000000000));
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(sink_->Packets()[0]->codec, 2u);
  EXPECT_EQ(sink_->Packets()[0]->frame_type, kPacketVideoKeyFrame);
}

// A picture the encoder refuses is told once a push: by the encoder's
// smallest picture when it is below it, else by the size the push set up;
// a pixel buffer by its own format and the one it came marked with.
TEST_F(VideoEncoderPluginTest, EncoderRefusalsAreToldOncePerPush) {
  ASSERT_TRUE(plat::VTIsHEVCSupported());
  struct Case {
    const char* what;
    uint32_t codec;
    bool buffer;
    int width, height;
    bool session_refused;  // the session cannot be made at any size
    const char* said;
  } cases[] = {
      {"HEVC, I420 below its smallest", 1, false, 14, 96, false,
       "video encoder refused a 14x96 I420 picture (ret=-13): it takes pictures of 16x16 and larger"},
      {"HEVC, pixel buffer below its smallest", 1, true, 96, 14, false,
       "video encoder refused a 96x14 BGRA pixel buffer given as ARGB (ret=-13): it takes pictures of 16x16 and "
       "larger"},
      {"H.264, I420", 0, false, 160, 96, true,
       "video encoder refused a 160x96 I420 picture (ret=-13): it was set up for 160x96"},
      {"H.264, pixel buffer", 0, true, 160, 96, true,
       "video encoder refused a 160x96 BGRA pixel buffer given as ARGB (ret=-13): it was set up for 160x96"},
  };
  int64_t pts_us = 1700000000000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second push shows that the once-only limit starts afresh with each InitEnc.
    for (int push = 0; push < 2; ++push) {
      SCOPED_TRACE("push " + std::to_string(push + 1));
      LogLines log;
      VideoEncoderConfig config = Config(160, 96, c.buffer ? 3 : 5);
      config.codec = c.codec;
      ASSERT_EQ(plugin_->InitEnc(config), 0);
      if (c.session_refused) {
        // Set after InitEnc, which must succeed. The fault strikes when a frame makes the session,
        // so the encoder refuses a picture whose size is right.
        plat::VTFaults faults;
        faults.create_status = -12915;
        plat::VTSetFaultsForTesting(faults);
      }
      for (int n = 0; n < 3; ++n) {
        Send(c.buffer ? MakeBgra(c.width, c.height, pts_us) : MakeI420(c.width, c.height, pts_us));
        pts_us += 40000;
      }
      Drain();
      // Only after the drain, or frames still queued would find a working session and be encoded.
      plat::VTResetFaultsForTesting();
      // All three pictures reach the encoder although one line is logged, so the limit applies to
      // the log and not to the attempts.
      EXPECT_EQ(factory_->last->FrameTypes().size(), 3u);
      EXPECT_EQ(log.Count(c.said), 1) << log.text;
      // Counts the common beginning as well, which rules out a second refusal in other words.
      EXPECT_EQ(log.Count("video encoder refused"), 1);
      ASSERT_EQ(plugin_->UnInitEnc(0), 0);
    }
  }
}

// A picture of a format no encoder takes is refused and told once a push,
// with what the encoder takes; a pixel buffer marked with that same format
// (as the custom video input marks the application's buffers with the
// configured one) is taken by its own layout and encoded.
TEST_F(VideoEncoderPluginTest, AFormatNoEncoderTakesIsToldOncePerPush) {
  const char* const said =
      "video encoder refused a 160x96 YV12 picture: it takes I420, NV12, NV21, ARGB and ABGR in memory, NV12, "
      "I420 and BGRA pixel buffers and RGBA textures";
  int64_t pts_us = 1700000000000000;
  for (int push = 0; push < 2; ++push) {
    SCOPED_TRACE("push " + std::to_string(push + 1));
    LogLines log;
    ASSERT_EQ(plugin_->InitEnc(Config(160, 96, YV12)), 0);
    const int strides[4] = {160, 80, 80, 0};
    for (int n = 0; n < 3; ++n) {
      // These three are turned down before the encoder. That is why the probe below counts three
      // frames out of the six sent.
      Send(std::make_shared<lynx::VideoFrame>(160, 96, strides, YV12, pts_us, 0));
      pts_us += 40000;
    }
    for (plat::PixelFormat format : {plat::PixelFormat::kNV12, plat::PixelFormat::kI420, plat::PixelFormat::kBGRA}) {
      plat::PixelBuffer* buffer = plat::PixelBuffer::Create(format, 160, 96);
      ASSERT_TRUE(buffer);
      const int buffer_strides[4] = {static_cast<int>(buffer->BytesPerRow()), 0, 0, 0};
      Send(std::make_shared<lynx::VideoFrame>(buffer, 160, 96, YV12, buffer_strides, pts_us, 0));
      pts_us += 40000;
    }
    Drain();
    EXPECT_EQ(factory_->last->FrameTypes().size(), 3u) << "the three pixel buffers reach the encoder";
    EXPECT_EQ(log.Count(said), 1) << log.text;
    EXPECT_EQ(log.Count("video encoder refused"), 1);
    ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  }
}

TEST_F(VideoEncoderPluginTest, UnInitEncDropsQueuedFramesAndReleasesOnce) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  int64_t pts = 1700000000000000;
  // Left blocked: the first frame is held in the encoder and five wait in the queue.
  SendBlocked(6, &pts, false);
  while (factory_->last->FrameTypes().empty()) std::this_thread::sleep_for(milliseconds(1));
  // The command waits for the blocked frame, then runs before the others.
  auto uninit = std::async(std::launch::async, [this] { return plugin_->UnInitEnc(0); });
  while (plugin_->GetTaskQueue()->GetCommandSize() == 0) std::this_thread::sleep_for(milliseconds(1));
  // Unblocked only once the command is known to be queued. Any earlier, the waiting frames could
  // be encoded before the command arrives, and the count of one below would vary.
  plat::VTUnblockEncodeForTesting();
  EXPECT_EQ(uninit.get(), 0);
  EXPECT_EQ(plugin_->GetTaskQueue()->GetDataSize(), 0);
  EXPECT_EQ(plugin_->state(), VideoEncoderPlugin::kReset);
  EXPECT_EQ(factory_->last->FrameTypes().size(), 1u);
  // Release calls are counted over the probe's whole life, from InitEnc to the end of the push.
  // The encoder is handed back to the factory only once.
  EXPECT_EQ(factory_->last->releases, 2);
  EXPECT_EQ(factory_->destroyed, 1);
  EXPECT_EQ(plugin_->UnInitEnc(0), static_cast<int32_t>(kVencWrongState));
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().target_fps, 0u);
  // A fresh start works after it. The blocked frame's packet may still be on
  // its way to the sink, so wait for the new frame's own time stamp.
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  // No new Link is needed, because the link to the sink survives UnInitEnc. SendBlocked has moved
  // pts past its six frames, so no earlier packet has this time stamp.
  Send(MakeI420(160, 96, pts));
  ASSERT_TRUE(sink_->WaitFor([&] {
    for (const auto& p : sink_->packets)
      if (p->pts == pts) return true;
    return false;
  }));
}

TEST(VideoEncoderPluginKeyFrameTest, IntervalSecondsOfAGop) {
  struct Case {
    uint32_t gop, fps, seconds;
  } cases[] = {{50, 25, 2}, {25, 25, 1}, {1, 25, 0}, {60, 30, 2}, {26, 25, 1}, {27, 25, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(VideoEncoderPlugin::KeyFrameIntervalSeconds(c.gop, c.fps), c.seconds) << c.gop << "/" << c.fps;
  }
}

TEST_F(ScriptedEncoderPluginTest, InitEncBuildsTheSettingsAndFormat) {
  VideoEncoderConfig c = Config(720, 404);
  c.bitrate_kbps = 1200;
  c.max_bitrate_kbps = 1800;
  c.fps = 30;
  c.gop_frames = 60;
  // Only the low byte reaches the settings: 0x102 becomes 2 b_frames, and the 0x205 below becomes
  // 5, which also shows up as the format's h264_profile.
  c.b_frames = 0x102;
  c.profile_hint = 0x205;
  ASSERT_EQ(plugin_->InitEnc(c), 0);
  const avbase::VideoEncoderFormat& f = factory_->last_format;
  EXPECT_EQ(f.codec_type, avbase::kVideoCodecH264);
  EXPECT_EQ(f.h264_profile, 5u);
  EXPECT_EQ(f.prefer_hardware, 1u);
  EXPECT_EQ(f.params.at("enable_dynamic"), "true");
  const avbase::VideoCodecSettings& s = factory_->last->settings_;
  EXPECT_EQ(factory_->last->mode_, 1);
  EXPECT_EQ(s.width, 720);
  EXPECT_EQ(s.height, 404);
  EXPECT_EQ(s.start_bitrate_kbps, 1200u);
  EXPECT_EQ(s.reserved_bitrate_kbps, 1200u);
  EXPECT_EQ(s.max_bitrate_kbps, 1800u);
  EXPECT_EQ(s.max_framerate, 30);
  EXPECT_EQ(s.key_frame_interval_s, 2u);
  EXPECT_EQ(s.b_frames, 2);
  EXPECT_EQ(s.profile_hint, 5);
  EXPECT_EQ(s.codec.codec_type, avbase::kVideoCodecH264);
}

TEST_F(ScriptedEncoderPluginTest, RefusedInitialisations) {
  struct Case {
    const char* what;
    std::function<void(VideoEncoderConfig*, ProbeFactory*)> setup;
    // Factory calls expected: 0 when the configuration is turned down first, 1 when the factory
    // was asked.
    int created;
  } cases[] = {
      {"fps 0", [](VideoEncoderConfig* c, ProbeFactory*) { c->fps = 0; }, 0},
      {"codec 2", [](VideoEncoderConfig* c, ProbeFactory*) { c->codec = 2; }, 0},
      {"no encoder", [](VideoEncoderConfig*, ProbeFactory* f) { f->refuse = true; }, 1},
      {"encoder refuses", [](VideoEncoderConfig*, ProbeFactory* f) { f->init_result = -1; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VideoEncoderConfig config = Config(160, 96);
    // One factory serves the four cases, so what the last case changed is undone here. The
    // destroyed count is kept on purpose and checked after the loop.
    factory_->created = 0;
    factory_->refuse = false;
    factory_->init_result = 0;
    c.setup(&config, factory_.get());
    EXPECT_EQ(plugin_->InitEnc(config), static_cast<int32_t>(kVencCreateFailed));
    EXPECT_EQ(factory_->created, c.created);
    EXPECT_EQ(plugin_->state(), VideoEncoderPlugin::kReset);
  }
  // A refused encoder was released and destroyed, not left behind.
  EXPECT_GE(factory_->last->releases, 1);
  // One over all four cases, since only the last one ever had an encoder to destroy.
  EXPECT_EQ(factory_->destroyed, 1);
  Send(MakeI420(160, 96, 1000));
  Drain();
  EXPECT_EQ(ReportsOf(kVencWrongState).size(), 1u);
}

TEST_F(ScriptedEncoderPluginTest, OperationsOutsideTheInitialisedState) {
  // Called directly on the test's thread. Null data is reported as an input error even though the
  // plugin isn't initialised, so that check comes before the one on the state.
  EXPECT_EQ(plugin_->DataProcess(nullptr, nullptr), static_cast<int>(kVencInputError));
  ASSERT_EQ(ReportsOf(kVencInputError).size(), 1u);
  Send(MakeI420(160, 96, 1000));
  Drain();
  EXPECT_EQ(ReportsOf(kVencWrongState).size(), 1u);
  EXPECT_EQ(NotConsumed(), 1);
  // Refused without a report.
  EXPECT_EQ(plugin_->UpdateConfigReq(800, 900), static_cast<int32_t>(kVencWrongState));
  EXPECT_EQ(plugin_->SwitchEncoderType(1), static_cast<int32_t>(kVencWrongState));
  EXPECT_EQ(ReportsOf(kVencWrongState).size(), 1u);
  // Refused with a report.
  EXPECT_EQ(plugin_->ForceIdr(0), static_cast<int32_t>(kVencWrongState));
  EXPECT_EQ(plugin_->UnInitEnc(0), static_cast<int32_t>(kVencWrongState));
  // One from the frame sent above and one each from ForceIdr and UnInitEnc.
  EXPECT_EQ(ReportsOf(kVencWrongState).size(), 3u);
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().target_fps, 0u);
}

TEST_F(ScriptedEncoderPluginTest, SwitchEncoderTypeSetsTheWantedImplementation) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  // Only 1 is passed on as it is. 0 stays 0, and the unknown type 7 becomes 0 as well.
  for (int type : {1, 0, 7}) EXPECT_EQ(plugin_->SwitchEncoderType(type), 0);
  using Option = std::pair<uint32_t, int64_t>;
  EXPECT_EQ(factory_->last->options,
            (std::vector<Option>{{avbase::kOptionWantedImplementation, 1},
                                 {avbase::kOptionWantedImplementation, 0},
                                 {avbase::kOptionWantedImplementation, 0}}));
}

TEST_F(ScriptedEncoderPluginTest, OtherDataAndFormatsAreDroppedUnconsumed) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  const int strides[4] = {160, 80, 80, 0};
  Send(std::make_shared<lynx::VideoFrame>(160, 96, strides, YV12, 1000, 0));
  Send(std::make_shared<lynx::LYNXVideoFrame>());
  Send(MakeI420(160, 96, 2000));
  Drain();
  EXPECT_EQ(factory_->last->FrameTypes().size(), 1u);
  // The YV12 picture and the LYNXVideoFrame. Only the I420 frame reaches the encoder and counts as
  // consumed.
  EXPECT_EQ(NotConsumed(), 2);
  EXPECT_EQ(plugin_->GetTaskQueue()->monitor()->GetIndexedDelta(kMonitorVideo, 0), 1);
}

TEST_F(ScriptedEncoderPluginTest, EncoderKindNoticesToTheRenderPlugin) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96, 3)), 0);
  ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96, 5)), 0);
  auto surface = std::make_shared<avbase::VideoEncoderAndroidSurfaceWindowUpdate>();
  // Only its address matters: it must come back unchanged as the value of the notice.
  int window = 0;
  surface->surface_window = &window;
  Output()->OnEvent(surface);
  auto to_software = std::make_shared<avbase::VideoEncoderEventImpSwitch>();
  to_software->direction = 1;
  Output()->OnEvent(to_software);
  // Four notices: one for each InitEnc, one for the surface window and one for the switch to
  // software. They are handled outside the test's thread, hence the wait.
  ASSERT_TRUE(render_->WaitFor([&] { return render_->notices.size() >= 4; }));
  const auto n = render_->Notices();
  EXPECT_EQ(n[0].id, 4u);
  EXPECT_EQ(std::make_pair(n[0].param0, n[0].param1), std::make_pair(1u, 3u));
  EXPECT_EQ(n[1].id, 4u);
  EXPECT_EQ(std::make_pair(n[1].param0, n[1].param1), std::make_pair(1u, 5u));
  EXPECT_EQ(n[2].id, 3u);
  EXPECT_EQ(n[2].value, reinterpret_cast<uint64_t>(&window));
  EXPECT_EQ(n[3].id, 4u);
  EXPECT_EQ(std::make_pair(n[3].param0, n[3].param1), std::make_pair(0u, 5u));
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().is_software, 1u);
}

TEST_F(ScriptedEncoderPluginTest, ErrorEventsReachTheEngineAtMostOnceASecondPerCode) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  auto error = [](int32_t major, int32_t minor) {
    auto e = std::make_shared<avbase::VideoEncoderEventError>();
    e->major_error_code = major;
    e->minor_error_code = minor;
    return e;
  };
  Output()->OnEvent(error(-11101004, -12903));
  Output()->OnEvent(error(-11101004, -12903));
  Output()->OnEvent(error(-11101005, 7));
  // At 999 ms the first code is still held back, although its minor code differs, so the limit
  // goes by the major code alone. One more millisecond makes the full second and lets it through.
  // Of the five errors, three are reported.
  now_ms_ += 999;
  Output()->OnEvent(error(-11101004, 1));
  now_ms_ += 1;
  Output()->OnEvent(error(-11101004, 2));
  const auto r = ReportsOf(kVencError);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(static_cast<int32_t>(r[0].param1), -11101004);
  EXPECT_EQ(static_cast<int32_t>(r[0].param2), -12903);
  EXPECT_EQ(static_cast<int32_t>(r[1].param1), -11101005);
  EXPECT_EQ(static_cast<int32_t>(r[2].param2), 2);
}

TEST_F(ScriptedEncoderPluginTest, RatesAreComputedAfterMoreThanASecond) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  // The first queue check starts the measuring window.
  Send(MakeI420(160, 96, 1000));
  Drain();
  for (int i = 0; i < 5; ++i) Output()->OnEncodedImage(MakeEncoded(avbase::kEncodedFrameDelta, 40000 * (i + 1)));
  auto info = plugin_->GetEncoderRealtimeInfo();
  EXPECT_EQ(info.total_frames, 5);
  EXPECT_EQ(info.total_bits, 5 * 8 * 8);
  // Parameter sets are neither counted nor matched.
  Output()->OnEncodedImage(MakeEncoded(avbase::kEncodedFrameParameterSets, 240000));
  auto qp = MakeEncoded(avbase::kEncodedFrameDelta, 280000);
  qp->qp_ = 33;
  Output()->OnEncodedImage(qp);
  // Exactly 1000 ms isn't yet more than a second, so the rates stay 0 while the frames go on
  // collecting in the window.
  now_ms_ += 1000;
  info = plugin_->GetEncoderRealtimeInfo();
  EXPECT_EQ(info.total_frames, 6);
  EXPECT_EQ(info.window_frames, 6);
  EXPECT_EQ(info.fps, 0u);
  EXPECT_EQ(info.bitrate_bps, 0);
  EXPECT_EQ(info.last_qp, 33u);
  EXPECT_EQ(info.first_pts, 40000);
  // From the first pts of 40000 to the last of 280000. The parameter sets at 240000 play no part.
  EXPECT_EQ(info.duration_us, 240000);
  now_ms_ += 1;
  info = plugin_->GetEncoderRealtimeInfo();
  EXPECT_EQ(info.fps, 5u);  // 6000 / 1001, truncated
  // Six frames of 64 bits over 1001 ms, 383 after truncation. Reading the rates also starts a new
  // window, which is why window_frames is 0 next.
  EXPECT_EQ(info.bitrate_bps, static_cast<int64_t>(6 * 64 * 1000.0 / 1001));
  EXPECT_EQ(info.window_frames, 0);
  // The rates hold until the next full second.
  now_ms_ += 500;
  EXPECT_EQ(plugin_->GetEncoderRealtimeInfo().fps, 5u);
  ASSERT_TRUE(WaitPackets(7));
  // Parameter sets aren't counted as a frame but are still sent on, so the sink gets seven packets
  // for six frames.
  EXPECT_EQ(sink_->Packets()[5]->frame_type, kPacketVideoConfig);
}

TEST_F(ScriptedEncoderPluginTest, PacketTimesFromTheFrameTimeList) {
  ASSERT_EQ(plugin_->InitEnc(Config(160, 96)), 0);
  Link();
  // Empty list: neither time is set.
  Output()->OnEncodedImage(MakeEncoded(avbase::kEncodedFrameKey, 40000));
  // Taken before the clock moves, so that the input time and the output time 30 ms later can be
  // told apart.
  const int64_t input_ms = now_ms_.load();
  Send(MakeI420(160, 96, 80000));
  Drain();
  now_ms_ += 30;
  // No record for this presentation time: the render-end time stands in.
  Output()->OnEncodedImage(MakeEncoded(avbase::kEncodedFrameDelta, 120000));
  // Comes after a unit with a later pts that matched nothing. The failed search must leave the
  // record for 80000 in the list, or this one would lose its input time.
  Output()->OnEncodedImage(MakeEncoded(avbase::kEncodedFrameDelta, 80000));
  ASSERT_TRUE(WaitPackets(3));
  const auto p = sink_->Packets();
  EXPECT_EQ(p[0]->encode_input_ms, 0);
  EXPECT_EQ(p[0]->output_ms, 0);
  EXPECT_TRUE(p[0]->sps_changed);
  EXPECT_EQ(p[1]->encode_input_ms, 120 + 7);
  // The output time is set even without a matching record, as long as the list isn't empty.
  EXPECT_EQ(p[1]->output_ms, input_ms + 30);
  EXPECT_EQ(p[2]->encode_input_ms, input_ms);
  EXPECT_EQ(p[2]->pts_ms, 80);
  // 80 + 3, taken from the encoded unit. The raw frame would have given 82.
  EXPECT_EQ(p[2]->render_begin_ms, 83);
  EXPECT_EQ(p[2]->cts, 0);
}

TEST(FrameTimeListTest, MatchDropsOlderRecordsAndTheListIsBounded) {
  FrameTimeList list;
  for (int i = 0; i < 3; ++i) list.Append(100 + i, i * 1000);
  int64_t input = 0;
  size_t size = 0;
  // The size returned is the one before removal, 3. The match then removes its own record and the
  // older one, leaving only the record for 2000.
  ASSERT_TRUE(list.Match(1000, &input, &size));
  EXPECT_EQ(input, 101);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(list.size(), 1u);
  // The record for 0 went with the earlier match. A failed search removes nothing.
  EXPECT_FALSE(list.Match(0, &input, &size));
  EXPECT_EQ(list.size(), 1u);
  for (int i = 3; i < 100; ++i) list.Append(100 + i, i * 1000);
  // 98 records would be held by now, but the oldest are pushed out. Those for 36000 to 99000
  // remain, 64 in number, so 35000 isn't found and matching 36000 leaves 63.
  EXPECT_EQ(list.size(), FrameTimeList::kCapacity);
  EXPECT_FALSE(list.Match(35000, &input, &size));
  ASSERT_TRUE(list.Match(36000, &input, &size));
  EXPECT_EQ(input, 136);
  EXPECT_EQ(list.size(), 63u);
}

TEST_F(ScriptedEncoderPluginTest, ImageFilterForWidthsOffTheAlignment) {
  // 721 isn't a multiple of the probe's width alignment of 2, so the plugin sets up a filter. 720
  // is, and needs none. The filter goes away with UnInitEnc.
  ASSERT_EQ(plugin_->InitEnc(Config(721, 404)), 0);
  EXPECT_TRUE(plugin_->has_image_filter());
  ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  EXPECT_FALSE(plugin_->has_image_filter());
  ASSERT_EQ(plugin_->InitEnc(Config(720, 404)), 0);
  EXPECT_FALSE(plugin_->has_image_filter());
}

TEST(VideoEncoderPluginFactoryTest, DefaultFactoryMakesIt) {
  MicroCoreHandler owner;
  engine::PluginFactory factory = engine::MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.video_encoder);
  auto plugin = factory.video_encoder(&owner, 5);
  ASSERT_NE(std::dynamic_pointer_cast<VideoEncoderPlugin>(plugin), nullptr);
  // The queue's name contains the plugin id passed to the factory, here 5.
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "video_encoder5_tid");
  EXPECT_EQ(plugin->tag(), "ve");
}

}  // namespace
}  // namespace avcore
