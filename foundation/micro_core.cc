/*
 * Keeps the links between plugins and routes data and messages to them. Linking and unlinking
 * update links_ and tell both ends by posting a task on each end's own queue, while registration
 * and messages are passed on to the message centre. lock_ guards links_ and msg_center_ and is not
 * held while notices are posted or the centre is called. UnlinkAll ends messaging for good, since
 * nothing here creates another centre; SendData needs neither centre nor link and does not depend
 * on it.
 */
#include "foundation/micro_core.h"

#include <algorithm>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/task_base_dispatcher.h"

namespace avcore {

namespace {

std::string ConfigText(const std::shared_ptr<PluginLinkConfig>& config) {
  // A missing config prints as one space, so the log reads "link conf=[ ]".
  return config ? config->ToString() : std::string(" ");
}

// Posts a "link" task calling `notify` on `plugin`'s queue.
template <typename Notify>
void PostLinkTask(const rtc::Location& location,
                  const std::shared_ptr<PluginInterface>& plugin,
                  const std::shared_ptr<PluginLinkInfo>& link, Notify notify) {
  // The task holds references to both plugin and link, so they stay alive until the notice has
  // run.
  plugin->GetTaskQueue()->PostTask(CoreTask::create(
      location, "link", kCoreTaskLink,
      [plugin, link, notify] { (plugin.get()->*notify)(link); }));
}

}  // namespace

MicroCoreHandler::MicroCoreHandler() {
  RTC_LOG(LS_INFO) << "micro core git version=" << kBuildRevision;
  msg_center_ = std::make_shared<MsgCenter>();
  TaskBaseDispatcher::Instance()->Start();
}

MicroCoreHandler::~MicroCoreHandler() {
  TaskBaseDispatcher::Instance()->Stop();
}

// Hands out a counted reference, so a caller can go on using the centre without the lock even if
// UnlinkAll drops it meanwhile. Null after UnlinkAll.
std::shared_ptr<MsgCenter> MicroCoreHandler::center() {
  std::lock_guard<std::mutex> lock(lock_);
  return msg_center_;
}

int MicroCoreHandler::RegisterPlugin(
    const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kFrameworkNullArgument;
  // After UnlinkAll there is no centre to register with, and the answer is still kFrameworkOk.
  if (auto c = center()) c->RegisterPlugin(plugin);
  return kFrameworkOk;
}

int MicroCoreHandler::UnregisterPlugin(
    const std::shared_ptr<PluginInterface>& plugin) {
  if (!plugin) return kFrameworkNullArgument;
  // Links are moved out under the lock and their notices posted after it is released. A queue
  // without a thread runs a notice inside the post, and a plugin calling back into this handler
  // would then deadlock on lock_.
  std::vector<std::shared_ptr<PluginLinkInfo>> taken;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto matches = [&](const std::shared_ptr<PluginLinkInfo>& link) {
      auto source = link->source();
      auto destination = link->destination();
      // Ends are matched by id, not by pointer, and an end that has been released reads as null
      // and matches nothing.
      return (source && source->id() == plugin->id()) ||
             (destination && destination->id() == plugin->id());
    };
    for (auto it = links_.begin(); it != links_.end();) {
      if (matches(*it)) {
        taken.push_back(std::move(*it));
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& link : taken) UnlinkPluginByLinkInfo(link);
  if (auto c = center()) c->UnregisterPlugin(plugin);
  return kFrameworkOk;
}

std::shared_ptr<PluginLinkInfo> MicroCoreHandler::FindLink(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& link : links_) {
    // The returned reference keeps the link usable even if it leaves links_ once the lock is
    // released.
    if (link->IsSame(source, destination, config)) return link;
  }
  return nullptr;
}

int MicroCoreHandler::LinkSourceDest(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !destination) return kFrameworkNullArgument;
  RTC_LOG(LS_INFO) << "link plugin: source=" << source->ToString()
                   << ", dest=" << destination->ToString() << ", link conf=["
                   << ConfigText(config) << "]";
  if (FindLink(source, destination, config)) {
    RTC_LOG(LS_ERROR)
        << "MicroCoreHandler::LinkSourceDest, link is already exist, srcid="
        << source->id() << ", dstid=" << destination->id();
    return kFrameworkFailed;
  }
  auto link = std::make_shared<PluginLinkInfo>(source, destination, config);
  static const rtc::Location kHere =
      RTC_FROM_HERE_WITH_FUNCTION("LinkSourceDest");
  // With the destination's notice posted first, a source that sends as soon as it learns of the
  // link finds OnDestLink already ahead of its data.
  PostLinkTask(kHere, destination, link, &PluginInterface::OnDestLink);
  PostLinkTask(kHere, source, link, &PluginInterface::OnSourceLink);
  std::lock_guard<std::mutex> lock(lock_);
  links_.push_back(std::move(link));
  return kFrameworkOk;
}

int MicroCoreHandler::UnLinkSourceDest(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) {
  if (!source || !destination) return kFrameworkNullArgument;
  RTC_LOG(LS_INFO) << "unlink plugin: source=" << source->ToString()
                   << ", dest=" << destination->ToString() << ", link conf=["
                   << ConfigText(config) << "]";
  std::shared_ptr<PluginLinkInfo> link = FindLink(source, destination, config);
  if (!link) return kFrameworkNotFound;
  static const rtc::Location kHere =
      RTC_FROM_HERE_WITH_FUNCTION("UnLinkSourceDest");
  // The reverse of linking: the source hears first that it should no longer send, then the
  // destination.
  PostLinkTask(kHere, source, link, &PluginInterface::OnSourceUnlink);
  PostLinkTask(kHere, destination, link, &PluginInterface::OnDestUnlink);
  std::lock_guard<std::mutex> lock(lock_);
  // Removes by pointer, so just the link found above goes; if another call has already taken it
  // out, nothing happens.
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  return kFrameworkOk;
}

void MicroCoreHandler::UnlinkPluginByLinkInfo(
    const std::shared_ptr<PluginLinkInfo>& link) {
  if (!link) return;
  auto destination = link->destination();
  auto source = link->source();
  static const rtc::Location kHere =
      RTC_FROM_HERE_WITH_FUNCTION("UnlinkPluginByLinkInfo");
  // Either end may have been released already; the one that remains still gets its notice.
  if (destination)
    PostLinkTask(kHere, destination, link, &PluginInterface::OnDestUnlink);
  if (source)
    PostLinkTask(kHere, source, link, &PluginInterface::OnSourceUnlink);
}

void MicroCoreHandler::UnlinkAll() {
  // Declared outside the locked block, so if this is the last reference the centre is destroyed
  // after lock_ is released. The move leaves msg_center_ null, which is what makes later sends
  // answer kFrameworkStopped.
  std::shared_ptr<MsgCenter> dropped;
  std::vector<std::shared_ptr<PluginLinkInfo>> taken;
  {
    std::lock_guard<std::mutex> lock(lock_);
    dropped = std::move(msg_center_);
    taken.swap(links_);
  }
  for (const auto& link : taken) UnlinkPluginByLinkInfo(link);
}

int MicroCoreHandler::SendData(const std::shared_ptr<PluginInterface>& destination,
                               std::shared_ptr<PluginData> data) {
  if (!destination || !data) return kFrameworkNullArgument;
  const int cls = MonitorClassOf(data->type);
  const auto& queue = destination->GetTaskQueue();
  // Counted before the queue mode is looked at, so queued and inline items both show up as posted.
  queue->monitor()->IncPosted(cls);
  if (queue->thread_mode() != SerialTaskQueue::kNoThread) {
    static const rtc::Location kHere = RTC_FROM_HERE_WITH_FUNCTION("SendData");
    return queue->PostTask(std::make_shared<DataCoreTask>(
        kHere, destination, std::move(data), nullptr));
  }
  // A queue without a thread has the item processed on the caller's thread, so the processed count
  // and the cost in microseconds are recorded here. The result of DataProcess is not passed on.
  const int64_t start = rtc::TimeMicros();
  destination->DataProcess(std::move(data), nullptr);
  queue->monitor()->IncProcessed(cls);
  queue->monitor()->AddCost(rtc::TimeMicros() - start);
  return kFrameworkOk;
}

int MicroCoreHandler::SendMsg(uint32_t id, std::shared_ptr<PluginMsg> msg) {
  // Id 0 is refused even if a plugin is registered under it.
  if (id == 0 || !msg) return kFrameworkNullArgument;
  std::shared_ptr<MsgCenter> c = center();
  if (!c) {
    RTC_LOG(LS_ERROR) << "msg center must registe first";
    return kFrameworkStopped;
  }
  return c->SendMsg(static_cast<int>(id), std::move(msg));
}

int MicroCoreHandler::SendExternMsg(std::shared_ptr<const PluginMsg> msg) {
  std::shared_ptr<MsgCenter> c = center();
  if (!c) return kFrameworkStopped;
  return c->SendExternMsg(std::move(msg));
}

void MicroCoreHandler::RegisterExternMsgHandler(ExternMsgHandler handler) {
  if (auto c = center()) c->RegisterExternMsgHandler(std::move(handler));
}

size_t MicroCoreHandler::link_count() {
  std::lock_guard<std::mutex> lock(lock_);
  return links_.size();
}

}  // namespace avcore
