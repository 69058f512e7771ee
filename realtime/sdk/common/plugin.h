#pragma once
// Plugins of the network SDK and the process-wide dispatcher that carries
// numbered messages between them by address.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "realtime/sdk/common/msg.h"
#include "realtime/sdk/common/plugin_addr.h"
#include "realtime/sdk/common/plugin_thread.h"

namespace mirel {

// Registration kinds.
enum PluginKind : uint32_t {
  kPluginTimedThread = 1,  // on a thread that calls OnTime
  kPluginNoThread = 2,     // messages handled on the poster's thread
  kPluginThread = 3,       // any other value: on a thread without a timer
};

class Plugin : public PluginThread::Callback {
 public:
  Plugin();
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void OnProcessMsg(Msg*) override {}
  void OnTime() override {}
  void OnMsgsProcessed() override;
  // The dispatcher's entry: handles (kind 2) or queues `msg`, which it owns.
  // 0, or what the thread's PostMsg returned (PluginThread::kDropped for a
  // media message a full queue dropped); -1 without a thread.
  virtual int ReceiveMsg(Msg* msg);

  // Called by the dispatcher's RegPlugin and UnregPlugin.
  int Init(uint32_t kind, const std::string& thread_name, int64_t period_ms);
  void Uninit();

  // Checks the post enables and hands `msg` (owned from here on) to the
  // dispatcher; 0, or below 0 when refused or dropped.
  int PostMsg(Msg* msg, const PluginAddr& dst);
  int PostMsgToLinked(Msg* msg, bool to_event);
  // Ids 1 and 3 always pass; others need posting on, and media messages
  // media posting too. A refused message is deleted.
  bool CheckMsgPostEnable(Msg* msg);

  void SetSinkAddr(const PluginAddr& addr);
  void SetEventAddr(const PluginAddr& addr);
  void SetMessagePostEnable(bool enable);
  void SetMediaMessagePostEnable(bool enable);

  // Returns once the thread has handled every message queued for this plugin
  // before the call; at once for a plugin without a running thread.
  void WaitMsgsProcessed();
  void FlushMsgs();
  void ClearMsgAllowedDiscard();

  const PluginAddr& addr() const { return addr_; }
  const PluginAddr& event_addr() const { return event_addr_; }
  const PluginAddr& sink_addr() const { return sink_addr_; }
  // The name becomes `name` followed by this plugin's address ("Name0x55d0...").
  void SetName(const std::string& name);
  uint32_t kind() const { return kind_; }
  uint32_t state() const { return state_.load(); }
  PluginThread* thread() const { return thread_; }

 private:
  friend class Dispatcher;

  PluginAddr addr_;
  PluginAddr event_addr_;
  PluginAddr sink_addr_;
  std::atomic<uint32_t> state_{0};
  std::atomic<bool> post_enable_{true};
  std::atomic<bool> media_post_enable_{true};
  PluginThread* thread_ = nullptr;  // counted reference
  uint32_t kind_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool msgs_processed_ = false;
};

// One per process. Plugins are not owned; UnregPlugin waits for posts that
// are delivering to the plugin, so its owner may delete it afterwards.
class Dispatcher {
 public:
  static Dispatcher& Instance();

  // Assigns an id when the plugin has none (below 1), initialises it and
  // adds it; -1 for a null plugin.
  int RegPlugin(Plugin* plugin, const std::string& thread_name, uint32_t kind, int64_t period_ms);
  void UnregPlugin(Plugin* plugin);
  // Delivers `msg` (owned from here on) to the plugin at `dst`; -1 when no
  // plugin has that address, else the plugin's ReceiveMsg result (a drop by
  // a full queue is left to the thread's own rate-limited warning).
  int PostMsg(Msg* msg, const PluginAddr& src, const PluginAddr& dst);
  size_t PluginCount();

 private:
  struct Entry {
    Plugin* plugin;
    int in_flight = 0;
  };

  Dispatcher() = default;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::list<std::shared_ptr<Entry>> plugins_;
  std::atomic<int32_t> next_id_{0};
};

}  // namespace mirel
