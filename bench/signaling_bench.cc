// Signaling off the media path: building and reading a PUB with a
// two-track mini SDP, and the cost per released message of an
// acknowledgement. Logging is off, as in a release build's default.
#include <benchmark/benchmark.h>

#include <chrono>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/signaling/rtcp_app_signal_reliable.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/tesk_rtcp_app.h"

namespace {

using mirel::vorn::Bytes;

// Called first in each benchmark, so that no log formatting or output enters the times.
void LogsOff() { mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false); }

mirel::StreamParam TwoTracks() {
  mirel::StreamParam p;
  p.url = "bolt://127.0.0.1/live/bench";
  p.stream_mode = 0;
  mirel::AudioTrackParam& a = p.audio_tracks[0];
  a.track_label = "lynx audio";
  a.codec = mirel::kCodecAac;
  a.sample_rate = 48000;
  a.channels = 2;
  // These two bytes are an AAC AudioSpecificConfig that agrees with the fields above: 0x1190
  // splits into object type 2 (AAC LC), frequency index 3 (48000 Hz) and 2 channels.
  a.aac_config_len = 2;
  a.aac_config[0] = 0x11;
  a.aac_config[1] = 0x90;
  // The list has to be sized before its first element is written on the next line.
  a.media_track_infos.resize(1);
  a.media_track_infos[0].ssrc = 0x1111;
  p.audio_track_count = 1;
  mirel::VideoTrackParam& v = p.video_tracks[0];
  v.track_label = "lynx video";
  v.codec = mirel::kCodecH264;
  v.media_track_infos.resize(1);
  v.media_track_infos[0].ssrc = 0x2222;
  p.video_track_count = 1;
  return p;
}

const std::vector<mirel::RtpHeaderExtensionPair> kPairs = {{1, 3}, {4, 2}, {5, 4}, {7, 5}, {9, 6}};

// The block and the packet of a PUB request.
void BM_BuildPub(benchmark::State& state) {
  LogsOff();
  mirel::vorn::TeskRtcpApp codec;
  uint8_t out[4096];
  for (auto _ : state) {
    // Built inside the loop, so filling the description, with its strings and track lists, counts
    // towards the time along with the block and the encoding.
    mirel::StreamParam p = TwoTracks();
    mirel::vorn::RtcpAppPubParam block;
    mirel::BuildPubParam(&block, &p, "cookie", kPairs, "bench");
    mirel::vorn::RtcpAppOutMessage m;
    m.msg_id = 100;
    m.type = mirel::vorn::kRtcpAppPub;
    // A plain pointer to the local block, which has to stay alive until BuildMessage returns.
    m.param = &block;
    benchmark::DoNotOptimize(codec.BuildMessage(m, out, sizeof out, 3));
  }
}
BENCHMARK(BM_BuildPub);

// A PUB final response echoing both tracks: decoded, and turned into a
// stream description with its extension lists.
class Keep : public mirel::vorn::TeskRtcpAppInterface::TeskRtcpAppHandlerInterface {
 public:
  void OnRequest(const mirel::vorn::RtcpAppMessage&) override {}
  // Holding a shared pointer keeps the decoded parameters alive after ReceiveData returns, so the
  // loop can go on to read them.
  void OnFinalResponse(const mirel::vorn::RtcpAppMessage& m) override { last = m.param; }
  void OnTempResponse(const mirel::vorn::RtcpAppMessage&) override {}
  void OnMobility(const std::string&) override {}
  std::shared_ptr<mirel::vorn::RtcpAppParam> last;
};

void BM_ParsePubResponse(benchmark::State& state) {
  LogsOff();
  // The response: the request's tracks echoed in a mini SDP with a header.
  mirel::StreamParam p = TwoTracks();
  mirel::vorn::RtcpAppPubParam block;
  mirel::BuildPubParam(&block, &p, "", kPairs, "bench");
  mirel::vorn::TLVWriter sdp;
  mirel::vorn::TLVWriter head;
  // The response is put together from the inside out: the header goes into the SDP, the SDP into
  // the items and the items into the packet. Each part is filled before it is nested in the next.
  // The content comes from the request's block, which is how the tracks are echoed.
  mirel::vorn::WriteSdpHeader(block.ext.sdp_header, &head);
  sdp.AddNested(1, head);
  mirel::vorn::WriteMiniSdp(block.sdp, &sdp);
  mirel::vorn::TLVWriter items(2, 0, mirel::vorn::kRtcpAppFinalResponse, 100);
  items.AddU16(1, 200);
  items.AddText(2, "OK");
  items.AddText(6, "trace-1");
  items.AddText(14, "stream-1");
  items.AddNested(4, sdp);
  mirel::vorn::TeskRtcpAppWriter writer(0x52545453);
  writer.Write(mirel::vorn::kRtcpAppPub, items.Finish());
  // Built once before the loop, so that encoding is not timed and each pass decodes the same
  // bytes.
  const Bytes packet = writer.packet();

  mirel::vorn::TeskRtcpApp codec;
  Keep handler;
  codec.RegisterHandler(&handler);
  for (auto _ : state) {
    codec.ReceiveData(packet.data(), packet.size());
    // `last` is read straight after ReceiveData, so the codec has to call OnFinalResponse before
    // it returns. The cast recovers the response type from the base class that the handler stores.
    const auto* r = dynamic_cast<const mirel::vorn::RtcpAppStreamResponse*>(handler.last.get());
    mirel::StreamParam result;
    result.url = p.url;
    mirel::ParseSdpToStreamParam(r->sdp, &result, "bench");
    std::vector<mirel::RtpHeaderExtension> audio;
    std::vector<mirel::RtpHeaderExtension> video;
    mirel::BuildRtpHeaderExtentionParam(r->GrantedRtpExtensions(), &audio, &video);
    // Uses a value from the parsed description and one from the extension lists, so that neither
    // step can be dropped as unused.
    benchmark::DoNotOptimize(result.audio_track_count + video.size());
  }
  state.SetLabel(std::to_string(packet.size()) + " bytes");
}
BENCHMARK(BM_ParsePubResponse);

// Stands in for both the network and the timer of the reliable layer. Sends report success and go
// nowhere, and timeouts are never delivered, so no resend is triggered from here and the layer's
// own bookkeeping is what remains.
class NullOutlet : public mirel::RtcpAppSignalReliableCallback,
                   public mirel::ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  int SendDataForSignalReliable(const uint8_t*, size_t, int, const std::string&, uint16_t) override { return 0; }
  void OnRecvData(const uint8_t*, size_t) override {}
  void MsgAcked(uint16_t) override {}
  void OnAck(uint16_t) override {}
  void SendMsgDelayedMs(mirel::ReliableSignalingTimeoutMsg*, int64_t) override {}
  void RemoveMsg(mirel::ReliableSignalingTimeoutMsg*) override {}
};

// One cumulative acknowledgement releasing N held messages; the time is the
// acknowledgement's alone (manual timing), reported per released message.
void BM_AckRelease(benchmark::State& state) {
  LogsOff();
  const int n = static_cast<int>(state.range(0));
  NullOutlet outlet;
  mirel::RtcpAppSignalReliable layer(&outlet, &outlet);
  // An RTCP APP packet (type 0xcc, 204). Its length field 4 counts 32-bit words less one, so (4 +
  // 1) * 4 = 20 bytes, the size of this array.
  const Bytes message = {0x87, 0xcc, 0x00, 0x04, 1, 2, 3, 4, 'H', 'E', 'B', 'T', 3, 0, 0, 1, 0x28, 0, 1, 1};
  // Not const, because bytes 14 and 15 are rewritten in each pass with the number to acknowledge.
  Bytes ack = {0x9e, 0xcc, 0x00, 0x04, 0, 0, 0, 0, 'A', 'C', 'K', 0, 3, 0, 0, 0, 0, 0xff, 0xff, 0xff};
  // Mirrors the layer's own numbering, which this assumes starts at 0 and goes up by one per
  // message.
  uint16_t next = 0;
  for (auto _ : state) {
    // The messages are queued before the clock starts, so sending them is not part of the result.
    for (int i = 0; i < n; ++i) layer.SendMsgForReliable(message.data(), message.size(), true, 0, "b", 1, true);
    next = static_cast<uint16_t>(next + n);
    // The newest number sent. With n = 16 the first pass acknowledges up to 15 and the second up
    // to 31. When `next` wraps to 0, the cast turns -1 into 65535, which is still the last one
    // sent.
    const uint16_t last = static_cast<uint16_t>(next - 1);
    // Network order, high byte first: 300 is 0x012C, stored as 0x01 and 0x2C.
    ack[14] = static_cast<uint8_t>(last >> 8);
    ack[15] = static_cast<uint8_t>(last);
    const auto start = std::chrono::steady_clock::now();
    layer.OnReceiveData(ack.data(), ack.size());
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  // Checks the numbering assumed above: if an acknowledgement had missed its messages they would
  // still be held, and the timing would not be that of a release.
  if (layer.unacked().count() != 0) state.SkipWithError("messages left held");
  // Counts messages and not acknowledgements, so the item rate can be compared across the four
  // values of n.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AckRelease)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseManualTime();

}  // namespace
