#include "apm/dsp/dump_writer.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct DumpSlot {
  bool used;
  char path[kDumpPathMax + 1];
  FILE* file;
};

// The table is shared by every handle; the lock keeps two handles with dumps
// on, on two threads, from racing on a slot.
std::mutex g_mutex;
DumpSlot g_slots[kDumpSlots];
const char g_prefix[] = "";

// The slot of `path`, taking a free one (and opening the file) when absent;
// null when the table is full.
DumpSlot* FindOrOpen(const char* path) {
  DumpSlot* free_slot = nullptr;
  for (DumpSlot& slot : g_slots) {
    if (slot.used) {
      if (std::strcmp(slot.path, path) == 0) return &slot;
    } else if (free_slot == nullptr) {
      free_slot = &slot;
    }
  }
  if (free_slot == nullptr) return nullptr;
  free_slot->used = true;
  std::snprintf(free_slot->path, sizeof(free_slot->path), "%s", path);
  // A failed open keeps the slot without a stream, so the file is not tried
  // again until the slots are cleared.
  free_slot->file = std::fopen(path, "wb");
  return free_slot;
}

}  // namespace

size_t fwrite_t_dg(const void* data, size_t size, size_t count, const char* path, int16_t value,
                   int) {
  if (path == nullptr || count == 0) return 0;
  if (data == nullptr && size != sizeof(int16_t)) return 0;
  std::lock_guard<std::mutex> hold(g_mutex);
  DumpSlot* slot = FindOrOpen(path);
  if (slot == nullptr || slot->file == nullptr) return 0;
  if (data != nullptr) return std::fwrite(data, size, count, slot->file);
  int16_t repeated[kDumpRepeatChunk];
  size_t written = 0;
  while (written < count) {
    const size_t n = count - written < kDumpRepeatChunk ? count - written : kDumpRepeatChunk;
    for (size_t i = 0; i < n; ++i) repeated[i] = value;
    const size_t w = std::fwrite(repeated, size, n, slot->file);
    written += w;
    if (w != n) break;
  }
  return written;
}

int dump_write(const void* data, size_t size, size_t count, const char* name, int16_t value,
               int mode) {
  if (name == nullptr) return 0;
  char path[kDumpPathMax + 1];
  std::snprintf(path, sizeof(path), "%s%s", g_prefix, name);
  fwrite_t_dg(data, size, count, path, value, mode == 1 ? 0 : 1);
  return 0;
}

void dump_close_all() {
  std::lock_guard<std::mutex> hold(g_mutex);
  for (DumpSlot& slot : g_slots) {
    if (slot.file != nullptr) {
      std::fflush(slot.file);
      std::fclose(slot.file);
    }
    slot.file = nullptr;
    slot.used = false;
    slot.path[0] = '\0';
  }
}
