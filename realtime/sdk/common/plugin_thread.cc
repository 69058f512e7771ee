/*
 * Runs named threads that each serve several plugins with one message queue and an optional shared
 * timer. Posts append to the queue and wake OnRun, which empties it through ProcessMsg and then,
 * when a period is over, ticks the registered plugins. A plugin leaves through a stop message
 * queued behind its earlier ones, and the loop ends with the last plugin. The manager finds or
 * creates threads by name and restarts one whose loop has ended, while the watcher counts messages
 * dropped from full queues. The queue and the plugin map have separate locks, and message handlers
 * run under neither.
 */
#include "realtime/sdk/common/plugin_thread.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/thread/thread.h"
#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

// Shared by all plugin threads and read at each post, so a change applies from the next post on.
std::atomic<int32_t> g_msg_queue_size{2048};

constexpr int64_t kDropWarningIntervalMs = 5000;

// These ids are queued even when they are marked as media and the queue is full.
bool AlwaysQueued(const Msg* msg) { return msg->id == kMsgStop || msg->id == kMsgPluginReset; }

}  // namespace

PluginThread::PluginThread(const std::string& name, int64_t period_ms, bool timer)
    : period_ms_(period_ms), timer_(timer ? 1u : 0u), name_(name) {
  // Lets an advance of a fake clock wake the loop, which otherwise sleeps on real time.
  rtc::AddClockAdvanceListener(this);
}

PluginThread::~PluginThread() {
  NETSDK_LOGI("", "destroy plug thread, name=%s, msg_queue_size=%d", name_.c_str(),
              MsgQueueSize());
  // Done first, so that no clock callback pokes an object that is being taken apart.
  rtc::RemoveClockAdvanceListener(this);
  {
    std::lock_guard<std::mutex> lock(os_mu_);
    if (os_thread_.joinable()) {
      if (os_thread_.get_id() == std::this_thread::get_id()) {
        os_thread_.detach();
      } else {
        os_thread_.join();
      }
    }
  }
  // A message can be left behind the stop that ended the loop. The queue owns it, so it is deleted
  // here.
  Flush();
}

void PluginThread::Start() {
  NETSDK_LOGI("", "PluginThread start, name=%s", name_.c_str());
  std::lock_guard<std::mutex> lock(os_mu_);
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (os_thread_.joinable()) os_thread_.join();  // a loop that has ended
  // A timed thread's schedule starts now (a late timer starts at its first pass).
  started_ = has_timer();
  // Taken on the caller's thread before the loop exists, so time that passes while the new thread
  // starts up counts towards the first period.
  start_time_ms_ = static_cast<uint64_t>(MirelNowMs());
  tick_count_ = 0;
  // Raised before the thread is created, so the decrement at the end of OnRun cannot come first.
  ChangeRunningState(true);
  os_thread_ = std::thread(&PluginThread::OnRun, this);
}

void PluginThread::ChangeRunningState(bool running) {
  const int32_t before = running_.load();
  NETSDK_LOGI("", "PluginThread state changed, name=%s, state_before=%d, state=%d",
              name_.c_str(), before, running ? before + 1 : before - 1);
  if (running) {
    running_.fetch_add(1);
  } else {
    // Lowered under the lock that Stop waits with; otherwise the change could fall between its
    // check and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(map_mu_);
    running_.fetch_sub(1);
    map_cv_.notify_all();
  }
}

void PluginThread::RegisterPlugin(const PluginAddr& addr, Callback* callback) {
  if (addr.id < 0) return;
  user_count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(map_mu_);
  plugins_.emplace(addr.id, callback);
}

// Takes ownership of the message whatever the result: it is queued, dropped or refused, and in the
// last two cases deleted before the return. The caller must not touch it afterwards.
int PluginThread::PostMsg(const PluginAddr& addr, Msg* msg) {
  if (!msg) return -1;
  if (addr.id < 0) {
    delete msg;
    return -1;
  }
  size_t length;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    length = queue_.size();
  }
  // The cast makes a negative limit huge: -1 becomes 4294967295, a length the queue does not
  // reach, so nothing is dropped.
  const uint32_t limit = static_cast<uint32_t>(g_msg_queue_size.load());
  if (!AlwaysQueued(msg) && length > limit && msg->media) {
    ProcessDropMsg(addr, msg);
    return kDropped;
  }
  Enqueue(addr.id, msg);
  return 0;
}

// Applies no limit. Stop and the processed marker come here directly, because their senders wait
// for them to arrive.
void PluginThread::Enqueue(int32_t plugin_id, Msg* msg) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  queue_.push_back(Entry{plugin_id, msg});
  queue_cv_.notify_all();
}

void PluginThread::ProcessDropMsg(const PluginAddr& addr, Msg* msg) {
  {
    std::lock_guard<std::mutex> lock(drop_mu_);
    const int64_t now = MirelNowMs();
    // The flag makes the first drop warn whatever the clock reads. The interval is kept per
    // thread, so a drop for one plugin can silence the warning for another, but the watcher counts
    // both.
    if (!warned_ || now - last_drop_warning_ms_ > kDropWarningIntervalMs) {
      NETSDK_LOGE("", "drop msgid=%d dst plugin[type:%d, id:%d, name:%s], thread name=%s",
                  msg->id, static_cast<int>(addr.type), addr.id, addr.name.c_str(),
                  name_.c_str());
      warned_ = true;
      last_drop_warning_ms_ = now;
    }
  }
  delete msg;
  PluginThreadWatcher::Instance().AddDropCount(name_, addr.name, 1);
}

// Ends one plugin's time on this thread. Unless called on the thread itself, it returns only when
// the plugin's earlier messages have been handled or the loop has ended.
void PluginThread::Stop(const PluginAddr& addr) {
  if (addr.id < 0) return;
  NETSDK_LOGI("", "PluginThread stop, thread_name=%s plug_name=%s", name_.c_str(),
              addr.name.c_str());
  Enqueue(addr.id, new Msg(kMsgStop));
  uint32_t users = user_count_.load();
  // Leaves in users the count from before the decrement, so 1 means that this caller was the last;
  // for example, 3 stays in users while the counter becomes 2. At zero nothing is subtracted.
  while (users > 0 && !user_count_.compare_exchange_weak(users, users - 1)) {
  }
  // A handler that stops its own plugin would wait here for itself forever, so no wait takes place
  // on the thread itself.
  const bool on_own_thread = os_thread_id_.load() == std::this_thread::get_id();
  if (!on_own_thread) {
    if (users == 1) {
      std::lock_guard<std::mutex> lock(os_mu_);
      if (os_thread_.joinable()) {
        NETSDK_LOGI("", "PluginThread wait for task finished, thread=%s", name_.c_str());
        os_thread_.join();
      }
    } else {
      // Whatever was queued for the plugin before its stop is handled first;
      // its owner may delete it once this returns.
      std::unique_lock<std::mutex> lock(map_mu_);
      // The second condition releases the caller if the loop ends without reaching this stop
      // message.
      map_cv_.wait(lock, [&] { return plugins_.count(addr.id) == 0 || running_.load() != 1; });
    }
  }
  PluginThreadWatcher::Instance().RemoveDropCount(name_, addr.name);
}

bool PluginThread::ProcessRemainMsgs(const PluginAddr& addr) {
  if (addr.id < 0) return false;
  NETSDK_LOGI("", "PluginThread wait until msgs processed, thread_name=%s plug_name=%s",
              name_.c_str(), addr.name.c_str());
  // The marker is handled after everything queued before it, and then OnMsgsProcessed is called.
  // The result tells the caller whether the loop is running and can get there.
  Enqueue(addr.id, new Msg(kMsgProcessed));
  return IsRunning();
}

void PluginThread::Flush(const PluginAddr& addr) {
  NETSDK_LOGI("", "PluginThread flush plugin msg list, thread=%s, plugin=%s", name_.c_str(),
              addr.name.c_str());
  std::vector<Msg*> removed;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // The stable form keeps the other plugins' messages in order: from P1 Q11 P2 Q12, flushing Q
    // leaves P1 P2.
    auto keep = std::stable_partition(queue_.begin(), queue_.end(),
                                      [&](const Entry& e) { return e.plugin_id != addr.id; });
    for (auto it = keep; it != queue_.end(); ++it) removed.push_back(it->msg);
    queue_.erase(keep, queue_.end());
  }
  // Deleted outside the lock, so message destructors do not hold up posting threads.
  for (Msg* m : removed) delete m;
}

void PluginThread::Flush() {
  NETSDK_LOGI("", "PluginThread flush all msg, thread=%s", name_.c_str());
  std::deque<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    removed.swap(queue_);
  }
  for (Entry& e : removed) delete e.msg;
}

void PluginThread::ClearMsgAllowedDiscard(const PluginAddr& addr) {
  NETSDK_LOGI("", "PluginThread clear plugin msg allowed discard, thread=%s, plugin=%s",
              name_.c_str(), addr.name.c_str());
  std::vector<Msg*> removed;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Only messages that belong to this plugin and are marked as media go; the rest keep their
    // order.
    auto keep = std::stable_partition(queue_.begin(), queue_.end(), [&](const Entry& e) {
      return !(e.plugin_id == addr.id && e.msg->media);
    });
    for (auto it = keep; it != queue_.end(); ++it) removed.push_back(it->msg);
    queue_.erase(keep, queue_.end());
  }
  for (Msg* m : removed) delete m;
}

void PluginThread::UpdateTimer(bool timer, int64_t period_ms) {
  if (timer) timer_.fetch_or(1u);
  if (has_timer()) {
    int64_t current = period_ms_.load();
    // Lowers the period but never raises it. If another thread changes it in between, the exchange
    // fails, reloads the current value and compares again.
    while (current > period_ms && !period_ms_.compare_exchange_weak(current, period_ms)) {
    }
  }
  // The loop may be sleeping towards the old deadline or without one, so it has to compute its
  // wait again.
  Poke();
}

void PluginThread::SetMsgQueueSize(int32_t size) {
  NETSDK_LOGI("", "msg queue size: last=%d, now=%d", g_msg_queue_size.load(), size);
  g_msg_queue_size.store(size);
}

int32_t PluginThread::MsgQueueSize() { return g_msg_queue_size.load(); }

size_t PluginThread::QueueLength() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return queue_.size();
}

void PluginThread::Poke() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  // Set under the queue lock so that a loop about to sleep cannot miss it.
  poked_ = true;
  queue_cv_.notify_all();
}

void PluginThread::OnClockAdvanced() { Poke(); }

// Handles messages until the queue is empty and then returns false, or returns true as soon as the
// last plugin has been stopped. Messages behind that last stop remain in the queue.
bool PluginThread::ProcessMsg() {
  while (true) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      if (queue_.empty()) return false;
      // Taken out under the lock but handled after its release, so a handler can post to this same
      // thread.
      entry = queue_.front();
      queue_.pop_front();
    }
    Msg* msg = entry.msg;
    if (msg->id == kMsgProcessed) {
      NETSDK_LOGI("", "plugin[%d] wait msg processed, thread=%s", entry.plugin_id, name_.c_str());
      delete msg;
      std::lock_guard<std::mutex> lock(map_mu_);
      auto it = plugins_.find(entry.plugin_id);
      // Called with the map lock held, so the callback must not register a plugin on this thread.
      if (it != plugins_.end()) it->second->OnMsgsProcessed();
    } else if (msg->id == kMsgStop) {
      NETSDK_LOGI("", "plugin[%d] stop msg thread, thread=%s", entry.plugin_id, name_.c_str());
      bool empty;
      {
        std::lock_guard<std::mutex> lock(map_mu_);
        plugins_.erase(entry.plugin_id);
        empty = plugins_.empty();
        // Wakes a Stop that is waiting for this plugin to leave the map.
        map_cv_.notify_all();
      }
      delete msg;
      if (empty) return true;
    } else {
      Callback* callback = nullptr;
      {
        std::lock_guard<std::mutex> lock(map_mu_);
        auto it = plugins_.find(entry.plugin_id);
        // The pointer is used after the lock is released. It cannot leave the map meanwhile,
        // because entries are erased only by this loop. A message for a plugin no longer in the
        // map is deleted unhandled.
        if (it != plugins_.end()) callback = it->second;
      }
      if (callback) callback->OnProcessMsg(msg);
      delete msg;
    }
  }
}

void PluginThread::OnRun() {
  os_thread_id_.store(std::this_thread::get_id());
  plat::SetCurrentThreadName(name_);
  bool end = ProcessMsg();
  while (!end) {
    if (has_timer()) {
      {
        std::lock_guard<std::mutex> lock(queue_mu_);
        // Cleared before the period and the clock are read, so a poke that comes later still ends
        // the wait below.
        poked_ = false;
      }
      // At least 1 ms, since with a period of zero the next tick would always be due.
      const int64_t period = std::max<int64_t>(period_ms_.load(), 1);
      int64_t now = MirelNowMs();
      if (!started_) {
        started_ = true;
        start_time_ms_ = static_cast<uint64_t>(now);
      }
      // Measures from the fixed start, so a late tick does not shift the ones after it. With start
      // 1000000, a period of 10, two ticks done and now 1000025, the next is due at 1000030 and 5
      // ms are left.
      auto remaining = [&] {
        return static_cast<int64_t>(start_time_ms_) - now +
               static_cast<int64_t>(tick_count_ + 1) * period;
      };
      int64_t left = remaining();
      if (left < 1 && max_rounds_per_pass_ >= 1) {
        for (int32_t round = 1;; ++round) {
          {
            std::lock_guard<std::mutex> lock(map_mu_);
            // Ticks all plugins on the thread, including those registered without a timer. The map
            // lock is held throughout, so OnTime must not register a plugin here.
            for (auto& [id, callback] : plugins_) callback->OnTime();
          }
          ++tick_count_;
          now = MirelNowMs();
          left = remaining();
          // Stops when caught up or at the round limit. In the latter case the wait below ends at
          // once, the queue gets its turn, and the next pass goes on with the overdue ticks.
          if (left > 0 || round >= max_rounds_per_pass_) break;
        }
      }
      // The wait uses real time although the time left comes from MirelNowMs. Waking early under a
      // fake clock does no harm, as the time left is computed anew on each pass.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(left, 0));
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || poked_; });
    } else {
      std::unique_lock<std::mutex> lock(queue_mu_);
      // A poke ends this wait as well, so that the loop looks again whether it has been given a
      // timer.
      queue_cv_.wait(lock, [&] { return !queue_.empty() || poked_; });
      poked_ = false;
    }
    end = ProcessMsg();
  }
  NETSDK_LOGI("", "PluginThread task finished, thread=%s", name_.c_str());
  // The system may reuse the id of an ended thread, and Stop called on that new thread would then
  // take it for this one.
  os_thread_id_.store(std::thread::id());
  ChangeRunningState(false);
}

// ---- PluginThreadManager ----

PluginThreadManager& PluginThreadManager::Instance() {
  // Never deleted, so it stays valid for plugins and threads that are still there during static
  // destruction.
  static PluginThreadManager* manager = new PluginThreadManager;
  return *manager;
}

PluginThread* PluginThreadManager::GetPluginThread(const std::string& name, bool timer,
                                                   int64_t period_ms) {
  // Held through lookup, creation and start, so two callers with the same name get the same
  // thread.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = threads_.find(name);
  if (it == threads_.end()) {
    NETSDK_LOGI("", "GetPluginThread, Created new thread, name=%s", name.c_str());
    PluginThread* thread = new avbase::ReferCountedObject<PluginThread>(name, period_ms, timer);
    thread->Start();
    threads_.emplace(name, thread);
    return thread;
  }
  NETSDK_LOGI("", "GetPluginThread, thread has Created, name=%s", name.c_str());
  PluginThread* thread = it->second;
  thread->UpdateTimer(timer, period_ms);
  // The loop ends with its last plugin while the entry may still be in the map; a new registration
  // under that name starts it again.
  if (!thread->IsRunning()) thread->Start();
  return thread;
}

void PluginThreadManager::ReleasePluginThread(PluginThread* thread) {
  if (!thread) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = threads_.find(thread->name());
  // Only this very thread: a new one may have taken the name since.
  if (it != threads_.end() && it->second == thread && !thread->IsRunning()) {
    NETSDK_LOGI("", "ReleasePluginThread, release thread, name=%s", thread->name().c_str());
    threads_.erase(it);
  }
}

size_t PluginThreadManager::ThreadCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

// ---- PluginThreadWatcher ----

PluginThreadWatcher& PluginThreadWatcher::Instance() {
  static PluginThreadWatcher* watcher = new PluginThreadWatcher;
  return *watcher;
}

void PluginThreadWatcher::AddDropCount(const std::string& thread, const std::string& plugin,
                                       uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Creates the entry on first use, with its count starting from zero.
  counts_[thread][plugin].dropped.fetch_add(n);
}

PluginThreadWatcher::DropCounts PluginThreadWatcher::TakeDropCounts() { return TakeDropCounts(""); }

PluginThreadWatcher::DropCounts PluginThreadWatcher::TakeDropCounts(const std::string& name_part) {
  DropCounts out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [thread, plugins] : counts_) {
    if (thread.find(name_part) == std::string::npos) continue;
    for (auto& [plugin, counter] : plugins) {
      const uint64_t dropped = counter.dropped.load();
      // Stores the new total as reported and gets the former one back; the difference is what was
      // dropped since the last call.
      const uint64_t reported = counter.reported.exchange(dropped);
      if (dropped > reported) out[thread][plugin] = dropped - reported;
    }
  }
  return out;
}

void PluginThreadWatcher::RemoveDropCount(const std::string& thread, const std::string& plugin) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(thread);
  if (it == counts_.end()) return;
  it->second.erase(plugin);
  // Removes a thread's entry with its last plugin, so names no longer in use do not pile up.
  if (it->second.empty()) counts_.erase(it);
}

}  // namespace mirel
