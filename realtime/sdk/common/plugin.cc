/*
 * Carries messages between plugins by address and hands each to the receiver's thread or, for a
 * plugin without one, handles it on the poster's. A post passes the sender's enable checks, then
 * the dispatcher finds the destination under its lock, counts the delivery as in flight and calls
 * the receiver with the lock released. Ownership of the message moves along that path, and a
 * refusal here deletes it. Unregistering removes the entry first, then waits for deliveries in
 * flight, and only then stops the plugin.
 */
#include "realtime/sdk/common/plugin.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

// Entries this thread is delivering to, so that a plugin unregistering itself
// from inside its own handler does not wait for itself.
thread_local std::vector<const void*> t_delivering;

}  // namespace

// ---- Plugin ----

Plugin::Plugin() = default;

Plugin::~Plugin() {
  NETSDK_LOGI("", "destroy base plugin=%p, name=%s", static_cast<void*>(this), addr_.name.c_str());
  if (state_.load() == 1) Uninit();
  if (thread_) {
    // This plugin's own reference is still held here, so the pointer stays valid during the
    // manager's call; the Release after it gives back the reference taken in Init.
    PluginThreadManager::Instance().ReleasePluginThread(thread_);
    thread_->Release();
    thread_ = nullptr;
  }
}

void Plugin::SetName(const std::string& name) {
  std::ostringstream text;
  text << name << static_cast<const void*>(this);
  addr_.name = text.str();
}

int Plugin::Init(uint32_t kind, const std::string& thread_name, int64_t period_ms) {
  NETSDK_LOGI("", "plugin[%s] init, type=%d, prev state=%d, thread name=%s", addr_.name.c_str(),
              static_cast<int>(kind), static_cast<int>(state_.load()), thread_name.c_str());
  kind_ = kind;
  if (kind != kPluginNoThread) {
    PluginThread* thread = PluginThreadManager::Instance().GetPluginThread(
        thread_name, kind == kPluginTimedThread, period_ms);
    // The new thread is referenced before the old one is released, so initialising again on the
    // same thread cannot drop its count to zero in between.
    thread->AddRef();
    if (thread_) thread_->Release();
    thread_ = thread;
    thread_->RegisterPlugin(addr_, this);
  }
  // Uninit and WaitMsgsProcessed use the thread only in state 1, so a second Uninit does not stop
  // it again.
  state_.store(1);
  return 0;
}

void Plugin::Uninit() {
  NETSDK_LOGI("", "plugin[%s] uninit, type=%d, state=%d", addr_.name.c_str(),
              static_cast<int>(kind_), static_cast<int>(state_.load()));
  if (state_.load() == 1 && kind_ != kPluginNoThread && thread_) thread_->Stop(addr_);
  state_.store(0);
}

void Plugin::OnMsgsProcessed() {
  std::lock_guard<std::mutex> lock(mu_);
  msgs_processed_ = true;
  cv_.notify_all();
}

int Plugin::ReceiveMsg(Msg* msg) {
  if (!msg) return -1;
  if (kind_ == kPluginNoThread) {
    OnProcessMsg(msg);
    // The handler only borrows the message: it must copy whatever it needs after it returns.
    delete msg;
    return 0;
  }
  if (!thread_) {
    delete msg;
    return -1;
  }
  return thread_->PostMsg(addr_, msg);
}

int Plugin::PostMsg(Msg* msg, const PluginAddr& dst) {
  if (!msg) return -1;
  // On false the message is already deleted, so it must not be touched here.
  if (!CheckMsgPostEnable(msg)) return -1;
  return Dispatcher::Instance().PostMsg(msg, addr_, dst);
}

int Plugin::PostMsgToLinked(Msg* msg, bool to_event) {
  return PostMsg(msg, to_event ? event_addr_ : sink_addr_);
}

bool Plugin::CheckMsgPostEnable(Msg* msg) {
  if (msg->id == kMsgStop || msg->id == kMsgPluginReset) return true;
  const bool enable = post_enable_.load();
  if (!enable) {
    NETSDK_LOGW("", "post msg fail, enable=%d, msg id=%d", 0, msg->id);
    delete msg;
    return false;
  }
  if (msg->media && !media_post_enable_.load()) {
    NETSDK_LOGW("", "post media msg fail, media enable=%d, msg id=%d", 0, msg->id);
    delete msg;
    return false;
  }
  return true;
}

void Plugin::SetSinkAddr(const PluginAddr& addr) {
  sink_addr_ = addr;
  NETSDK_LOGD("", "this plug=%s, sink plug=%s", addr_.name.c_str(), addr.name.c_str());
}

void Plugin::SetEventAddr(const PluginAddr& addr) {
  event_addr_ = addr;
  NETSDK_LOGD("", "this plug=%s, event plug=%s", addr_.name.c_str(), addr.name.c_str());
}

void Plugin::SetMessagePostEnable(bool enable) {
  post_enable_.store(enable);
  NETSDK_LOGI("", "plugin [%s] set message post enable %d", addr_.name.c_str(), enable ? 1 : 0);
}

void Plugin::SetMediaMessagePostEnable(bool enable) {
  media_post_enable_.store(enable);
  NETSDK_LOGI("", "plugin [%s] set media message post enable %d", addr_.name.c_str(),
              enable ? 1 : 0);
}

void Plugin::WaitMsgsProcessed() {
  NETSDK_LOGI("", "plugin[%s] process remained msgs, type=%d, state=%d", addr_.name.c_str(),
              static_cast<int>(kind_), static_cast<int>(state_.load()));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the thread is asked, because OnMsgsProcessed may run before the wait below
    // begins. Clearing it later could erase that report and leave the caller waiting forever.
    msgs_processed_ = false;
  }
  // A plugin without a thread handles each message as it is posted.
  if (state_.load() != 1 || kind_ == kPluginNoThread || !thread_) return;
  if (!thread_->ProcessRemainMsgs(addr_)) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return msgs_processed_; });
}

void Plugin::FlushMsgs() {
  if (thread_) thread_->Flush(addr_);
}

void Plugin::ClearMsgAllowedDiscard() {
  if (thread_) thread_->ClearMsgAllowedDiscard(addr_);
}

// ---- Dispatcher ----

Dispatcher& Dispatcher::Instance() {
  // Never deleted, so plugins torn down during process exit can still reach it.
  static Dispatcher* dispatcher = new Dispatcher;
  return *dispatcher;
}

int Dispatcher::RegPlugin(Plugin* plugin, const std::string& thread_name, uint32_t kind,
                          int64_t period_ms) {
  if (!plugin) {
    NETSDK_LOGE("", "register service is null");
    return -1;
  }
  // fetch_add returns the old value, so the first plugin numbered here gets id 0. An id of 1 or
  // above is kept.
  if (plugin->addr_.id < 1) plugin->addr_.id = next_id_.fetch_add(1);
  // Initialised before it can be found, so that a post never meets a plugin
  // without its thread.
  plugin->Init(kind, thread_name, period_ms);
  {
    std::lock_guard<std::mutex> lock(mu_);
    plugins_.push_back(std::make_shared<Entry>(Entry{plugin}));
  }
  NETSDK_LOGD("", "register plugin=%s", plugin->addr_.name.c_str());
  return 0;
}

void Dispatcher::UnregPlugin(Plugin* plugin) {
  if (!plugin) {
    NETSDK_LOGE("", "unregister plugin failed, plugin is null.");
    return;
  }
  Plugin* found = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (plugins_.empty()) {
      NETSDK_LOGE("", "unregister plugin by addr[type:%u id:%u] failed, list is empty.",
                  plugin->addr_.type, static_cast<unsigned>(plugin->addr_.id));
      return;
    }
    auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const std::shared_ptr<Entry>& e) {
      return e->plugin->addr_ == plugin->addr_;
    });
    if (it == plugins_.end()) return;
    // Posters still lower the count inside the entry after it leaves the list, so this copy keeps
    // it alive. Once erased, no new post can find it and the count can only fall.
    std::shared_ptr<Entry> entry = *it;
    plugins_.erase(it);
    // Deliveries on this thread's own stack cannot finish until this call returns, so they are
    // left out of the wait. If a handler unregisters its plugin while another thread also delivers
    // to it, in_flight is 2 and own is 1: the wait ends when the other delivery brings the count
    // to 1.
    const int own = static_cast<int>(
        std::count(t_delivering.begin(), t_delivering.end(), static_cast<const void*>(entry.get())));
    idle_cv_.wait(lock, [&] { return entry->in_flight <= own; });
    found = entry->plugin;
  }
  // Runs with mu_ released, since a handler still busy on the plugin's thread may post, which
  // takes mu_.
  found->Uninit();
}

int Dispatcher::PostMsg(Msg* msg, const PluginAddr& src, const PluginAddr& dst) {
  if (!msg) return -1;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (plugins_.empty()) {
      NETSDK_LOGW("", "post msg fail, plug num=%zu, msg id=%d", plugins_.size(), msg->id);
      delete msg;
      return -1;
    }
    for (const std::shared_ptr<Entry>& e : plugins_) {
      if (e->plugin->addr_ == dst) {
        entry = e;
        // Counted under the same lock as the lookup. Otherwise UnregPlugin could see no delivery
        // in between, and the owner could delete the plugin before the call below.
        ++entry->in_flight;
        break;
      }
    }
  }
  if (!entry) {
    NETSDK_LOGE("",
                "dispatcher postmsg failed, cannot found service[type:%u, id:%u, name:%s], src "
                "service[type:%u, id:%u, name:%s]",
                dst.type, static_cast<unsigned>(dst.id), dst.name.c_str(), src.type,
                static_cast<unsigned>(src.id), src.name.c_str());
    delete msg;
    return -1;
  }
  t_delivering.push_back(entry.get());
  // Called without mu_, because a handler running on this thread may itself post or unregister,
  // and locking mu_ twice would deadlock. The message may be gone afterwards, so the code below
  // reads only the result and the addresses.
  const int ret = entry->plugin->ReceiveMsg(msg);
  t_delivering.pop_back();
  {
    std::lock_guard<std::mutex> lock(mu_);
    --entry->in_flight;
  }
  idle_cv_.notify_all();
  if (ret != 0 && ret != PluginThread::kDropped) {
    NETSDK_LOGE("",
                "dispatcher postmsg failed, destination service[type:%u, id:%u, name:%s], src "
                "service[type:%u, id:%u, name:%s]",
                dst.type, static_cast<unsigned>(dst.id), dst.name.c_str(), src.type,
                static_cast<unsigned>(src.id), src.name.c_str());
  }
  return ret;
}

// The count is a snapshot and may be out of date once the lock is released.
size_t Dispatcher::PluginCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return plugins_.size();
}

}  // namespace mirel
