#pragma once
// Tasks run by serial task queues, and the return codes of the plugin
// framework.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "foundation/rtc_base/location.h"

namespace avcore {

// Return codes of the plugin framework.
enum FrameworkError : int32_t {
  kFrameworkOk = 0,
  // Queue full, runner refused the queue, or link already exists.
  kFrameworkFailed = -1,
  // A required argument is null (or a message target id of 0).
  kFrameworkNullArgument = static_cast<int32_t>(0x80000066u),
  // Null plugin or message at the message centre.
  kFrameworkNullAtCenter = static_cast<int32_t>(0x80000102u),
  // Queue stopped, no message centre, a link end gone, dispatcher not running.
  kFrameworkStopped = static_cast<int32_t>(0x800003E9u),
  // Link or looper not found.
  kFrameworkNotFound = static_cast<int32_t>(0x800003EAu),
};

// Task kinds. Only kCoreTaskData goes to a queue's data class.
enum CoreTaskType : uint32_t {
  kCoreTaskInvoke = 0,
  kCoreTaskMessage = 1,
  kCoreTaskData = 2,
  kCoreTaskLink = 3,
  kCoreTaskLoop = 4,
  kCoreTaskFlush = 6,
};

class CoreTask {
 public:
  CoreTask(std::string name, const rtc::Location& location, uint32_t type)
      : name_(std::move(name)), location_(location), type_(type) {}
  virtual ~CoreTask() = default;
  CoreTask(const CoreTask&) = delete;
  CoreTask& operator=(const CoreTask&) = delete;

  virtual bool Run() = 0;

  // A CoreTaskImpl with `body`.
  static std::shared_ptr<CoreTask> create(const rtc::Location& location,
                                          const std::string& name,
                                          uint32_t type,
                                          std::function<void()> body);

  const std::string& name() const { return name_; }
  // The posting location as text ("function@file:line"); made on demand,
  // since only drop warnings print it.
  std::string location() const { return location_.ToString(); }
  uint32_t type() const { return type_; }
  bool is_data() const { return type_ == kCoreTaskData; }

  // Whether the task hands a picture on (a data task of a video frame): a
  // queue that drops it counts the picture in the picture ledger.
  bool carries_picture() const { return carries_picture_; }
  void set_carries_picture(bool on) { carries_picture_ = on; }

  // Called when a stopping queue drops the task while it is still pending.
  void set_cancel(std::function<void()> cancel) { cancel_ = std::move(cancel); }
  const std::function<void()>& cancel() const { return cancel_; }

 private:
  std::string name_;
  rtc::Location location_;
  uint32_t type_;
  bool carries_picture_ = false;
  std::function<void()> cancel_;
};

class CoreTaskImpl : public CoreTask {
 public:
  CoreTaskImpl(const rtc::Location& location, const std::string& name,
               uint32_t type, std::function<void()> body);
  // Calls the body; an empty body throws std::bad_function_call.
  bool Run() override;

 private:
  std::function<void()> body_;
};

// Marks the end of a flush; its future becomes ready when it runs or, if it
// never runs, when it is destroyed.
class FlushCoreTaskImpl : public CoreTask {
 public:
  explicit FlushCoreTaskImpl(const rtc::Location& location);
  ~FlushCoreTaskImpl() override;
  bool Run() override;
  std::future<void> GetFuture() { return promise_.get_future(); }

 private:
  bool done_ = false;
  std::promise<void> promise_;
};

}  // namespace avcore
