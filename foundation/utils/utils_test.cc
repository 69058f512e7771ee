/*
 * Checks the utility functions against independent references: the system calls behind them, a
 * scalar pixel conversion, known digests, and tables of inputs with expected outputs. The tests
 * share no fixture, and each builds its own buffers. The clock test swaps a process-wide clock and
 * puts the previous one back before it ends, so later tests read the same source as before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/audio_runtime_config.h"
#include "foundation/utils/cleanup_list.h"
#include "foundation/utils/device_info.h"
#include "foundation/utils/platform_utils.h"
#include "foundation/utils/safe_mem_copy.h"
#include "foundation/utils/sockets_server_factory.h"
#include "foundation/utils/time_now.h"
#include "foundation/utils/url_mask.h"
#include "foundation/utils/video_helpers.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace {

// The reference is read just before the calls, so one second of tolerance (1e6 us, 1e3 ms) absorbs
// the delay between the reads.
TEST(TimeNowTest, MatchesTheWallClock) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t ref_us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  EXPECT_NEAR(static_cast<double>(TimeNowUs()), static_cast<double>(ref_us), 1e6);
  EXPECT_NEAR(static_cast<double>(TimeNowMs()), static_cast<double>(ref_us / 1000), 1e3);
}

// The fake clock lives on the stack, so the restore on the last line has to run before it goes out
// of scope. 1700000000123 ms must read as 1700000000123000 us, and 35 ms later as 1700000000158
// ms.
TEST(TimeNowTest, ReadsASettableClock) {
  rtc::FakeClock clock;
  clock.SetTimeMillis(1700000000123);
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&clock);
  EXPECT_EQ(TimeNowUs(), int64_t{1700000000123000});
  clock.AdvanceTimeMillis(35);
  EXPECT_EQ(TimeNowMs(), int64_t{1700000000158});
  // Restoring returns the clock being replaced, which also shows that the fake was still
  // installed.
  EXPECT_EQ(SetTimeNowClockForTesting(previous), &clock);
}

// The uname fields are the reference for both getters. The return value counts the characters
// copied, without the terminator.
TEST(DeviceInfoTest, CopiesCutAndTerminated) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  // With three characters or fewer nothing would be cut, and the small buffer below would prove
  // nothing.
  ASSERT_GT(std::strlen(u.machine), 3u);
  // Filled with 'x' so that the terminator has to come from the call and not from zeroed memory.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetDeviceMachine(small, 4), 3);
  EXPECT_EQ(std::string(small), std::string(u.machine, 3));
  char big[128];
  EXPECT_EQ(GetDeviceMachine(big, sizeof(big)), static_cast<int>(std::strlen(u.machine)));
  EXPECT_STREQ(big, u.machine);
  EXPECT_EQ(GetSystemVersion(big, sizeof(big)), static_cast<int>(std::strlen(u.release)));
  EXPECT_STREQ(big, u.release);
  // A capacity of one has room for the terminator alone; the buffer held the system version
  // before, so an empty string shows that it was written.
  EXPECT_EQ(GetDeviceMachine(big, 1), 0);
  EXPECT_EQ(big[0], '\0');
  EXPECT_EQ(GetDeviceMachine(nullptr, 10), 0);
  EXPECT_EQ(GetDeviceMachine(big, 0), 0);
}

// The callbacks run when the list goes out of scope, and the string records their order. It is
// declared outside the inner scopes because the lambdas refer to it during the list's destruction.
TEST(CleanupListTest, RunsInInsertionOrderUnlessCleared) {
  std::string order;
  {
    avbase::CleanupList list;
    EXPECT_EQ(list.Add([&] { order += 'A'; }), 0);
    EXPECT_EQ(list.Add([&] { order += 'B'; }), 0);
    EXPECT_EQ(list.Add([&] { order += 'C'; }), 0);
    // A null callback gets the same result as a real one and must add nothing when the list runs.
    EXPECT_EQ(list.Add(nullptr), 0);
  }
  EXPECT_EQ(order, "ABC");
  order.clear();
  {
    avbase::CleanupList list;
    list.Add([&] { order += 'A'; });
    // Clear drops the pending callback without running it, so the string stays empty past the end
    // of the scope.
    list.Clear();
  }
  EXPECT_EQ(order, "");
}

// A table covers the refusals and one exact fit. The two overlap directions then share one buffer,
// so the second copy starts from the first one's result.
TEST(SafeMemCopyTest, RefusesWhatDoesNotFitAndHandlesOverlap) {
  uint8_t dst[8] = {};
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    uint8_t* dst;
    uint32_t capacity;
    const uint8_t* src;
    uint32_t length;
    uint32_t expected;
  } cases[] = {
      {dst, 4, src, 5, 0}, {nullptr, 8, src, 4, 0}, {dst, 0, src, 0, 0},
      {dst, 8, nullptr, 4, 0}, {dst, 8, src, 0, 0}, {dst, 4, src, 4, 4},
  };
  for (const Case& c : cases) {
    // Zeroed for every row, so bytes copied by an earlier row can't pass for this row's work.
    std::memset(dst, 0, sizeof(dst));
    EXPECT_EQ(avbase::SafeMemCopy(c.dst, c.capacity, c.src, c.length), c.expected);
    // Byte 0 tells whether a copy took place. Byte 4 stays 0 even in the accepted row, whose four
    // bytes fill indexes 0 to 3.
    EXPECT_EQ(dst[0], c.expected ? 1 : 0);
    EXPECT_EQ(dst[4], 0);
  }
  uint8_t buf[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Bytes 0 to 5 go to 2 to 7, so a plain ascending copy would overwrite bytes 2 to 5 before
  // reading them.
  EXPECT_EQ(avbase::SafeMemCopy(buf + 2, 8, buf, 6), 6u);  // forward overlap
  const uint8_t forward[10] = {0, 1, 0, 1, 2, 3, 4, 5, 8, 9};
  EXPECT_EQ(std::memcmp(buf, forward, 10), 0);
  // Bytes 3 to 7 now hold 1 to 5 and move to the front, while positions 5 to 9 keep their values.
  EXPECT_EQ(avbase::SafeMemCopy(buf, 10, buf + 3, 5), 5u);  // backward overlap
  const uint8_t backward[10] = {1, 2, 3, 4, 5, 3, 4, 5, 8, 9};
  EXPECT_EQ(std::memcmp(buf, backward, 10), 0);
}

TEST(AudioRuntimeConfigTest, DefaultsAndSampleRates) {
  const AudioRuntimeConfig& config = GetAudioRuntimeConfig();
  // Equal addresses show that both calls refer to one shared object.
  EXPECT_EQ(&config, &GetAudioRuntimeConfig());
  EXPECT_EQ(config.mode, 1u);
  EXPECT_EQ(config.codec_name, "opus");
  EXPECT_FALSE(config.io_buffer_10ms);
  EXPECT_EQ(GetH5CompatibleFlag(), 0);
  // The modes probe the steps between groups: 15 and 16 sit on either side of the change to 48000,
  // 19 and 20 on either side of the change back to 16000. A negative mode gets 16000 as well.
  const std::pair<int, int> rates[] = {{0, 8000},   {1, 16000},  {15, 16000}, {16, 48000},
                                       {17, 48000}, {19, 48000}, {20, 16000}, {-1, 16000}};
  for (const auto& [mode, rate] : rates) EXPECT_EQ(GetEncoderSampleRate(mode), rate) << mode;
}

// Scalar NV12 to I420: copy Y, split interleaved UV.
void ReferenceNV12ToI420(const uint8_t* y, int sy, const uint8_t* uv, int suv, uint8_t* dy,
                         int sdy, uint8_t* du, int sdu, uint8_t* dv, int sdv, int w, int h) {
  // Copies the width and not the stride, so padding in the destination keeps its earlier contents.
  for (int r = 0; r < h; ++r) std::memcpy(dy + r * sdy, y + r * sy, w);
  // Chroma sizes round up, so a 33x17 frame has 17x9 samples in each plane. Each source pair holds
  // U first, then V.
  for (int r = 0; r < (h + 1) / 2; ++r) {
    for (int c = 0; c < (w + 1) / 2; ++c) {
      du[r * sdu + c] = uv[r * suv + 2 * c];
      dv[r * sdv + c] = uv[r * suv + 2 * c + 1];
    }
  }
}

// Both conversions get the same input, for an even frame, one odd in both dimensions and a tiny
// one.
TEST(VideoHelpersTest, NV12ToI420MatchesAScalarConversion) {
  for (auto [w, h] : {std::pair{64, 36}, std::pair{33, 17}, std::pair{2, 2}}) {
    // For a width of 33 the strides are 40 and 39 bytes, wider than the pixels in a row, so taking
    // the width for the stride would displace the rows after the first.
    const int sy = w + 7, suv = 2 * ((w + 1) / 2) + 5;  // odd padding
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(sy * h), uv(suv * ch);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < sy; ++c) y[r * sy + c] = static_cast<uint8_t>(r * 3 + c * 5);
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < suv; ++c) uv[r * suv + c] = static_cast<uint8_t>(200 - r * 7 + c * 11);
    const int sdy = w + 3, sdc = cw + 1;
    // The 0xEE fill makes the padding part of the comparison: the whole vectors must match, so a
    // write beyond a row's width shows up.
    std::vector<uint8_t> dy(sdy * h, 0xEE), du(sdc * ch, 0xEE), dv(sdc * ch, 0xEE);
    std::vector<uint8_t> ry = dy, ru = du, rv = dv;
    ASSERT_EQ(ConvertNV12ToI420(y.data(), sy, uv.data(), suv, dy.data(), sdy, du.data(), sdc,
                                dv.data(), sdc, w, h),
              0);
    ReferenceNV12ToI420(y.data(), sy, uv.data(), suv, ry.data(), sdy, ru.data(), sdc, rv.data(),
                        sdc, w, h);
    EXPECT_EQ(dy, ry) << w << "x" << h;
    EXPECT_EQ(du, ru) << w << "x" << h;
    EXPECT_EQ(dv, rv) << w << "x" << h;
  }
  // Null planes must give an error code.
  EXPECT_NE(ConvertNV12ToI420(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 2, 2), 0);
}

// Halves an 8x8 frame and checks which source sample each luma output came from.
TEST(VideoHelpersTest, ScaleI420PicksSourceSamplesWithoutFiltering) {
  const int w = 8, h = 8;
  std::vector<uint8_t> y(w * h), u(16), v(16);
  // Luma values are multiples of 4, up to 252. Averaging the first 2x2 block (0, 4, 32, 36) would
  // give 18, which the remainder test below catches.
  for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>(i * 4);
  for (int i = 0; i < 16; ++i) u[i] = v[i] = static_cast<uint8_t>(i * 16);
  std::vector<uint8_t> dy(16), du(4), dv(4);
  ASSERT_EQ(ScaleI420(y.data(), w, u.data(), 4, v.data(), 4, w, h, dy.data(), 4, du.data(), 2,
                      dv.data(), 2, 4, 4),
            0);
  for (uint8_t sample : dy) EXPECT_EQ(sample % 4, 0);  // every output is some source sample
  // Output (r, c) is source (2r + 1, 2c + 1): output (0, 0) is y[9], or 36.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dy[r * 4 + c], y[(2 * r + 1) * w + 2 * c + 1]);
}

// The extra reference keeps the buffer alive through the first release, so its count can still be
// read.
TEST(VideoHelpersTest, ReleasePixelBufferIfAny) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, 2, 2);
  pb->Retain();
  ReleasePixelBufferIfAny(pb);
  EXPECT_EQ(pb->RetainCount(), 1);
  ReleasePixelBufferIfAny(nullptr);
  ReleasePixelBufferIfAny(pb);  // the last reference: freed (LSan)
}

TEST(PlatformUtilsTest, Md5CachesRootAndBundlePath) {
  EXPECT_EQ(MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5String(std::string()), "d41d8cd98f00b204e9800998ecf8427e");
  // Null yields empty text, whereas the empty string above still has a digest.
  EXPECT_EQ(MD5String(static_cast<const char*>(nullptr)), "");
  const std::string caches = RootCacheDirt();
  EXPECT_NE(caches.find("/Library/Caches"), std::string::npos);
  // The path must end in this directory, with no trailing slash. The check above rules out npos,
  // which the subtraction would equal for a path one character shorter than the suffix.
  EXPECT_EQ(caches.rfind("/Library/Caches"), caches.size() - std::strlen("/Library/Caches"));
  const std::string bundle = BundlePath();
  struct stat st;
  ASSERT_EQ(stat(bundle.c_str(), &st), 0) << bundle;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(CreateSocketsServer(0), nullptr);
}

// Accepted URLs come first, then texts that must collapse to the marker. The name lengths probe
// the masking limit: "abcdefg" (7) keeps "abc", while "key123" (6) keeps nothing.
TEST(UrlMaskTest, DropsSecretsAndMasksTheStreamName) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://h:1935/app/streamkey?auth_key=1-2", "rtmp://h:1935/app/str***"},
      {"rtmp://h/app/streamkey", "rtmp://h/app/str***"},
      {"rtmp://h/app/streamkey?auth_key=1-0-0-abc", "rtmp://h/app/str***"},
      {"rtmp://h:1935/live/sub/streamkey", "rtmp://h:1935/live/sub/str***"},
      {"rtmp://h/app/abcdefg", "rtmp://h/app/abc***"},
      {"rtmp://h/app/key123", "rtmp://h/app/***"},
      {"rtmp://h/app/k", "rtmp://h/app/***"},
      {"rtmp://h/app/ke", "rtmp://h/app/***"},
      {"rtmp://u:p@h/app/streamkey", "rtmp://h/app/str***"},
      {"rtmp://u:p@h/app/key123", "rtmp://h/app/***"},
      {"rtmp://user@h:1935/app/streamkey#frag", "rtmp://h:1935/app/str***"},
      {"rtmp://h/app/streamkey#frag?x=1", "rtmp://h/app/str***"},
      {"rtmp://h:1935", "rtmp://h:1935"},
      {"rtmp://h:1935?auth_key=1", "rtmp://h:1935"},
      {"rtmp://h/", "rtmp://h/"},
      {"rtmp://h/app/streamkey/", "rtmp://h/app/str***/"},
      {"bolt://[::1]:8000/app/streamkey", "bolt://[::1]:8000/app/str***"},
      {"http://example.test/a/b/c.flv?sig=secret", "http://example.test/a/b/***"},
      {"", "<invalid url>"},
      {"streamkey", "<invalid url>"},
      {"rtmp:/h/app/key", "<invalid url>"},
      {"://h/app", "<invalid url>"},
      {"rtmp:///app/key", "<invalid url>"},
      {"rtmp://h:port/app", "<invalid url>"},
      {"rtmp://h:/app", "<invalid url>"},
      {"rtmp://h/app/stream key", "<invalid url>"},
      {"rtmp://h/app/key\n", "<invalid url>"},
      {"rtmp://[::1/app", "<invalid url>"},
      {"1tmp://h/app", "<invalid url>"},
  };
  // The input is printed on failure because all rows share this one assertion.
  for (const auto& [url, masked] : cases) EXPECT_EQ(MaskUrlForLog(url), masked) << url;
}

}  // namespace
