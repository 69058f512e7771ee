#pragma once
// Registry of plugins by id and router of messages to them and to the
// engine's handler.
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/plugin_interface.h"

namespace avcore {

using ExternMsgHandler = std::function<int(std::shared_ptr<const PluginMsg>)>;

class MsgCenter {
 public:
  MsgCenter() = default;
  virtual ~MsgCenter();
  MsgCenter(const MsgCenter&) = delete;
  MsgCenter& operator=(const MsgCenter&) = delete;

  // Adds or replaces the plugin under its id.
  int RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Removes whatever is registered under the plugin's id.
  int UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Posts `msg` to the plugin registered under `id`; 0 when there is none.
  int SendMsg(int id, std::shared_ptr<PluginMsg> msg);
  // Calls the external handler on the caller's thread; 0 without one.
  int SendExternMsg(std::shared_ptr<const PluginMsg> msg);
  void RegisterExternMsgHandler(ExternMsgHandler handler);
  void Clear();

  // The plugin registered under `id`, or null.
  std::shared_ptr<PluginInterface> Find(int id);

 private:
  std::mutex lock_;
  ExternMsgHandler extern_handler_;
  std::map<int, std::shared_ptr<PluginInterface>> plugins_;
};

}  // namespace avcore
