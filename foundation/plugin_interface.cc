/*
 * Gives plugins their identity, task queue and registration, and carries media items between them
 * over links. PluginLinkInfo::SendData checks that both ends still exist, updates the monitors,
 * then either posts a DataCoreTask to the destination's queue or calls its DataProcess inline.
 * Either way DataProcess receives the item together with the link it came by. A plugin has to be
 * owned by a shared_ptr before CommonInit, and CommonUninit takes it out of its owner and stops
 * its queue.
 */
#include "foundation/plugin_interface.h"

#include <sstream>
#include <utility>

#include "foundation/micro_core.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/picture_ledger.h"
#include "foundation/thread_send_counts.h"

namespace avcore {

PluginInterface::PluginInterface(MicroCoreHandler* owner, uint32_t id,
                                 const std::string& name,
                                 const std::string& tag,
                                 std::shared_ptr<TaskQueueMonitor> monitor,
                                 uint32_t queue_mode)
    : owner_(owner),
      full_name_(name + std::to_string(id)),
      tag_(tag),
      id_(id),
      queue_mode_(queue_mode) {
  // Made in the body, not the initialiser list: queue_ is declared ahead of queue_mode_ and
  // runner_, so there it would be built from members not yet initialised. runner_ is still null at
  // this point.
  queue_ = std::make_shared<SerialTaskQueue>(queue_mode_, full_name_ + "_tid",
                                             runner_, std::move(monitor));
  RTC_LOG(LS_INFO) << "create plugin=" << this << ", name=" << full_name_
                   << ", id=" << id_ << ", task.queue=" << queue_.get()
                   << ", task.queuue.tid=" << queue_->GetTid();
}

PluginInterface::~PluginInterface() {
  RTC_LOG(LS_INFO) << "Plugin destroy. plugin=" << this
                   << ", name=" << full_name_ << ", id=" << id_;
}

int PluginInterface::DataProcess(std::shared_ptr<PluginData>,
                                 std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int PluginInterface::PluginMsgProcess(std::shared_ptr<PluginMsg>) { return 0; }

std::shared_ptr<void> PluginInterface::GetSharedObject() { return nullptr; }

int PluginInterface::CommonInit() {
  // Needs an existing shared_ptr owner, so this can't be called from a constructor. The return
  // value, not initialised(), tells whether registration succeeded.
  std::shared_ptr<PluginInterface> self = shared_from_this();
  const int result = owner_ ? owner_->RegisterPlugin(self) : kFrameworkNullArgument;
  initialised_ = true;
  return result;
}

int PluginInterface::CommonUninit() {
  // Besides being the argument, self keeps the plugin alive to the end of this method, even if the
  // owner drops the last other reference while unregistering it.
  std::shared_ptr<PluginInterface> self = shared_from_this();
  if (owner_) owner_->UnregisterPlugin(self);
  queue_->Stop();
  uninitialised_ = true;
  RTC_LOG(LS_INFO) << "Plugin common UNinit success. plugin=" << this
                   << ", name=" << full_name_ << ", id=" << id_;
  return 0;
}

std::string PluginInterface::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << "_" << full_name_ << "_" << id_;
  return out.str();
}

DataCoreTask::DataCoreTask(const rtc::Location& location,
                           std::shared_ptr<PluginInterface> destination,
                           std::shared_ptr<PluginData> data,
                           std::shared_ptr<PluginLinkInfo> link)
    : CoreTask("data", location, kCoreTaskData),
      destination_(std::move(destination)),
      data_(std::move(data)),
      link_(std::move(link)) {
  // Tests the member because the parameter was moved from above and is now null.
  set_carries_picture(data_ && data_->IsPicture());
}

bool DataCoreTask::Run() {
  // Read before DataProcess, which gets the item writable, so that the processed count goes to the
  // class the item arrived with. data_ must not be null here, though the constructor accepts null.
  const int cls = MonitorClassOf(data_->type);
  destination_->DataProcess(data_, link_);
  destination_->GetTaskQueue()->monitor()->IncProcessed(cls);
  return true;
}

PluginLinkInfo::PluginLinkInfo(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    std::shared_ptr<PluginLinkConfig> config)
    : destination_(destination), source_(source), config_(std::move(config)) {}

bool PluginLinkInfo::IsSame(
    const std::shared_ptr<PluginInterface>& source,
    const std::shared_ptr<PluginInterface>& destination,
    const std::shared_ptr<PluginLinkConfig>& config) const {
  auto own_destination = destination_.lock();
  auto own_source = source_.lock();
  // Ends are compared by id, not by address, and a link that has lost either plugin matches
  // nothing.
  if (!own_destination || !own_source || !source || !destination) return false;
  if (own_destination->id() != destination->id()) return false;
  if (own_source->id() != source->id()) return false;
  // Covers two null configs as well as a shared one. If just one is null the next line gives
  // false; otherwise IsEqual decides.
  if (config_ == config) return true;
  return config_ && config && config_->IsEqual(*config);
}

int PluginLinkInfo::SendData(std::shared_ptr<PluginData> data) {
  if (!data) return kFrameworkNullArgument;
  // These strong references keep both plugins alive for the whole call, including an inline
  // DataProcess.
  std::shared_ptr<PluginInterface> destination = destination_.lock();
  std::shared_ptr<PluginInterface> source = source_.lock();
  if (!destination || !source) {
    // A link whose end went: the push it served has stopped.
    if (data->IsPicture()) CountPicture(PictureStage::kQueue, PictureCause::kStop);
    return kFrameworkStopped;
  }

  // Taken now because data is moved away on both paths below.
  const int cls = MonitorClassOf(data->type);
  if (cls == kMonitorVideo) CountVideoSentOnThisThread();
  const auto& queue = destination->GetTaskQueue();
  // Counted before the item is handed over, since the queue's thread may process it before
  // PostTask returns.
  queue->monitor()->IncPosted(cls);
  source->GetTaskQueue()->monitor()->IncInput(cls);
  std::shared_ptr<PluginLinkInfo> self = shared_from_this();

  if (queue->thread_mode() != SerialTaskQueue::kNoThread) {
    static const rtc::Location kHere = RTC_FROM_HERE_WITH_FUNCTION("SendData");
    // destination is copied rather than moved, because queue is a reference to a member of that
    // plugin.
    return queue->PostTask(std::make_shared<DataCoreTask>(
        kHere, destination, std::move(data), std::move(self)));
  }
  // Without a thread the item is processed on the caller's thread, so SendData returns only when
  // the destination is done. The elapsed microseconds go to the destination's monitor: a start of
  // 1000 and an end of 1250 add 250. The result of DataProcess is not passed on.
  const int64_t start = rtc::TimeMicros();
  destination->DataProcess(std::move(data), std::move(self));
  queue->monitor()->IncProcessed(cls);
  queue->monitor()->AddCost(rtc::TimeMicros() - start);
  return kFrameworkOk;
}

}  // namespace avcore
