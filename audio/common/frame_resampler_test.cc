/*
 * Pins down the cubic resampler at two levels. The state-level tests read the weight table, block
 * length and history directly, mostly with ramps whose delayed copies are easy to recognise. The
 * FrameResampler tests then cover mixing, duplicating and separating channels, and the capacity
 * check. Many expectations rest on two facts: output lags input by four samples, and equal rates
 * reproduce the samples exactly.
 */
#include "audio/common/frame_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// `s` is a by-value copy, so the pointer that CubicResampler_Free clears is this local one.
struct StateDeleter {
  void operator()(CubicResamplerState* s) const { CubicResampler_Free(s); }
};
using State = std::unique_ptr<CubicResamplerState, StateDeleter>;

// If creation failed, SetRates would return -1 for the null state, so the EXPECT covers both
// calls.
State MakeState(int in_rate, int out_rate) {
  State s(CubicResampler_Create(0));
  EXPECT_EQ(CubicResampler_SetRates(s.get(), in_rate, out_rate), 0);
  return s;
}

// Values stay in 0..19999 and fit int16_t. With step 37 the ramp first wraps at index 541, so
// neighbouring samples differ and a shift by one is noticed.
std::vector<int16_t> Ramp(size_t n, int step = 37) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((static_cast<int>(i) * step) % 20000);
  return v;
}

TEST(CubicResamplerTest, CountsAndTables) {
  struct Case {
    int in_rate, out_rate, n;
    uint32_t expected;
  };
  // Blocks of 10 ms, whose exact counts are whole numbers. The count is truncated from a float, so
  // a quotient slightly below 441 would come out as 440.
  const Case cases[] = {{16000, 44100, 160, 441}, {48000, 44100, 480, 441},
                        {44100, 48000, 441, 480}, {8000, 48000, 80, 480}};
  for (const Case& c : cases) {
    State s = MakeState(c.in_rate, c.out_rate);
    std::vector<int16_t> out(c.expected + 8, 0);
    uint32_t count = 0;
    ASSERT_EQ(CubicResampler_Process(out.data(), count, Ramp(c.n).data(), c.n, s.get()), 0);
    EXPECT_EQ(count, c.expected) << c.in_rate << " -> " << c.out_rate;
    EXPECT_EQ(s->table_valid, 1u);
    EXPECT_EQ(s->last_input_length, static_cast<uint32_t>(c.n));
  }
  State s = MakeState(16000, 44100);
  std::vector<int16_t> out(441);
  uint32_t count = 0;
  CubicResampler_Process(out.data(), count, Ramp(160).data(), 160, s.get());
  EXPECT_EQ(s->table[0][0], -1);  // the first output reads the history
  // The last output sits at 440.5 * 16000 / 44100 - 0.5 = 159.3, close to the end of the block;
  // the bound is looser than that.
  EXPECT_EQ(s->table[440][0] >= 155, true);
  for (int i = 0; i < 441; ++i) {
    const int16_t* e = s->table[i];
    // Each of the four weights is rounded by at most half a unit, so the sum can be off by 2.
    EXPECT_NEAR(e[1] + e[2] + e[3] + e[4], 8192, 2) << i;
  }
}

TEST(CubicResamplerTest, EqualRatesDelayByFourSamples) {
  State s = MakeState(44100, 44100);
  const std::vector<int16_t> a = Ramp(441, 11);
  // Another slope than `a`, so that samples carried over from the first block can be told from
  // those of the second.
  const std::vector<int16_t> b = Ramp(441, 29);
  std::vector<int16_t> out(441);
  uint32_t count = 0;
  ASSERT_EQ(CubicResampler_Process(out.data(), count, a.data(), 441, s.get()), 0);
  ASSERT_EQ(count, 441u);
  EXPECT_EQ(s->table[0][0], 0);
  // With a ratio of 1 the fraction t is 0 and the full weight sits on one tap, so samples pass
  // through unchanged.
  EXPECT_EQ(s->table[0][2], 8192);
  // A new state has a zeroed history, which supplies the first four outputs.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0);
  for (int i = 4; i < 441; ++i) ASSERT_EQ(out[i], a[i - 4]);
  ASSERT_EQ(CubicResampler_Process(out.data(), count, b.data(), 441, s.get()), 0);
  // The second block begins with the last four samples of the first, a[437] to a[440], taken from
  // the history.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], a[437 + i]);
  for (int i = 4; i < 441; ++i) ASSERT_EQ(out[i], b[i - 4]);
}

TEST(CubicResamplerTest, LengthChangeRebuildsTheTable) {
  State s = MakeState(48000, 44100);
  std::vector<int16_t> out(1000);
  uint32_t count = 0;
  ASSERT_EQ(CubicResampler_Process(out.data(), count, Ramp(480).data(), 480, s.get()), 0);
  ASSERT_EQ(count, 441u);
  // This slot holds the outer weight w0, which is zero or negative, so a rebuild cannot produce
  // 1234 by itself.
  s->table[0][1] = 1234;  // a reused table keeps the mark
  ASSERT_EQ(CubicResampler_Process(out.data(), count, Ramp(480).data(), 480, s.get()), 0);
  EXPECT_EQ(s->table[0][1], 1234);
  // Ten samples fewer make the stored length differ, which invalidates the table and overwrites
  // the mark.
  ASSERT_EQ(CubicResampler_Process(out.data(), count, Ramp(470).data(), 470, s.get()), 0);
  EXPECT_EQ(count, 431u);  // 470 / (48000 / 44100) in f32
  EXPECT_NE(s->table[0][1], 1234);
  EXPECT_EQ(s->last_input_length, 470u);
}

// Oversize blocks are refused before anything is written.
TEST(CubicResamplerTest, RefusesBlocksBeyondItsCapacity) {
  struct Case {
    int in_rate, out_rate, n;
  };
  // 7679 is one over the input limit, 1281 * 6 = 7686 is over the output limit of 7680, and 100000
  // is over both.
  const Case cases[] = {{48000, 48000, 7679}, {8000, 48000, 1281}, {48000, 48000, 100000}};
  for (const Case& c : cases) {
    State s = MakeState(c.in_rate, c.out_rate);
    std::vector<int16_t> in = Ramp(c.n);
    // Far smaller than the blocks would need; the value 5 reveals a write at the start.
    std::vector<int16_t> out(64, 5);
    uint32_t count = 99;
    const uint32_t before = s->last_input_length;
    EXPECT_EQ(CubicResampler_Process(out.data(), count, in.data(), c.n, s.get()), -1) << c.n;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(s->last_input_length, before);
    EXPECT_EQ(out[0], 5);
  }
  // The largest block for this ratio: 1280 * 6 = 7680 fills the table exactly and must pass.
  State ok = MakeState(8000, 48000);
  std::vector<int16_t> out(kCubicMaxOutput);
  uint32_t count = 0;
  EXPECT_EQ(CubicResampler_Process(out.data(), count, Ramp(1280).data(), 1280, ok.get()), 0);
  EXPECT_EQ(count, 7680u);
  EXPECT_EQ(CubicResampler_SetRates(nullptr, 1, 2), -1);
}

TEST(FrameResamplerTest, ChannelHandling) {
  // Stereo 441 -> mono: the floor of the mean of the channels.
  {
    audio_process::FrameResampler r(44100, 44100, 2);
    std::vector<int16_t> in(882);
    for (int i = 0; i < 441; ++i) {
      in[2 * i] = static_cast<int16_t>(i * 7 - 1000);
      in[2 * i + 1] = static_cast<int16_t>(-i * 3 + 5);
    }
    std::vector<int16_t> out(441);
    uint32_t count = 0;
    // The second pass runs with the history filled and the scratch buffers already allocated.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(r.Process(in.data(), 882, out.data(), 441, 1, count), 0);
    }
    EXPECT_EQ(count, 441u);
    for (int i = 4; i < 441; ++i) {
      const int k = i - 4;
      // std::floor matches the rounding of the shift in Process for negative sums too: for k = 0,
      // (-1000 + 5) / 2 = -497.5 gives -498, where integer division would give -497.
      ASSERT_EQ(out[i], static_cast<int16_t>(std::floor((in[2 * k] + in[2 * k + 1]) / 2.0)));
    }
  }
  // Mono -> stereo duplicates; stereo -> stereo keeps channels apart.
  {
    audio_process::FrameResampler mono(16000, 16000, 1);
    std::vector<int16_t> in = Ramp(160);
    std::vector<int16_t> out(320);
    uint32_t count = 0;
    ASSERT_EQ(mono.Process(in.data(), 160, out.data(), 320, 2, count), 0);
    EXPECT_EQ(count, 320u);
    // Starts at 4 because the first four frames come from the empty history.
    for (int i = 4; i < 160; ++i) {
      ASSERT_EQ(out[2 * i], in[i - 4]);
      ASSERT_EQ(out[2 * i + 1], in[i - 4]);
    }
    audio_process::FrameResampler st(48000, 44100, 2);
    std::vector<int16_t> s2(960);
    for (int i = 0; i < 480; ++i) {
      s2[2 * i] = 1000;
      s2[2 * i + 1] = -2000;
    }
    std::vector<int16_t> o2(882);
    ASSERT_EQ(st.Process(s2.data(), 960, o2.data(), 882, 2, count), 0);
    // Repeated so that the history holds the constants as well; after one call the first outputs
    // still mix in zeros.
    ASSERT_EQ(st.Process(s2.data(), 960, o2.data(), 882, 2, count), 0);
    EXPECT_EQ(count, 882u);
    // Indices 100 and 101 are left and right of frame 50. A weight sum off by 2 shifts -2000 by at
    // most 0.49, which rounding removes, so exact equality holds.
    EXPECT_EQ(o2[100], 1000);
    EXPECT_EQ(o2[101], -2000);
  }
  // Unsupported channel counts leave the count untouched.
  for (int in_channels : {1, 2, 3}) {
    for (int out_channels : {1, 2, 3}) {
      // Keeps only the combinations with three channels on at least one side; the supported ones
      // would succeed.
      if (in_channels != 3 && out_channels != 3) continue;
      audio_process::FrameResampler r(16000, 16000, in_channels);
      std::vector<int16_t> in(480), out(480);
      // An arbitrary start value, which shows that the refusal comes before the count is written.
      uint32_t count = 77;
      EXPECT_EQ(r.Process(in.data(), 160 * in_channels, out.data(), 480, out_channels, count), -1);
      EXPECT_EQ(count, 77u);
    }
  }
}

TEST(FrameResamplerTest, RefusesOutputBeyondCapacity) {
  struct Case {
    int in_channels, out_channels, capacity;
  };
  // 160 frames make 441 per channel, so each capacity is one sample short of 441 or 882.
  const Case cases[] = {{1, 1, 440}, {1, 2, 881}, {2, 1, 440}, {2, 2, 881}};
  for (const Case& c : cases) {
    audio_process::FrameResampler r(16000, 44100, c.in_channels);
    std::vector<int16_t> in(160 * c.in_channels, 100);
    std::vector<int16_t> out(c.capacity);  // exact size so that ASan sees any overrun
    uint32_t count = 0;
    EXPECT_EQ(r.Process(in.data(), 160 * c.in_channels, out.data(), c.capacity, c.out_channels,
                        count),
              -1)
        << c.in_channels << " -> " << c.out_channels;
    // The same object then accepts a buffer of exactly the needed size, so the refusal did no
    // lasting harm. In the stereo to mono case half of this capacity would be only 220, yet each
    // channel needs 441 samples of scratch space.
    std::vector<int16_t> room(441 * c.out_channels);
    EXPECT_EQ(r.Process(in.data(), 160 * c.in_channels, room.data(),
                        static_cast<int>(room.size()), c.out_channels, count),
              0);
    EXPECT_EQ(count, 441u * c.out_channels);
  }
  // An oversize block is refused by the channel state.
  audio_process::FrameResampler big(48000, 48000, 1);
  // 8000 exceeds the limit of 7678 samples, while the output has room for all 8000, so the
  // capacity check passes and the refusal comes from CubicResampler_Process.
  std::vector<int16_t> in(8000), out(8000);
  uint32_t count = 0;
  EXPECT_EQ(big.Process(in.data(), 8000, out.data(), 8000, 1, count), -1);
}

}  // namespace
