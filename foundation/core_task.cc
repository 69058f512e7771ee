/*
 * Implements two tasks: one calls a stored function, the other marks a flush and fulfils its
 * promise once, when run or else when destroyed.
 */
#include "foundation/core_task.h"

#include <utility>

namespace avcore {

std::shared_ptr<CoreTask> CoreTask::create(const rtc::Location& location,
                                           const std::string& name,
                                           uint32_t type,
                                           std::function<void()> body) {
  return std::make_shared<CoreTaskImpl>(location, name, type, std::move(body));
}

CoreTaskImpl::CoreTaskImpl(const rtc::Location& location,
                           const std::string& name, uint32_t type,
                           std::function<void()> body)
    : CoreTask(name, location, type), body_(std::move(body)) {}

bool CoreTaskImpl::Run() {
  body_();
  return true;
}

FlushCoreTaskImpl::FlushCoreTaskImpl(const rtc::Location& location)
    : CoreTask("flush_task", location, kCoreTaskFlush) {}

FlushCoreTaskImpl::~FlushCoreTaskImpl() {
  // Without this, a waiter on the future would get a broken_promise error.
  if (!done_) promise_.set_value();
}

bool FlushCoreTaskImpl::Run() {
  // A second set_value would throw std::future_error, so a repeated run does nothing.
  if (!done_) {
    done_ = true;
    promise_.set_value();
  }
  return true;
}

}  // namespace avcore
