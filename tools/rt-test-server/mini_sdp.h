#pragma once
// What the server reads of a publish or subscribe request (url, stream mode,
// tracks of the mini SDP, the request extension) and how it writes the mini
// SDP, its header and the response extension of an answer.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/rt-test-server/bytes.h"
#include "tools/rt-test-server/tlv.h"

namespace rtts {

// Item numbers inside the messages.
enum : uint8_t {
  kItemCode = 1, kItemText = 2, kItemUrl = 3, kItemMiniSdp = 4, kItemTraceId = 6,
  kItemStreamMode = 12, kItemPubStreamId = 14, kItemSubStreamId = 15, kItemExt = 23,
  kItemRole = 40,
  // mini SDP
  kSdpHeader = 1, kSdpAudio = 2, kSdpVideo = 3,
  // SDP header
  kHdrVersion = 1, kHdrExtPairs = 2,
  // request / response extension
  kExtCookie = 1, kExtSdpHeader = 7,
};

using ExtPair = std::pair<uint8_t, uint8_t>;  // (extension type, id)

struct TrackRecord {
  bool audio = false;
  bool active = false;
  uint8_t pt = 0;
  std::string msid;
  uint32_t ssrc = 0;
  // audio: codec (1 AAC, 2 opus, 3 G722, 4 PCMA), rate, channels, AAC config
  uint8_t codec = 0;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  Bytes aac_config;
  // video codec (1 H264, 2 H265, 3 H264 for screen content)
  uint8_t video_codec = 0;
  // transport configuration and RTX
  uint8_t direction = 0;
  bool nack = false, rtx_on = false, fec = false, red = false;
  bool has_rtx = false;
  uint8_t rtx_pt = 0, rtx_apt = 0;
  uint32_t rtx_ssrc = 0;
  // every item of the record, kept to echo it back
  std::vector<std::pair<uint8_t, Bytes>> items;
};

struct StreamRequest {
  std::string url;
  uint8_t stream_mode = 0;
  bool has_stream_mode = false;
  std::vector<TrackRecord> tracks;
  std::string cookie;          // request extension item 1
  bool has_sdp_header = false;
  uint8_t sdp_version = 0;
  std::vector<ExtPair> ext_pairs;  // as requested, in order
};

// Reads a PUB, SUB, PUBU or SUBU request's items. Tracks that do not parse
// are skipped; false only when the item list itself is unreadable.
bool ReadStreamRequest(const uint8_t* items, size_t size, StreamRequest* out);
bool ReadTrack(const TlvItem& nested, bool audio, TrackRecord* out);

// Extension types that have a URI (transport-wide sequence number,
// audio level, absolute send time, picture id, audio ranking level).
bool ExtensionTypeHasUri(uint8_t type);
constexpr uint8_t kExtTypeTransportWide = 1;
// The pairs granted by default: those requested whose type has a URI, the
// first of each type.
std::vector<ExtPair> DefaultGrant(const std::vector<ExtPair>& requested);

// SDP header items: version, and the extension pairs when there are any.
TlvWriter SdpHeader(uint8_t version, const std::vector<ExtPair>& pairs);
// A mini SDP echoing the tracks (all their items but SPS, PPS and VPS),
// with the header first.
TlvWriter MiniSdp(const TlvWriter& header, const std::vector<TrackRecord>& tracks,
                  size_t aac_config_size_override = 0);

}  // namespace rtts
