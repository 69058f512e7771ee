/*
 * Checks the sample and value buffers at their limits, together with the saturating divisions and
 * the block mean. The buffer tests follow one pattern: fill with a ramp, take some back, then
 * compare values, return codes and counts. Ramps start at 1, so a real sample is never mistaken
 * for padding, and outputs are preset to -1 or 99 where an untouched element matters.
 */
#include "apm/dsp/sample_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "apm/dsp/block_mean.h"
#include "apm/dsp/saturating_div.h"

namespace {

std::unique_ptr<SampleBuffer16> NewBuffer() {
  // On the heap because one buffer holds 52810 samples, over 100 KB.
  auto b = std::make_unique<SampleBuffer16>();
  *b = SampleBuffer16{};
  return b;
}

std::vector<int16_t> Ramp(int n, int start = 1) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), static_cast<int16_t>(start));
  return v;
}

// The first append leaves 10 free slots, so only 1..10 of the 20-sample ramp fit and slot 52809
// ends up with 10. The second buffer shows the difference between the takes: the strict one
// refuses 8 of 5, the padded one supplies the remaining 3 samples and reports 2 zeros.
TEST(SampleBufferTest, LinearAppendAndTake) {
  auto b = NewBuffer();
  std::vector<int16_t> big(52800, 7);
  sample_buffer_append(b.get(), big.data(), 52800);
  const auto ramp = Ramp(20);
  sample_buffer_append(b.get(), ramp.data(), 20);
  EXPECT_EQ(b->count, kSampleBuffer16Size);
  EXPECT_EQ(b->samples[52809], 10);  // 10 copied, the rest dropped

  auto c = NewBuffer();
  sample_buffer_append(c.get(), ramp.data(), 5);
  std::vector<int16_t> out(8, -1);
  EXPECT_EQ(sample_buffer_take(c.get(), out.data(), 8), 0);  // refuses an under-run
  EXPECT_EQ(c->count, 5);
  EXPECT_EQ(sample_buffer_take(c.get(), out.data(), 2), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(c->count, 3);
  EXPECT_EQ(sample_buffer_take_padded(c.get(), out.data(), 5), 2);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 5),
            (std::vector<int16_t>{3, 4, 5, 0, 0}));
  EXPECT_EQ(c->count, 0);
}

TEST(SampleBufferTest, RingTakes) {
  auto b = NewBuffer();
  std::vector<int16_t> out(6, 99);
  // An empty ring pads without moving read_index, so samples written later are not skipped.
  EXPECT_EQ(ring_take_padded(b.get(), out.data(), 6), 6);
  EXPECT_EQ(out, std::vector<int16_t>(6, 0));
  EXPECT_EQ(b->read_index, 0);

  const auto ramp = Ramp(4);
  EXPECT_EQ(putinbuf_loop(b.get(), ramp.data(), 4), 4);
  EXPECT_EQ(b->write_index, 4);  // slot of the last sample written
  std::fill(out.begin(), out.end(), 99);
  EXPECT_EQ(ring_take(b.get(), out.data(), 5), 0);  // under-run refused, nothing moves
  EXPECT_EQ(out[0], 99);
  EXPECT_EQ(ring_available(b.get()), 4);
  EXPECT_EQ(ring_take_or_zero(b.get(), out.data(), 5), 0);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 5), std::vector<int16_t>(5, 0));
  EXPECT_EQ(ring_take(b.get(), out.data(), 3), 1);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 3), (std::vector<int16_t>{1, 2, 3}));
  // Three of the four samples are gone by now, which leaves the value 4 and two zeros.
  EXPECT_EQ(ring_take_padded(b.get(), out.data(), 3), 2);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 3), (std::vector<int16_t>{4, 0, 0}));
}

TEST(SampleBufferTest, RingWrapsAndNeverOverfills) {
  auto b = NewBuffer();
  // Starting at slot 52807, ten writes land in 52808, 52809 and then 0..7, so both the write and
  // the read cross the end.
  b->read_index = b->write_index = kSampleBuffer16Size - 3;
  const auto ramp = Ramp(10);
  EXPECT_EQ(putinbuf_loop(b.get(), ramp.data(), 10), 10);
  std::vector<int16_t> out(10);
  ASSERT_EQ(ring_take(b.get(), out.data(), 10), 1);
  EXPECT_EQ(out, ramp);
  // One slot stays free: 52809 fit, the rest is dropped, nothing is lost
  // of what was held.
  std::vector<int16_t> many(kSampleBuffer16Size + 5, 3);
  // Marks the oldest sample. Reading 42 back after the overfull write proves that the tail of the
  // input was dropped and not the head.
  many[0] = 42;
  EXPECT_EQ(putinbuf_loop(b.get(), many.data(), static_cast<int>(many.size())),
            kSampleBuffer16Size - 1);
  EXPECT_EQ(ring_free(b.get()), 0);
  EXPECT_EQ(putinbuf_loop(b.get(), ramp.data(), 1), 0);
  ASSERT_EQ(ring_take(b.get(), out.data(), 1), 1);
  EXPECT_EQ(out[0], 42);
}

TEST(ValueBufferTest, AppendStopsAtTheEndAndDropMoves) {
  ValueBuffer500 v{};
  std::vector<int32_t> values(600);
  std::iota(values.begin(), values.end(), 0);
  value_buffer_append(&v, values.data(), 600);
  EXPECT_EQ(v.count, 500);  // indices 0..499
  value_buffer_drop(&v, 100);
  EXPECT_EQ(v.count, 400);
  EXPECT_EQ(v.values[0], 100);
  // Dropping more than is held empties the buffer and must not leave a negative count.
  value_buffer_drop(&v, 1000);
  EXPECT_EQ(v.count, 0);
}

// The divisor is cut to 16 bits first: 65536 becomes 0 and saturates, 65538 becomes 2. Quotients
// truncate toward zero, so -9 / 2 is -4. INT32_MIN / -1 does not fit in 32 bits and has to
// saturate too.
TEST(SaturatingDivTest, Cases) {
  EXPECT_EQ(div32_by16(7, 65536), 0x7FFFFFFF);
  EXPECT_EQ(div32_by16(7, 2), 3);
  EXPECT_EQ(div32_by16(-9, 65536 + 2), -4);  // low 16 bits only
  EXPECT_EQ(div32_by16_to16(-7, 2), -3);
  EXPECT_EQ(div32_by16_to16(5, 0), 32767);
  EXPECT_EQ(div32_by16(INT32_MIN, -1), 0x7FFFFFFF);
}

// The value changes only when a block of four completes: 1 + 2 + 3 + 4 gives 2.5, and a fifth
// value leaves it there. Before the first block it reads 0, and a fresh state already counts as a
// boundary.
TEST(BlockMeanTest, PeriodOfFour) {
  BlockMean m;
  block_mean_init(&m, 4);
  EXPECT_TRUE(block_mean_at_boundary(&m));
  EXPECT_EQ(block_mean_value(&m), 0.0f);
  for (float v : {1.0f, 2.0f, 3.0f}) {
    block_mean_add(&m, v);
    EXPECT_FALSE(block_mean_at_boundary(&m));
  }
  block_mean_add(&m, 4.0f);
  EXPECT_TRUE(block_mean_at_boundary(&m));
  EXPECT_FLOAT_EQ(block_mean_value(&m), 2.5f);
  block_mean_add(&m, 10.0f);
  EXPECT_FLOAT_EQ(block_mean_value(&m), 2.5f);  // the last completed block
}

}  // namespace
