#include "diagnostics/crash/tova_new_error_capture.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <new>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"

#define TOVA_CRASH_LOG_FILE "tova_new_error_capture"

namespace avbase::crash {
namespace {

std::atomic<std::new_handler> g_previous_new_handler{nullptr};

// A thread's record lives in storage that needs no thread-exit destructor:
// a thread_local of a type with one registers it on first use, which
// allocates, and at an allocation failure there may be nothing left to
// allocate. The record is built in place at the thread's first failure; a
// key made at setup lets it go when the thread ends.
struct FailureSlot {
  alignas(AllocationFailure) unsigned char bytes[sizeof(AllocationFailure)];
  AllocationFailure* record;  // null until built in `bytes`
};
thread_local FailureSlot t_slot;

const AllocationFailure kNoFailure{};

pthread_key_t g_release_key;
std::atomic<bool> g_release_key_made{false};

void ReleaseFailure(void* slot) {
  auto* s = static_cast<FailureSlot*>(slot);
  s->record->~AllocationFailure();
  s->record = nullptr;
}

void MakeReleaseKey() {
  static const bool made = pthread_key_create(&g_release_key, &ReleaseFailure) == 0;
  g_release_key_made.store(made);
}

AllocationFailure& ThreadFailure() {
  FailureSlot& slot = t_slot;
  if (!slot.record) {
    slot.record = new (slot.bytes) AllocationFailure();
    // Without the key (or memory for its value) the record stays until the
    // process ends.
    if (g_release_key_made.load()) pthread_setspecific(g_release_key, &slot);
  }
  return *slot.record;
}

}  // namespace

const AllocationFailure& LastAllocationFailure() {
  const AllocationFailure* record = t_slot.record;
  return record ? *record : kNoFailure;
}

bool NewErrorCapture::Setup(std::string&) {
  MakeReleaseKey();
  const std::new_handler current = std::get_new_handler();
  if (current != &TovaNewErrorHandler) g_previous_new_handler.store(current);
  std::set_new_handler(&TovaNewErrorHandler);
  return true;
}

NewErrorCapture::~NewErrorCapture() {
  if (!installed) return;
  // Our handler goes, also when there was none before it.
  if (std::get_new_handler() == &TovaNewErrorHandler) {
    std::set_new_handler(g_previous_new_handler.load());
  }
  g_previous_new_handler.store(nullptr);
  installed = false;
}

// Claims nothing and writes nothing: keeps the frames, gives the previous
// handler its turn and otherwise fails the allocation in the standard way.
void TovaNewErrorHandler() {
  AllocationFailure& failure = ThreadFailure();
  failure.exception = nullptr;
  failure.tid = plat::crash::CurrentTid();
  failure.count = CollectCurrentFrames(failure.frames, plat::crash::kMaxCurrentFrames, 1);
  try {
    if (const std::new_handler previous = g_previous_new_handler.load()) {
      previous();  // returns when it made memory available: new tries again
      return;
    }
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    failure.exception = std::current_exception();
    throw;
  }
}

}  // namespace avbase::crash
