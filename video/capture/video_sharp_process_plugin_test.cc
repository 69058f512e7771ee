// Sharpen plugin: luma of in-memory and pixel-buffer frames sharpened in
// place, everything forwarded on the one stored link, and a visible result on
// a blurred picture.
#include "video/capture/video_sharp_process_plugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/micro_core.h"
#include "foundation/rtc_base/logging.h"
#include "video/capture/log_lines_for_test.h"
#include "testing/command.h"
#include "testing/required_tool.h"
#include "video/capture/mpf_cas.h"

namespace avcore {
namespace {

// Keeps the received objects themselves, so a test can compare pointers as well as bytes.
class RecordingSink : public PluginInterface {
 public:
  RecordingSink(MicroCoreHandler* owner, uint32_t id)
      : PluginInterface(owner, id, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(data));
    return 0;
  }
  std::vector<std::shared_ptr<PluginData>> Take() {
    // Flushes the sink's own queue. Settle has to come first, so that the plugin has already
    // passed its data on to this queue.
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu);
    // Leaves the list empty, so the next call returns only later arrivals.
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<std::shared_ptr<PluginData>> got;
};

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

void FillRandom(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// Luma as the plugin's sharpener would make it, out of place.
std::vector<uint8_t> Sharpened(const uint8_t* luma, int stride, int w, int h, mpf::Cas* cas) {
  std::vector<uint8_t> out(static_cast<size_t>(stride) * h);
  // Runs the kernel directly over rows 0 to h with the plugin's strength, so the expected luma
  // comes without cas_process and the input stays unchanged.
  cas->kernel()(luma, stride, out.data(), stride, w, h, cas->strength(), 0, h);
  for (int y = 0; y < h; ++y)  // padding as it was
    std::memcpy(out.data() + y * stride + w, luma + y * stride + w, stride - w);
  return out;
}

class SharpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<MicroCoreHandler>();
    plugin_ = std::make_shared<VideoSharpProcessPlugin>(core_.get(), 14);
    ASSERT_EQ(plugin_->CommonInit(), 0);
    sink_ = std::make_shared<RecordingSink>(core_.get(), 5);
    ASSERT_EQ(sink_->CommonInit(), 0);
    ASSERT_EQ(core_->LinkSourceDest(plugin_, sink_, nullptr), 0);
    // Lets the queue finish the linking before a test sends anything.
    Settle();
  }
  void TearDown() override {
    plugin_->CommonUninit();
    sink_->CommonUninit();
    core_->UnlinkAll();
  }
  void Send(std::shared_ptr<PluginData> d) { core_->SendData(plugin_, std::move(d)); }
  void Settle() { plugin_->GetTaskQueue()->Flush(true, true); }

  // As a member it exists before SetUp makes the plugin, so it catches the line logged by the
  // constructor.
  capture_test::LogLines log_{rtc::LS_DEBUG, rtc::kLogTypePrintf};
  std::unique_ptr<MicroCoreHandler> core_;
  std::shared_ptr<VideoSharpProcessPlugin> plugin_;
  std::shared_ptr<RecordingSink> sink_;
};

TEST_F(SharpPluginTest, NamesAndLog) {
  EXPECT_EQ(plugin_->GetTaskQueue()->name(), "VideoSharp14_tid");
  char want[96];
  std::snprintf(want, sizeof(want), "screen video sharp open this=%p, ins=%p",
                static_cast<void*>(plugin_.get()), static_cast<void*>(plugin_->sharpener_for_testing()));
  EXPECT_NE(log_.Find(want), "") << want;
  // 0.75 is exact in binary floating point, so plain equality works.
  EXPECT_EQ(plugin_->sharpener_for_testing()->strength(), 0.75f);
  EXPECT_EQ(plugin_->sharpener_for_testing()->threads(), 1);
}

TEST_F(SharpPluginTest, InMemoryLumaSharpenedChromaKept) {
  const int w = 70, h = 38;
  for (ImageFormat format : {I420, NV12, NV21}) {
    // The strides are wider than the rows, 80 for 70 luma bytes and 38 for 35 I420 chroma bytes,
    // which exposes code that takes the width for the stride.
    const int strides[4] = {w + 10, format == I420 ? (w + 1) / 2 + 3 : w + 10,
                            format == I420 ? (w + 1) / 2 + 3 : 0, 0};
    auto frame = std::make_shared<lynx::VideoFrame>(w, h, strides, format, 0, 0);
    FillRandom(frame->data_, static_cast<size_t>(frame->size_), format);
    const size_t luma = static_cast<size_t>(strides[0]) * h;
    // Computed before the send, because the plugin overwrites this memory.
    const auto want_luma =
        Sharpened(frame->data_, strides[0], w, h, plugin_->sharpener_for_testing());
    const auto chroma = Bytes(frame->data_ + luma, frame->size_ - luma);
    // Sharpening must change this picture, or the comparison below would pass even for a plugin
    // that does nothing.
    ASSERT_NE(Bytes(frame->data_, luma), want_luma);
    Send(frame);
    Settle();
    auto got = sink_->Take();
    ASSERT_EQ(got.size(), 1u) << format;
    // The same object must come out, not a copy.
    EXPECT_EQ(got[0], frame);
    EXPECT_EQ(Bytes(frame->data_, luma), want_luma) << format;
    EXPECT_EQ(Bytes(frame->data_ + luma, frame->size_ - luma), chroma) << format;
  }
}

TEST_F(SharpPluginTest, PixelBufferPlaneZeroSharpenedUnderTheLock) {
  const int w = 100, h = 30;
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, w, h, 64);
  ASSERT_NE(pb, nullptr);
  const size_t stride = pb->BytesPerRowOfPlane(0);
  // Without padding at the row ends, a mix-up of width and stride would go unnoticed.
  ASSERT_GT(stride, static_cast<size_t>(w));
  pb->LockBaseAddress(0);
  FillRandom(pb->BaseAddressOfPlane(0), stride * h, 1);
  FillRandom(pb->BaseAddressOfPlane(1), pb->BytesPerRowOfPlane(1) * pb->HeightOfPlane(1), 2);
  const auto want = Sharpened(pb->BaseAddressOfPlane(0), static_cast<int>(stride), w, h,
                              plugin_->sharpener_for_testing());
  const auto chroma =
      Bytes(pb->BaseAddressOfPlane(1), pb->BytesPerRowOfPlane(1) * pb->HeightOfPlane(1));
  pb->UnlockBaseAddress(0);
  std::atomic<int> locks{0};
  // Set after the test's own lock and unlock, so the count covers the plugin's work alone.
  pb->SetLockObserver([&] { locks++; }, this);
  const int strides[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
  auto frame = std::make_shared<lynx::VideoFrame>(pb, w, h, NV12, strides, 0, 0);
  Send(frame);
  Settle();
  ASSERT_EQ(sink_->Take().size(), 1u);
  // One lock must cover the whole plane, and the next check shows that it was released.
  EXPECT_EQ(locks.load(), 1);
  EXPECT_FALSE(pb->IsLocked());
  // The observer refers to the local counter, so it has to go before the test returns.
  pb->ClearLockObserver(this);
  EXPECT_EQ(Bytes(pb->BaseAddressOfPlane(0), stride * h), want);
  EXPECT_EQ(Bytes(pb->BaseAddressOfPlane(1), chroma.size()), chroma);
}

TEST_F(SharpPluginTest, OtherDataForwardedUntouched) {
  auto texture = std::make_shared<lynx::VideoFrame>(7u, 64, 32, TEXTURE_2D, 0);
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, 64, 32, 64);
  pb->LockBaseAddress(0);
  FillRandom(pb->BaseAddressOfPlane(0), pb->BytesPerRowOfPlane(0) * 32, 3);
  const auto pb_before = Bytes(pb->BaseAddressOfPlane(0), pb->BytesPerRowOfPlane(0) * 32);
  pb->UnlockBaseAddress(0);
  const int pb_strides[4] = {static_cast<int>(pb->BytesPerRowOfPlane(0)), 0, 0, 0};
  // Has a pixel buffer, but its format is not one of the three sharpened ones, so the buffer must
  // stay as it is.
  auto oes = std::make_shared<lynx::VideoFrame>(pb, 64, 32, TEXTURE_OES, pb_strides, 0, 0);
  // Claims a stride below its width: refused by the sharpener.
  const int strides[4] = {64, 32, 32, 0};
  auto refused = std::make_shared<lynx::VideoFrame>(64, 16, strides, I420, 0, 0);
  FillRandom(refused->data_, refused->size_, 4);
  // Width 65 against a stride of 64: LumaFits lets this through, and the sharpener itself turns it
  // down.
  refused->width_ = 65;
  const auto refused_before = Bytes(refused->data_, refused->size_);
  // A frame whose memory is shorter than its luma plane is left alone.
  auto short_frame = std::make_shared<lynx::VideoFrame>(64, 16, strides, I420, 0, 0);
  FillRandom(short_frame->data_, short_frame->size_, 5);
  // The luma would now need 999 * 64 + 64 = 64000 bytes, but the memory was made for 16 rows, so
  // LumaFits stops it.
  short_frame->height_ = 1000;
  const auto short_before = Bytes(short_frame->data_, short_frame->size_);
  // Not a video frame, so the cast in DataProcess gives null and sharpening is skipped.
  auto other = std::make_shared<PluginData>(kPluginDataEncodedVideo);

  for (std::shared_ptr<PluginData> d : std::vector<std::shared_ptr<PluginData>>{
           texture, oes, refused, short_frame, other}) {
    // The indexes checked below rely on this sending order.
    Send(d);
  }
  Settle();
  auto got = sink_->Take();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], texture);
  EXPECT_EQ(got[1], oes);
  EXPECT_EQ(got[4], other);
  pb->LockBaseAddress(0);
  EXPECT_EQ(Bytes(pb->BaseAddressOfPlane(0), pb_before.size()), pb_before);
  pb->UnlockBaseAddress(0);
  EXPECT_EQ(Bytes(refused->data_, refused->size_), refused_before);
  EXPECT_EQ(Bytes(short_frame->data_, short_frame->size_), short_before);
}

TEST_F(SharpPluginTest, OneStoredLinkReplacedAndDropped) {
  auto second = std::make_shared<RecordingSink>(core_.get(), 6);
  ASSERT_EQ(second->CommonInit(), 0);
  ASSERT_EQ(core_->LinkSourceDest(plugin_, second, nullptr), 0);
  Settle();
  const int strides[4] = {16, 8, 8, 0};
  auto frame = [&] { return std::make_shared<lynx::VideoFrame>(16, 16, strides, I420, 0, 0); };
  Send(frame());
  Settle();
  EXPECT_EQ(sink_->Take().size(), 0u) << "the newer link replaced it";
  EXPECT_EQ(second->Take().size(), 1u);

  // Removing the second link does not bring the first one back, so the next frame reaches neither
  // sink.
  ASSERT_EQ(core_->UnLinkSourceDest(plugin_, second, nullptr), 0);
  Settle();
  Send(frame());
  Settle();
  EXPECT_EQ(sink_->Take().size(), 0u);
  EXPECT_EQ(second->Take().size(), 0u);
  // TearDown does not know this extra sink, so it is shut down here.
  second->CommonUninit();
}

// Sums the squared steps to the right and lower neighbours. Squaring favours steep edges: one step
// of 4 adds 16, two steps of 2 add 8, so blur lowers the sum. The last row and column start no
// pair.
double GradientEnergy(const std::vector<uint8_t>& p, int w, int h) {
  double sum = 0;
  for (int y = 0; y + 1 < h; ++y) {
    for (int x = 0; x + 1 < w; ++x) {
      // The bytes are promoted to int, so a darker neighbour gives a negative step instead of
      // wrapping.
      const double gx = p[y * w + x + 1] - p[y * w + x];
      const double gy = p[(y + 1) * w + x] - p[y * w + x];
      sum += gx * gx + gy * gy;
    }
  }
  return sum;
}

TEST(SharpenVisibleTest, BlurredPictureGainsGradientEnergy) {
  const std::string dir = ::testing::TempDir();
  const std::string raw = dir + "/sharpen_blurred.gray";
  const std::string out = dir + "/sharpen_sharpened.gray";
  const std::string png = dir + "/sharpen_sharpened.png";
  const int w = 320, h = 240;
  LUMEN_REQUIRE_TOOL("ffmpeg");
  int status = -1;
  // The size in the command must match w and h. Gray takes one byte a pixel, so the file holds 320
  // * 240 = 76800 bytes. Error output is captured too and ends up in the failure message.
  const std::string made =
      testing::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=1 -frames:v 1 "
                          "-vf gblur=sigma=2,format=gray -f rawvideo " +
                              testing::ShellQuoted(raw) + " 2>&1",
                          &status);
  ASSERT_EQ(status, 0) << made;
  std::ifstream in(raw, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> blurred((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(blurred.size(), static_cast<size_t>(w * h));
  std::vector<uint8_t> sharp = blurred;
  mpf::Cas* cas = cas_create(1, 1, 0.75f);
  // Source and destination are the same memory, as in the plugin, and the sharpener is made with
  // the same arguments.
  ASSERT_EQ(cas_process(cas, sharp.data(), w, sharp.data(), w, w, h), 0);
  cas_destroy(cas);
  const double before = GradientEnergy(blurred, w, h);
  const double after = GradientEnergy(sharp, w, h);
  // Asks for a gain of more than 20%, so a barely changed picture fails.
  EXPECT_GT(after, before * 1.2) << before << " -> " << after;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ffmpeg reads it.
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(sharp.data()),
                                             static_cast<std::streamsize>(sharp.size()));
  // Raw bytes carry no header, so format and size are given again. The PNG is for viewing, and its
  // pixels are not checked.
  testing::RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt gray -s 320x240 -i " +
                          testing::ShellQuoted(out) + " " + testing::ShellQuoted(png) + " 2>&1",
                      &status);
  EXPECT_EQ(status, 0);
  std::printf("sharpened picture: %s (gradient energy %.0f -> %.0f)\n", png.c_str(), before, after);
}

}  // namespace
}  // namespace avcore
