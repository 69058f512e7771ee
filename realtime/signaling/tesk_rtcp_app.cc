/*
 * Translates between typed parameter records and RTCP APP packets whose data is a list of numbered
 * TLV items. Outgoing, BuildMessage writes the items for the message's type and kind, and the
 * writer pads them, wraps them in an APP packet and has the result copied to the caller. Incoming,
 * ReceiveData parses the APP packet, ReadRecord picks the record class from type and kind, and the
 * registered handler gets the call for that kind. The type travels in the APP subtype, while kind
 * and message id travel in the data. Handler and packet writer have separate locks, so building a
 * message does not wait for a running callback.
 */
#include "realtime/signaling/tesk_rtcp_app.h"

#include <cstring>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace vorn {
namespace {

using tiny_lynx::webrtc::rtcp::App;

// Reserved once for the writer's packet buffer, which is reused for each message.
constexpr size_t kPacketCapacity = 1350;

// Gives null when the record is not a T. The write functions then add no items, so a record of the
// wrong class yields a message without items instead of a bad memory access.
template <class T>
const T* Param(const RtcpAppOutMessage& m) {
  return dynamic_cast<const T*>(m.param);
}

// The item numbers must agree with what the peer reads for each type. Nested blocks (4 for the
// SDP, 23 for the extension) are first written to a TLVWriter of their own and then embedded as
// one item.
void WriteRequest(const RtcpAppOutMessage& m, TLVWriter* w) {
  switch (m.type) {
    case kRtcpAppCon:
      if (const auto* p = Param<RtcpAppConParam>(m)) {
        w->AddText(3, p->text);
        TLVWriter ext;
        WriteExtReq(p->ext, &ext);
        w->AddNested(23, ext);
      }
      break;
    case kRtcpAppPub:
      if (const auto* p = Param<RtcpAppPubParam>(m)) {
        w->AddText(3, p->url);
        TLVWriter sdp;
        WriteMiniSdp(p->sdp, &sdp);
        w->AddNested(4, sdp);
        w->AddU8(12, p->stream_mode);
        TLVWriter ext;
        WriteExtReq(p->ext, &ext);
        w->AddNested(23, ext);
      }
      break;
    case kRtcpAppSub:
      if (const auto* p = Param<RtcpAppSubParam>(m)) {
        w->AddText(3, p->url);
        TLVWriter sdp;
        WriteMiniSdp(p->sdp, &sdp);
        w->AddNested(4, sdp);
        w->AddU8(12, p->stream_mode);
        w->AddU8(24, p->item24);
        TLVWriter ext;
        WriteExtReq(p->ext, &ext);
        w->AddNested(23, ext);
        // A list is sent as one item 22 per entry; ReadList collects such repeated items again.
        for (const std::string& label : p->track_labels) w->AddText(22, label);
      }
      break;
    case kRtcpAppPubUpdate:
    case kRtcpAppSubUpdate:
      if (const auto* p = Param<RtcpAppUpdateParam>(m)) {
        w->AddText(3, p->url);
        TLVWriter sdp;
        WriteMiniSdp(p->sdp, &sdp);
        w->AddNested(4, sdp);
        for (const Bytes& msid : p->msids) w->AddBytes(5, msid);
      }
      break;
    case kRtcpAppStop:
      if (const auto* p = Param<RtcpAppStopParam>(m)) {
        w->AddText(3, p->url);
        w->AddU16(1, p->code);
        w->AddText(2, p->text);
      }
      break;
    case kRtcpAppDisc:
      if (const auto* p = Param<RtcpAppCodeTextParam>(m)) {
        w->AddU16(1, p->code);
        w->AddText(2, p->text);
      }
      break;
    case kRtcpAppHebt:
      if (const auto* p = Param<RtcpAppHebtParam>(m)) w->AddU8(40, p->client_role);
      break;
    case kRtcpAppMtud:
    case kRtcpAppMtue:
      if (const auto* p = Param<RtcpAppMtuParam>(m)) {
        w->AddU16(10, p->item10);
        // Both types share the record, but only kRtcpAppMtue carries item 11.
        if (m.type == kRtcpAppMtue) w->AddU8(11, p->item11);
      }
      break;
    case kRtcpAppCtrl:
      if (const auto* p = Param<RtcpAppCtrlParam>(m)) {
        w->AddText(3, p->item3);
        w->AddU32(18, p->item18);
        for (const std::string& entry : p->list) w->AddText(22, entry);
      }
      break;
    case kRtcpAppNoti:
      if (const auto* p = Param<RtcpAppNotiParam>(m)) {
        w->AddU8(19, p->notify_type);
        w->AddU8(20, p->item20);
        w->AddBytes(21, p->body);
        w->AddU32(25, p->item25);
      }
      break;
    case kRtcpAppNwrf:
      if (const auto* p = Param<RtcpAppNwrfParam>(m)) w->AddText(3, p->item3);
      break;
    default:
      break;  // 12, 13 and above 14 have no request layout
  }
}

void ReadCodeText(const TLVReader& r, RtcpAppCodeTextParam* p) {
  r.GetU16(1, &p->code);
  p->text = r.GetText(2);
}

void ReadList(const TLVReader& r, uint8_t type, std::vector<std::string>* out) {
  for (const TLVReader::Item& item : r.Items(type)) {
    // Empty items are dropped, so the list can be shorter than the number of items received.
    if (item.length) out->emplace_back(reinterpret_cast<const char*>(item.data), item.length);
  }
}

void ReadNestedSdp(const TLVReader& r, RtcpAppMiniSdp* sdp) {
  TLVReader::Item item;
  if (r.GetItem(4, &item)) ReadMiniSdp(TLVReader(item), sdp);
}

void ReadNestedExtRsp(const TLVReader& r, RtcpAppExtRsp* ext) {
  TLVReader::Item item;
  if (r.GetItem(23, &item)) ReadExtRsp(TLVReader(item), ext);
}

// The record of a received message, or none when its type has no reader
// for its kind.
std::unique_ptr<RtcpAppParam> ReadRecord(uint32_t type, uint32_t kind, const TLVReader& r) {
  // Checked before the type, because a temporary response has the same layout for every type, even
  // those without a reader below.
  if (kind == kRtcpAppTempResponse) {
    auto p = std::make_unique<RtcpAppTempResponseParam>();
    p->text = r.GetText(6);
    return p;
  }
  switch (type) {
    case kRtcpAppCon:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppConResponse>();
        // The results of the getters are ignored here and in the other cases: a missing item does
        // not reject the message, so callers cannot take a record as proof that every item was
        // present.
        r.GetU16(1, &p->code);
        p->text = r.GetText(2);
        p->trace_id = r.GetText(6);
        ReadNestedExtRsp(r, &p->ext);
        return p;
      }
      break;
    case kRtcpAppPub:
    case kRtcpAppSub:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppStreamResponse>();
        ReadNestedSdp(r, &p->sdp);
        r.GetU16(1, &p->code);
        p->text = r.GetText(2);
        p->trace_id = r.GetText(6);
        // The stream id has a different item number per direction: 14 in a publish response, 15 in
        // a subscribe response.
        p->stream_id = r.GetText(type == kRtcpAppPub ? 14 : 15);
        ReadNestedExtRsp(r, &p->ext);
        return p;
      }
      break;
    case kRtcpAppPubUpdate:
    case kRtcpAppSubUpdate:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppUpdateResponse>();
        r.GetU16(1, &p->code);
        p->text = r.GetText(2);
        ReadList(r, 22, &p->list);
        ReadNestedSdp(r, &p->sdp);
        return p;
      }
      break;
    case kRtcpAppStop:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppCodeTextParam>();
        ReadCodeText(r, p.get());
        return p;
      }
      if (kind == kRtcpAppRequest) {
        auto p = std::make_unique<RtcpAppStopParam>();
        p->url = r.GetText(3);
        r.GetU16(1, &p->code);
        p->text = r.GetText(2);
        return p;
      }
      break;
    case kRtcpAppDisc:
      if (kind == kRtcpAppRequest || kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppCodeTextParam>();
        ReadCodeText(r, p.get());
        return p;
      }
      break;
    case kRtcpAppHebt:
    case kRtcpAppNoti:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppCodeTextParam>();
        ReadCodeText(r, p.get());
        return p;
      }
      if (type == kRtcpAppNoti && kind == kRtcpAppRequest) {
        auto p = std::make_unique<RtcpAppNotiParam>();
        r.GetU8(19, &p->notify_type);
        r.GetU8(20, &p->item20);
        r.GetBytes(21, &p->body);
        return p;
      }
      break;
    case kRtcpAppMtud:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppCodeTextParam>();
        // Only the code is read for this type; the record's text stays at its default.
        r.GetU16(1, &p->code);
        return p;
      }
      break;
    case kRtcpAppCtrl:
      if (kind == kRtcpAppRequest) {
        auto p = std::make_unique<RtcpAppCtrlParam>();
        p->item3 = r.GetText(3);
        r.GetU32(18, &p->item18);
        ReadList(r, 22, &p->list);
        return p;
      }
      break;
    case kRtcpAppNwrf:
      if (kind == kRtcpAppFinalResponse) {
        auto p = std::make_unique<RtcpAppNwrfResponse>();
        r.GetU16(1, &p->code);
        ReadNestedExtRsp(r, &p->ext);
        return p;
      }
      break;
    default:
      break;  // 9, 12, 13 and above 14 have no reader
  }
  // No record means the message is refused: Read returns false and the handler is not called.
  return nullptr;
}

}  // namespace

// Mixes the seed with xorshift steps and a multiplication, then scales the 32-bit output into 1 to
// 4294967295, so the SSRC is never 0. An output of 0 gives 1 + 0 = 1; the largest, 4294967295,
// gives 1 + 4294967294 = 4294967295. A seed of 0 stays 0 through the shifts and so gives 1.
uint32_t RtcpAppSsrcFromSeed(uint64_t state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const uint32_t output = static_cast<uint32_t>(state) * 1332534557u;
  return 1 + static_cast<uint32_t>((static_cast<uint64_t>(output) * 4294967295ull) >> 32);
}

void WriteRtcpAppItems(const RtcpAppOutMessage& m, TLVWriter* w) {
  // A message without a record is still valid; it goes out with no items.
  if (!m.param) return;
  switch (m.kind) {
    case kRtcpAppRequest:
      WriteRequest(m, w);
      break;
    case kRtcpAppFinalResponse:
      // These four are the types ReadRecord accepts as requests, so they are the ones answered
      // with a code and text. A final response of another type gets no items.
      if (m.type == kRtcpAppStop || m.type == kRtcpAppDisc || m.type == kRtcpAppCtrl || m.type == kRtcpAppNoti) {
        if (const auto* p = Param<RtcpAppCodeTextParam>(m)) {
          w->AddU16(1, p->code);
          w->AddText(2, p->text);
        }
      }
      break;
    case kRtcpAppTempResponse:
      if (const auto* p = Param<RtcpAppTempResponseParam>(m)) w->AddText(6, p->text);
      break;
    default:
      break;  // the final-response acknowledgement has no items
  }
}

TeskRtcpAppWriter::TeskRtcpAppWriter(uint32_t ssrc) : ssrc_(ssrc) { packet_.reserve(kPacketCapacity); }

bool TeskRtcpAppWriter::Write(uint32_t type, const Bytes& tlv) {
  // The data of an APP packet must be a whole number of 32-bit words, as the RTCP length field
  // counts words. It is filled up with 0xFF: 13 bytes get three more and become 16.
  data_.assign(tlv.begin(), tlv.end());
  while (data_.size() % 4) data_.push_back(0xFF);
  app_.SetSubType(static_cast<uint8_t>(type));
  app_.SetName(RtcpAppTypeNameWord(type));
  app_.SetSsrc(ssrc_);
  app_.SetData(data_.data(), data_.size());
  return app_.Serialize(&packet_);
}

bool TeskRtcpAppReader::Read(const App& app, RtcpAppMessage* out) {
  // All fields are set before the result is known, so after false `out` holds the header values
  // and a null param.
  const TLVReader r = TLVReader::ForMessage(app.data(), app.data_size());
  out->msg_id = r.msg_id;
  out->ssrc = app.ssrc();
  out->type = app.sub_type();
  out->kind = r.kind;
  out->version = r.version;
  out->flags = r.flags;
  out->param = ReadRecord(out->type, out->kind, r);
  return out->param != nullptr;
}

// writer_ takes its SSRC from ssrc_, so ssrc_ must be declared before it in the class; members are
// initialised in declaration order.
TeskRtcpApp::TeskRtcpApp()
    : ssrc_(RtcpAppSsrcFromSeed(static_cast<uint64_t>(MirelNowNanos()))), writer_(ssrc_) {}

TeskRtcpApp::~TeskRtcpApp() = default;

void TeskRtcpApp::RegisterHandler(TeskRtcpAppHandlerInterface* handler) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  handler_ = handler;
}

// Waits for a callback running on another thread, since WithHandler holds the same mutex during
// the call. After it returns, no further call reaches the old handler.
void TeskRtcpApp::UnregisterHandler() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  handler_ = nullptr;
}

template <class F>
void TeskRtcpApp::WithHandler(F f) {
  // The mutex is recursive so that a handler may register, unregister or feed in data from inside
  // its own callback.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (handler_) f(handler_);
}

bool TeskRtcpApp::ReceiveData(const uint8_t* data, size_t length) {
  if (!data || length == 0) return false;
  // The low five bits of the first byte are the APP subtype. They are checked before parsing
  // because this notice may be shorter than an APP header; it is then reported with an empty
  // nonce. From the header size on, it must parse, and the four name bytes are the nonce.
  if ((data[0] & 0x1F) == kRtcpAppIpSwitch) {
    std::string nonce;
    if (length >= App::kHeaderSize) {
      App app;
      if (!app.Parse(data, length)) return false;
      uint8_t name[4];
      WriteU32(name, app.name());
      nonce.assign(reinterpret_cast<const char*>(name), 4);
    }
    WithHandler([&](TeskRtcpAppHandlerInterface* h) { h->OnMobility(nonce); });
    return true;
  }
  App app;
  if (!app.Parse(data, length)) return false;
  RtcpAppMessage message;
  if (!TeskRtcpAppReader::Read(app, &message)) return false;
  WithHandler([&](TeskRtcpAppHandlerInterface* h) {
    switch (message.kind) {
      case kRtcpAppRequest:
        h->OnRequest(message);
        break;
      case kRtcpAppFinalResponse:
        h->OnFinalResponse(message);
        break;
      case kRtcpAppTempResponse:
        h->OnTempResponse(message);
        break;
      // Not reached in practice: ReadRecord has no record for other kinds, so Read has already
      // failed.
      default:
        break;
    }
  });
  // True means the message was understood, even if no handler was registered to take it.
  return true;
}

size_t TeskRtcpApp::BuildMessage(const RtcpAppOutMessage& message, uint8_t* out, size_t capacity,
                                 uint8_t version) {
  // Only the low 16 bits of the message id are sent, which is why the logs mask it: 0x10005 goes
  // out as 5.
  TLVWriter w(version, 0, static_cast<uint8_t>(message.kind), static_cast<uint16_t>(message.msg_id));
  WriteRtcpAppItems(message, &w);
  if (w.failed()) {
    NETSDK_LOGE("", "rtcpapp build fail, item too long, type=%s msgid=%u", RtcpAppTypeName(message.type),
                message.msg_id & 0xFFFF);
    return 0;
  }
  // The writer's buffers are shared by all callers, and `packet` below refers to one of them, so
  // the lock must last until the copy is done.
  std::lock_guard<std::mutex> lock(writer_mu_);
  if (!writer_.Write(message.type, w.Finish())) {
    NETSDK_LOGE("", "rtcpapp build fail, packet too long, type=%s msgid=%u size=%zu",
                RtcpAppTypeName(message.type), message.msg_id & 0xFFFF, w.Finish().size());
    return 0;
  }
  const Bytes& packet = writer_.packet();
  // A null or too small output buffer gives 0 without a log line; nothing is written in part.
  if (!out || packet.size() > capacity) return 0;
  std::memcpy(out, packet.data(), packet.size());
  return packet.size();
}

void TeskRtcpApp::SetMessageId(uint8_t* packet, size_t length, uint16_t msg_id) {
  // The APP header takes 12 bytes (flags and length, SSRC, name), and the id is in bytes 2 and 3
  // of the data, so at 14 and 15 of the packet. Hence at least 16 bytes are needed; a shorter
  // packet is left as it is. This renumbers a built packet without encoding it again.
  if (packet && length >= 16) WriteU16(packet + 14, msg_id);
}

}  // namespace vorn
}  // namespace mirel
