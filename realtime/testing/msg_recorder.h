/*
 * Turns messages handed to the plugin into plain Record values that a test can query or wait on
 * from its own thread. OnProcessMsg fills a Record according to the message id, appends it under
 * mu_ and wakes the waiters. The readers take the same mutex and return copies, so what they
 * return stays valid after more messages or a Clear. Counts and waits cover everything recorded
 * since construction or the last Clear, including messages that came before the wait began.
 */
#pragma once
// A plugin without a thread (kind 2) that records what the network SDK's
// plugins post to it: registered while it lives, it handles each message on
// the poster's thread and keeps a copy of what the test may look at.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/thread.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"

namespace mirel {
namespace testing {

class MsgRecorder : public Plugin {
 public:
  // Beyond id, tag and thread, a field is filled just for the message ids noted above its group;
  // for other ids it keeps its default.
  struct Record {
    int32_t id = 0;
    std::string tag;
    std::string thread;  // full name of the thread that posted it
    // 603
    std::string url;
    std::string ip;
    uint32_t code = 0;
    // 103
    TransportStatistic stats;
    // 104
    TransportEvent event;
    // 106
    uint64_t nrpd = 0;
    // 10001, 10003, 10002
    std::vector<uint8_t> bytes;
    uint8_t signaling = 0;
    uint8_t rtcp = 0;
    bool rtp_has_payload = false;
  };

  // Registration comes last, once the name is set and the mutex and list exist, because another
  // thread may post as soon as the plugin is registered.
  explicit MsgRecorder(const std::string& name = "MsgRecorder") {
    SetName(name);
    Dispatcher::Instance().RegPlugin(this, "", kPluginNoThread, 0);
  }
  ~MsgRecorder() override { Dispatcher::Instance().UnregPlugin(this); }

  // The record is built before mu_ is taken, so copying a large payload does not hold up readers
  // or other posters.
  void OnProcessMsg(Msg* msg) override {
    Record r;
    r.id = msg->id;
    r.tag = msg->tag;
    r.thread = plat::CurrentThreadName();
    switch (msg->id) {
      case kMsgDnsResult: {
        auto* m = static_cast<DnsResultMsg*>(msg);
        r.url = m->url;
        r.ip = m->ip;
        r.code = m->code;
        break;
      }
      case kMsgTransportStatistic:
        r.stats = static_cast<TransportStatisticMsg*>(msg)->stats;
        break;
      case kMsgTransportEvent:
        r.event = static_cast<TransportEventMsg*>(msg)->event;
        break;
      case kMsgTransportNotRecvData:
        r.nrpd = static_cast<TransportNotRecvDataMsg*>(msg)->event.nrpd;
        break;
      case kMsgByteData:
      case kMsgRtcp: {
        auto* m = static_cast<ByteDataMsg*>(msg);
        // A missing buffer leaves bytes empty, which looks the same to the test as a buffer of
        // size zero.
        if (m->buffer && m->buffer->data()) {
          r.bytes.assign(m->buffer->data(), m->buffer->data() + m->buffer->size());
        }
        r.signaling = m->signaling;
        r.rtcp = m->rtcp;
        break;
      }
      case kMsgRtp: {
        auto* m = static_cast<RtpMsg*>(msg);
        if (m->packet) {
          r.bytes.assign(m->packet->data(), m->packet->data() + m->packet->length);
          r.rtp_has_payload = m->packet->has_payload;
        }
        break;
      }
      // Other ids are still recorded, with id, tag and thread alone, so Size and Count include
      // them.
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }

  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<Record> Of(int32_t id) {
    std::vector<Record> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Record& r : records_) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  // Transport events (104) with event number `evt`.
  std::vector<Record> Events(int32_t evt) {
    // Takes no lock here: Of locks mu_ itself, and the mutex is not recursive.
    std::vector<Record> out;
    for (const Record& r : Of(kMsgTransportEvent)) {
      if (r.event.evt == evt) out.push_back(r);
    }
    return out;
  }
  size_t Count(int32_t id) { return Of(id).size(); }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
  }
  // Waits (up to `timeout`; only a hang should reach it) until `done` holds.
  bool WaitUntil(const std::function<bool(const std::vector<Record>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The predicate runs with mu_ held, so it must use the vector it is given; calling Records,
    // Of, Count or Size from it would lock the mutex twice.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(records_); });
  }
  bool WaitCount(int32_t id, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntil(
        [&](const std::vector<Record>& records) {
          size_t count = 0;
          for (const Record& r : records) count += r.id == id ? 1 : 0;
          return count >= n;
        },
        timeout);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace testing
}  // namespace mirel
