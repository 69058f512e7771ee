// A caller's picture of known colour blocks through the two GL roads to the
// encoder, the video canvas and the render plugin: memory planes and pixel
// buffers of each layout come out with the blocks' Cb and Cr, and a vertical
// chroma edge of an odd-sized picture stays where it was on every line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/micro_core.h"
#include "platform/view/gl_layer.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"
#include "testing/colour_blocks.h"

namespace avcore {
namespace {

using avcore::testing::I420Picture;
using avcore::testing::I420Planes;
using avcore::testing::YCbCr;

// Mid luma, moderate chroma: no block clips on the way through RGB.
const std::vector<YCbCr> kBlocks = {{128, 96, 160}, {128, 160, 96}, {128, 96, 96}, {128, 160, 160}};
constexpr int kEvenWidth = 160, kEvenHeight = 96;
constexpr int kOddWidth = 367, kOddHeight = 641;
// The read-back into I420 writes video-range chroma.
constexpr double kVideoRangeChroma = 224.0 / 255;

enum class Input { kI420Memory, kI420Buffer, kI420FullRangeBuffer, kNV12Buffer };

const char* NameOf(Input input) {
  switch (input) {
    case Input::kI420Memory:
      return "I420Memory";
    case Input::kI420Buffer:
      return "I420Buffer";
    case Input::kI420FullRangeBuffer:
      return "I420FullRangeBuffer";
    case Input::kNV12Buffer:
      return "NV12Buffer";
  }
  return "";
}

// The frame the custom video input hands on for `picture`: memory planes
// with chroma rows of (w + 1) / 2, or a pixel buffer labelled with the
// configured format as the custom input labels it.
lynx::VideoFrame* MakeFrame(Input input, const I420Picture& picture, int64_t pts) {
  const int w = picture.width, h = picture.height, cw = picture.chroma_width();
  if (input == Input::kI420Memory) {
    auto* block = static_cast<uint8_t*>(std::malloc(picture.bytes.size()));
    std::memcpy(block, picture.bytes.data(), picture.bytes.size());
    const int strides[4] = {w, cw, cw, 0};
    return new lynx::VideoFrame(block, static_cast<int32_t>(picture.bytes.size()), w, h, strides, I420, pts, 0);
  }
  const plat::PixelFormat format = input == Input::kI420Buffer          ? plat::PixelFormat::kI420
                                   : input == Input::kI420FullRangeBuffer ? plat::PixelFormat::kI420FullRange
                                                                          : plat::PixelFormat::kNV12FullRange;
  plat::PixelBuffer* b = plat::PixelBuffer::Create(format, w, h);
  b->LockBaseAddress(0);
  uint8_t* const planes[3] = {b->BaseAddressOfPlane(0), b->BaseAddressOfPlane(1), b->BaseAddressOfPlane(2)};
  const int rows[3] = {static_cast<int>(b->BytesPerRowOfPlane(0)), static_cast<int>(b->BytesPerRowOfPlane(1)),
                       static_cast<int>(b->BytesPerRowOfPlane(2))};
  testing::CopyPicture(picture, planes, rows, input == Input::kNV12Buffer);
  b->UnlockBaseAddress(0);
  int strides[4] = {0, 0, 0, 0};
  for (size_t p = 0; p < b->PlaneCount(); ++p) strides[p] = static_cast<int>(b->BytesPerRowOfPlane(p));
  return new lynx::VideoFrame(b, w, h, ARGB, strides, pts, 0);
}

// What an output frame holds, as I420 planes: a 'BGRA' pixel buffer through
// the full-range matrix, an I420 block as it is.
I420Picture OutputPicture(const lynx::VideoFrame& f) {
  if (f.format_ == ARGB && f.pixel_buffer_) {
    plat::PixelBuffer* b = f.pixel_buffer_;
    b->LockBaseAddress(plat::kLockReadOnly);
    I420Picture p = testing::FromRgb(b->BaseAddress(), static_cast<int>(b->BytesPerRow()), f.width_, f.height_, true);
    b->UnlockBaseAddress(plat::kLockReadOnly);
    return p;
  }
  I420Picture p;
  p.width = f.width_;
  p.height = f.height_;
  if (f.data_) p.bytes.assign(f.data_, f.data_ + f.size_);
  return p;
}

// Keeps the frames it is sent.
class Sink : public PluginInterface {
 public:
  explicit Sink(MicroCoreHandler* owner) : PluginInterface(owner, 5, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mu);
    if (auto f = std::dynamic_pointer_cast<lynx::VideoFrame>(data)) frames.push_back(std::move(f));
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

struct Road {
  bool canvas;      // the video canvas, else the render plugin
  int output;       // ARGB (pixel buffers for the hardware encoder) or I420
};

class PictureColourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    sink_ = std::make_shared<Sink>(core_.get());
    ASSERT_EQ(sink_->CommonInit(), 0);
  }
  void TearDown() override {
    core_->UnlinkAll();
    if (canvas_) {
      canvas_->GetTaskQueue()->ClearDataTasks();
      canvas_->DetachGLContext();
      canvas_->CommonUninit();
    }
    if (render_) {
      render_->GetTaskQueue()->ClearDataTasks();
      render_->Destroy();
      render_->DestroyDisplayWindow();
      render_->DetachGLContext();
      render_->CommonUninit();
    }
    sink_->CommonUninit();
    canvas_.reset();
    render_.reset();
    sink_.reset();
    core_.reset();
  }

  // The engine's push start on `road`, with output frames of w x h.
  void Start(const Road& road, int w, int h) {
    if (road.canvas) {
      canvas_ = std::make_shared<VideoCanvasPlugin>(core_.get(), 7);
      ASSERT_EQ(canvas_->CommonInit(), 0);
      ASSERT_NE(canvas_->AttachGLContext(0), nullptr);
      ASSERT_EQ(canvas_->Initial(0, road.output, w, h), 0);
      ASSERT_EQ(core_->LinkSourceDest(canvas_, sink_, nullptr), 0);
      canvas_->GetTaskQueue()->Flush(true, true);
      return;
    }
    render_ = std::make_shared<VideoRenderPlugin>(core_.get(), 6);
    ASSERT_EQ(render_->CommonInit(), 0);
    render_->SetClockForTesting([] { return int64_t{0}; });
    layer_ = plat::GLLayer::Create(w, h);
    ASSERT_EQ(render_->CreateGLContext(), 0);
    ASSERT_NE(render_->AttachGLContext(0), nullptr);
    auto req = std::make_shared<RenderInitReq>();
    req->width = w;
    req->height = h;
    req->render_mode = I420;
    req->shared_gl_context = true;
    ASSERT_EQ(render_->Initial(req), 0);
    render_->SetFrameRate(25);
    render_->ScreenSizeDoChange(w, h);
    int32_t view = 0;
    ASSERT_EQ(render_->AddFrameView(false, true, &view), 0);
    ASSERT_EQ(render_->SetDisplayWindow(reinterpret_cast<uint64_t>(layer_.get()), 0), 0);
    render_->SetDisplayMode(1);
    ASSERT_EQ(core_->LinkSourceDest(render_, sink_, nullptr), 0);
    render_->GetTaskQueue()->Flush(true, true);
    // The hardware encoder's notice: output frames become pixel buffers.
    if (road.output == ARGB) render_->PluginMsgProcess(std::make_shared<ExEventMsg>(4, 1, 3, 0, 0, 0, 0, "", ""));
  }

  // The picture of one frame through the started road.
  I420Picture Through(Input input, const I420Picture& picture) {
    std::shared_ptr<lynx::VideoFrame> frame(MakeFrame(input, picture, 1000000));
    PluginInterface* plugin = canvas_ ? static_cast<PluginInterface*>(canvas_.get()) : render_.get();
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->DataProcess(frame, nullptr); });
    auto frames = sink_->Take();
    if (frames.size() != 1u) {
      ADD_FAILURE() << frames.size() << " frames came out";
      return {};
    }
    return OutputPicture(*frames[0]);
  }

  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<VideoCanvasPlugin> canvas_;
  std::shared_ptr<VideoRenderPlugin> render_;
  std::shared_ptr<plat::GLLayer> layer_;
};

struct ColourCase {
  Road road;
  Input input;
};

std::string CaseName(const ColourCase& c) {
  return std::string(c.road.canvas ? "Canvas" : "Render") + (c.road.output == ARGB ? "Argb" : "I420") +
         NameOf(c.input);
}

void PrintTo(const ColourCase& c, std::ostream* os) { *os << CaseName(c); }

class PictureBlocksTest : public PictureColourTest, public ::testing::WithParamInterface<ColourCase> {};

// Every block keeps its Cb and Cr within 3 levels (the video-range scale of
// an I420 output taken into account), in its place.
TEST_P(PictureBlocksTest, BlocksKeepTheirColours) {
  const ColourCase& c = GetParam();
  Start(c.road, kEvenWidth, kEvenHeight);
  const I420Picture out = Through(c.input, testing::BlockPicture(kEvenWidth, kEvenHeight, 2, 2, kBlocks));
  ASSERT_EQ(out.width, kEvenWidth);
  ASSERT_EQ(out.height, kEvenHeight);
  std::vector<YCbCr> want = kBlocks;
  if (c.road.output != ARGB) {
    for (YCbCr& colour : want) colour = testing::ScaleChroma(colour, kVideoRangeChroma);
  }
  const testing::BlockReport report = testing::CheckBlocks(out.planes(), 2, 2, want, 3.0);
  EXPECT_EQ(report.errors, "") << report.Summary();
  RecordProperty("blocks", report.Summary());
}

std::vector<ColourCase> BlockCases() {
  std::vector<ColourCase> cases;
  for (bool canvas : {true, false}) {
    for (int output : {static_cast<int>(ARGB), static_cast<int>(I420)}) {
      for (Input input : {Input::kI420Memory, Input::kI420Buffer, Input::kI420FullRangeBuffer, Input::kNV12Buffer}) {
        cases.push_back({{canvas, output}, input});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, PictureBlocksTest, ::testing::ValuesIn(BlockCases()),
                         [](const auto& info) { return CaseName(info.param); });

class OddPictureTest : public PictureColourTest, public ::testing::WithParamInterface<ColourCase> {};

// A 367 x 641 picture of two columns (chroma (w + 1) / 2 wide, (h + 1) / 2
// high) to an output of its own size: on every chroma row of Cb and Cr the
// edge lies within 2 pixels of its place, and both halves keep their colours.
TEST_P(OddPictureTest, ChromaEdgeStaysStraight) {
  const ColourCase& c = GetParam();
  const YCbCr left = kBlocks[0], right = kBlocks[1];
  Start(c.road, kOddWidth, kOddHeight);
  const I420Picture out =
      Through(c.input, testing::BlockPicture(kOddWidth, kOddHeight, 2, 1, {left, right}));
  ASSERT_EQ(out.width, kOddWidth);
  ASSERT_EQ(out.height, kOddHeight);
  const int edge = testing::BlockStart(kOddWidth, 2, 1);
  const testing::EdgeReport report = testing::CheckVerticalEdge(out.planes(), left, right, edge, 2.0);
  EXPECT_EQ(report.errors, "");
  RecordProperty("edge", report.Summary());
  const testing::BlockReport blocks = testing::CheckBlocks(out.planes(), 2, 1, {left, right}, 3.0);
  EXPECT_EQ(blocks.errors, "") << blocks.Summary();
}

std::vector<ColourCase> OddCases() {
  std::vector<ColourCase> cases;
  for (bool canvas : {true, false}) {
    for (Input input : {Input::kI420Memory, Input::kI420Buffer, Input::kNV12Buffer}) {
      cases.push_back({{canvas, static_cast<int>(ARGB)}, input});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, OddPictureTest, ::testing::ValuesIn(OddCases()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace avcore
