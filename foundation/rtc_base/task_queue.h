#pragma once
// Named serial task queue over a platform dispatch queue.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace plat {
class DispatchQueue;
}

namespace rtc {

class QueuedTask {
 public:
  QueuedTask() = default;
  virtual ~QueuedTask() = default;
  QueuedTask(const QueuedTask&) = delete;
  QueuedTask& operator=(const QueuedTask&) = delete;
  // True when the queue may delete the task after it ran; false when the
  // task has taken over its own lifetime.
  virtual bool Run() = 0;
};

template <class Closure>
class ClosureTask : public QueuedTask {
 public:
  explicit ClosureTask(Closure&& closure) : closure_(std::forward<Closure>(closure)) {}

 private:
  bool Run() override {
    closure_();
    return true;
  }
  std::decay_t<Closure> closure_;
};

template <class Closure>
std::unique_ptr<QueuedTask> NewClosure(Closure&& closure) {
  return std::make_unique<ClosureTask<Closure>>(std::forward<Closure>(closure));
}

class TaskQueue {
 public:
  enum class Priority { NORMAL = 0, HIGH, LOW };

  explicit TaskQueue(const char* queue_name, Priority priority = Priority::NORMAL);
  // Tasks posted before run first; delayed tasks not yet due are deleted
  // without running.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  static TaskQueue* Current();
  bool IsCurrent() const;

  void PostTask(std::unique_ptr<QueuedTask> task);
  void PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds);

  template <class Closure,
            typename = std::enable_if_t<!std::is_convertible_v<Closure, std::unique_ptr<QueuedTask>>>>
  void PostTask(Closure&& closure) {
    PostTask(NewClosure(std::forward<Closure>(closure)));
  }
  template <class Closure,
            typename = std::enable_if_t<!std::is_convertible_v<Closure, std::unique_ptr<QueuedTask>>>>
  void PostDelayedTask(Closure&& closure, uint32_t milliseconds) {
    PostDelayedTask(NewClosure(std::forward<Closure>(closure)), milliseconds);
  }

 private:
  struct QueueContext;
  class TaskContext;
  static void RunTask(TaskContext* context);

  std::unique_ptr<plat::DispatchQueue> queue_;
  QueueContext* context_;
};

}  // namespace rtc
