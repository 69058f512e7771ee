/*
 * Checks the growth rules of the plain buffer, the life of reference-counted objects, and the
 * copy-on-write buffer that shares its bytes between copies. Sharing is observed through
 * addresses: equal pointers from cdata() mean one store, different ones mean that a copy was made.
 * Capacities are compared exactly in the growth tests, so a change to the headroom rule has to be
 * matched here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "foundation/rtc_base/buffer.h"
#include "foundation/rtc_base/copy_on_write_buffer.h"
#include "foundation/rtc_base/ref_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"

namespace rtc {
namespace {

// A starting buffer, the capacity asked for, and the capacity that must result.
struct GrowthCase {
  size_t capacity, size, needed;
  bool headroom;
  size_t expected_capacity;
};

class BufferGrowthTest : public testing::TestWithParam<GrowthCase> {};

TEST_P(BufferGrowthTest, FollowsHeadroomRuleAndKeepsBytesInUse) {
  const GrowthCase& c = GetParam();
  std::vector<uint8_t> bytes(c.size);
  std::iota(bytes.begin(), bytes.end(), 1);
  BufferT<uint8_t> b(bytes.data(), c.size, c.capacity);
  // Kept to show that a request already covered by the capacity does not move the data, so
  // pointers into it stay valid.
  const uint8_t* before = b.data();
  b.EnsureCapacityWithHeadroom(c.needed, c.headroom);
  EXPECT_EQ(b.capacity(), c.expected_capacity);
  EXPECT_EQ(b.size(), c.size);
  if (c.expected_capacity == c.capacity) {
    EXPECT_EQ(b.data(), before);
  }
  // With no elements the vector's pointer may be null, which memcmp must not be given even for
  // zero bytes.
  if (c.size) {
    EXPECT_EQ(std::memcmp(b.data(), bytes.data(), c.size), 0);
  }
}

// From 100, headroom offers 150: that wins over 120 but not over 200. Capacity 1 offers only 1 + 1
// / 2 = 1 and capacity 0 offers 0, so small buffers get exactly what is needed.
INSTANTIATE_TEST_SUITE_P(Cases, BufferGrowthTest,
                         testing::Values(GrowthCase{100, 0, 120, true, 150},
                                         GrowthCase{100, 0, 200, true, 200},
                                         GrowthCase{100, 0, 120, false, 120},
                                         GrowthCase{100, 7, 80, true, 100},
                                         GrowthCase{10, 10, 11, true, 15},
                                         GrowthCase{0, 0, 5, true, 5},
                                         GrowthCase{1, 1, 2, true, 2}));

TEST(BufferTest, AppendAndSetDataKeepContents) {
  Buffer b;
  EXPECT_EQ(b.data(), nullptr);
  const uint8_t abc[] = {'a', 'b', 'c'};
  for (int i = 0; i < 100; ++i) b.AppendData(abc, 3);
  ASSERT_EQ(b.size(), 300u);
  EXPECT_GE(b.capacity(), 300u);
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], abc[i % 3]);
  // Replacing the contents resets the size first, then appends, so the 300 old bytes are no longer
  // in use.
  b.SetData(abc + 1, 2);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], 'b');
  Buffer moved(std::move(b));
  EXPECT_EQ(moved.size(), 2u);
  // Moving sets the source's size and capacity to zero, so it reads as empty.
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

// Counts live instances, so a leak or a double delete shows.
struct Tracked {
  // Shared by all instances, so each test that uses it must bring the count back to zero.
  static inline int live = 0;
  explicit Tracked(int v) : value(v) { ++live; }
  ~Tracked() { --live; }
  int value;
};

TEST(RefCountedObjectTest, CountsAndDeletesAtZero) {
  // A new object starts with no references; the first AddRef() makes it 1.
  auto* obj = new RefCountedObject<Tracked>(7);
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_EQ(obj->AddRef(), 1);
  EXPECT_TRUE(obj->HasOneRef());
  EXPECT_EQ(obj->AddRef(), 2);
  EXPECT_FALSE(obj->HasOneRef());
  EXPECT_EQ(obj->Release(), 1);
  EXPECT_EQ(obj->value, 7);
  // Dropping the last reference deletes the object, so obj must not be touched after this.
  EXPECT_EQ(obj->Release(), 0);
  EXPECT_EQ(Tracked::live, 0);

  scoped_refptr<RefCountedObject<Tracked>> a(new RefCountedObject<Tracked>(1));
  {
    // The copy holds a second reference only until the inner scope ends.
    scoped_refptr<RefCountedObject<Tracked>> b = a;
    EXPECT_FALSE(a->HasOneRef());
  }
  EXPECT_TRUE(a->HasOneRef());
  a = nullptr;
  EXPECT_EQ(Tracked::live, 0);
}

// Gives n bytes counting up from `first`. The vector dies on return, so the tests rely on the
// buffer having its own copy.
CopyOnWriteBuffer Filled(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return CopyOnWriteBuffer(v.data(), v.size());
}

TEST(CopyOnWriteBufferTest, CopiesShareUntilResized) {
  CopyOnWriteBuffer a = Filled(10, 1);
  CopyOnWriteBuffer b(a);
  EXPECT_EQ(a.cdata(), b.cdata());

  // Even shrinking needs a private store here, as the size belongs to the store that `a` still
  // uses.
  b.SetSize(4);
  EXPECT_NE(a.cdata(), b.cdata());
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 10u);  // the shared store's capacity is kept
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a.cdata()[i], i + 1);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b.cdata()[i], i + 1);

  CopyOnWriteBuffer c(a);
  c.SetSize(30);  // growing a shared store: copy with capacity of the new size
  EXPECT_EQ(c.capacity(), 30u);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(std::memcmp(c.cdata(), a.cdata(), 10), 0);
}

TEST(CopyOnWriteBufferTest, WritingACopyLeavesTheOtherAlone) {
  CopyOnWriteBuffer a = Filled(4, 1);
  CopyOnWriteBuffer b = a;
  // Asking for writable data separates a shared buffer before the write; cdata() reads without
  // doing so.
  b.data()[0] = 99;
  EXPECT_EQ(a.cdata()[0], 1);
  EXPECT_EQ(b.cdata()[0], 99);
  const uint8_t* own = b.cdata();
  b.data()[1] = 98;  // private now: written in place
  EXPECT_EQ(b.cdata(), own);
}

TEST(CopyOnWriteBufferTest, PrivateStoreGrowsWithHeadroom) {
  CopyOnWriteBuffer a(100);
  EXPECT_EQ(a.capacity(), 100u);
  // A store with one owner grows with headroom, 100 to 150, unlike the shared one above that got
  // exactly its new size.
  a.SetSize(120);
  EXPECT_EQ(a.capacity(), 150u);
  EXPECT_EQ(a.size(), 120u);
  CopyOnWriteBuffer b(100);
  b.SetSize(200);
  EXPECT_EQ(b.capacity(), 200u);
}

TEST(CopyOnWriteBufferTest, EmptyBufferHasNoStore) {
  CopyOnWriteBuffer a(0);
  EXPECT_EQ(a.cdata(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  a.SetSize(0);
  EXPECT_EQ(a.cdata(), nullptr);
  a.SetSize(3);
  EXPECT_NE(a.cdata(), nullptr);
  EXPECT_EQ(a.capacity(), 3u);
}

TEST(CopyOnWriteBufferTest, CloneDataIfReferencedOnlyCopiesSharedStores) {
  CopyOnWriteBuffer a = Filled(8, 0);
  const uint8_t* own = a.cdata();
  // With a single owner the call does nothing, even though 64 is more than the present 8.
  a.CloneDataIfReferenced(64);
  EXPECT_EQ(a.cdata(), own);
  EXPECT_EQ(a.capacity(), 8u);
  CopyOnWriteBuffer b = a;
  b.CloneDataIfReferenced(64);
  EXPECT_NE(b.cdata(), a.cdata());
  EXPECT_EQ(b.capacity(), 64u);
  // Equality goes by contents, not by store or capacity.
  EXPECT_EQ(b, a);
  // `b` is the sole owner by now, so the smaller request does not shrink it.
  b.CloneDataIfReferenced(2);
  EXPECT_EQ(b.capacity(), 64u);
}

TEST(CopyOnWriteBufferTest, AppendToSharedCopy) {
  CopyOnWriteBuffer a = Filled(3, 1);
  CopyOnWriteBuffer b = a;
  const uint8_t more[] = {4, 5};
  b.AppendData(more, 2);
  EXPECT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(b.cdata()[i], i + 1);
}

}  // namespace
}  // namespace rtc
