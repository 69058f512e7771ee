/*
 * Collects what a signaling processor reports and sends, so a test can inspect it afterwards. The
 * callback methods append to public vectors or bump counters, and the six stream outcomes all pass
 * through Add, so they land in one list in arrival order. Outgoing packets are kept as raw bytes
 * and parsed in place, and Sent picks them out by type and kind. In the other direction, the free
 * functions build parameter objects that ServerMessage wraps for feeding to the processor. Nothing
 * is locked, so callbacks and the test's reads must not run concurrently.
 */
#pragma once
// Test harness of the signaling processors: a callback that records every
// report and decodes every packet put on the "wire" with the test server's
// reading, and builders of the server's messages as the codec hands them to
// the processor.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/signaling_processor.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/tlv.h"

namespace mirel {
namespace testing {

// When `parsed` is false, only the raw bytes, the time and the connect flag are meaningful. Moving
// a packet keeps its byte buffer, but a copy's `msg` would still point into the original's
// `bytes`, so look at packets by reference or pointer.
struct SentPacket {
  int64_t t_ms = 0;
  rtts::SignalMessage msg;  // items point into `bytes`
  std::vector<uint8_t> bytes;
  bool create_connect = false;
  bool parsed = false;

  // Builds a new reader from the first item on each call, so one check's progress through the
  // items does not affect the next.
  rtts::TlvReader Items() const { return rtts::TlvReader(msg.items, msg.items_size); }
};

// One shape serves all six outcomes, told apart by `what`. Extension lists stay empty except for
// "pub" and "sub", and for "unpub" and "unsub" `param` carries nothing but the url.
struct Report {
  std::string what;  // "pub", "sub", "pubu", "subu", "unpub", "unsub"
  int32_t result = 0;
  std::string url;
  std::string text;
  StreamParam param;
  std::vector<RtpHeaderExtension> audio_exts;
  std::vector<RtpHeaderExtension> video_exts;
  SignalCommonStatus status;
  int64_t t_ms = 0;
};

struct Notice {
  std::string url;
  uint32_t code = 0;
  std::vector<uint8_t> data;
  int64_t param1 = 0;
  int64_t param2 = 0;
  std::string text;
  int64_t t_ms = 0;
};

class RecordingCallback : public SignalingProcessorCallback {
 public:
  void OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size, int64_t param1,
                 int64_t param2, const std::string& text) override {
    Notice n;
    n.url = url;
    n.code = code;
    // Copies the payload so it outlives the call. A null pointer or a size of zero or less leaves
    // `data` empty, which a test cannot tell apart from an empty payload.
    if (data && size > 0) n.data.assign(data, data + size);
    n.param1 = param1;
    n.param2 = param2;
    n.text = text;
    n.t_ms = MirelNowMs();
    notices.push_back(n);
  }
  void OnPublishResult(const StreamParam& param, int32_t result, const std::vector<RtpHeaderExtension>& a,
                       const std::vector<RtpHeaderExtension>& v, const std::string& text,
                       const SignalCommonStatus& status) override {
    Add("pub", param, result, a, v, text, status);
  }
  void OnSubscribeResult(const StreamParam& param, int32_t result, const std::vector<RtpHeaderExtension>& a,
                         const std::vector<RtpHeaderExtension>& v, const std::string& text,
                         const SignalCommonStatus& status) override {
    Add("sub", param, result, a, v, text, status);
  }
  void OnSubscribeUpdate(const StreamParam& param, int32_t result, const std::string& text,
                         const SignalCommonStatus& status) override {
    Add("subu", param, result, {}, {}, text, status);
  }
  void OnUnsubscribe(const std::string& url, int32_t result, const std::string& text,
                     const SignalCommonStatus& status) override {
    // The callback supplies just a url, so a default StreamParam is filled with it to fit the
    // common path through Add.
    StreamParam p;
    p.url = url;
    Add("unsub", p, result, {}, {}, text, status);
  }
  void OnPublishUpdate(const StreamParam& param, int32_t result, const std::string& text,
                       const SignalCommonStatus& status) override {
    Add("pubu", param, result, {}, {}, text, status);
  }
  void OnUnpublish(const std::string& url, int32_t result, const std::string& text,
                   const SignalCommonStatus& status) override {
    StreamParam p;
    p.url = url;
    Add("unpub", p, result, {}, {}, text, status);
  }
  int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) override {
    SentPacket s;
    s.t_ms = MirelNowMs();
    s.bytes.assign(packet->data(), packet->data() + packet->size());
    s.create_connect = create_connect;
    sent.push_back(std::move(s));
    // Parsing waits until the packet sits in the list, because the decoded items must point into
    // the stored bytes rather than into the local's.
    SentPacket& b = sent.back();
    b.parsed = rtts::ParseSignal(b.bytes.data(), b.bytes.size(), &b.msg);
    // Reports success even for a packet that did not parse; a test sees that through `parsed`, and
    // Sent leaves such packets out.
    return 0;
  }
  // The url is dropped; the code and record are kept as a pair, in arrival order.
  void OnQosMessage(const std::string&, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) override {
    qos.emplace_back(code, record);
  }
  void OnVornSignalConnected(const std::string& trace_id) override { connected.push_back(trace_id); }
  void OnSignalingError(int32_t code) override { errors.push_back(code); }
  // Clearing `has_config` makes this return null, which lets a test run the processor without a
  // configuration. Otherwise the pointer refers to the member itself, so later edits to `config`
  // show through it.
  const SignalConfig* GetSignalConfig() override { return has_config ? &config : nullptr; }
  void OnFirstTempResponse() override { ++first_temp; }
  void OnSignalingNotice() override { ++notices_without_args; }
  void OnMobilityResult(const std::string&, const std::string&, const std::string&,
                        const SignalCommonStatus&) override {
    ++mobility_results;
  }
  void OnSlbIpChange(const std::string&, int32_t) override {}
  void OnAckedSn(int32_t sn) override { acked.push_back(sn); }
  void OnResend() override { ++resends; }

  // Packets of one type and kind.
  std::vector<const SentPacket*> Sent(uint8_t type, uint8_t kind = rtts::kRequest) const {
    // The results point into `sent`. Another outgoing packet can make that vector reallocate, so
    // call this again after driving the processor further instead of keeping old pointers.
    std::vector<const SentPacket*> out;
    for (const SentPacket& s : sent)
      if (s.parsed && s.msg.type == type && s.msg.kind == kind) out.push_back(&s);
    return out;
  }
  size_t CountNotices(uint32_t code) const {
    size_t n = 0;
    // The comparison adds 1 or 0, so codes 7, 9, 7 counted for 7 give 2.
    for (const Notice& x : notices) n += x.code == code;
    return n;
  }

  SignalConfig config;
  bool has_config = true;
  std::vector<SentPacket> sent;
  std::vector<Report> reports;
  std::vector<Notice> notices;
  std::vector<std::pair<int32_t, rtc::scoped_refptr<QosMsgParamBase>>> qos;
  std::vector<std::string> connected;
  std::vector<int32_t> errors;
  std::vector<int32_t> acked;
  int first_temp = 0;
  int notices_without_args = 0;
  int mobility_results = 0;
  int resends = 0;

 private:
  void Add(const char* what, const StreamParam& param, int32_t result, const std::vector<RtpHeaderExtension>& a,
           const std::vector<RtpHeaderExtension>& v, const std::string& text, const SignalCommonStatus& status) {
    Report r;
    r.what = what;
    r.result = result;
    r.url = param.url;
    r.text = text;
    r.param = param;
    r.audio_exts = a;
    r.video_exts = v;
    r.status = status;
    // The stamp is taken on arrival from the same clock as for packets and notices, so times can
    // be compared across the three lists.
    r.t_ms = MirelNowMs();
    reports.push_back(std::move(r));
  }
};

// A message of the server as the codec hands it over.
inline vorn::RtcpAppMessage ServerMessage(uint32_t type, uint32_t kind, uint16_t id,
                                          std::shared_ptr<vorn::RtcpAppParam> param) {
  // Fields not set here keep their defaults; a test that needs others can change the returned
  // message before handing it on.
  vorn::RtcpAppMessage m;
  m.msg_id = id;
  m.ssrc = 0x52545453;
  m.type = type;
  m.kind = kind;
  m.param = std::move(param);
  return m;
}

// With the defaults, the trace id and cookie are empty, so a test names them only when it checks
// how they are carried on.
inline std::shared_ptr<vorn::RtcpAppStreamResponse> StreamResponse(uint16_t code, const std::string& trace_id = "",
                                                                  const std::string& cookie = "") {
  auto r = std::make_shared<vorn::RtcpAppStreamResponse>();
  r->code = code;
  r->trace_id = trace_id;
  r->ext.cookie = cookie;
  return r;
}

inline std::shared_ptr<vorn::RtcpAppCodeTextParam> CodeText(uint16_t code) {
  return std::make_shared<vorn::RtcpAppCodeTextParam>(code, "");
}

// The trace id travels in the `text` field here, whereas the final stream response has a
// `trace_id` field of its own.
inline std::shared_ptr<vorn::RtcpAppTempResponseParam> Temp(const std::string& trace_id) {
  auto t = std::make_shared<vorn::RtcpAppTempResponseParam>();
  t->text = trace_id;
  return t;
}

}  // namespace testing
}  // namespace mirel
