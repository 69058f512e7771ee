/*
 * Keeps a flat record of each non-null message delivered to it and, on request, posts statistics,
 * bitrate and network-change messages to the stored media-data address. The record list is guarded
 * by one mutex: OnProcessMsg appends and wakes waiters, while the query methods read, so a test
 * may ask while messages still arrive. The address setters take no lock, so they belong before any
 * traffic, and the media-data address must be set before a post can reach its receiver.
 */
#include "realtime/testing/fake_qos_plugin.h"

#include <algorithm>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace testing {

FakeQosPlugin::FakeQosPlugin(const std::map<std::string, std::string>& config, int32_t value)
    : config_(config), value_(value) {
  SetName("QosPlugin");
}

FakeQosPlugin::~FakeQosPlugin() = default;

void FakeQosPlugin::SetMediaDataProcessor(const PluginAddr& addr) {
  media_data_addr_ = addr;
  // The parameter hides the method of the same name, hence this->addr().
  NETSDK_LOGD("", "this plug=%s, media process plug=%s", this->addr().name.c_str(),
              addr.name.c_str());
}

void FakeQosPlugin::SetBufferDataProcessor(const PluginAddr& addr) { buffer_data_addr_ = addr; }

void FakeQosPlugin::SetSignalingProcessor(const PluginAddr& addr) { signaling_addr_ = addr; }

void FakeQosPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) return;
  Received r;
  r.id = msg->id;
  r.tag = msg->tag;
  r.media = msg->media;
  // The first matching type wins, and fields that a message does not carry keep their defaults.
  // The two base classes at the end catch all types derived from them. Packets are held by
  // reference count, so they outlive the message.
  if (auto* m = dynamic_cast<VideoPacketMsg*>(msg)) {
    r.stream_id = m->stream_id;
    r.track_label = m->track_label;
    r.video = m->packet;
  } else if (auto* m = dynamic_cast<AudioPacketMsg*>(msg)) {
    r.stream_id = m->stream_id;
    r.track_label = m->track_label;
    r.audio = m->packet;
  } else if (auto* m = dynamic_cast<QosHandlerLifeMsg*>(msg)) {
    r.start = m->start;
    r.audio_factory = m->audio_factory;
    r.audio_mode = m->audio_mode;
    r.video_mode = m->video_mode;
  } else if (auto* m = dynamic_cast<QosConfigMsg*>(msg)) {
    r.qos_config = m->config;
  } else if (auto* m = dynamic_cast<QosUserConfigMsg*>(msg)) {
    r.user_config = m->config;
  } else if (auto* m = dynamic_cast<QosNotifyMsg*>(msg)) {
    r.param = m->param;
  } else if (auto* m = dynamic_cast<StreamMsgBase*>(msg)) {
    // Narrowed to 32 bits; r.stream keeps the full parameter.
    r.stream_id = static_cast<uint32_t>(m->param.stream_id);
    r.stream = m->param;
    r.audio_exts = m->audio_exts;
    r.video_exts = m->video_exts;
  } else if (auto* m = dynamic_cast<UrlMsgBase*>(msg)) {
    r.url = m->url;
  }
  // Taken only after the copying is done, so readers wait just for the append.
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(std::move(r));
  cv_.notify_all();
}

int FakeQosPlugin::PostStats(std::unique_ptr<NetStats> stats) {
  return PostMsg(new MediaStatsEventMsg(std::move(stats)), media_data_addr_);
}

int FakeQosPlugin::PostVideoBitrate(uint32_t bitrate) {
  auto event = std::make_unique<VideoEncodingStatusStrategy>();
  event->bitrate = bitrate;
  return PostMsg(new MediaCodecEventMsg(std::move(event)), media_data_addr_);
}

int FakeQosPlugin::PostNetChange(uint32_t mode) {
  return PostMsg(new QosNetChangeMsg(mode), media_data_addr_);
}

// Returns a copy, which the caller can walk without the lock.
std::vector<FakeQosPlugin::Received> FakeQosPlugin::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t FakeQosPlugin::CountOf(int32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                           [&](const Received& r) { return r.id == id; }));
}

// Counts from the start of the record, so messages that arrived before the call count too. To wait
// for one more, pass CountOf(id) + 1. Returns false if the count is still short at the timeout.
bool FakeQosPlugin::WaitFor(int32_t id, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [&](const Received& r) { return r.id == id; })) >= n;
  });
}

}  // namespace testing
}  // namespace mirel
