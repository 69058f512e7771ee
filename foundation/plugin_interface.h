#pragma once
// Base of every media plugin, the items and messages plugins exchange, and
// the links that carry items from a source plugin to a destination plugin.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/serial_task_queue.h"
#include "foundation/task_base_thread.h"
#include "foundation/task_queue_monitor.h"

namespace avcore {

class MicroCoreHandler;
class PluginLinkInfo;

// Names and tags the plugins pass to the base; queue and thread names follow
// from name and id ("VideoRender" and id 6 give "VideoRender6_tid").
struct PluginNameTag {
  const char* name;
  const char* tag;
};
inline constexpr PluginNameTag kAudioDevicePluginName{"audio_device", "ac"};
inline constexpr PluginNameTag kAudioProcessPlugin2Name{"AudioProcess2", "ap2"};
inline constexpr PluginNameTag kLivePlayerPluginName{"LivePlayerPlugin", "lp"};
inline constexpr PluginNameTag kAudioEncoderPluginName{"a_encode", "ae"};
inline constexpr PluginNameTag kCaptureVideoPluginName{"VideoCapture", "vc"};
inline constexpr PluginNameTag kVideoEncoderPluginName{"video_encoder", "ve"};
inline constexpr PluginNameTag kVideoRenderPluginName{"VideoRender", "vr"};
inline constexpr PluginNameTag kVideoCanvasPluginName{"VideoCanvas", "vca"};
inline constexpr PluginNameTag kCustomVideoPluginName{"CustomVideo", "cv"};
inline constexpr PluginNameTag kBoltPusherPluginName{"BoltPusher", "bolt"};
inline constexpr PluginNameTag kRtmpPusherPluginName{"RtmpPusher", "rtmp"};
inline constexpr PluginNameTag kVideoDetectPluginName{"VideoDet", "vd"};
inline constexpr PluginNameTag kVideoSharpProcessPluginName{"VideoSharp", "vs"};

enum PluginDataType : uint32_t {
  kPluginDataEncodedAudio = 1,
  kPluginDataRawAudio = 2,
  kPluginDataEncodedVideo = 10,
  kPluginDataRawVideo = 11,
};

// True for the two video types.
inline bool IsVideoDataType(uint32_t type) { return (type & ~1u) == 10; }
// Monitor class of an item type: video 1, audio 0.
inline int MonitorClassOf(uint32_t type) {
  return IsVideoDataType(type) ? kMonitorVideo : kMonitorAudio;
}

// A media item handed along links.
class PluginData {
 public:
  explicit PluginData(uint32_t type) : type(type) {}
  virtual ~PluginData() = default;
  // Whether the item is a picture the push's accounting follows (see
  // foundation/picture_ledger.h): every video item but an encoder's
  // configuration packet.
  virtual bool IsPicture() const { return IsVideoDataType(type); }
  uint32_t type;
};

// A control message.
class PluginMsg {
 public:
  explicit PluginMsg(uint64_t type) : type(type) {}
  virtual ~PluginMsg() = default;
  uint64_t type;
};

enum PluginMsgType : uint64_t {
  kPluginMsgEvent = 9,
  kPluginMsgExEvent = 10,
  kPluginMsgEventNotifyReq = 11,
  kPluginMsgCaptureEventNotifyReq = 12,
  kPluginMsgAudioEncoderStateRsp = 13,
  kPluginMsgVideoEncoderStateRsp = 14,
  kPluginMsgBoltQosBitrateUpdate = 15,
  kPluginMsgAudioPlayBgmReq = 18,
};

// Base of the event message; never sent with its own type.
class EventMsg : public PluginMsg {
 public:
  EventMsg() : PluginMsg(kPluginMsgEvent) {}
};

// An event for the engine, or a request to a plugin by id.
class ExEventMsg : public EventMsg {
 public:
  ExEventMsg(uint64_t event_id, uint32_t param0, uint32_t param1,
             uint32_t param2, uint32_t param3, uint32_t param4, uint64_t value,
             std::string text1, std::string text2)
      : event_id(event_id),
        param0(param0),
        param1(param1),
        param2(param2),
        param3(param3),
        param4(param4),
        value(value),
        text1(std::move(text1)),
        text2(std::move(text2)) {
    type = kPluginMsgExEvent;
  }

  uint64_t event_id;
  uint32_t param0;
  uint32_t param1;
  uint32_t param2;
  uint32_t param3;
  uint32_t param4;
  uint64_t value;
  std::string text1;
  std::string text2;
};

class PluginInterface : public std::enable_shared_from_this<PluginInterface> {
 public:
  // Creates the plugin's queue "<name><id>_tid" in `queue_mode`.
  PluginInterface(MicroCoreHandler* owner, uint32_t id, const std::string& name,
                  const std::string& tag,
                  std::shared_ptr<TaskQueueMonitor> monitor,
                  uint32_t queue_mode = SerialTaskQueue::kOwnThread);
  virtual ~PluginInterface();
  PluginInterface(const PluginInterface&) = delete;
  PluginInterface& operator=(const PluginInterface&) = delete;

  // `link` is null when the item was sent by the plugin manager.
  virtual int DataProcess(std::shared_ptr<PluginData> data,
                          std::shared_ptr<PluginLinkInfo> link);
  virtual int PluginMsgProcess(std::shared_ptr<PluginMsg> msg);
  virtual std::shared_ptr<void> GetSharedObject();
  virtual int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) = 0;
  virtual int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) = 0;
  virtual int OnDestLink(std::shared_ptr<PluginLinkInfo> link) = 0;
  virtual int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) = 0;
  // Registers the plugin with its owner.
  virtual int CommonInit();
  // Undoes its links, leaves the registry, stops its queue; always 0.
  virtual int CommonUninit();

  const std::shared_ptr<SerialTaskQueue>& GetTaskQueue() const { return queue_; }
  // "<address>_<full name>_<id>".
  std::string ToString() const;

  uint32_t id() const { return id_; }
  const std::string& full_name() const { return full_name_; }
  const std::string& tag() const { return tag_; }
  MicroCoreHandler* owner() const { return owner_; }
  bool initialised() const { return initialised_; }
  bool uninitialised() const { return uninitialised_; }

 private:
  MicroCoreHandler* const owner_;
  const std::string full_name_;
  const std::string tag_;
  const uint32_t id_;
  std::shared_ptr<SerialTaskQueue> queue_;
  const uint32_t queue_mode_;
  std::shared_ptr<avbase::TaskBaseThreadInterface> runner_;
  bool initialised_ = false;
  bool uninitialised_ = false;
};

// Delivers one item to a plugin on the plugin's queue, then counts it as
// processed. `link` is null for items the plugin manager sends.
class DataCoreTask : public CoreTask {
 public:
  DataCoreTask(const rtc::Location& location,
               std::shared_ptr<PluginInterface> destination,
               std::shared_ptr<PluginData> data,
               std::shared_ptr<PluginLinkInfo> link);
  bool Run() override;

 private:
  std::shared_ptr<PluginInterface> destination_;
  std::shared_ptr<PluginData> data_;
  std::shared_ptr<PluginLinkInfo> link_;
};

// Optional configuration of a link.
class PluginLinkConfig {
 public:
  virtual ~PluginLinkConfig() = default;
  virtual bool IsEqual(const PluginLinkConfig& other) const = 0;
  virtual std::string ToString() const = 0;
};

// A link from a source plugin to a destination plugin. It does not keep its
// plugins alive.
class PluginLinkInfo : public std::enable_shared_from_this<PluginLinkInfo> {
 public:
  PluginLinkInfo(const std::shared_ptr<PluginInterface>& source,
                 const std::shared_ptr<PluginInterface>& destination,
                 std::shared_ptr<PluginLinkConfig> config);
  virtual ~PluginLinkInfo() = default;

  bool IsSame(const std::shared_ptr<PluginInterface>& source,
              const std::shared_ptr<PluginInterface>& destination,
              const std::shared_ptr<PluginLinkConfig>& config) const;
  // Hands `data` to the destination's queue (or runs it inline for a queue
  // without a thread). kFrameworkStopped when an end is gone.
  int SendData(std::shared_ptr<PluginData> data);

  std::shared_ptr<PluginInterface> source() const { return source_.lock(); }
  std::shared_ptr<PluginInterface> destination() const {
    return destination_.lock();
  }
  const std::shared_ptr<PluginLinkConfig>& config() const { return config_; }

 private:
  std::weak_ptr<PluginInterface> destination_;
  std::weak_ptr<PluginInterface> source_;
  std::shared_ptr<PluginLinkConfig> config_;
};

}  // namespace avcore
