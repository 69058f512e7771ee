#pragma once
// The plugin manager of one engine: registration by id, links between
// plugins, data and messages to plugins, and events to the engine.
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/msg_center.h"
#include "foundation/plugin_interface.h"

namespace avcore {

class MicroCoreHandler {
 public:
  // Build revision logged by the constructor.
  static constexpr const char* kBuildRevision =
      "4c756d656e2d6672616d65776f726b2d3031ab";

  // Creates the message centre and starts the task dispatcher.
  MicroCoreHandler();
  // Stops the task dispatcher (the last handler stops its thread).
  virtual ~MicroCoreHandler();
  MicroCoreHandler(const MicroCoreHandler&) = delete;
  MicroCoreHandler& operator=(const MicroCoreHandler&) = delete;

  int RegisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Undoes every link of the plugin and removes it from the registry.
  int UnregisterPlugin(const std::shared_ptr<PluginInterface>& plugin);
  // Links source to destination: the destination is told first, then the
  // source. -1 when an equal link exists.
  int LinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                     const std::shared_ptr<PluginInterface>& destination,
                     const std::shared_ptr<PluginLinkConfig>& config);
  // The source is told first. kFrameworkNotFound when not linked.
  int UnLinkSourceDest(const std::shared_ptr<PluginInterface>& source,
                       const std::shared_ptr<PluginInterface>& destination,
                       const std::shared_ptr<PluginLinkConfig>& config);
  // Posts the unlink notices of one link, destination first.
  void UnlinkPluginByLinkInfo(const std::shared_ptr<PluginLinkInfo>& link);
  // Drops the message centre and unlinks every link.
  void UnlinkAll();
  std::shared_ptr<PluginLinkInfo> FindLink(
      const std::shared_ptr<PluginInterface>& source,
      const std::shared_ptr<PluginInterface>& destination,
      const std::shared_ptr<PluginLinkConfig>& config);
  // Hands one item to one plugin without a link.
  int SendData(const std::shared_ptr<PluginInterface>& destination,
               std::shared_ptr<PluginData> data);
  // Delivers a message to the plugin registered under `id` (never id 0).
  int SendMsg(uint32_t id, std::shared_ptr<PluginMsg> msg);
  // Calls the engine's handler on the caller's thread. kFrameworkStopped
  // after UnlinkAll.
  int SendExternMsg(std::shared_ptr<const PluginMsg> msg);
  void RegisterExternMsgHandler(ExternMsgHandler handler);

  size_t link_count();

 private:
  std::shared_ptr<MsgCenter> center();

  std::mutex lock_;
  std::shared_ptr<MsgCenter> msg_center_;
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;
};

}  // namespace avcore
