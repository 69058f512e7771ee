/*
 * Keeps a table from descriptor to pooled handle and mirrors the wanted read and write interest
 * into a kernel queue. After Init, Add and Update submit filters that carry the handle as user
 * data; Wait fills the event array, and ProcessEvents takes its count and calls the sink. Removed
 * handles return to the pool and are freed in Close, so a later event of the same batch can still
 * look at its handle. Nothing here locks, so callers must serialise their calls.
 */
#include "foundation/rtc_base/kqueue_module.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/rtc_base/logging.h"

namespace rtc {
namespace {

// Adding a filter the queue already has just modifies it, so this pair serves first registration
// and re-enabling alike.
constexpr uint16_t kAddEnable = plat::kEvAdd | plat::kEvEnable;  // 5

plat::KEvent Change(int fd, int16_t filter, uint16_t flags, void* udata) {
  return plat::MakeKEvent(fd, filter, flags, udata);
}

}  // namespace

kQueueModule::kQueueModule() { RTC_LOG(LS_VERBOSE) << "kQueueModule create..."; }

kQueueModule::~kQueueModule() {
  Close();
  RTC_LOG(LS_VERBOSE) << "kQueueModule destroy...";
}

int kQueueModule::Submit(const plat::KEvent* changes, int n) {
  return plat::Kevent(kq_, changes, n, nullptr, 0, nullptr);
}

int kQueueModule::Init(kQueueModuleEvent* sink, uint64_t capacity) {
  if (kq_ >= 0) return -1;
  kq_ = plat::Kqueue();
  if (kq_ < 1) return -2;
  sink_ = sink;
  capacity_ = capacity;
  pool_.reserve(capacity);
  for (uint64_t i = 0; i < capacity; ++i) pool_.push_back(new kQueueHandle());
  stopped_ = false;
  return 0;
}

int kQueueModule::Add(int32_t fd, uint32_t mask, void* user) {
  if (fd < 1 || kq_ < 1) {
    RTC_LOG_ERRNO(LS_WARNING) << "Failed to add kqueue handle:" << fd << " type:" << mask;
    return -1;
  }
  return InternalAdd(fd, mask, user);
}

int kQueueModule::InternalAdd(int32_t fd, uint32_t mask, void* user) {
  // Growth is half the initial capacity, at least one, within the room left up to kMaxHandles:
  // with capacity 128 the 129th registration allocates 64.
  if (pool_.empty()) {
    if (handles_.size() >= kMaxHandles) return -2;
    size_t grow = std::min<size_t>(kMaxHandles - handles_.size(), capacity_ / 2);
    if (grow == 0) grow = 1;
    for (size_t i = 0; i < grow; ++i) pool_.push_back(new kQueueHandle());
  }
  // The handle stays in the pool until the queue accepts the filters, so a refusal needs no
  // undoing.
  kQueueHandle* h = pool_.back();
  plat::KEvent changes[2];
  int n = 0;
  if (mask & kRead) changes[n++] = Change(fd, plat::kEvFiltRead, kAddEnable, h);
  if (mask & kWrite) changes[n++] = Change(fd, plat::kEvFiltWrite, kAddEnable, h);
  if (fd >= 1025) {
    RTC_LOG_ERRNO(LS_WARNING) << "kqueue alloc handle over 1024:" << fd
                              << "  event_count:" << handles_.size();
  }
  if (Submit(changes, n) != 0) {
    RTC_LOG(LS_WARNING) << "kqueue Failed to kevent InternalAdd handle:" << fd
                        << " errcode:" << errno;
    return -3;
  }
  pool_.pop_back();
  *h = kQueueHandle();
  h->fd = fd;
  h->mask = mask;
  h->user = user;
  h->ever_mask = mask;
  handles_[fd] = h;
  return 0;
}

int kQueueModule::Update(int32_t fd, uint32_t mask, void* user) {
  if (fd <= 0 || kq_ <= 0) {
    RTC_LOG_ERRNO(LS_WARNING) << "Failed to update kqueue handle:" << fd << " type:" << mask;
    return -1;
  }
  auto it = handles_.find(fd);
  if (it == handles_.end()) return InternalAdd(fd, mask, user);
  kQueueHandle* h = it->second;
  if (h->mask == mask) {
    if (user) h->user = user;
    return 0;
  }
  plat::KEvent changes[2];
  int n = 0;
  // XOR leaves the interests that differ: going from 3 to 1 gives 2, a single disable of the write
  // filter. A disabled filter stays in the queue, which is why ever_mask remembers it for
  // deletion.
  uint32_t changed = h->mask ^ mask;
  if (changed & kRead) {
    changes[n++] = Change(fd, plat::kEvFiltRead,
                          (mask & kRead) ? kAddEnable : plat::kEvDisable, h);
  }
  if (changed & kWrite) {
    changes[n++] = Change(fd, plat::kEvFiltWrite,
                          (mask & kWrite) ? kAddEnable : plat::kEvDisable, h);
  }
  if (n > 0 && Submit(changes, n) != 0) return -4;
  // Reached after the queue accepted the change, so -4 leaves the handle as it was. A null user
  // keeps the earlier pointer.
  if (user) h->user = user;
  h->mask = mask;
  h->ever_mask |= mask;
  return 0;
}

int kQueueModule::Remove(int32_t fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return -1;
  kQueueHandle* h = it->second;
  int rc = InternalRemove(h);
  handles_.erase(it);
  pool_.push_back(h);
  return rc;
}

int kQueueModule::InternalRemove(kQueueHandle* h) {
  plat::KEvent changes[2];
  int n = 0;
  if (h->ever_mask & kRead) changes[n++] = Change(h->fd, plat::kEvFiltRead, plat::kEvDelete, h);
  if (h->ever_mask & kWrite) changes[n++] = Change(h->fd, plat::kEvFiltWrite, plat::kEvDelete, h);
  if (Submit(changes, n) == 0) return 0;
  // Closing a descriptor drops its filters from the queue, so a missing filter or closed
  // descriptor counts as removed.
  if (errno == ENOENT || errno == EBADF) return 0;
  int err = errno;
  RTC_LOG_ERRNO(LS_WARNING) << "Failed to InternalRemove kqueue handle:" << h->fd
                            << " rc:" << err;
  return -3;
}

int kQueueModule::Wait(uint32_t ms) {
  timespec ts;
  // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below one second.
  ts.tv_sec = ms > 999 ? ms / 1000 : 0;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  int rc = plat::Kevent(kq_, nullptr, 0, events_, static_cast<int>(handles_.size()), &ts);
  uint32_t before = wait_count_++;
  // True on calls 1, 4097, 8193 and so on.
  if ((before & 0xFFF) == 0) {
    RTC_LOG(LS_INFO) << "kqueue handle obj:" << static_cast<const void*>(this)
                     << " count:" << handles_.size() << " rc:" << rc
                     << " flag:" << (rc > 0 ? events_[0].flags : 0)
                     << " filter:" << (rc > 0 ? events_[0].filter : 0) << " handle:" << kq_;
  }
  return rc;
}

void kQueueModule::ProcessEvents(int count) {
  for (int i = 0; i < count; ++i) {
    const plat::KEvent& ev = events_[i];
    auto* h = static_cast<kQueueHandle*>(ev.udata);
    // A callback earlier in this batch may have removed the descriptor; its handle then sits in
    // the pool, still readable, and the failed lookup skips the event.
    if (!h || handles_.find(h->fd) == handles_.end()) continue;
    if (ev.flags & plat::kEvError) {
      sink_->OnErrorEvent(h);
      Remove(h->fd);
    } else if (ev.filter == plat::kEvFiltWrite) {
      h->data = static_cast<uint32_t>(ev.data);
      sink_->OnWriteEvent(h);
    } else if (ev.filter == plat::kEvFiltRead) {
      h->data = static_cast<uint32_t>(ev.data);
      sink_->OnReadEvent(h);
    }
  }
}

void kQueueModule::Close() {
  if (stopped_) return;
  stopped_ = true;
  if (!handles_.empty()) {
    RTC_LOG(LS_WARNING) << "kqueue free event count:" << handles_.size();
  }
  // Filters are deleted while the queue is still open. A handle is in the table or in the pool,
  // not both, so the two loops free it once.
  for (auto& [fd, h] : handles_) {
    InternalRemove(h);
    delete h;
  }
  handles_.clear();
  for (kQueueHandle* h : pool_) delete h;
  pool_.clear();
  if (kq_ >= 0) {
    plat::KqueueClose(kq_);
    kq_ = -1;
  }
}

}  // namespace rtc
