#pragma once
// Fixed-size ring of equal elements for one writer and one reader on the
// same thread.
#include <cstddef>

struct RingBuffer {
  size_t read_pos;
  size_t write_pos;
  size_t element_count;
  size_t element_size;
  int rw_wrap;  // 1 while the write position is one lap ahead of the read position
  char* data;
};

// Null when a size is 0 or memory is short.
RingBuffer* ringbuf_create(size_t element_count, size_t element_size);
// Empties the ring and zeroes its storage.
int ringbuf_init(RingBuffer* self);
void ringbuf_free(RingBuffer* self);

// Reads up to `element_count` elements. With `data_ptr`, a region that does
// not wrap is not copied: *data_ptr receives its address inside the storage;
// otherwise the elements are copied into `data` and *data_ptr receives `data`.
size_t ringbuf_read(RingBuffer* self, void** data_ptr, void* data, size_t element_count);
size_t ringbuf_write(RingBuffer* self, const void* data, size_t element_count);
// Moves the read position by `element_count` (negative moves back over free
// space); returns the count actually moved.
int ringbuf_move_read(RingBuffer* self, int element_count);
size_t ringbuf_available_read(const RingBuffer* self);
size_t ringbuf_available_write(const RingBuffer* self);
