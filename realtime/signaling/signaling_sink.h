/*
 * Registers itself with the Dispatcher and turns each message it is handed into a self-contained
 * Record that a test can look at later. OnProcessMsg copies the fields belonging to the message's
 * id, appends the record and wakes any waiter. The query methods return copies, so a test can go
 * through them while more messages arrive. One mutex guards the list between the delivering side
 * and the test.
 */
#pragma once
// A plugin without a thread that keeps what the signaling plugin posts to it
// (results, notices, statistics, packets), for tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"

namespace mirel {
namespace testing {

class SignalingSink : public Plugin {
 public:
  // One flat struct serves all ids: only the group matching `id` is filled and the rest keeps its
  // defaults. Look at `id` first, since `result` is 0 in a callback record too.
  struct Record {
    int32_t id = 0;
    int64_t t_ms = 0;
    std::string tag;
    bool media = false;
    // 10001
    std::vector<uint8_t> bytes;
    uint8_t signaling = 0, marker = 0, encrypt = 0, sender_flag = 0, disconnect = 0;
    // results
    int32_t result = 0;
    std::string url;
    StreamParam param;
    std::vector<RtpHeaderExtension> audio_exts, video_exts;
    SignalCommonStatus status;
    // 225
    uint32_t code = 0;
    // Like has_qos, this only tells whether the message carried a pointer; what it pointed to is
    // not kept.
    bool has_data = false;
    uint32_t data_size = 0;
    std::string text;
    int64_t param1 = 0, param2 = 0;
    bool has_qos = false;
    // 251
    SignalingStatistic stats;
  };

  // The name is set first, so the plugin already bears it when the dispatcher receives it.
  explicit SignalingSink(const std::string& name = "SignalingSink") {
    SetName(name);
    Dispatcher::Instance().RegPlugin(this, "", kPluginNoThread, 0);
  }
  ~SignalingSink() override { Dispatcher::Instance().UnregPlugin(this); }

  void OnProcessMsg(Msg* msg) override {
    Record r;
    r.id = msg->id;
    r.t_ms = MirelNowMs();
    r.tag = msg->tag;
    r.media = msg->media;
    switch (msg->id) {
      case kMsgByteData: {
        auto* m = static_cast<ByteDataMsg*>(msg);
        // The bytes are copied, so the record does not depend on the buffer's lifetime. Without a
        // buffer they stay empty.
        if (m->buffer) r.bytes.assign(m->buffer->data(), m->buffer->data() + m->buffer->size());
        r.signaling = m->signaling;
        r.marker = m->rtcp;
        r.encrypt = m->encrypt;
        r.sender_flag = m->sender_flag;
        r.disconnect = m->disconnect;
        break;
      }
      case kMsgSignalingSubResult:
      case kMsgSignalingPubResult:
      case kMsgSignalingSubUpdateResult:
      case kMsgSignalingPubUpdateResult: {
        // The cast is unchecked and relies on these four ids being sent with a StreamMsgBase.
        auto* m = static_cast<StreamMsgBase*>(msg);
        r.result = m->result;
        r.param = m->param;
        r.url = m->param.url;
        r.audio_exts = m->audio_exts;
        r.video_exts = m->video_exts;
        r.status = m->status;
        break;
      }
      case kMsgSignalingUnsubResult:
      case kMsgSignalingUnpubResult: {
        auto* m = static_cast<UrlMsgBase*>(msg);
        r.result = m->result;
        r.url = m->url;
        r.status = m->status;
        break;
      }
      case kMsgSignalingCallback: {
        auto* m = static_cast<SignalingCallbackMsg*>(msg);
        r.url = m->url;
        r.code = m->code;
        r.has_data = m->data != nullptr;
        r.data_size = m->data_size;
        r.text = m->text;
        r.param1 = m->param1;
        r.param2 = m->param2;
        r.has_qos = m->qos_param != nullptr;
        break;
      }
      case kMsgSignalingStatistic:
        r.stats = static_cast<SignalingStatisticMsg*>(msg)->stats;
        break;
      default:
        break;
    }
    // The record is built before locking, so the mutex is held only for the append.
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
    for (const Record& r : records_)
      if (r.id == id) out.push_back(r);
    return out;
  }
  std::vector<Record> Notices(uint32_t code) {
    // Of takes mu_ itself; locking here as well would deadlock, because std::mutex is not
    // recursive.
    std::vector<Record> out;
    for (const Record& r : Of(kMsgSignalingCallback))
      if (r.code == code) out.push_back(r);
    return out;
  }
  // Waits until `pred` holds over the records; only a hang reaches the bound.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held, so it must use the vector it is given: calling Records()
    // or Of() from it would deadlock. Records already present are tested before any waiting, and
    // false means the bound passed with the predicate still unmet.
    return cv_.wait_for(lock, bound, [&] { return pred(records_); });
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
