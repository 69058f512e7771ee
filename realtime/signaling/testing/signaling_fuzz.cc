/*
 * Drives the signaling code with raw bytes at three depths. FuzzSignalingReceive hands one
 * datagram to a fresh codec and to the reliable layer, whose delivered payloads come back through
 * FuzzReliableSide::OnRecvData into another fresh codec. FuzzSignalingSession runs a whole client
 * on a fake clock, mixing timer ticks with received chunks, while FuzzNotiBody calls the
 * notification parser alone. The handler and callback classes add sizes or values from what they
 * are given to a sink, so the conversions behind those records run too. The two seed functions
 * turn hex text into starting inputs.
 */
#include "realtime/signaling/testing/signaling_fuzz.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/rtc_base/time_utils.h"

#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_processor.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/signaling/tesk_rtcp_app.h"

namespace mirel {
namespace testing {
namespace {

using vorn::Bytes;
using vorn::testing::Hex;

// Takes every record the way the client will: stream descriptions from
// mini SDPs, extension lists, notification records, the log text.
class DeepHandler : public vorn::TeskRtcpAppInterface::TeskRtcpAppHandlerInterface {
 public:
  void OnRequest(const vorn::RtcpAppMessage& m) override { Use(m); }
  void OnFinalResponse(const vorn::RtcpAppMessage& m) override { Use(m); }
  void OnTempResponse(const vorn::RtcpAppMessage& m) override { Use(m); }
  void OnMobility(const std::string& nonce) override { sink_ += nonce.size(); }

 private:
  // Converts one description there and back: mini SDP to StreamParam, then StreamParam to a
  // publish SDP that is serialised again. p, pub and the writer are new on each pass, so nothing
  // from mode 0 carries into mode 1.
  void UseSdp(const vorn::RtcpAppMiniSdp& sdp) {
    for (int32_t mode : {0, 1}) {
      StreamParam p;
      // Set before the parse, because the parser gets p as its target and can only see a mode that
      // is already there.
      p.stream_mode = mode;
      ParseSdpToStreamParam(sdp, &p, "fuzz");
      sink_ += p.ToString().size();
      // What the client would send back of it.
      vorn::RtcpAppPubParam pub;
      BuildPubParam(&pub, &p, "", {}, "fuzz");
      vorn::TLVWriter w;
      vorn::WriteMiniSdp(pub.sdp, &w);
      sink_ += w.Finish().size();
    }
    sink_ += vorn::MiniSdpToString(sdp).size();
  }
  // The chain relies on As giving null when m holds another record type; a message of none of
  // these three types is ignored.
  void Use(const vorn::RtcpAppMessage& m) {
    if (const auto* r = m.As<vorn::RtcpAppStreamResponse>()) {
      UseSdp(r->sdp);
      std::vector<RtpHeaderExtension> audio;
      std::vector<RtpHeaderExtension> video;
      BuildRtpHeaderExtentionParam(r->GrantedRtpExtensions(), &audio, &video);
      sink_ += audio.size() + video.size();
      int32_t result = VornCodeToSignalingCode(r->code, "fuzz", "");
      StreamParam empty;
      // result still holds the mapped response code and goes in by address, so the check can
      // replace it; the StreamParam stays as constructed.
      CheckSignalSuccessWithoutStreams(empty, "fuzz", &result);
    } else if (const auto* u = m.As<vorn::RtcpAppUpdateResponse>()) {
      UseSdp(u->sdp);
    } else if (const auto* n = m.As<vorn::RtcpAppNotiParam>()) {
      int32_t code = 0;
      rtc::scoped_refptr<QosMsgParamBase> record = ParseQosNotify(n->notify_type, n->body.data(), n->body.size(), &code);
      // A null record adds 0, so a body that yields none is not dereferenced.
      sink_ += record ? record->param_type : 0;
    }
  }

  // Running total that nothing reads back; being unsigned, it wraps on overflow without undefined
  // behaviour.
  size_t sink_ = 0;
};

void ReceiveOnce(const uint8_t* data, size_t size) {
  vorn::TeskRtcpApp codec;
  DeepHandler handler;
  // The handler has to be registered before ReceiveData, or the records decoded from this datagram
  // would have no receiver. Codec and handler are locals, so neither carries state to the next
  // input.
  codec.RegisterHandler(&handler);
  codec.ReceiveData(data, size);
}

// The v2 hex of a packet with reliable framing (number sn) inserted.
Bytes Framed(const Bytes& v2, uint16_t sn, bool reliable = true) {
  // Keeps the 12 bytes in front of the version byte, writes version 3, flags, a zero byte and sn
  // high byte first, then continues after the old version byte. v2 must therefore hold at least 13
  // bytes. The result is 4 bytes longer, so a size that was a multiple of 4 stays one.
  Bytes b(v2.begin(), v2.begin() + 12);
  b.push_back(3);
  b.push_back(reliable ? 0x10 : 0);
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(sn >> 8));
  b.push_back(static_cast<uint8_t>(sn));
  b.insert(b.end(), v2.begin() + 13, v2.end());
  // The RTCP length field counts 32-bit words minus one: a 64-byte packet grows to 68 bytes and
  // gets 68 / 4 - 1 = 16. Only the low byte is written, which covers results of up to 1024 bytes.
  b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
  return b;
}

}  // namespace

// The layer gets this object both as its callback and as its message handler. SendMsgDelayedMs has
// an empty body, so a timeout the layer posts through it never fires.
FuzzReliableSide::FuzzReliableSide() : layer_(this, this) {}
FuzzReliableSide::~FuzzReliableSide() = default;

int FuzzReliableSide::SendDataForSignalReliable(const uint8_t*, size_t, int, const std::string&, uint16_t) {
  return 0;
}

void FuzzReliableSide::OnRecvData(const uint8_t* data, size_t length) { ReceiveOnce(data, length); }

// The datagram goes in raw first, then through a layer that starts empty, then through persistent.
// Only the last carries state from earlier inputs, so a failure there can depend on those inputs
// and their order.
void FuzzSignalingReceive(const uint8_t* data, size_t size, RtcpAppSignalReliable* persistent) {
  ReceiveOnce(data, size);
  FuzzReliableSide side;
  side.layer()->OnReceiveData(data, size);
  if (persistent) persistent->OnReceiveData(data, size);
}

namespace {

// Takes every report the way the engine would read it.
class FuzzSessionCallback : public SignalingBaseCallback {
 public:
  void OnSubscribeResult(const StreamParam& p, int32_t, const std::vector<RtpHeaderExtension>& a,
                         const std::vector<RtpHeaderExtension>& v, const std::string&,
                         const SignalCommonStatus&) override {
    sink_ += p.ToString().size() + a.size() + v.size();
  }
  void OnSubscribeUpdate(const StreamParam& p, int32_t, const std::string&, const SignalCommonStatus&) override {
    sink_ += p.ToString().size();
  }
  void OnUnsubscribe(const std::string& url, int32_t, const std::string&, const SignalCommonStatus&) override {
    sink_ += url.size();
  }
  void OnPublishResult(const StreamParam& p, int32_t, const std::vector<RtpHeaderExtension>& a,
                       const std::vector<RtpHeaderExtension>& v, const std::string&,
                       const SignalCommonStatus&) override {
    sink_ += p.ToString().size() + a.size() + v.size();
  }
  void OnPublishUpdate(const StreamParam& p, int32_t, const std::string&, const SignalCommonStatus&) override {
    sink_ += p.ToString().size();
  }
  void OnUnpublish(const std::string& url, int32_t, const std::string&, const SignalCommonStatus&) override {
    sink_ += url.size();
  }
  void OnMessage(const std::string&, uint32_t, const uint8_t* data, int64_t size, int64_t, int64_t,
                 const std::string&) override {
    // Touches both ends of the payload, so a pointer and size that do not match the real buffer
    // are exercised here. size is signed and must be positive: with 0, data[size - 1] would lie
    // before the buffer.
    if (data && size > 0) sink_ += data[0] + data[size - 1];
  }
  // Drops the packet and returns 0, so what the client receives comes from the fuzz input and not
  // from a peer answering it.
  int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool) override {
    sink_ += packet ? packet->size() : 0;
    return 0;
  }
  void OnReceiveRtpRtcp() override {}
  void OnQosMessage(const std::string&, int32_t, rtc::scoped_refptr<QosMsgParamBase> record) override {
    sink_ += record ? record->param_type : 0;
  }
  void OnFirstTempResponse() override {}
  void OnMobilityResult(const std::string&, const std::string&, const std::string&,
                        const SignalCommonStatus&) override {}
  void OnSlbIpChange(const std::string&, int32_t) override {}
  void OnAckedSn(int32_t) override {}
  void OnResend() override {}

 private:
  size_t sink_ = 0;
};

}  // namespace

// Flags 3, for instance, constructs the client with 0 and passes a join record; flags 0 constructs
// it with 1 and skips the record. The callback is a raw pointer, so the caller keeps it alive for
// as long as the client may report to it.
std::unique_ptr<VornSignaling> StartFuzzSession(uint8_t flags, SignalingBaseCallback* callback) {
  auto client = std::make_unique<VornSignaling>((flags & 1) ? 0 : 1);
  // Set ahead of the commands below, so that a report made during Publish or Subscribe has a
  // receiver.
  client->SetCallback(callback);
  client->RegisterConfig(4000, 1000, 1500, 3000, 3000, 100, 0, 5000);
  client->SetClientRole(1);
  // The record is a temporary destroyed at the end of this statement, so its pointer is valid only
  // during the call.
  if (flags & 2) client->OnJoinInfo(std::make_unique<JoinInfoMsg>().get());
  StreamPubMsg pub;
  pub.param = vorn::testing::AacH264Publish("bolt://127.0.0.1/live/fuzz", 1, "fuzz", 0x1111, 0x2222, 1000000);
  client->Publish(&pub, "fuzz-pub");
  StreamSubMsg sub;
  // Copies the publish parameters and then changes the URL, so both commands share the stream
  // settings but name different streams.
  sub.param = pub.param;
  sub.param.url = "bolt://127.0.0.1/live/fuzz2";
  client->Subscribe(&sub, "fuzz-sub");
  return client;
}

// As an example, the input 00 02 00 05 aa bb uses flags 0, makes 2 ticks (100 ms) and delivers the
// two bytes aa bb, since length 5 is cut to what is left. An empty input has no flags byte and is
// ignored.
void FuzzSignalingSession(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // The fake clock is installed before the client is built, so rtc time read during its setup is
  // already simulated. Locals are destroyed in reverse order, so the client goes first, while
  // callback and clock still exist.
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  FuzzSessionCallback callback;
  std::unique_ptr<VornSignaling> client = StartFuzzSession(data[0], &callback);
  size_t pos = 1;
  // A chunk needs its full 3-byte header; one or two trailing bytes are ignored. pos grows by at
  // least 3 each round, so the loop ends.
  while (pos + 3 <= size) {
    const int ticks = data[pos];
    size_t length = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    // pos is at most size here, so the subtraction cannot wrap. The result may be 0, which
    // delivers an empty buffer.
    length = std::min(length, size - pos);
    // Up to 255 ticks, or 12.75 seconds, pass before the datagram arrives; 0 ticks deliver it at
    // the same instant as the one before.
    for (int i = 0; i < ticks; ++i) {
      clock.AdvanceTimeMillis(50);
      client->OnTimer();
    }
    // Holds a reference for the whole round, which covers the raw pointer given to msg.
    rtc::scoped_refptr<avbase::Buffer> buffer = CopyToBuffer(data + pos, length);
    ByteDataMsg msg(buffer.get());
    msg.signaling = 1;
    client->OnReceiveData(&msg);
    pos += length;
  }
  // Another 5 seconds (100 ticks of 50 ms) without input, so that timers left pending by the last
  // datagram and due in that time run before the client is destroyed.
  for (int i = 0; i < 100; ++i) {
    clock.AdvanceTimeMillis(50);
    client->OnTimer();
  }
}

void FuzzNotiBody(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // The body is tried under the type from the input and under four fixed ones, so a mutated first
  // byte does not keep it from those. The uint8_t values give the list a single element type. With
  // size 1 the body is empty.
  for (uint8_t type : {data[0], uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{7}}) {
    int32_t code = 0;
    rtc::scoped_refptr<QosMsgParamBase> record = ParseQosNotify(type, data + 1, size - 1, &code);
    (void)record;
  }
}

std::vector<Bytes> SignalingReceiveSeeds() {
  // What a server sends: final responses of every type, its requests,
  // temporary responses, IP-switch notices, acknowledgements.
  const char* hex[] = {
      "80 cc 00 0f 52 54 54 53 43 4f 4e 00 02 01 00 10 01 00 02 00 c8 02 00 02 4f 4b 06 00 02 74 31 17 00 1e 01 00 "
      "02 63 6b 04 00 01 01 06 00 01 02 05 00 02 00 07 07 00 09 01 00 01 01 02 00 02 01 03",
      "81 cc 00 43 52 54 54 53 50 55 42 00 02 01 00 11 04 00 cd 01 00 0b 01 00 01 01 02 00 04 01 03 05 04 02 00 34 "
      "0e 00 01 01 01 00 01 6f 02 00 02 61 31 03 00 04 00 00 01 01 04 00 06 02 00 00 bb 80 02 0c 00 06 07 a1 00 00 "
      "00 00 06 00 01 50 07 00 02 d0 40 0b 00 02 01 7f 02 00 09 0e 00 01 00 02 00 02 61 32 03 00 79 12 00 01 01 01 "
      "00 01 64 02 00 02 76 31 03 00 04 00 00 02 02 04 00 01 02 05 00 02 d5 40 06 00 01 02 0b 00 0a 02 65 00 00 02 "
      "02 00 00 02 02 07 00 06 66 64 00 00 02 03 0c 00 02 01 62 08 00 02 42 01 09 00 02 44 02 0a 00 02 40 03 0d 00 "
      "0b 00 02 63 31 21 00 09 00 01 00 02 0d 00 0b 00 02 63 32 12 00 08 00 00 00 00 0e 00 07 31 07 a1 00 01 00 02 "
      "0f 00 01 01 13 00 01 01 01 00 02 00 c8 02 00 02 4f 4b 06 00 02 74 32 0e 00 02 73 31 0f 00 02 6e 6f 17 00 11 "
      "01 00 02 63 32 07 00 09 01 00 01 01 02 00 02 09 09 ff ff ff",
      // PUB with an AAC track (config 12 10) in stream mode 1
      "81 cc 00 11 52 54 54 53 50 55 42 00 02 01 00 12 01 00 02 00 c8 04 00 2d 01 00 04 01 00 01 01 02 00 23 0e "
      "00 01 01 01 00 01 63 02 00 01 61 04 00 06 01 00 00 ac 44 02 05 00 02 12 10 0c 00 06 00 40 00 00 00 00 ff "
      "ff ff",
      "82 cc 00 0a 52 54 54 53 53 55 42 00 02 01 00 12 01 00 02 01 94 02 00 02 6e 66 06 00 02 74 33 0e 00 02 6e 6f "
      "0f 00 02 73 32 ff ff ff",
      "83 cc 00 0e 52 54 54 53 50 55 42 55 02 01 00 13 01 00 02 00 c8 02 00 02 4f 4b 16 00 01 61 16 00 00 16 00 01 "
      "62 04 00 13 03 00 10 12 00 01 01 01 00 01 64 02 00 01 76 04 00 01 03 ff",
      "84 cc 00 05 52 54 54 53 53 55 42 55 02 01 00 14 01 00 02 01 99 ff ff ff",
      "85 cc 00 06 52 54 54 53 53 54 4f 50 02 01 00 15 01 00 02 00 c8 02 00 02 4f 4b ff ff",
      "85 cc 00 07 52 54 54 53 53 54 4f 50 02 00 00 16 03 00 01 75 01 00 02 00 05 02 00 03 77 68 79 ff",
      "86 cc 00 06 52 54 54 53 44 49 53 43 02 00 00 17 01 00 02 00 01 02 00 01 78 ff ff ff",
      "87 cc 00 06 52 54 54 53 48 45 42 54 02 01 00 19 01 00 02 00 c8 02 00 02 4f 4b ff ff",
      "88 cc 00 05 52 54 54 53 4d 54 55 44 02 01 00 1a 01 00 02 00 c8 ff ff ff",
      "8a cc 00 08 52 54 54 53 43 54 52 4c 02 00 00 1b 03 00 01 63 12 00 04 00 00 00 05 16 00 01 70 16 00 01 71 ff",
      "8b cc 00 06 52 54 54 53 4e 4f 54 49 02 01 00 1c 01 00 02 00 c8 02 00 02 4f 4b ff ff",
      // NOTI request, upstream body with one stream entry
      "8b cc 00 12 52 54 54 53 4e 4f 54 49 02 00 00 1d 13 00 01 02 14 00 01 00 15 00 2a 01 00 02 00 2d 09 00 01 "
      "02 0a 00 1e 01 00 01 76 03 00 04 00 00 22 22 04 00 02 03 84 0b 00 01 19 0d 00 02 03 e8 0e 00 02 04 d2 19 "
      "00 04 00 00 00 00",
      "8b cc 00 09 52 54 54 53 4e 4f 54 49 02 00 00 1d 13 00 01 07 14 00 01 01 15 00 04 01 00 01 03 19 00 04 00 00 "
      "00 04 ff ff",
      "8e cc 00 07 52 54 54 53 4e 57 52 46 02 01 00 1e 01 00 02 01 2e 17 00 05 05 00 02 1f 40 ff ff ff",
      "94 cc 00 05 52 54 54 53 55 4e 4b 4e 02 02 00 27 06 00 02 74 74 ff ff ff",
      "85 cc 00 02 52 54 54 53 53 54 4f 50",
      "8d cc 00 01 52 54 54 53",
      "8d cc 00 02 52 54 54 53 6e 30 6e 63",
      "9e cc 00 04 00 00 00 00 41 43 4b 00 03 00 00 05 00 ff ff ff",
      "9e cc 00 04 00 00 00 00 41 43 4b 00 03 80 00 00 00 02 01 00",
      "9e cc 00 05 00 00 00 00 41 43 4b 00 03 c0 00 00 00 05 00 01 00 01 00 07",
      "9e cc 00 05 00 00 00 00 41 43 4b 00 03 40 00 00 01 00 01 ff ff ff ff ff",
  };
  std::vector<Bytes> seeds;
  for (const char* h : hex) seeds.push_back(Hex(h));
  // The same messages with reliable framing, in order and out of order.
  const size_t plain = seeds.size();
  // Stops at plain because the loop appends to the vector it walks. b refers into that vector and
  // push_back may move the storage, so b must not be used after the append; Framed has built its
  // result by then.
  for (size_t i = 0; i < plain; ++i) {
    const Bytes& b = seeds[i];
    // The low five bits of the first byte are the RTCP APP subtype; 30 and 13 stay unframed. The
    // size check also covers the 13 bytes that Framed needs.
    if (b.size() < 16 || (b[0] & 0x1F) == 30 || (b[0] & 0x1F) == 13) continue;
    seeds.push_back(Framed(b, static_cast<uint16_t>(i)));
  }
  // Index 6 picks from the table above by position, so an entry inserted before it changes which
  // packet this seed and the cut one are built from.
  seeds.push_back(Framed(seeds[6], 0, false));
  // A framed packet cut short after its sequence number's first byte.
  Bytes cut = Framed(seeds[6], 0x0102);
  // Bytes 12 to 15 are the version, the flags, the zero byte and 0x01 from sn; 0x02 and the rest
  // are dropped, while the length byte still states the uncut size.
  cut.resize(16);
  seeds.push_back(cut);
  return seeds;
}

std::vector<Bytes> NotiBodySeeds() {
  const char* hex[] = {
      // upstream: scalars, two entries of one ssrc, one without ssrc
      "02 01 00 02 00 2d 02 00 01 03 08 00 01 63 09 00 01 02 0a 00 10 01 00 01 76 03 00 04 00 00 01 00 04 00 02 "
      "00 64 0a 00 10 01 00 01 77 03 00 04 00 00 01 00 04 00 02 00 de 0a 00 09 01 00 01 78 04 00 02 00 64",
      // downstream: publish-side and subscribe-side entries
      "07 01 00 01 04 02 00 01 75 03 00 02 00 1e 06 00 0c 01 00 02 70 31 03 00 04 00 00 00 01 07 00 02 00 28 09 "
      "00 0c 01 00 02 73 31 03 00 04 00 00 00 09 0a 00 02 02 bc",
      "03 01 00 01 6d 02 00 01 01",
      "03 01 00 01 6d 02 00 01 00 04 00 01 01",
      "03 01 00 01 6d 04 00 01 01",
      "04 01 00 00 01 00 02 76 31 01 00 00 01 00 02 76 32",
      "06 01 00 01 01",
  };
  std::vector<Bytes> seeds;
  // Each string starts with the type byte that FuzzNotiBody takes from data[0]; the body follows
  // it.
  for (const char* h : hex) seeds.push_back(Hex(h));
  return seeds;
}

}  // namespace testing
}  // namespace mirel
