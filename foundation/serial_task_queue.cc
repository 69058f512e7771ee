/*
 * Posted tasks wait in two deques under state_lock_, and a runner, entering through Run, drains
 * them one at a time, commands ahead of data. scheduled_ marks a queue that has been handed to its
 * runner, and self_ keeps it alive until a drain finds it empty. run_lock_ is held for a whole
 * drain, which lets a stop or an idle flush wait for the running task. Flush puts markers behind
 * the chosen tasks and moves the rest to side deques, which FinishFlush puts back. Stop is final.
 */
#include "foundation/serial_task_queue.h"

#include <future>
#include <utility>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/task_base_dispatcher.h"

namespace avcore {

namespace {
void CountPicturesDropped(const std::deque<std::shared_ptr<CoreTask>>& tasks, PictureCause cause);
}  // namespace

SerialTaskQueue::SerialTaskQueue(
    uint32_t thread_mode, const std::string& name,
    std::shared_ptr<avbase::TaskBaseThreadInterface> runner,
    std::shared_ptr<TaskQueueMonitor> monitor)
    : thread_mode_(thread_mode), name_(name), monitor_(std::move(monitor)) {
  switch (thread_mode) {
    case kOwnThread:
      runner_ = std::make_shared<avbase::TaskBaseFixedThread>(name);
      break;
    case kNoThread:
      runner_ = std::make_shared<avbase::TaskBaseNoThread>();
      break;
    default:
      runner_ = std::move(runner);
      break;
  }
  if (!monitor_) monitor_ = std::make_shared<TaskQueueMonitor>();
  RTC_LOG(LS_INFO) << "SerialTaskQueue create: this=" << this
                   << ", thread=" << runner_.get() << ", name=" << name_;
}

SerialTaskQueue::~SerialTaskQueue() {
  // A runner shared with others must not keep a pointer to this queue. An
  // own runner is stopped and joined (or detached on its own thread) by its
  // destructor.
  if (runner_ && thread_mode_ != kOwnThread) runner_->Remove(this);
}

// Between drains running_thread_ holds the default id, which no running thread has, so the answer
// is then false.
bool SerialTaskQueue::IsCurrent() const {
  return running_thread_.load(std::memory_order_acquire) ==
         std::this_thread::get_id();
}

// Returns true when the caller must call HandToRunner after releasing state_lock_. The lock must
// be free by then because a runner that drains inside Post comes back through Run, which takes it.
bool SerialTaskQueue::ScheduleLocked() {
  if (scheduled_ && thread_mode_ != kNoThread) return false;
  scheduled_ = true;
  if (!self_) self_ = weak_from_this().lock();
  return true;
}

int SerialTaskQueue::HandToRunner() {
  if (runner_ && runner_->Post(this) == 0) return kFrameworkOk;
  return kFrameworkFailed;
}

void SerialTaskQueue::SetClockForTesting(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> lock(state_lock_);
  clock_ = std::move(now_ms);
}

int SerialTaskQueue::PostTask(std::shared_ptr<CoreTask> task) {
  if (!task) return kFrameworkNullArgument;
  bool dropped = false;
  uint32_t drops = 0;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!is_valid()) {
      if (task->carries_picture()) CountPicture(PictureStage::kQueue, PictureCause::kStop);
      return kFrameworkStopped;
    }
    // While a flush is on, new tasks go to the side deques so that they cannot lengthen it.
    const bool flushing = command_flush_ || data_flush_;
    if (!task->is_data()) {
      monitor_->IncPosted(kMonitorCommand);
      if (commands_.size() < static_cast<size_t>(kCommandCapacity)) {
        (flushing ? side_commands_ : commands_).push_back(std::move(task));
      } else {
        dropped = true;
        drops = ++command_drops_;
        const int64_t now = clock_ ? clock_() : rtc::TimeMillis();
        // A last time of 0 means no warning yet. After one at 1000000 a drop at 1002000 stays
        // silent and one at 1002001 is logged.
        if (last_command_warning_ms_ != 0 &&
            now - last_command_warning_ms_ <= kDropWarningIntervalMs)
          return kFrameworkFailed;
        last_command_warning_ms_ = now;
      }
    } else {
      if (data_.size() < static_cast<size_t>(data_capacity_)) {
        // Balanced by the -1 in Drain when the task is taken, or by CountPicturesDropped when it
        // is let go.
        if (task->carries_picture()) AddPicturesWaiting(1);
        (flushing ? side_data_ : data_).push_back(std::move(task));
      } else {
        dropped = true;
        drops = ++data_drops_;
        if (task->carries_picture()) CountPicture(PictureStage::kQueue, PictureCause::kQueueFull);
        const int64_t now = clock_ ? clock_() : rtc::TimeMillis();
        if (last_data_warning_ms_ != 0 &&
            now - last_data_warning_ms_ <= kDropWarningIntervalMs)
          return kFrameworkFailed;
        last_data_warning_ms_ = now;
      }
    }
    // A false answer means a drain is already due. It will find a task put in the main deques,
    // since it gives up scheduled_ in the same lock hold that shows both deques empty.
    if (!dropped && !ScheduleLocked()) return kFrameworkOk;
  }
  // A dropped task was not moved into a deque, so it can still be named in the log, which is
  // written after state_lock_ is released.
  if (dropped) {
    LogDrop(task->is_data(), task, drops);
    return kFrameworkFailed;
  }
  return HandToRunner();
}

void SerialTaskQueue::LogDrop(bool data, const std::shared_ptr<CoreTask>& task,
                              uint32_t drops) {
  if (data) {
    RTC_LOG(LS_ERROR) << "tq:" << this << ", name:" << name_
                      << ",data task queue is too long than " << data_capacity_
                      << ", drop task:" << task->name() << "-"
                      << task->location() << ", total drop " << drops;
  } else {
    RTC_LOG(LS_ERROR) << "tq:" << this << ", name:" << name_
                      << "command task queue is too long than "
                      << kCommandCapacity << ", drop task:" << task->name()
                      << "-" << task->location() << ", total drop " << drops;
  }
}

void SerialTaskQueue::Run() {
  // Declared first so that a queue whose last owner lets go during the drain
  // is destroyed only after the drain has released everything it holds.
  std::shared_ptr<SerialTaskQueue> keep;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    keep = self_;
  }
  // run_lock_ is taken before state_lock_, which Drain locks for each task; taking them in the
  // opposite order elsewhere could deadlock.
  std::unique_lock<std::mutex> run_lock(run_lock_);
  running_thread_.store(std::this_thread::get_id(), std::memory_order_release);
  Drain(/*owns_schedule=*/true);
  // Cleared while run_lock_ is still held, so it cannot wipe out the id of a drain that starts
  // next on another thread.
  running_thread_.store(std::thread::id(), std::memory_order_release);
  run_lock.unlock();
}

void SerialTaskQueue::Drain(bool owns_schedule) {
  while (is_valid()) {
    std::shared_ptr<CoreTask> task;
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      // Both deques are looked at afresh for each task, so a command posted by a data task
      // overtakes the data behind it.
      if (!commands_.empty()) {
        task = std::move(commands_.front());
        commands_.pop_front();
        monitor_->IncProcessed(kMonitorCommand);
      } else if (!data_.empty()) {
        task = std::move(data_.front());
        data_.pop_front();
        if (task->carries_picture()) AddPicturesWaiting(-1);
      } else {
        // A post that comes after this lock hold sees scheduled_ false and hands the queue over
        // again. A drain inside a flush leaves both fields alone, as the Run further up the stack
        // still owns them.
        if (owns_schedule) {
          scheduled_ = false;
          self_.reset();  // the caller of Run still holds a reference
        }
        return;
      }
    }
    const int64_t start = rtc::TimeMicros();
    task->Run();
    monitor_->RecordRun(rtc::TimeMicros() - start);
  }
  if (owns_schedule) {
    std::lock_guard<std::mutex> lock(state_lock_);
    scheduled_ = false;
    self_.reset();
  }
}

void SerialTaskQueue::InvokeInternal(const rtc::Location& location,
                                     rtc::FunctionView<void()> fn) {
  if (!is_valid()) {
    RTC_LOG(LS_ERROR)
        << "in SerialTaskQueue::InvokeInternal, state error, is_valid_=" << 0;
    return;
  }
  // Called from a task of this queue, a wait would never end, since the drain cannot go on until
  // the calling task returns.
  if (IsCurrent()) {
    const int64_t start = rtc::TimeMicros();
    fn();
    monitor_->IncPosted(kMonitorCommand);
    monitor_->IncProcessed(kMonitorCommand);
    monitor_->AddCost(rtc::TimeMicros() - start);
    return;
  }
  std::future<void> done;
  std::shared_ptr<CoreTask> task;
  {
    auto promise = std::make_shared<std::promise<void>>();
    done = promise->get_future();
    task = CoreTask::create(location, "invoke", kCoreTaskInvoke,
                            [fn, promise] {
                              fn();
                              promise->set_value();
                            });
    if (!task) {
      RTC_LOG(LS_ERROR) << "in SerialTaskQueue::InvokeInternal, this=" << this
                        << ", CoreTask::create fail.";
      return;
    }
    // Stop calls this only for commands it took out of the deque unrun, so the promise is not set
    // twice.
    task->set_cancel([promise] { promise->set_value(); });
  }
  // Only the task holds the promise now: if the task is ever destroyed
  // without running, the broken promise releases the wait below.
  if (PostTask(std::move(task)) == kFrameworkOk) done.wait();
}

void SerialTaskQueue::Flush(bool commands, bool data) {
  if (!commands && !data) return;
  std::lock_guard<std::mutex> flush_guard(flush_lock_);
  const bool on_queue = IsCurrent();
  std::future<void> command_done, data_done;
  bool idle = false;
  bool scheduled = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    command_flush_ = commands;
    data_flush_ = data;
    if (commands_.empty() && data_.empty()) {
      idle = true;
      // With nothing pending, a set scheduled_ means that a task may still be running, which an
      // outside caller waits out below.
      scheduled = scheduled_;
    } else {
      static const rtc::Location kFlushHere = RTC_FROM_HERE_WITH_FUNCTION("Flush");
      if (commands) {
        // New posts go aside, so the marker stays last in its deque and its future is ready once
        // the commands before it have run.
        auto marker = std::make_shared<FlushCoreTaskImpl>(kFlushHere);
        command_done = marker->GetFuture();
        commands_.push_back(std::move(marker));
      } else {
        // Moved aside in the same lock hold that raises the flags, so these older tasks stand
        // before those posted during the flush.
        while (!commands_.empty()) {
          side_commands_.push_back(std::move(commands_.front()));
          commands_.pop_front();
        }
      }
      if (data) {
        auto marker = std::make_shared<FlushCoreTaskImpl>(kFlushHere);
        data_done = marker->GetFuture();
        data_.push_back(std::move(marker));
      } else {
        while (!data_.empty()) {
          side_data_.push_back(std::move(data_.front()));
          data_.pop_front();
        }
      }
    }
  }
  if (idle) {
    if (!on_queue && scheduled) WaitCurrentTaskExit();
  } else if (!on_queue) {
    if (command_done.valid()) command_done.wait();
    if (data_done.valid()) data_done.wait();
  } else {
    // This thread is the one that would reach the markers, so it runs the pending tasks here and
    // does not wait.
    Drain(/*owns_schedule=*/false);
  }
  FinishFlush();
}

void SerialTaskQueue::FinishFlush() {
  // Declared outside the lock scope so that the tasks are destroyed after state_lock_ is released.
  // A waiting InvokeInternal is let go by its broken promise.
  TaskDeque released_commands, released_data;
  bool hand = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    command_flush_ = false;
    data_flush_ = false;
    if (!is_valid()) {
      // Stopped during the flush: what waited aside goes with the queue.
      released_commands.swap(side_commands_);
      released_data.swap(side_data_);
    } else {
      commands_.insert(commands_.begin(),
                       std::make_move_iterator(side_commands_.begin()),
                       std::make_move_iterator(side_commands_.end()));
      side_commands_.clear();
      data_.insert(data_.begin(), std::make_move_iterator(side_data_.begin()),
                   std::make_move_iterator(side_data_.end()));
      side_data_.clear();
      // A drain may have found the main deques empty and given up the schedule while these tasks
      // lay aside; without a new hand-over they would wait for the next post.
      if (!scheduled_ && (!commands_.empty() || !data_.empty()))
        hand = ScheduleLocked();
    }
  }
  CountPicturesDropped(released_data, PictureCause::kStop);
  if (hand) HandToRunner();
}

namespace {
// The pictures among data tasks a queue lets go of, counted for `cause`.
void CountPicturesDropped(const std::deque<std::shared_ptr<CoreTask>>& tasks, PictureCause cause) {
  int64_t pictures = 0;
  for (const auto& task : tasks) pictures += task->carries_picture() ? 1 : 0;
  CountPictures(PictureStage::kQueue, cause, pictures);
  // Each stored picture was added to the waiting count by PostTask, so a task refused on a full
  // queue must not pass through here.
  AddPicturesWaiting(-pictures);
}
}  // namespace

void SerialTaskQueue::ClearDataTasks(PictureCause cause) {
  TaskDeque dropped;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    dropped.swap(data_);
  }
  CountPicturesDropped(dropped, cause);
}

void SerialTaskQueue::Stop() {
  // Released last: the queue may be destroyed with it.
  std::shared_ptr<SerialTaskQueue> self;
  TaskDeque cancelled, dropped;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (is_stopped_) {
      RTC_LOG(LS_ERROR) << "serial task queue stop, is_stopped_ is true, this="
                        << this;
      return;
    }
    // Set under the lock PostTask holds for its own check, so no post can enter the deques after
    // the swaps below.
    is_stopped_ = true;
    is_valid_.store(false, std::memory_order_release);
    cancelled.swap(commands_);
    dropped.swap(data_);
    self = std::move(self_);
    scheduled_ = false;
  }
  RTC_LOG(LS_INFO) << "serial task queue stop begine: this=" << this
                   << ", thread=" << runner_.get()
                   << ",command_size=" << cancelled.size()
                   << ", data_size=" << dropped.size();
  CountPicturesDropped(dropped, PictureCause::kStop);
  dropped.clear();
  // Cancelling comes before the joins below, so a thread waiting in InvokeInternal is freed even
  // while the running task is stuck.
  for (auto& task : cancelled) {
    if (task->cancel()) task->cancel()();
  }
  cancelled.clear();
  TaskBaseDispatcher::Instance()->RemoveQueue(this);
  if (runner_) {
    runner_->Remove(this);
    // A given runner may serve other queues, so only an own one is stopped.
    if (thread_mode_ == kOwnThread) runner_->Stop();
  }
  WaitCurrentTaskExit();
  RTC_LOG(LS_INFO) << "serial task queue stop success: this=" << this;
}

void SerialTaskQueue::WaitCurrentTaskExit() {
  if (IsCurrent()) {
    RTC_LOG(LS_ERROR)
        << "call WaitCurrentTaskExit in task queue thread , will dead lock!!!";
    return;
  }
  // Run holds run_lock_ for its whole drain, so getting the lock means that the drain has ended.
  std::lock_guard<std::mutex> wait(run_lock_);
}

// Counts flush markers too, but neither the running task nor tasks set aside by a flush.
int SerialTaskQueue::GetCommandSize() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return static_cast<int>(commands_.size());
}

int SerialTaskQueue::GetDataSize() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return static_cast<int>(data_.size());
}

uint32_t SerialTaskQueue::GetDataDropCount() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return data_drops_;
}

uint32_t SerialTaskQueue::GetCommandDropCount() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return command_drops_;
}

std::shared_ptr<DispatcherLooperId> SerialTaskQueue::StartLooperTask(
    uint32_t period_ms, std::function<void()> body) {
  return TaskBaseDispatcher::Instance()->RegisterLoop(
      weak_from_this().lock(), static_cast<int32_t>(period_ms),
      std::move(body), RTC_FROM_HERE_WITH_FUNCTION("StartLooperTask"), false);
}

int SerialTaskQueue::StopLooperTask(
    const std::shared_ptr<DispatcherLooperId>& id) {
  return TaskBaseDispatcher::Instance()->UnregisterLoop(weak_from_this().lock(),
                                                        id);
}

}  // namespace avcore
