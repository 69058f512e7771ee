/*
 * Replaces the global operator new and delete to count allocations per thread and to let a new
 * object land at the address of a deleted one. The count lives in thread-local variables. For the
 * reuse, ReuseAddress names a block, its delete keeps it instead of freeing it, the next matching
 * new on the naming thread takes it, and Reused ends the round. Both atomics are read before the
 * lock is taken, so ordinary calls stay lock-free.
 */
#include "api/testing/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace {
thread_local bool t_counting = false;
thread_local int64_t t_count = 0;

// The block to hand out again (ReuseAddress); the atomics keep the common
// path free of the lock.
std::atomic<const void*> g_reuse_address{nullptr};
std::atomic<bool> g_reuse_kept{false};
std::mutex g_reuse_lock;
std::size_t g_reuse_size = 0;
std::thread::id g_reuse_thread;
bool g_reused = false;

// The kept block when this allocation is the one it waits for.
void* TakeKept(std::size_t size) {
  if (!g_reuse_kept.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(g_reuse_lock);
  // Checked again under the lock, as another thread may have ended the round meanwhile. The size
  // must match exactly: a block awaited for 64 bytes is not given to a request for 48.
  if (!g_reuse_kept.load() || size != g_reuse_size ||
      std::this_thread::get_id() != g_reuse_thread) {
    return nullptr;
  }
  g_reuse_kept.store(false);
  g_reused = true;
  return const_cast<void*>(g_reuse_address.exchange(nullptr));
}

// True when `p` is the awaited block: kept instead of freed.
bool Keep(void* p) {
  if (!p || g_reuse_address.load(std::memory_order_acquire) != p) return false;
  std::lock_guard<std::mutex> lock(g_reuse_lock);
  if (g_reuse_address.load() != p || g_reuse_kept.load()) return false;
  g_reuse_kept.store(true, std::memory_order_release);
  return true;
}

void Release(void* p) {
  if (!Keep(p)) std::free(p);
}

void* Allocate(std::size_t size) {
  if (t_counting) ++t_count;
  // A zero-size new must still return a usable pointer. ReuseAddress with size 0 therefore matches
  // nothing.
  if (size == 0) size = 1;
  if (void* kept = TakeKept(size)) return kept;
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace api_testing {
void AllocationCounter::Start() {
  t_count = 0;
  t_counting = true;
}
int64_t AllocationCounter::Stop() {
  t_counting = false;
  return t_count;
}
void AllocationCounter::ReuseAddress(const void* address, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_reuse_lock);
  g_reuse_size = size;
  g_reuse_thread = std::this_thread::get_id();
  g_reused = false;
  g_reuse_kept.store(false);
  // Stored last, so the size and thread are in place before a delete can match the address.
  g_reuse_address.store(address, std::memory_order_release);
}
bool AllocationCounter::Reused() {
  std::lock_guard<std::mutex> lock(g_reuse_lock);
  const bool reused = g_reused;
  g_reused = false;
  // A block kept but never handed out is freed now.
  if (g_reuse_kept.exchange(false)) std::free(const_cast<void*>(g_reuse_address.load()));
  g_reuse_address.store(nullptr);
  return reused;
}
}  // namespace api_testing

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow forms are counted too, but return null on failure and don't take the kept block.
  if (t_counting) ++t_count;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_count;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
