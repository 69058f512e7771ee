/*
 * Keeps a map from plugin id to plugin under lock_ and routes messages through it. SendMsg looks
 * up the target and posts a task to that plugin's own queue, while SendExternMsg calls the one
 * installed handler directly. Plugins enter by RegisterPlugin and leave by UnregisterPlugin or
 * Clear, which the destructor also runs.
 */
#include "foundation/msg_center.h"

#include <utility>

#include "foundation/rtc_base/logging.h"

namespace avcore {

MsgCenter::~MsgCenter() { Clear(); }

int MsgCenter::RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kFrameworkNullAtCenter;
  // Declared before the lock guard and so destroyed after it: if this holds the last reference to
  // the old plugin, its destructor runs with lock_ free and can call Find or SendMsg without
  // deadlock.
  std::shared_ptr<PluginInterface> replaced;
  std::lock_guard<std::mutex> lock(lock_);
  // The lookup makes an empty slot for a new id, so the log has to test slot before the assignment
  // below fills it.
  auto& slot = plugins_[static_cast<int>(plugin->id())];
  RTC_LOG(LS_INFO) << "msg center register plugin=" << plugin.get()
                   << ", name=" << plugin->full_name()
                   << ", id =" << plugin->id() << (slot ? ", Replace" : ", New");
  replaced = std::move(slot);
  slot = plugin;
  return kFrameworkOk;
}

int MsgCenter::UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kFrameworkNullAtCenter;
  std::shared_ptr<PluginInterface> removed;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = plugins_.find(static_cast<int>(plugin->id()));
  if (it != plugins_.end()) {
    removed = std::move(it->second);
    plugins_.erase(it);
  }
  return kFrameworkOk;
}

int MsgCenter::SendMsg(int id, std::shared_ptr<PluginMsg> msg) {
  if (!msg) return kFrameworkNullAtCenter;
  std::shared_ptr<SerialTaskQueue> queue;
  // Weak, so a message waiting in the queue does not keep its plugin alive; if the plugin is gone
  // when the task runs, the message is dropped.
  std::weak_ptr<PluginInterface> target;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = plugins_.find(id);
    if (it == plugins_.end() || !it->second) return kFrameworkOk;
    queue = it->second->GetTaskQueue();
    target = it->second;
  }
  static const rtc::Location kHere = RTC_FROM_HERE_WITH_FUNCTION("SendMsg");
  return queue->PostTask(CoreTask::create(
      kHere, "PluginMsgProcess", kCoreTaskMessage,
      [target = std::move(target), msg = std::move(msg)] {
        if (auto plugin = target.lock()) plugin->PluginMsgProcess(msg);
      }));
}

int MsgCenter::SendExternMsg(std::shared_ptr<const PluginMsg> msg) {
  if (!extern_handler_) return kFrameworkOk;
  return extern_handler_(std::move(msg));
}

void MsgCenter::RegisterExternMsgHandler(ExternMsgHandler handler) {
  extern_handler_ = std::move(handler);
  RTC_LOG(LS_INFO) << "msg center register extern msg.handler";
}

void MsgCenter::Clear() {
  std::map<int, std::shared_ptr<PluginInterface>> plugins;
  std::lock_guard<std::mutex> lock(lock_);
  plugins.swap(plugins_);
}

std::shared_ptr<PluginInterface> MsgCenter::Find(int id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

}  // namespace avcore
