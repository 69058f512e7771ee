/*
 * Keeps elements in one heap block with a read and a write position that go back to 0 at the end.
 * Equal positions can mean empty or full, and rw_wrap tells the two apart: writing past the end
 * sets it, reading past the end clears it. Reads and writes are cut to what is stored or free, so
 * callers must look at the returned count. A null ring is accepted throughout and acts as one with
 * nothing stored and no space.
 */
#include "audio/common/ring_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

RingBuffer* ringbuf_create(size_t element_count, size_t element_size) {
  if (element_count == 0 || element_size == 0) return nullptr;
  // Dividing instead of multiplying detects a byte size that would overflow size_t.
  if (element_count > static_cast<size_t>(-1) / element_size) return nullptr;
  auto* self = static_cast<RingBuffer*>(std::malloc(sizeof(RingBuffer)));
  if (self == nullptr) return nullptr;
  self->data = static_cast<char*>(std::malloc(element_count * element_size));
  if (self->data == nullptr) {
    std::free(self);
    return nullptr;
  }
  self->element_count = element_count;
  self->element_size = element_size;
  ringbuf_init(self);
  return self;
}

int ringbuf_init(RingBuffer* self) {
  if (self == nullptr) return 0;
  self->read_pos = 0;
  self->write_pos = 0;
  self->rw_wrap = 0;
  std::memset(self->data, 0, self->element_count * self->element_size);
  return 0;
}

void ringbuf_free(RingBuffer* self) {
  if (self == nullptr) return;
  std::free(self->data);
  std::free(self);
}

size_t ringbuf_available_read(const RingBuffer* self) {
  if (self == nullptr) return 0;
  if (self->rw_wrap == 0) return self->write_pos - self->read_pos;
  // With 10 elements, read position 5 and write position 3 one lap ahead, 10 - 5 + 3 = 8 are
  // readable.
  return self->element_count - self->read_pos + self->write_pos;
}

size_t ringbuf_available_write(const RingBuffer* self) {
  if (self == nullptr) return 0;
  return self->element_count - ringbuf_available_read(self);
}

size_t ringbuf_write(RingBuffer* self, const void* data, size_t element_count) {
  if (self == nullptr || data == nullptr) return 0;
  const size_t n = std::min(element_count, ringbuf_available_write(self));
  const char* src = static_cast<const char*>(data);
  const size_t es = self->element_size;
  size_t first = n;
  // A block that crosses the end is copied in two parts: 6 elements at position 7 of 10 go as 3 at
  // the end and 3 at the start.
  if (self->write_pos + n > self->element_count) first = self->element_count - self->write_pos;
  std::memcpy(self->data + self->write_pos * es, src, first * es);
  self->write_pos += first;
  // Landing exactly on the end wraps at once, so write_pos stays below element_count even when no
  // second part follows.
  if (self->write_pos == self->element_count) {
    self->write_pos = 0;
    self->rw_wrap = 1;
  }
  if (first < n) {
    std::memcpy(self->data, src + first * es, (n - first) * es);
    self->write_pos = n - first;
  }
  return n;
}

size_t ringbuf_read(RingBuffer* self, void** data_ptr, void* data, size_t element_count) {
  if (self == nullptr || data == nullptr) return 0;
  const size_t n = std::min(element_count, ringbuf_available_read(self));
  const size_t es = self->element_size;
  char* dst = static_cast<char*>(data);
  // A region that ends exactly at the end of the storage does not count as wrapping and can be
  // handed out by pointer.
  if (self->read_pos + n > self->element_count) {
    const size_t first = self->element_count - self->read_pos;
    std::memcpy(dst, self->data + self->read_pos * es, first * es);
    std::memcpy(dst + first * es, self->data, (n - first) * es);
    if (data_ptr != nullptr) *data_ptr = data;
  } else if (data_ptr != nullptr) {
    *data_ptr = self->data + self->read_pos * es;
  } else if (n > 0) {
    std::memcpy(dst, self->data + self->read_pos * es, n * es);
  }
  // This frees the region just read, so an address given through data_ptr holds its elements only
  // until later writes reuse that space.
  ringbuf_move_read(self, static_cast<int>(n));
  return n;
}

int ringbuf_move_read(RingBuffer* self, int element_count) {
  if (self == nullptr) return 0;
  const long readable = static_cast<long>(ringbuf_available_read(self));
  const long free_count = static_cast<long>(ringbuf_available_write(self));
  // Going back is limited to the free space, because further back lie elements that are still
  // unread.
  long count = std::clamp(static_cast<long>(element_count), -free_count, readable);
  long pos = static_cast<long>(self->read_pos) + count;
  const long size = static_cast<long>(self->element_count);
  if (pos >= size) {
    pos -= size;
    self->rw_wrap = 0;
  } else if (pos < 0) {
    // Stepping back over the start undoes a lap: from 1 by -3 gives -2, which becomes 8 in a ring
    // of 10, with the flag set again.
    pos += size;
    self->rw_wrap = 1;
  }
  self->read_pos = static_cast<size_t>(pos);
  return static_cast<int>(count);
}
