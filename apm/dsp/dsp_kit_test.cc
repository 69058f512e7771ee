// DC removal, envelope, linear resampler, square root, small kernels, dump
// writer and log sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apm/dsp/apm_log.h"
#include "apm/dsp/dump_writer.h"
#include "apm/dsp/envelope.h"
#include "apm/dsp/resample_linear.h"
#include "apm/dsp/rmdc.h"
#include "apm/dsp/small_kernels.h"

namespace {

// Feeds a constant so that the output shows directly how much of the mean has been learned: 100 in
// and 90 out means a tenth was removed on the first block.
TEST(RmdcTest, ConstantBlockDecaysTowardZero) {
  RmdcState s{};
  s.channels = 1;
  s.rate = 16000;
  rmdc_reset(&s);
  rmdc_cfg(&s);
  // 20 ms at 16000 Hz is 320 samples.
  EXPECT_EQ(s.length_20ms, 320);
  std::vector<float> block(160, 100.0f);
  std::vector<float> out(160);
  rmdc_procf(&s, block.data(), 160, out.data());
  EXPECT_FLOAT_EQ(out[0], 90.0f);
  // The first and last samples agree, so one mean is subtracted across the whole block.
  EXPECT_FLOAT_EQ(out[159], 90.0f);
  float previous = 90.0f;
  for (int i = 0; i < 100; ++i) {
    rmdc_procf(&s, block.data(), 160, out.data());
    EXPECT_LT(out[0], previous);
    previous = out[0];
  }
  // Closing a tenth of the gap per block would leave 90 x 0.9^100, about 0.0024, after the loop.
  EXPECT_LT(previous, 0.01f);

  // Two channels keep separate means; the integer form saturates.
  RmdcState st{};
  st.channels = 2;
  st.rate = 16000;
  std::vector<int16_t> in = {-32768, 1000, -32768, 1000};
  std::vector<int16_t> o(4);
  // The count of 4 covers both channels, which is two frames. The second channel loses a tenth of
  // its own mean, 1000 - 100 = 900, unaffected by the loud first one.
  rmdc_proc(&st, in.data(), 4, o.data());
  EXPECT_EQ(o[0], -29491);  // -32768 - (-3276.8), truncated toward zero
  EXPECT_EQ(o[1], 900);
}

TEST(RmdcDeathTest, ChannelCountIsChecked) {
  RmdcState s{};
  s.channels = 3;
  float x = 0;
  // The pattern is a regular expression, so the bars are escaped; a bare one would mean
  // alternation and match too easily.
  EXPECT_DEATH(rmdc_procf(&s, &x, 1, &x), "channels == 1 \\|\\| channels == 2");
}

TEST(EnvelopeTest, DecaysOneDbPerSample) {
  EnvelopeState e{};
  e.channels = 1;
  e.rate = 8000;
  e.release_ms = 10.0f;  // 80000 / (8000 x 10) = 1 dB per sample
  envelope_reset(&e);
  envelope_cfg(&e);
  EXPECT_FLOAT_EQ(e.decay, 1.0f);
  EXPECT_FLOAT_EQ(e.level, -150.0f);
  std::vector<int16_t> in(6, 0);
  // Its magnitude 32768 is the last table entry, 0 dB. The zeros after it read minus infinity, so
  // the decay alone sets the level: 0, -1, down to -5.
  in[0] = -32768;
  std::vector<float> out(6);
  envelope_proc(&e, in.data(), 6, out.data());
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out[i], -static_cast<float>(i)) << i;
  EXPECT_FLOAT_EQ(e.level, -5.0f);
  // Continues from the stored -5: two silent samples give -6 and -7, whose mean is -6.5.
  EXPECT_FLOAT_EQ(envelopeagvdb_proc(&e, in.data() + 1, 2), -6.5f);
  // Stereo frames take the larger magnitude of the pair.
  EnvelopeState s{};
  s.channels = 2;
  s.rate = 8000;
  s.release_ms = 10.0f;
  envelope_reset(&s);
  envelope_cfg(&s);
  const int16_t pair[2] = {100, -32767};
  float level;
  envelope_proc(&s, pair, 2, &level);
  // About -0.00027 dB, and the tolerance is tight enough to tell it from 0. Taking the left
  // sample, 100, would give about -50 dB.
  EXPECT_NEAR(level, 20 * std::log10(32767.0 / 32768.0), 1e-5);
}

// Each thread writes its own array element, and both are joined before the reads, so the test
// itself has no race. Equal pointers show that the threads share one table.
TEST(EnvelopeTest, TableBuiltOnceAcrossThreads) {
  const float* tables[2] = {nullptr, nullptr};
  auto configure = [&](int i) {
    EnvelopeState e{};
    e.channels = 1;
    e.rate = 16000;
    e.release_ms = 300.0f;
    envelope_cfg(&e);
    tables[i] = envelope_db_table();
  };
  std::thread a(configure, 0);
  std::thread b(configure, 1);
  a.join();
  b.join();
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_TRUE(std::isinf(tables[0][0]));
  EXPECT_FLOAT_EQ(tables[0][32768], 0.0f);
  EXPECT_NEAR(tables[0][16384], -6.0206, 1e-4);
}

// Rates, channel count and method are filled in before resample_init, since the tests expect it to
// leave the reduced ratio and the step tables ready.
std::unique_ptr<Resampler> MakeResampler(int in_rate, int out_rate, int channels) {
  auto r = std::make_unique<Resampler>();
  *r = Resampler{};
  r->in_rate = in_rate;
  r->out_rate = out_rate;
  r->channels = channels;
  r->method_id = kResampleMethodLinear;
  resample_init(r.get());
  return r;
}

TEST(ResampleLinearTest, RatiosStepsAndDelay) {
  auto r = MakeResampler(48000, 16000, 1);
  EXPECT_EQ(r->up, 1);
  EXPECT_EQ(r->down, 3);
  EXPECT_EQ(r->step[0], 3);
  EXPECT_EQ(r->weight_new[0], 0.0f);
  std::vector<int16_t> in(48);
  // A ramp gives each input a distinct value, so an output reveals which input it came from:
  // out[1] must be in[2], which is 300.
  for (int i = 0; i < 48; ++i) in[i] = static_cast<int16_t>(100 * (i + 1));
  std::vector<int16_t> out(64);
  int produced = 0;
  resample_proc(r.get(), in.data(), 48, out.data(), &produced);
  EXPECT_EQ(produced, 16);
  EXPECT_EQ(out[0], 0);  // the stored last sample: one input of delay
  for (int k = 1; k < 16; ++k) EXPECT_EQ(out[k], in[3 * k - 1]) << k;

  // Both rates divide by 100, giving 441 inputs for 160 outputs, or 10 ms on either side.
  auto q = MakeResampler(44100, 16000, 1);
  EXPECT_EQ(q->up, 160);
  EXPECT_EQ(q->down, 441);
  int consumed = 0;
  // The steps are uneven because 441 / 160 is not whole, but over one cycle they must add up to
  // 441 or the stream would drift.
  for (int k = 0; k < 160; ++k) consumed += q->step[k];
  EXPECT_EQ(consumed, 441);
  std::vector<int16_t> block(441, 1000);
  std::vector<int16_t> o(441);
  resample_proc(q.get(), block.data(), 441, o.data(), &produced);
  EXPECT_EQ(produced, 160);  // one cycle of L outputs consumes exactly M inputs
  EXPECT_EQ(o[0], 0);
  // The phase is back at its start, so the next block repeats the cycle. Its first output is the
  // stored last sample of the previous block, now 1000 instead of the initial 0.
  EXPECT_EQ(q->history[0].position, 0);
  resample_proc(q.get(), block.data(), 441, o.data(), &produced);
  EXPECT_EQ(produced, 160);
  EXPECT_EQ(o[0], 1000);
}

TEST(ResampleLinearTest, StereoMatchesTwoMonoChannels) {
  auto stereo = MakeResampler(44100, 16000, 2);
  auto left = MakeResampler(44100, 16000, 1);
  auto right = MakeResampler(44100, 16000, 1);
  std::vector<int16_t> l(441);
  std::vector<int16_t> rgt(441);
  std::vector<int16_t> both(882);
  for (int i = 0; i < 441; ++i) {
    // The sides differ in size and frequency, so swapped or mixed channels cannot go unnoticed.
    l[i] = static_cast<int16_t>(10000 * std::sin(i * 0.05));
    rgt[i] = static_cast<int16_t>(-7000 * std::cos(i * 0.11));
    both[2 * i] = l[i];
    both[2 * i + 1] = rgt[i];
  }
  std::vector<int16_t> out(1000);
  std::vector<int16_t> ol(500);
  std::vector<int16_t> orr(500);
  int n = 0;
  int nl = 0;
  int nr = 0;
  // Input and output counts cover both channels here: 882 samples are 441 frames, and n is twice
  // the mono count.
  resample_proc(stereo.get(), both.data(), 882, out.data(), &n);
  resample_proc(left.get(), l.data(), 441, ol.data(), &nl);
  resample_proc(right.get(), rgt.data(), 441, orr.data(), &nr);
  ASSERT_EQ(n, 2 * nr);
  for (int i = 0; i < nl; ++i) {
    ASSERT_EQ(out[2 * i], ol[i]);
    ASSERT_EQ(out[2 * i + 1], orr[i]);
  }
}

// The function is an approximation, so the table pins its actual results: the root of 1 << 30 is
// 32768, yet 32792 is expected. Negative input gives the root of its magnitude, and INT32_MIN,
// which has no positive counterpart, gives the same as INT32_MAX.
TEST(SplSqrtTest, ValuesOfTheSeries) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {1, 1}, {4, 2}, {10000, 100}, {1 << 30, 32792}, {INT32_MAX, 46338},
      {INT32_MIN, 46338}, {-4, 2}};
  for (const auto& [in, want] : cases) EXPECT_EQ(spl_sqrt(in), want) << in;
  // Grows by a quarter per step to cover the range in few tries. The 64-bit type is needed because
  // v * 5 exceeds 32 bits well before the loop ends.
  for (int64_t v = 1000000; v < INT32_MAX; v = v * 5 / 4 + 7) {
    const double truth = std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(spl_sqrt(static_cast<int32_t>(v)), truth, truth * 0.001) << v;
  }
}

TEST(SmallKernelsTest, MaxAbsAndStereoSplitJoin) {
  const int16_t block[] = {3, -32768, 100};
  // 32768 does not fit 16 bits, so the magnitude of -32768 is held at 32767.
  EXPECT_EQ(max_abs_w16(block, 3), 32767);
  EXPECT_EQ(max_abs_w16(block, 0), 0);
  const int16_t interleaved[] = {1, 2, 3, 4, 5, 6};
  int16_t a[3];
  int16_t b[3];
  // When splitting, the count is the interleaved total, 6; when joining, below, it is the length
  // per channel, 3.
  stereo_split_join(0, 1, 6, interleaved, nullptr, a, b);
  EXPECT_EQ(std::vector<int16_t>(a, a + 3), (std::vector<int16_t>{1, 3, 5}));
  EXPECT_EQ(std::vector<int16_t>(b, b + 3), (std::vector<int16_t>{2, 4, 6}));
  int16_t joined[6];
  stereo_split_join(1, 0, 3, a, b, joined, nullptr);
  EXPECT_EQ(std::vector<int16_t>(joined, joined + 6),
            std::vector<int16_t>(interleaved, interleaved + 6));
#if defined(__x86_64__)
  EXPECT_EQ(cpu_has_feature(0), 1);  // SSE2 is the x86-64 baseline
  EXPECT_EQ(apm_cpu_info(0), 1);
#endif
}

class DumpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("apm_dump_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The slot table is process-wide and outlives the fixture, so slots left open would reduce
    // what the next test can use. Closing comes before the files are removed.
    dump_close_all();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static std::vector<char> Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(DumpWriterTest, RepeatedValueAndSharedFile) {
  const std::string path = Path("meta.pcm");
  // Null data with size 2 writes the value itself, here one 5 in two bytes.
  dump_write(nullptr, 2, 1, path.c_str(), 5, 1);
  const int16_t samples[3] = {1, 2, 3};
  dump_write(samples, 2, 3, path.c_str(), 0, 1);  // a second writer appends
  // 5000 copies go out as 2112, 2112 and 776.
  EXPECT_EQ(fwrite_t_dg(nullptr, 2, 5000, path.c_str(), -1, 0), 5000u);  // split in pieces
  // Closing flushes the stream buffers; reading earlier could find a short file.
  dump_close_all();
  const auto bytes = Read(path);
  ASSERT_EQ(bytes.size(), 2u + 6u + 10000u);
  int16_t first;
  std::memcpy(&first, bytes.data(), 2);
  EXPECT_EQ(first, 5);
  // Closed files start again from empty.
  dump_write(samples, 2, 1, path.c_str(), 0, 1);
  dump_close_all();
  EXPECT_EQ(Read(path).size(), 2u);
}

TEST_F(DumpWriterTest, MissingDirectoryAndFullTableWriteNothing) {
  const std::string missing = Path("no_such_dir/x.pcm");
  // Opening a file does not create its directory, so the slot is taken but has no stream.
  EXPECT_EQ(fwrite_t_dg(nullptr, 2, 4, missing.c_str(), 1, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Counting slots works only from an empty table, which the fixture's TearDown leaves behind.
  for (int i = 0; i < kDumpSlots; ++i) {
    fwrite_t_dg(nullptr, 2, 1, Path("f" + std::to_string(i)).c_str(), 1, 0);
  }
  // The failed open above holds a slot, so the 50th name finds none.
  EXPECT_TRUE(std::filesystem::exists(Path("f48")));
  EXPECT_FALSE(std::filesystem::exists(Path("f49")));
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// Copies exactly `length` characters, so it needs neither a terminator nor the caller's buffer
// after it returns.
void Collect(const char* text, int length) {
  std::lock_guard<std::mutex> hold(g_lines_mutex);
  g_lines.emplace_back(text, static_cast<size_t>(length));
}

TEST(ApmLogTest, PrefixCallbackAndCut) {
  g_lines.clear();
  apm_set_log_callback(Collect);
  APM_LOG("value %d\n", 7);
  const std::string long_text(5000, 'x');
  apm_log("[CorvanApm]: (f.cc: 1) ", "%s", long_text.c_str());
  // Removed before the first ASSERT, which returns on failure and would leave Collect installed
  // for later tests.
  apm_set_log_callback(nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(g_lines[0].rfind("[CorvanApm]: (dsp_kit_test.cc: ", 0), 0u) << g_lines[0];
  EXPECT_NE(g_lines[0].find(") value 7\n"), std::string::npos);
  // The limit includes the prefix: 23 characters of it leave 2024 of the 5000 x's.
  EXPECT_EQ(g_lines[1].size(), 2047u);
  EXPECT_EQ(g_lines[1].rfind("[CorvanApm]: (f.cc: 1) xxx", 0), 0u);
  EXPECT_GT(apm_time_ns(), 0);
}

}  // namespace
