/*
 * Hosts an RtmpPusherPlugin on its own core and lets a test watch what it sends out. Messages
 * reaching the core's external handler are sorted into events and other messages under one mutex,
 * and the event readers work on copies taken under it. A test builds the harness, attaches a
 * plugin, then feeds data or triggers idle work on the plugin's task queue; both need an attached
 * plugin.
 */
#pragma once
// A plugin manager with a recording engine handler and a stub video encoder
// (id 5) that counts key-frame requests.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/location.h"
#include "publish/rtmp_pusher_plugin.h"

namespace avcore {
namespace testing {

// Common form of the two event messages. ex is true for an ExEventMsg, which fills all five
// parameters; an EventNotifyReq puts its detail in p[0] and leaves p[4] at 0.
struct RecordedEvent {
  uint64_t code;
  uint32_t p[5];
  bool ex;
};

class EncoderStub : public PluginInterface {
 public:
  EncoderStub(MicroCoreHandler* owner, uint32_t id)
      : PluginInterface(owner, id, "video_encoder", "ve", nullptr, 1) {}
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override {
    auto ex = std::dynamic_pointer_cast<ExEventMsg>(msg);
    // Event 1 is the one counted; other messages are accepted with the same 0 and leave no trace.
    // The counter is atomic because the test polls it while messages may arrive on another thread.
    if (ex && ex->event_id == 1) key_requests++;
    return 0;
  }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  std::atomic<int> key_requests{0};
};

class PluginHarness {
 public:
  PluginHarness() {
    core.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      RecordedEvent e{};
      if (auto n = std::dynamic_pointer_cast<const EventNotifyReq>(msg)) {
        e = {n->event_id, {n->detail, n->param1, n->param2, n->param3, 0}, false};
      } else if (auto x = std::dynamic_pointer_cast<const ExEventMsg>(msg)) {
        e = {x->event_id, {x->param0, x->param1, x->param2, x->param3, x->param4}, true};
      } else {
        std::lock_guard<std::mutex> lock(mutex);
        // Just the type is kept here, so these messages never show up in Events, Codes or Count.
        other_messages.push_back(msg->type);
        return 0;
      }
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      return 0;
    });
    encoder = std::make_shared<EncoderStub>(&core, 5);
    encoder->CommonInit();
  }
  ~PluginHarness() {
    // The plugin is null when Attach was never called. It goes down before the encoder it refers
    // to.
    if (plugin) plugin->CommonUninit();
    encoder->CommonUninit();
  }
  void Attach(std::shared_ptr<RtmpPusherPlugin> p) {
    plugin = std::move(p);
    plugin->CommonInit();
    // Must match the id given to the stub in the constructor, or key-frame requests would not
    // reach key_requests.
    plugin->SetVideoEncoderPluginId(5);
  }
  std::vector<RecordedEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::vector<uint64_t> Codes() {
    std::vector<uint64_t> c;
    for (auto& e : Events()) c.push_back(e.code);
    return c;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
  int Count(uint64_t code) {
    int n = 0;
    for (auto& e : Events()) n += e.code == code;
    return n;
  }
  // Polls every 10 ms, so the default 2000 ms means up to 200 rounds. The check after the loop
  // catches a request that came during the last sleep, and is the sole check when timeout_ms is
  // under 10.
  bool WaitKeyRequests(int n, int timeout_ms = 2000) {
    for (int i = 0; i < timeout_ms / 10; ++i) {
      if (encoder->key_requests >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return encoder->key_requests >= n;
  }
  // Runs on the plugin's queue.
  void Feed(std::shared_ptr<PluginData> data) {
    // The lambda captures locals by reference, so this relies on InvokeInternal returning after
    // the lambda has run.
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->DataProcess(data, nullptr); });
  }
  bool Idle() {
    bool sent = false;
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { sent = plugin->OnIdle(); });
    return sent;
  }

  MicroCoreHandler core;
  std::shared_ptr<EncoderStub> encoder;
  std::shared_ptr<RtmpPusherPlugin> plugin;
  std::mutex mutex;
  std::vector<RecordedEvent> events;
  std::vector<uint64_t> other_messages;  // types of the other messages
};

}  // namespace testing
}  // namespace avcore
