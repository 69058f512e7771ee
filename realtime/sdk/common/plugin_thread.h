#pragma once
// Named message threads of the network SDK. Plugins register on a thread by
// name; the thread hands them their messages in order and, when timed, calls
// every registered plugin's OnTime at the thread's period.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/sdk/common/msg.h"
#include "realtime/sdk/common/plugin_addr.h"

namespace mirel {

// Made as avbase::ReferCountedObject<PluginThread> (count 0); plugins hold
// references, PluginThreadManager knows it by name.
class PluginThread : public avbase::ReferCountInterface, private rtc::ClockAdvanceListener {
 public:
  // How a thread calls a plugin; all calls come from the thread's OS thread.
  class Callback {
   public:
    virtual void OnProcessMsg(Msg* msg) = 0;
    virtual void OnTime() = 0;
    virtual void OnMsgsProcessed() = 0;
    virtual ~Callback() = default;
  };

  PluginThread(const std::string& name, int64_t period_ms, bool timer);
  PluginThread(const PluginThread&) = delete;
  PluginThread& operator=(const PluginThread&) = delete;

  void Start();
  void ChangeRunningState(bool running);
  bool IsRunning() const { return running_.load() == 1; }

  // Adds `callback` under the address's id (ignored for a negative id; an
  // existing entry is kept) and counts one user.
  void RegisterPlugin(const PluginAddr& addr, Callback* callback);
  // What PostMsg returns for a media message it dropped.
  static constexpr int kDropped = -2;

  // Takes `msg` (owned from here on) for the plugin of `addr`: 0 when
  // queued. A media message is dropped (kDropped) while more than the queue
  // limit wait; -1 for a null message or a negative id.
  int PostMsg(const PluginAddr& addr, Msg* msg);
  // Queues the plugin's stop and, off the thread itself, returns once the
  // thread has handled everything queued before it; the last user's Stop
  // joins the OS thread.
  void Stop(const PluginAddr& addr);
  // Queues a marker behind the plugin's messages; reaching it calls the
  // plugin's OnMsgsProcessed. False when nothing will process it.
  bool ProcessRemainMsgs(const PluginAddr& addr);
  // Deletes the queued messages of one plugin, or of all.
  void Flush(const PluginAddr& addr);
  void Flush();
  // Deletes the queued media messages of one plugin.
  void ClearMsgAllowedDiscard(const PluginAddr& addr);

  // ORs `timer` in; a timed thread lowers its period to `period_ms` when that
  // is smaller (a shared thread ticks at the smallest period asked for).
  void UpdateTimer(bool timer, int64_t period_ms);

  // Process-wide limit of waiting messages per thread (default 2048).
  static void SetMsgQueueSize(int32_t size);
  static int32_t MsgQueueSize();

  const std::string& name() const { return name_; }
  int64_t period_ms() const { return period_ms_.load(); }
  bool has_timer() const { return (timer_.load() & 1) != 0; }
  size_t QueueLength();

 protected:
  ~PluginThread() override;

 private:
  struct Entry {
    int32_t plugin_id;
    Msg* msg;
  };

  void OnRun();
  // Handles queued messages; true when the loop must end.
  bool ProcessMsg();
  void ProcessDropMsg(const PluginAddr& addr, Msg* msg);
  void Enqueue(int32_t plugin_id, Msg* msg);
  void Poke();
  void OnClockAdvanced() override;

  std::atomic<int64_t> period_ms_;
  std::atomic<uint32_t> timer_;
  const std::string name_;
  std::mutex os_mu_;  // Start, join
  std::thread os_thread_;
  std::atomic<std::thread::id> os_thread_id_{};
  std::atomic<int32_t> running_{0};

  std::mutex map_mu_;
  std::condition_variable map_cv_;  // a plugin left the map, or the loop ended
  std::map<int32_t, Callback*> plugins_;
  std::atomic<uint32_t> user_count_{0};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Entry> queue_;
  bool poked_ = false;  // timer or clock changed; guarded by queue_mu_

  // Timer schedule, touched by the OS thread (and by Start before it runs).
  bool started_ = false;
  uint64_t start_time_ms_ = 0;
  uint64_t tick_count_ = 0;
  int32_t max_rounds_per_pass_ = 1;

  std::mutex drop_mu_;
  bool warned_ = false;
  int64_t last_drop_warning_ms_ = 0;
};

// One per process: the threads by full name.
class PluginThreadManager {
 public:
  static PluginThreadManager& Instance();

  // The thread of that name, created and started when new; an existing one
  // gets the timer when asked and is started again when it has stopped.
  PluginThread* GetPluginThread(const std::string& name, bool timer, int64_t period_ms);
  // Forgets `thread` once it has stopped.
  void ReleasePluginThread(PluginThread* thread);
  size_t ThreadCount();

 private:
  PluginThreadManager() = default;

  std::mutex mu_;
  std::map<std::string, PluginThread*> threads_;
};

// One per process: media messages dropped per thread and plugin.
class PluginThreadWatcher {
 public:
  using DropCounts = std::map<std::string, std::map<std::string, uint64_t>>;

  static PluginThreadWatcher& Instance();
  virtual ~PluginThreadWatcher() = default;

  void AddDropCount(const std::string& thread, const std::string& plugin, uint64_t n);
  // Drops since the previous call, per pair with new drops.
  DropCounts TakeDropCounts();
  // The same for the threads whose name contains `name_part` only; the other
  // threads' drops stay for their own engines.
  DropCounts TakeDropCounts(const std::string& name_part);
  void RemoveDropCount(const std::string& thread, const std::string& plugin);

 private:
  struct Counter {
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> reported{0};
  };

  PluginThreadWatcher() = default;

  std::mutex mu_;
  std::map<std::string, std::map<std::string, Counter>> counts_;
};

}  // namespace mirel
