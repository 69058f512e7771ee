/*
 * Exercises the ring with small int16_t sequences whose values equal their order of writing, so
 * lost or reordered elements show at once. The tests follow positions across the wrap, compare
 * reading by pointer with reading by copy, and pass null and zero arguments.
 */
#include "audio/common/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// Lets unique_ptr release the ring through ringbuf_free, as it was allocated with malloc and not
// with new.
struct RingDeleter {
  void operator()(RingBuffer* r) const { ringbuf_free(r); }
};
using Ring = std::unique_ptr<RingBuffer, RingDeleter>;

// Passing Seq(...).data() straight into a call works because the temporary vector lives until the
// end of that full expression.
std::vector<int16_t> Seq(int16_t first, size_t n) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(RingBufferTest, CountsWrapAndClamps) {
  Ring ring(ringbuf_create(10, sizeof(int16_t)));
  ASSERT_NE(ring, nullptr);
  std::vector<int16_t> out(20, -1);

  // write 7, read 5, write 6: 8 readable, the write position wrapped.
  EXPECT_EQ(ringbuf_write(ring.get(), Seq(0, 7).data(), 7), 7u);
  EXPECT_EQ(ringbuf_read(ring.get(), nullptr, out.data(), 5), 5u);
  EXPECT_EQ(ringbuf_write(ring.get(), Seq(7, 6).data(), 6), 6u);
  EXPECT_EQ(ringbuf_available_read(ring.get()), 8u);
  EXPECT_EQ(ringbuf_available_write(ring.get()), 2u);
  // 7 + 6 = 13, which is position 3 on the next lap.
  EXPECT_EQ(ring->write_pos, 3u);
  EXPECT_EQ(ring->rw_wrap, 1);

  // Moving back is limited by the free count.
  EXPECT_EQ(ringbuf_move_read(ring.get(), -3), -2);
  // Only 2 were free, so the read position went from 5 back to 3. It now equals the write position
  // with the flag set, which means full.
  EXPECT_EQ(ringbuf_available_read(ring.get()), 10u);
  EXPECT_EQ(ringbuf_move_read(ring.get(), 2), 2);
  // The request is cut to the 8 readable elements; 5 + 8 wraps to 3 and clears the flag, so the
  // equal positions now mean empty.
  EXPECT_EQ(ringbuf_move_read(ring.get(), 100), 8);
  EXPECT_EQ(ringbuf_available_read(ring.get()), 0u);

  // Writing 20 into an empty ring of 10 writes 10.
  Ring fresh(ringbuf_create(10, sizeof(int16_t)));
  EXPECT_EQ(ringbuf_write(fresh.get(), Seq(0, 20).data(), 20), 10u);
  EXPECT_EQ(ringbuf_read(fresh.get(), nullptr, out.data(), 20), 10u);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 10), Seq(0, 10));
}

TEST(RingBufferTest, PointerSlotPointsIntoStorageUnlessTheRegionWraps) {
  Ring ring(ringbuf_create(10, sizeof(int16_t)));
  std::vector<int16_t> out(10, -1);
  void* where = nullptr;
  ringbuf_write(ring.get(), Seq(0, 7).data(), 7);

  ASSERT_EQ(ringbuf_read(ring.get(), &where, out.data(), 4), 4u);
  EXPECT_EQ(where, static_cast<void*>(ring->data));
  EXPECT_EQ(out[0], -1);  // nothing copied
  EXPECT_EQ(static_cast<int16_t*>(where)[3], 3);

  ringbuf_write(ring.get(), Seq(7, 6).data(), 6);  // 7..9 at the end, 10..12 at the start
  // Reading 8 from position 4 would end at 12, beyond 10, so this region has to be joined by
  // copying into `out`.
  ASSERT_EQ(ringbuf_read(ring.get(), &where, out.data(), 8), 8u);
  EXPECT_EQ(where, static_cast<void*>(out.data()));
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 8), Seq(4, 8));
  // After the first read 3 elements were left; 3 + 6 - 8 leaves 1.
  EXPECT_EQ(ringbuf_available_read(ring.get()), 1u);
}

TEST(RingBufferTest, NullAndZeroSizes) {
  EXPECT_EQ(ringbuf_create(0, 2), nullptr);
  EXPECT_EQ(ringbuf_create(10, 0), nullptr);
  int16_t v[4] = {1, 2, 3, 4};
  void* where = nullptr;
  EXPECT_EQ(ringbuf_write(nullptr, v, 4), 0u);
  EXPECT_EQ(ringbuf_read(nullptr, &where, v, 4), 0u);
  EXPECT_EQ(ringbuf_move_read(nullptr, 3), 0);
  EXPECT_EQ(ringbuf_available_read(nullptr), 0u);
  EXPECT_EQ(ringbuf_available_write(nullptr), 0u);
  EXPECT_EQ(ringbuf_init(nullptr), 0);
  ringbuf_free(nullptr);

  Ring ring(ringbuf_create(4, sizeof(int16_t)));
  ringbuf_write(ring.get(), v, 4);
  EXPECT_EQ(ringbuf_read(ring.get(), nullptr, nullptr, 2), 0u);  // null destination
  // The refused read must not consume anything.
  EXPECT_EQ(ringbuf_available_read(ring.get()), 4u);
  ringbuf_init(ring.get());
  EXPECT_EQ(ringbuf_available_read(ring.get()), 0u);
  EXPECT_EQ(reinterpret_cast<int16_t*>(ring->data)[0], 0);
}

}  // namespace
