#pragma once
// Debug dumps: raw samples appended to files kept open in a process-wide
// table of 50 slots. Failures are silent: nothing is written.
#include <cstddef>
#include <cstdint>

constexpr int kDumpSlots = 50;
constexpr int kDumpPathMax = 511;
// Most copies of one value a single fwrite_t_dg call writes at once; larger
// counts are written in pieces.
constexpr int kDumpRepeatChunk = 2112;

// Appends `count` elements of `size` bytes from `data`, or, with null data
// and size 2, `count` copies of `value`, to the file named `name` (mode 1:
// the plain name). Returns 0.
int dump_write(const void* data, size_t size, size_t count, const char* name, int16_t value,
               int mode);
// Finds or opens (truncating) the file `path` and writes; returns the number
// of elements written, 0 when nothing could be written.
size_t fwrite_t_dg(const void* data, size_t size, size_t count, const char* path, int16_t value,
                   int dated);
// Flushes and closes every open dump file and frees its slot; the next write
// to the same name truncates the file again.
void dump_close_all();
