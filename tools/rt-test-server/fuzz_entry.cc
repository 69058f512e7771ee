/*
 * Feeds one input to the wire parsers directly and then to a long-lived server, and builds valid
 * datagrams to start from. The direct calls discard their results, since only running the code
 * matters; follow-up readers run where the first parse succeeded. The server, its hand-driven
 * clock and the peer address live in one shared harness, so state builds up from input to input
 * and a result can depend on the inputs before it.
 */
#include "tools/rt-test-server/fuzz_entry.h"

#include <arpa/inet.h>

#include <memory>

#include "tools/rt-test-server/aac_config.h"
#include "tools/rt-test-server/h264_depacketizer.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/rtcp_wire.h"
#include "tools/rt-test-server/rtp_wire.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/tlv.h"
#include "tools/rt-test-server/twcc_writer.h"

namespace rtts {
namespace {

// Must stay at its address, because the server is given a pointer to the clock inside it. The
// clock is declared first so that it would also be destroyed after the server.
struct Harness {
  ManualClock clock;
  std::unique_ptr<Server> server;
  sockaddr_in from{};
  Harness() {
    ServerOptions o;
    o.clock = &clock;
    o.send_hook = [](const Bytes&, const sockaddr_in&) {};
    std::string error;
    ParseAcceptPts("96=h264,97=aac:1190,101=rtx:96", &o.accept, &error);
    // That is 1000 seconds of the manual clock, which moves 7 ms per input, so about 143,000
    // inputs go by in one interval.
    o.stats_interval_ms = 1000000;
    server = std::make_unique<Server>(o);
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// Builds a packet with the fixed 12-byte header and no CSRCs. With twcc set, the first byte
// becomes 0x90 to flag a header extension, which carries tseq.
Bytes Rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const Bytes& payload,
          bool twcc = false, uint16_t tseq = 0) {
  Bytes b;
  Put8(&b, twcc ? 0x90 : 0x80);
  Put8(&b, (marker ? 0x80 : 0) | pt);
  Put16(&b, seq);
  Put32(&b, ts);
  Put32(&b, ssrc);
  if (twcc) {
    // One-byte extension form, one 32-bit word long: id 5 with length code 1 (two bytes of data),
    // the number, then a zero to fill the word.
    Put16(&b, 0xBEDE);
    Put16(&b, 1);
    Put8(&b, 5 << 4 | 1);
    Put16(&b, tseq);
    Put8(&b, 0);
  }
  PutBytes(&b, payload.data(), payload.size());
  return b;
}

}  // namespace

// Built on first use and never deleted, so no server teardown runs at process exit.
Harness* TheHarness() {
  static Harness* h = new Harness();
  return h;
}

ServerStats FuzzServerStats() { return TheHarness()->server->Stats(); }

void FuzzOne(const uint8_t* data, size_t size) {
  Harness* h = TheHarness();
  // Direct parsers.
  AppView app;
  ParseApp(data, size, &app);
  SignalMessage m;
  if (ParseSignal(data, size, &m)) {
    StreamRequest req;
    ReadStreamRequest(m.items, m.items_size, &req);
    TlvReader r(m.items, m.items_size);
    // Each item is also read as a nested list, whatever its type, so that arbitrary value bytes
    // reach the nested reader.
    for (const TlvItem& it : r.items()) {
      TlvReader nested(it);
      (void)nested.Count(1);
    }
  }
  AckInfo ack;
  if (ParseAck(data, size, &ack)) {
    SackedNumbers(ack);
    NackedNumbers(ack);
  }
  ClientRtcp rtcp;
  ParseClientRtcp(data, size, &rtcp);
  TwccReport twcc;
  ReadTransportFeedback(data, size, &twcc);
  RtpView v;
  if (ParseRtp(data, size, 5, &v)) {
    // DepacketizeH264 takes pointers to Bytes, so the payload view is copied into one first.
    Bytes payload(v.payload, v.payload + v.payload_size);
    std::vector<const Bytes*> one = {&payload};
    H264Frame f;
    DepacketizeH264(one, &f);
  }
  AacParams aac;
  ParseAudioSpecificConfig(data, size, &aac);
  SplitAnnexB(data, size);
  // Through the server, with time moving on.
  h->server->Inject(data, size, h->from);
  // Time moves only here, after the input is injected, so that the timers see a later clock than
  // the packet did.
  h->clock.AdvanceUs(7000);
  h->server->ProcessTimers();
}

// The messages are built with the project's own writers where there is one and as raw bytes
// otherwise. Header and acknowledgement structs are reused between seeds, so a field keeps its
// value until it is set again or the struct is reset.
std::vector<Bytes> SeedCorpus() {
  std::vector<Bytes> seeds;
  // A version-2 PUB with an audio and a video track and extension pairs.
  TlvWriter audio, video, sdp, hdr, ext, pub;
  Bytes info = {1, 0, 0, 0xBB, 0x80, 2};
  audio.U8(14, 1).U8(1, 97).Text(2, "a0").U32(3, 0x1111).Raw(4, info).Raw(5, Bytes{0x11, 0x90});
  audio.Raw(7, Bytes{0xD0, 0x00});
  video.U8(18, 1).U8(1, 96).Text(2, "v0").U32(3, 0x2222).U8(4, 1).Raw(5, Bytes{0xD4, 0x00});
  video.Raw(7, Bytes{101, 96, 0, 0, 0x33, 0x33});
  sdp.Nested(2, audio).Nested(3, video);
  hdr.U8(1, 1).Raw(2, Bytes{1, 5, 5, 3, 10, 7});
  ext.Text(1, "cookie").U32(3, 1).Nested(7, hdr);
  pub.Text(3, "live/seed").Nested(4, sdp).U8(12, 0).Nested(23, ext);
  SignalHeader sh;
  sh.type = kPub;
  sh.msg_id = 100;
  seeds.push_back(BuildSignal(sh, pub.bytes()));
  sh.version = 3;
  sh.reliable = true;
  seeds.push_back(BuildSignal(sh, pub.bytes()));
  // Heartbeat, stop, disc, a final answer and its acknowledgement.
  TlvWriter hebt;
  hebt.U8(40, 1);
  // Resetting the header drops the version 3 and reliable flag left by the seed before.
  sh = SignalHeader();
  sh.type = kHebt;
  sh.msg_id = 101;
  seeds.push_back(BuildSignal(sh, hebt.bytes()));
  TlvWriter stop;
  stop.Text(3, "live/seed").U16(1, 0);
  sh.type = kStop;
  seeds.push_back(BuildSignal(sh, stop.bytes()));
  TlvWriter answer;
  answer.U16(1, 200).Text(2, "");
  sh.type = kNoti;
  sh.kind = kFinal;
  sh.msg_id = 1000;
  seeds.push_back(BuildSignal(sh, answer.bytes()));
  sh.kind = kFinalAck;
  seeds.push_back(BuildSignal(sh, {}));
  sh = SignalHeader();
  sh.type = kDisc;
  seeds.push_back(BuildSignal(sh, stop.bytes()));
  // Acknowledgements with and without blocks.
  AckInfo a;
  a.ack = 3;
  seeds.push_back(BuildAck(a));
  a.has_sack = true;
  a.sack_start = 5;
  a.sack_mask = 3;
  a.nacks.push_back({4, 1});
  seeds.push_back(BuildAck(a));
  // RTCP: SR with SDES, and a BYE.
  Bytes sr = {0x80, 200, 0, 6, 0, 0, 0x22, 0x22, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 100};
  Bytes sdes = {0x81, 202, 0, 2, 0, 0, 0x22, 0x22, 1, 1, 'x', 0};
  sr.insert(sr.end(), sdes.begin(), sdes.end());
  seeds.push_back(sr);
  seeds.push_back(Bytes{0x81, 203, 0, 1, 0, 0, 0x22, 0x22});
  // H.264 RTP: SPS and PPS in a STAP-A, an IDR in FU-A pieces, a P frame.
  Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
  Bytes pps = {0x68, 0xCE, 0x38, 0x80};
  Bytes stap = {24};
  Put16(&stap, static_cast<uint32_t>(sps.size()));
  stap.insert(stap.end(), sps.begin(), sps.end());
  Put16(&stap, static_cast<uint32_t>(pps.size()));
  stap.insert(stap.end(), pps.begin(), pps.end());
  seeds.push_back(Rtp(96, 1, 9000, 0x5555, false, stap, true, 1));
  // 7C is an FU-A indicator (type 28). In the second byte 85 is the start bit with type 5, and 45
  // in the next packet the end bit with type 5, so the rebuilt NAL header is 65. Packets 1 to 3
  // share timestamp 9000 and the marker on the third closes the frame.
  seeds.push_back(Rtp(96, 2, 9000, 0x5555, false, Bytes{0x7C, 0x85, 0x88, 0x84, 0x00}, true, 2));
  seeds.push_back(Rtp(96, 3, 9000, 0x5555, true, Bytes{0x7C, 0x45, 0x21, 0xFF}, true, 3));
  seeds.push_back(Rtp(96, 4, 12000, 0x5555, true, Bytes{0x41, 0x9A, 0x02, 0x04}, true, 4));
  // RTX of number 3, padding only, and AAC.
  seeds.push_back(Rtp(101, 1, 9000, 0x6666, true, Bytes{0, 3, 0x7C, 0x45, 0x21, 0xFF}));
  Bytes padding = Rtp(96, 5, 12000, 0x5555, false, Bytes{0, 0, 4});
  padding[0] |= 0x20;
  seeds.push_back(padding);
  seeds.push_back(Rtp(97, 1, 0, 0x7777, true, Bytes{0x21, 0x10, 0x05, 0x00, 0xA0, 0x19}));
  // The IP-switch notice as a client would never send it.
  seeds.push_back(BuildIpSwitch(0, "N0NC", true));
  // Transport-wide feedback with a gap and a negative delta.
  seeds.push_back(WriteTransportFeedback(1, 2, 0, {{10, 100000}, {11, 101000}, {14, 100500}}));
  return seeds;
}

}  // namespace rtts
