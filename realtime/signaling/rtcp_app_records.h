#pragma once
// The records of the signaling messages: what the client writes into each
// request and what it reads out of each message the server sends, with the
// nested records (mini SDP, audio and video tracks, SDP header, its header
// attributes, request and response extensions).
//
// Reading of the final responses to PUB and SUB (the server is written to
// the same reading):
//   - item 1 is the code and item 2 the reason text;
//   - item 6 is the trace id, as in the temporary response;
//   - item 14 (PUB) or 15 (SUB) is the server's stream id text, kept in the
//     record and otherwise unused;
//   - the response extension (item 23) item 1 is the cookie, as the request
//     carries it in its request extension item 1;
//   - the RTP header-extension pairs the server grants are read from the
//     mini SDP's header (mini SDP item 1, its item 2) and, when that holds
//     none, from the response extension's SDP header (item 7, its item 2).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "realtime/signaling/tlv.h"

namespace mirel {
namespace vorn {

// Message types: the APP subtype.
enum RtcpAppMsgType : uint32_t {
  kRtcpAppCon = 0,
  kRtcpAppPub = 1,
  kRtcpAppSub = 2,
  kRtcpAppPubUpdate = 3,
  kRtcpAppSubUpdate = 4,
  kRtcpAppStop = 5,
  kRtcpAppDisc = 6,
  kRtcpAppHebt = 7,
  kRtcpAppMtud = 8,
  kRtcpAppMtue = 9,
  kRtcpAppCtrl = 10,
  kRtcpAppNoti = 11,
  kRtcpAppUnknown = 12,
  kRtcpAppIpSwitch = 13,
  kRtcpAppNwrf = 14,
  kRtcpAppAck = 30,
};

enum RtcpAppMsgKind : uint32_t {
  kRtcpAppRequest = 0,
  kRtcpAppFinalResponse = 1,
  kRtcpAppTempResponse = 2,
  kRtcpAppFinalResponseAck = 3,
};

// The 4 wire name bytes of a type ("CON" and a zero byte, ...; "UNKN" for 12,
// 13 and any type above 14) as one big-endian word.
uint32_t RtcpAppTypeNameWord(uint32_t type);
// The log name of a type ("CON", ..., "unknown" for 12, "ipswitch" for 13,
// "UNKNOWN" above 14).
const char* RtcpAppTypeName(uint32_t type);

// ---- value layouts inside the track items (a short value reads as zeros) ----

struct RtcpAppTransConfig {
  uint8_t direction = 0;
  bool nack = false;
  bool rtx = false;
  bool fec = false;
  bool red = false;
};
RtcpAppTransConfig ParseTransConfig(const Bytes& value);

struct RtcpAppFecTransport {
  uint8_t type = 0;
  uint8_t pt = 0;
  uint32_t prime_ssrc = 0;
  uint32_t fec_ssrc = 0;
};
RtcpAppFecTransport ParseFecTransport(const Bytes& value);

struct RtcpAppRtx {
  uint8_t pt = 0;
  uint8_t apt = 0;
  uint32_t ssrc = 0;
};
RtcpAppRtx ParseRtx(const Bytes& value);

struct RtcpAppRed {
  uint8_t type = 0;
  uint8_t pt = 0;
};
RtcpAppRed ParseRed(const Bytes& value);

// Rates of a track (audio abps item, video msid info).
struct RtcpAppRates {
  uint8_t priority = 0;  // msid info only: high nibble of its first byte
  uint8_t type = 0;      // msid info only: low nibble
  uint16_t max_rate = 0;
  uint16_t min_rate = 0;
  uint16_t avg_rate = 0;
};
RtcpAppRates ParseAbps(const Bytes& value);      // 6 bytes: max, min, average
RtcpAppRates ParseMsidInfo(const Bytes& value);  // 7 bytes: priority/type, max, min, average

struct RtcpAppCorrelativeMsid {
  std::string msid;
  RtcpAppRates rates;
};
// msid length u16, msid, priority/type byte, max, min, average; a value too
// short for its msid or rates reads as empty.
RtcpAppCorrelativeMsid ParseCorrelativeMsid(const Bytes& value);

// Audio codec info: codec u8 (1 AAC, 2 opus, 3 G722, 4 PCMA), sample rate
// u32, channels u8.
struct RtcpAppCodecInfo {
  uint8_t codec = 0;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
};
RtcpAppCodecInfo ParseCodecInfo(const Bytes& value);

// ---- nested records ----

// Audio track: item 2 of the mini SDP.
struct RtcpAppAudioTrack {
  bool valid = false;  // written only when set; set on every track read
  bool active = false;  // 14
  uint8_t pt = 0;       // 1, written when not 0
  std::string msid;     // 2
  uint32_t ssrc = 0;    // 3, written when not 0
  Bytes codec_info;     // 4
  Bytes abps;           // 12
  Bytes aac_config;     // 5, written only for codec 1
  Bytes opus_config;    // 6, written only for codec 2: bits 7-6 01 in-band FEC, 5-4 01 DTX
  Bytes trans_config;   // 7
  Bytes fec_alg;        // 8, with FEC: 1 xor, 2 rs, 3 the library's own
  Bytes fec_trans;      // 10, with FEC
  Bytes rtx;            // 9, with RTX
  Bytes red;            // 11, with RED
};

// Video track: item 3 of the mini SDP.
struct RtcpAppVideoTrack {
  bool valid = false;
  bool active = false;  // 18
  uint8_t pt = 0;       // 1, written when not 0
  std::string msid;     // 2
  uint32_t ssrc = 0;    // 3, written when not 0
  uint8_t codec = 0;    // 4: 1 H264, 2 H265, 3 H264 for screen content
  Bytes trans_config;   // 5
  Bytes fec_alg;        // 6, with FEC
  Bytes fec_trans;      // 11, with FEC
  Bytes rtx;            // 7, with RTX
  Bytes red;            // 12, with RED
  Bytes sps;            // 8, written for codec 1 or 2
  Bytes pps;            // 9, written for codec 1 or 2
  Bytes vps;            // 10, codec 2 only
  std::vector<Bytes> correlative_msids;  // 13, one item per entry
  Bytes msid_info;      // 14, written when longer than 6 bytes
  Bytes item16;         // 16, written when at least 5 bytes; not read
  uint8_t ltr = 0;      // 15
  bool rcc = false;     // 19
};

// Header attributes (SUB-HDR): item 3 of the SDP header.
struct RtcpAppSdpAttributes {
  Bytes attr1;          // 1 (the builders write "20")
  uint8_t attr2 = 0;    // 2
  Bytes attr3;          // 3 to 6, written when not empty
  Bytes attr4;
  Bytes attr5;
  Bytes attr6;
};

// SDP header (SDP-HDR): item 1 of a received mini SDP, item 7 of the
// request and response extensions.
struct RtcpAppSdpHeader {
  bool valid = false;   // written only when set; set when read
  uint8_t version = 0;  // 1
  Bytes rtp_ext;        // 2: pairs (extension type, id); written with at least one pair
  RtcpAppSdpAttributes attributes;  // 3
  Bytes item4;          // 4, written when not empty (the builders write 0x80)
  Bytes item5;          // 5, written when at least 5 bytes
  uint8_t flag = 0;     // 6
};

// Mini SDP: item 4. Written with its tracks (items 2 and 3, tracks whose
// valid flag is 0 left out); read with its header (item 1) too.
struct RtcpAppMiniSdp {
  RtcpAppSdpHeader head;
  std::vector<RtcpAppAudioTrack> audios;
  std::vector<RtcpAppVideoTrack> videos;
};

// Request extension (EXT-REQ): item 23 of CON, PUB and SUB requests.
struct RtcpAppExtReq {
  std::string cookie;        // 1, written when not empty
  uint32_t item3 = 0;        // 3, written when not 0
  RtcpAppSdpHeader sdp_header;  // 7, written when valid
};

// Response extension (EXT-RSP): item 23 of CON, PUB, SUB and NWRF final
// responses.
struct RtcpAppExtRsp {
  std::string cookie;  // 1
  Bytes item4;         // 4
  Bytes item6;         // 6
  uint16_t item5 = 0;  // 5
  RtcpAppSdpHeader sdp_header;  // 7
};

// ---- message records ----

// Base of every parameter block and decoded record.
class RtcpAppParam {
 public:
  virtual ~RtcpAppParam() = default;
};

// CON request.
class RtcpAppConParam : public RtcpAppParam {
 public:
  std::string text;  // 3
  RtcpAppExtReq ext;  // 23
};

// PUB request.
class RtcpAppPubParam : public RtcpAppParam {
 public:
  std::string url;        // 3
  RtcpAppMiniSdp sdp;     // 4
  uint8_t stream_mode = 0;  // 12
  RtcpAppExtReq ext;      // 23
};

// SUB request.
class RtcpAppSubParam : public RtcpAppParam {
 public:
  std::string url;          // 3
  RtcpAppMiniSdp sdp;       // 4
  uint8_t stream_mode = 0;  // 12
  uint8_t item24 = 0;       // 24
  RtcpAppExtReq ext;        // 23
  std::vector<std::string> track_labels;  // 22, one item per entry
};

// PUBU and SUBU requests.
class RtcpAppUpdateParam : public RtcpAppParam {
 public:
  std::string url;     // 3
  RtcpAppMiniSdp sdp;  // 4
  std::vector<Bytes> msids;  // 5, one item per entry: command type byte, msid
};

// STOP request, in both directions.
class RtcpAppStopParam : public RtcpAppParam {
 public:
  std::string url;    // 3
  uint16_t code = 0;  // 1
  std::string text;   // 2
};

// Code and text: DISC in both directions, the client's final responses
// (STOP, DISC, CTRL, NOTI) and the final responses it reads to STOP, HEBT,
// NOTI and MTUD (code only).
class RtcpAppCodeTextParam : public RtcpAppParam {
 public:
  RtcpAppCodeTextParam() = default;
  RtcpAppCodeTextParam(uint16_t code, std::string text) : code(code), text(std::move(text)) {}
  uint16_t code = 0;  // 1
  std::string text;   // 2
};

// HEBT request.
class RtcpAppHebtParam : public RtcpAppParam {
 public:
  uint8_t client_role = 0;  // 40
};

// MTUD (item 10) and MTUE (items 10 and 11) requests.
class RtcpAppMtuParam : public RtcpAppParam {
 public:
  uint16_t item10 = 0;
  uint8_t item11 = 0;
};

// CTRL request, in both directions.
class RtcpAppCtrlParam : public RtcpAppParam {
 public:
  std::string item3;        // 3
  uint32_t item18 = 0;      // 18
  std::vector<std::string> list;  // 22, one item per entry (empty ones not read)
};

// NOTI request, in both directions.
class RtcpAppNotiParam : public RtcpAppParam {
 public:
  uint8_t notify_type = 0;  // 19
  uint8_t item20 = 0;       // 20
  Bytes body;               // 21: nested items
  uint32_t item25 = 0;      // 25, written by the client only
};

// NWRF request.
class RtcpAppNwrfParam : public RtcpAppParam {
 public:
  std::string item3;  // 3
};

// Temporary response of any type (kind 2).
class RtcpAppTempResponseParam : public RtcpAppParam {
 public:
  std::string text;  // 6: the trace id
};

// CON final response.
class RtcpAppConResponse : public RtcpAppParam {
 public:
  uint16_t code = 0;     // 1
  std::string text;      // 2
  std::string trace_id;  // 6
  RtcpAppExtRsp ext;     // 23
};

// PUB and SUB final responses.
class RtcpAppStreamResponse : public RtcpAppParam {
 public:
  RtcpAppMiniSdp sdp;     // 4
  uint16_t code = 0;      // 1
  std::string text;       // 2
  std::string trace_id;   // 6
  std::string stream_id;  // 14 (PUB) or 15 (SUB)
  RtcpAppExtRsp ext;      // 23

  // The granted RTP header-extension pairs: the mini SDP header's, else the
  // response extension's SDP header's.
  const Bytes& GrantedRtpExtensions() const;
};

// PUBU and SUBU final responses.
class RtcpAppUpdateResponse : public RtcpAppParam {
 public:
  uint16_t code = 0;  // 1
  std::string text;   // 2
  std::vector<std::string> list;  // 22, non-empty ones
  RtcpAppMiniSdp sdp;  // 4
};

// NWRF final response.
class RtcpAppNwrfResponse : public RtcpAppParam {
 public:
  uint16_t code = 0;  // 1
  RtcpAppExtRsp ext;  // 23
};

// A message to build. The SSRC is ignored: the codec writes its own.
struct RtcpAppOutMessage {
  uint32_t msg_id = 0;  // low 16 bits used
  uint32_t ssrc = 0;
  uint32_t type = 0;
  uint32_t kind = 0;
  const RtcpAppParam* param = nullptr;  // the record of the type and kind, or none
};

// A received message as handed to the handler.
struct RtcpAppMessage {
  uint16_t msg_id = 0;
  uint32_t ssrc = 0;
  uint32_t type = 0;
  uint32_t kind = 0;
  uint8_t version = 2;
  uint8_t flags = 0;
  std::shared_ptr<RtcpAppParam> param;  // a handler may keep it

  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(param.get());
  }
};

// ---- item encoding of the nested records ----

// Limits on repeated nested records read from one message.
constexpr size_t kMaxReadTracks = 32;

void WriteMiniSdp(const RtcpAppMiniSdp& sdp, TLVWriter* w);
void WriteSdpHeader(const RtcpAppSdpHeader& head, TLVWriter* w);
void WriteExtReq(const RtcpAppExtReq& ext, TLVWriter* w);
void WriteAudioTrack(const RtcpAppAudioTrack& track, TLVWriter* w);
void WriteVideoTrack(const RtcpAppVideoTrack& track, TLVWriter* w);

void ReadMiniSdp(const TLVReader& r, RtcpAppMiniSdp* sdp);
void ReadSdpHeader(const TLVReader& r, RtcpAppSdpHeader* head);
void ReadExtRsp(const TLVReader& r, RtcpAppExtRsp* ext);
void ReadAudioTrack(const TLVReader& r, RtcpAppAudioTrack* track);
void ReadVideoTrack(const TLVReader& r, RtcpAppVideoTrack* track);

// The text form of a mini SDP, for logs.
std::string MiniSdpToString(const RtcpAppMiniSdp& sdp);

}  // namespace vorn
}  // namespace mirel
