#pragma once
// Table of watched descriptors over one kernel event queue: interest is
// registered once and only changes are submitted.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/kqueue/kqueue.h"

namespace rtc {

struct kQueueHandle {
  int32_t fd = 0;
  uint32_t mask = 0;       // 1 read, 2 write
  uint32_t ever_mask = 0;  // every interest ever set: the filters to delete
  uint32_t data = 0;       // low 32 bits of the last event's data
  void* user = nullptr;    // not owned
};

class kQueueModuleEvent {
 public:
  virtual ~kQueueModuleEvent() = default;
  virtual void OnReadEvent(kQueueHandle* handle) = 0;
  virtual void OnWriteEvent(kQueueHandle* handle) = 0;
  virtual void OnErrorEvent(kQueueHandle* handle) = 0;
};

class kQueueModule {
 public:
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  static constexpr size_t kMaxHandles = 8192;

  kQueueModule();
  virtual ~kQueueModule();
  kQueueModule(const kQueueModule&) = delete;
  kQueueModule& operator=(const kQueueModule&) = delete;

  // 0, -1 when a queue exists already, -2 when none can be created.
  int Init(kQueueModuleEvent* sink, uint64_t capacity);
  // 0, -1 bad descriptor or no queue, -2 table full, -3 refused.
  int Add(int32_t fd, uint32_t mask, void* user);
  // 0, -1 bad descriptor or no queue, -2/-3 as Add, -4 change refused.
  int Update(int32_t fd, uint32_t mask, void* user);
  // -1 when not registered, else 0 or -3.
  int Remove(int32_t fd);
  // Number of events ready, 0 on time-out, -1 on error.
  int Wait(uint32_t ms);
  void ProcessEvents(int count);
  void Close();

  size_t registered_count() const { return handles_.size(); }
  size_t pool_size() const { return pool_.size(); }
  int kq() const { return kq_; }
  // Events filled by the last Wait; tests may rewrite them.
  plat::KEvent* events() { return events_; }

 private:
  int InternalAdd(int32_t fd, uint32_t mask, void* user);
  int InternalRemove(kQueueHandle* handle);
  int Submit(const plat::KEvent* changes, int n);

  bool stopped_ = true;
  int kq_ = -1;
  uint64_t capacity_ = 0;
  std::map<int32_t, kQueueHandle*> handles_;
  std::vector<kQueueHandle*> pool_;
  plat::KEvent events_[kMaxHandles];
  kQueueModuleEvent* sink_ = nullptr;
  uint32_t wait_count_ = 0;
};

}  // namespace rtc
