// Custom video input: sources, frame rate, time stamps, the three frame kinds
// with their strides, drops and their counting, forwarding on the link.
#include "video/capture/custom_video_plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/rtc_base/logging.h"
#include "video/capture/log_lines_for_test.h"

namespace avcore {
namespace {

class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner) : PluginInterface(owner, 6, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(std::dynamic_pointer_cast<lynx::VideoFrame>(data));
    return 0;
  }
  std::vector<std::shared_ptr<lynx::VideoFrame>> Take() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    return std::move(frames);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<lynx::VideoFrame>> frames;
};

constexpr int64_t kSystemUs = 1700000000000000;  // the plugin's wall clock at the first frame

class CustomVideoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    plugin_ = std::make_shared<CustomVideoPlugin>(core_.get(), 9);
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<SinkPlugin>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
    plugin_->SetClockForTesting([this] { return now_us_; });
  }
  void TearDown() override {
    plugin_->CommonUninit();
    sink_->CommonUninit();
    core_->UnlinkAll();
    plugin_.reset();
    sink_.reset();
    core_.reset();
  }
  void Link() {
    ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  void Register(int32_t id, int32_t format, int32_t width = 64, int32_t height = 32, int32_t texture = 0) {
    CustomVideoSourceConfig config;
    config.width = width;
    config.height = height;
    config.stride = width;
    config.fps = 25;
    config.format = format;
    config.texture_id = texture;
    ASSERT_EQ(plugin_->InitReq(id, config), 0);
  }
  // A memory frame of `size` bytes from malloc.
  static std::shared_ptr<lynx::CustomVideoFrame> Raw(int32_t source, int32_t width, int32_t height, int32_t stride,
                                                     int32_t size, int64_t ts) {
    auto f = std::make_shared<lynx::CustomVideoFrame>();
    f->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    std::memset(f->data, 0x55, static_cast<size_t>(size));
    f->size = size;
    f->width = width;
    f->height = height;
    f->stride = stride;
    f->timestamp_us = ts;
    f->source_id = source;
    f->rotation = 90;
    return f;
  }
  // Runs the frame through the plugin's data path; the frames that arrived.
  std::vector<std::shared_ptr<lynx::VideoFrame>> Feed(std::shared_ptr<PluginData> frame) {
    EXPECT_EQ(core_->SendData(plugin_, std::move(frame)), 0);
    plugin_->GetTaskQueue()->Flush(true, true);
    return sink_->Take();
  }
  int64_t Counted(ConsumeState state) {
    return plugin_->GetTaskQueue()->monitor()->GetIndexedDelta(kMonitorVideo, state);
  }

  int64_t now_us_ = kSystemUs;
  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<CustomVideoPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
};

TEST_F(CustomVideoPluginTest, NameIdAndQueue) {
  EXPECT_EQ(plugin_->full_name(), "CustomVideo9");
  EXPECT_EQ(plugin_->tag(), "cv");
  EXPECT_EQ(plugin_->GetTaskQueue()->name(), "CustomVideo9_tid");
}

TEST_F(CustomVideoPluginTest, SourcesRegisterUpdateAndGo) {
  capture_test::LogLines logs{rtc::LS_DEBUG, rtc::kLogTypePrintf};
  Register(0, I420, 640, 360, 0);
  Register(0, I420, 1280, 720, 0);  // a known id takes the new description
  EXPECT_EQ(plugin_->SourceForTesting(0).width, 1280);
  EXPECT_EQ(logs.Count("CaptureInit() return TOVA_COMMON_RETURN_SUCCESS"), 2);
  EXPECT_EQ(plugin_->UpdateResolution(0, 320, 240), 0);
  EXPECT_EQ(plugin_->SourceForTesting(0).width, 320);
  EXPECT_EQ(plugin_->SourceForTesting(0).height, 240);
  EXPECT_EQ(plugin_->UpdateResolution(7, 320, 240), -1);
  Register(12, TEXTURE_2D, 64, 32, 33);
  EXPECT_EQ(plugin_->GetTextureId(12), 33);
  EXPECT_EQ(plugin_->GetTextureId(13), 0);
  EXPECT_EQ(plugin_->UnInitReq(12), 0);
  EXPECT_FALSE(plugin_->HasSource(12));
  EXPECT_EQ(plugin_->GetTextureId(12), 0);
  EXPECT_EQ(plugin_->UnInitReq(12), 0);  // unknown: no second line
  EXPECT_EQ(logs.Count("CaptureDestory()"), 3);
  EXPECT_EQ(logs.Count("CaptureDestory() return TOVA_COMMON_RETURN_SUCCESS"), 1);
}

TEST_F(CustomVideoPluginTest, FrameRateOverOneSecondOfTimeStamps) {
  capture_test::LogLines logs{rtc::LS_DEBUG, rtc::kLogTypePrintf};
  Link();
  Register(0, I420);
  for (int i = 0; i < 26; ++i) {
    Feed(Raw(0, 64, 32, 64, 64 * 32 * 3 / 2, 5000000 + i * 40000));
    EXPECT_EQ(logs.Count("Custom Capture video fps"), i == 25 ? 1 : 0) << i;
  }
  EXPECT_EQ(logs.Count("Custom Capture video fps 26"), 1);
  EXPECT_EQ(plugin_->MeasuredFps(), 26);
}

TEST_F(CustomVideoPluginTest, RawStridesAndPlanesByConfiguredFormat) {
  Link();
  const int h = 720;
  // Chroma rows of a 4:2:0 picture hold (stride + 1) / 2 samples or pairs.
  const struct {
    int32_t format, stride, size;
    int32_t strides[4];
    int32_t planes[4];
  } kCases[] = {
      {NV12, 1280, 1280 * h * 3 / 2, {1280, 640, 640, 0}, {1280 * h, 640 * h / 2, 0, 0}},
      {I420, 1280, 1280 * h * 3 / 2, {1280, 640, 640, 0}, {1280 * h, 640 * h / 2, 640 * h / 2, 0}},
      {NV21, 1281, 1281 * h + 641 * h, {1281, 641, 641, 0}, {1281 * h, 641 * h / 2, 0, 0}},
      {ABGR, 2560, 4 * 2560 * h, {2560, 2560, 2560, 2560}, {2560 * h, 2560 * h, 2560 * h, 2560 * h}},
      {ARGB, 2560, 4 * 2560 * h, {2560, 2560, 2560, 2560}, {2560 * h, 2560 * h, 2560 * h, 2560 * h}},
      {YV12, 1280, 1000, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    Register(0, c.format);
    auto frames = Feed(Raw(0, 1280, h, c.stride, c.size, 1000));
    ASSERT_EQ(frames.size(), 1u);
    const lynx::VideoFrame& f = *frames[0];
    EXPECT_EQ(f.format_, c.format);
    EXPECT_EQ(std::vector<int32_t>(f.strides_, f.strides_ + 4), std::vector<int32_t>(c.strides, c.strides + 4));
    EXPECT_EQ(std::vector<int32_t>(f.plane_sizes_, f.plane_sizes_ + 4),
              std::vector<int32_t>(c.planes, c.planes + 4));
    EXPECT_EQ(f.size_, c.size);
    EXPECT_EQ(f.rotation_, 90);
    EXPECT_EQ(f.width_, 1280);
    EXPECT_EQ(f.height_, h);
    EXPECT_EQ(f.pixel_buffer_, nullptr);
    EXPECT_FALSE(f.is_texture_input_);
  }
}

// A 4:2:0 picture laid out as an application gives it: luma rows of
// `stride`, then chroma rows of (stride + 1) / 2 samples (I420: the U plane,
// then V) or pairs (NV12), (height + 1) / 2 of them. Luma at (x, y) is
// x + 3y, Cb at (cx, cy) 100 + cx + cy, Cr 200 - cx - cy.
std::shared_ptr<lynx::CustomVideoFrame> Patterned(int32_t format, int32_t width, int32_t height, int32_t stride) {
  const int32_t cs = (stride + 1) / 2;
  const int32_t rows = (height + 1) / 2;
  const int32_t size = stride * height + 2 * cs * rows;
  auto f = std::make_shared<lynx::CustomVideoFrame>();
  f->data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  f->size = size;
  f->width = width;
  f->height = height;
  f->stride = stride;
  uint8_t* y = f->data;
  uint8_t* c = y + stride * height;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < width; ++x) y[r * stride + x] = static_cast<uint8_t>(x + 3 * r);
  }
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t x = 0; x < (width + 1) / 2; ++x) {
      const auto cb = static_cast<uint8_t>(100 + x + r);
      const auto cr = static_cast<uint8_t>(200 - x - r);
      if (format == I420) {
        c[r * cs + x] = cb;
        c[cs * rows + r * cs + x] = cr;
      } else {
        c[r * 2 * cs + 2 * x] = cb;
        c[r * 2 * cs + 2 * x + 1] = cr;
      }
    }
  }
  return f;
}

// The top-left width x height of Patterned, packed, as the frame holds it.
void ExpectPatternedCrop(const lynx::VideoFrame& f, int32_t width, int32_t height) {
  ASSERT_EQ(f.width_, width);
  ASSERT_EQ(f.height_, height);
  ASSERT_EQ(f.strides_[0], width);
  ASSERT_EQ(f.strides_[1], width / 2);
  ASSERT_GE(f.size_, width * height * 3 / 2);
  const uint8_t* y = f.data_;
  const uint8_t* c = y + width * height;
  int wrong = 0;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < width; ++x) wrong += y[r * width + x] != static_cast<uint8_t>(x + 3 * r);
  }
  for (int32_t r = 0; r < height / 2; ++r) {
    for (int32_t x = 0; x < width / 2; ++x) {
      uint8_t cb, cr;
      if (f.format_ == I420) {
        cb = c[r * (width / 2) + x];
        cr = c[(width / 2) * (height / 2) + r * (width / 2) + x];
      } else {
        cb = c[r * width + 2 * x];
        cr = c[r * width + 2 * x + 1];
      }
      wrong += cb != static_cast<uint8_t>(100 + x + r);
      wrong += cr != static_cast<uint8_t>(200 - x - r);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// An odd picture goes out at the even size below, its chroma read from the
// rows and columns it has; a stream size kept for the pictures crops them,
// and one larger than the picture refuses it, once told.
TEST_F(CustomVideoPluginTest, RawPicturesAreCroppedToEvenAndToTheStreamSize) {
  capture_test::LogLines logs{rtc::LS_WARNING, rtc::kLogTypePrintf};
  Link();
  struct Case {
    const char* name;
    int32_t format;
    int32_t width, height, stride;
    bool keep_stream_size;
    int32_t stream_width, stream_height;
    int32_t out_width, out_height;  // 0: refused
  };
  const Case cases[] = {
      {"odd I420", I420, 65, 33, 65, false, 64, 32, 64, 32},
      {"odd NV12", NV12, 65, 33, 65, false, 64, 32, 64, 32},
      {"odd I420 with a wider stride", I420, 367, 41, 371, false, 0, 0, 366, 40},
      {"odd NV21 at the stream size", NV21, 367, 41, 367, true, 366, 40, 366, 40},
      {"even I420, smaller stream", I420, 64, 32, 64, true, 32, 16, 32, 16},
      {"stream larger than the picture", I420, 64, 32, 64, true, 320, 180, 0, 0},
      {"a side of 1", I420, 1, 32, 1, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register(0, c.format, c.stream_width, c.stream_height);
    auto in = Patterned(c.format, c.width, c.height, c.stride);
    in->use_configured_size = c.keep_stream_size;
    const auto frames = Feed(in);
    if (c.out_width == 0) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->format_, c.format);
    ExpectPatternedCrop(*frames[0], c.out_width, c.out_height);
  }
  EXPECT_EQ(logs.Count("refused a 64x32 I420 picture: the stream is 320x180"), 1);
  EXPECT_EQ(logs.Count("refused a 1x32 I420 picture: a side below 2 pixels"), 1);
  // Told once until the stream is registered or resized again.
  Register(0, I420, 320, 180);
  for (int i = 0; i < 3; ++i) {
    auto again = Patterned(I420, 64, 32, 64);
    again->use_configured_size = true;
    EXPECT_TRUE(Feed(again).empty());
  }
  EXPECT_EQ(logs.Count("refused a 64x32 I420 picture: the stream is 320x180"), 2);
}

// A picture without the bytes its size needs is refused before anything
// reads it.
TEST_F(CustomVideoPluginTest, RawPicturesShortOfTheirLayoutAreRefused) {
  capture_test::LogLines logs{rtc::LS_WARNING, rtc::kLogTypePrintf};
  Link();
  Register(0, I420, 65, 33);
  // 65x33 needs 65 * 33 + 2 * 33 * 17 bytes.
  EXPECT_TRUE(Feed(Raw(0, 65, 33, 65, 65 * 33 + 2 * 33 * 17 - 1, 1000)).empty());
  EXPECT_EQ(Feed(Raw(0, 65, 33, 65, 65 * 33 + 2 * 33 * 17, 2000)).size(), 1u);
  // A stride narrower than the picture.
  EXPECT_TRUE(Feed(Raw(0, 65, 33, 64, 65 * 33 * 2, 3000)).empty());
  EXPECT_EQ(logs.Count("refused a 65x33 I420 picture of 3266 bytes with stride 65: it needs 3267"), 1);
}

TEST_F(CustomVideoPluginTest, PixelBufferAndTextureFrames) {
  Link();
  Register(0, TEXTURE_OES);
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 32);
  ASSERT_NE(buffer, nullptr);
  // Both a pixel buffer and a texture: a pixel-buffer frame.
  auto in = std::make_shared<lynx::CustomVideoFrame>();
  in->pixel_buffer = buffer;  // the frame holds this reference
  in->texture_id = 17;
  in->width = 64;
  in->height = 32;
  in->strides[0] = in->strides[1] = 64;
  in->timestamp_us = 1000;
  auto frames = Feed(in);
  in.reset();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->pixel_buffer_, buffer);
  EXPECT_EQ(frames[0]->format_, TEXTURE_OES);
  EXPECT_EQ(frames[0]->strides_[0], 64);
  EXPECT_FALSE(frames[0]->is_texture_input_);
  EXPECT_EQ(frames[0]->pixel_buffer_->width(), 64);  // still alive: the frame took its own reference

  Register(5, TEXTURE_2D);
  in = std::make_shared<lynx::CustomVideoFrame>();
  in->texture_id = 17;
  in->width = 48;
  in->height = 24;
  in->source_id = 5;
  in->timestamp_us = 2000;
  frames = Feed(in);
  ASSERT_EQ(frames.size(), 1u);
  const lynx::VideoFrame& t = *frames[0];
  EXPECT_EQ(t.texture_id_, 17u);
  EXPECT_EQ(t.format_, TEXTURE_2D);
  EXPECT_EQ(t.width_, 48);
  EXPECT_EQ(t.height_, 24);
  EXPECT_TRUE(t.is_texture_input_);
  EXPECT_EQ(t.source_plugin_id_, 9u);
  EXPECT_EQ(t.stream_id_, 5u);
  EXPECT_EQ(t.data_, nullptr);
}

// Dropped frames are counted once as not consumed; their memory goes with
// them (the sanitizer build's leak checker sees any left behind).
TEST_F(CustomVideoPluginTest, DropsAreCountedAndFreed) {
  capture_test::LogLines logs{rtc::LS_DEBUG, rtc::kLogTypePrintf};
  Counted(kConsumeStateNormal);
  Counted(kConsumeStateRejected);
  Register(0, I420);
  // No link yet.
  EXPECT_TRUE(Feed(Raw(0, 64, 32, 64, 3072, 1000)).empty());
  EXPECT_EQ(Counted(kConsumeStateRejected), 1);
  Link();
  // Not an application frame.
  EXPECT_TRUE(Feed(std::make_shared<PluginData>(kPluginDataRawVideo)).empty());
  EXPECT_EQ(logs.Count("data process a empty video data="), 1);
  // Unknown source.
  EXPECT_TRUE(Feed(Raw(4, 64, 32, 64, 3072, 2000)).empty());
  EXPECT_EQ(logs.Count("data process a unint src.id=4"), 1);
  // Formats without a memory layout.
  for (int32_t format : {-1, static_cast<int32_t>(TEXTURE_OES)}) {
    Register(0, format);
    EXPECT_TRUE(Feed(Raw(0, 64, 32, 64, 3072, 3000)).empty()) << format;
  }
  EXPECT_EQ(Counted(kConsumeStateRejected), 4);
  EXPECT_EQ(Counted(kConsumeStateNormal), 0);
  Register(0, I420);
  EXPECT_EQ(Feed(Raw(0, 64, 32, 64, 3072, 4000)).size(), 1u);
  EXPECT_EQ(Counted(kConsumeStateNormal), 1);
  EXPECT_EQ(Counted(kConsumeStateRejected), 0);
  // Unlinked again: dropped.
  core_->UnLinkSourceDest(plugin_, sink_, nullptr);
  plugin_->GetTaskQueue()->Flush(true, true);
  EXPECT_TRUE(Feed(Raw(0, 64, 32, 64, 3072, 5000)).empty());
  EXPECT_EQ(Counted(kConsumeStateRejected), 1);
}

// The application's clock runs 5 s behind the system's: after the first
// frames the translated stamps follow the system clock.
TEST_F(CustomVideoPluginTest, TimeStampsOnTheSystemClock) {
  Link();
  Register(0, I420);
  const int64_t offset = 5000000;
  std::vector<int64_t> translated;
  for (int i = 0; i < 40; ++i) {
    const int64_t app = 1000000 + i * 40000;
    now_us_ = app + offset + (i % 3) * 2000;  // the system sees each frame a little late, unevenly
    auto frames = Feed(Raw(0, 64, 32, 64, 3072, app));
    ASSERT_EQ(frames.size(), 1u);
    translated.push_back(frames[0]->pts_);
    EXPECT_LE(frames[0]->pts_, now_us_);
  }
  for (int i = 20; i < 40; ++i) {
    const int64_t app = 1000000 + i * 40000;
    EXPECT_NEAR(static_cast<double>(translated[i] - app), static_cast<double>(offset), 3000.0) << i;
  }
  for (size_t i = 1; i < translated.size(); ++i) EXPECT_GT(translated[i], translated[i - 1]);
}

TEST_F(CustomVideoPluginTest, LinkKeptAndDropped) {
  Register(0, I420);
  Link();
  EXPECT_EQ(Feed(Raw(0, 64, 32, 64, 3072, 1000)).size(), 1u);
  // A null link changes nothing.
  EXPECT_EQ(plugin_->OnSourceLink(nullptr), 0);
  EXPECT_EQ(plugin_->OnSourceUnlink(nullptr), 0);
  EXPECT_EQ(Feed(Raw(0, 64, 32, 64, 3072, 2000)).size(), 1u);
}

}  // namespace
}  // namespace avcore
