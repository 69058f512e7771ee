/*
 * Maps header extension ids to types and back, and sizes the extension block. RegisterByType looks
 * up the URI, which also filters out bad types, and Register checks the id and fills both tables.
 * Lookups and Deregister rely on 0 marking a free slot in either table, and answer with 0 for
 * values out of range.
 */
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"

#include "foundation/rtc_base/logging.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"

namespace webrtc_qos {

const char* RtpExtensionTypeUri(uint32_t type) {
  if (type == kRtpExtensionNone || type >= kRtpExtensionNumberOfExtensions) return nullptr;
  return kRtpExtensionUris[type];
}

RtpExtensionType StringToRtpExtensionType(const std::string& uri) {
  static constexpr RtpExtensionType kLookup[] = {
      kRtpExtensionTransmissionTimeOffset, kRtpExtensionAudioLevel,
      kRtpExtensionAbsoluteSendTime,       kRtpExtensionVideoRotation,
      kRtpExtensionTransportSequenceNumber, kRtpExtensionPlayoutDelay,
      kRtpExtensionVideoContentType,       kRtpExtensionVideoTiming,
      kRtpExtensionAudioRankingLevel,      kRtpExtensionPictureId,
  };
  for (RtpExtensionType type : kLookup) {
    if (uri == kRtpExtensionUris[type]) return type;
  }
  return kRtpExtensionNone;
}

bool RtpHeaderExtensionMap::RegisterByType(int id, uint32_t type) {
  const char* uri = RtpExtensionTypeUri(type);
  // Also keeps type 0 out of Register, where it would match a free slot and pass for a repeated
  // registration, and keeps larger types from indexing past ids_by_type_.
  if (uri == nullptr) return false;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> RtpHeaderExtensionMap::RegisterByType "
                      << " id " << id << " type " << type << " uri " << uri;
  return Register(id, type, uri);
}

bool RtpHeaderExtensionMap::Register(int id, uint32_t type, const char* uri) {
  if (id < kMinId || id > kMaxId) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Failed to register extension uri:'" << uri
                        << "' with invalid id:" << id << ".";
    return false;
  }
  // Tested before the conflict check, so repeating a registration succeeds instead of clashing
  // with itself.
  if (types_by_id_[id] == type) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> Reregistering extension uri:'" << uri << "', id:" << id;
    return true;
  }
  if (types_by_id_[id] != kRtpExtensionNone) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Failed to register extension uri:'" << uri << "', id:" << id
                        << ". Id already in use by extension type " << types_by_id_[id];
    return false;
  }
  types_by_id_[id] = type;
  ids_by_type_[type] = static_cast<uint8_t>(id);
  return true;
}

int32_t RtpHeaderExtensionMap::Deregister(uint32_t type) {
  // GetId returns 0 for unregistered and out-of-range types, so neither table is touched for them.
  const uint8_t id = GetId(type);
  if (id != kInvalidId) {
    types_by_id_[id] = kRtpExtensionNone;
    ids_by_type_[type] = kInvalidId;
  }
  return 0;
}

uint32_t RtpHeaderExtensionMap::GetType(int id) const {
  if (id < kMinId || id > kMaxId) return kRtpExtensionNone;
  return types_by_id_[id];
}

uint8_t RtpHeaderExtensionMap::GetId(uint32_t type) const {
  if (type >= kRtpExtensionNumberOfExtensions) return kInvalidId;
  return ids_by_type_[type];
}

// Each registered element takes its data plus one header byte, and the block adds four bytes of
// its own. Sizes 3 and 1 give 4 + 2 = 6, then 10 with the block header, rounded up to 12.
size_t RtpHeaderExtensionMap::GetTotalLengthInBytes(
    const std::vector<std::pair<uint32_t, size_t>>& extensions) const {
  size_t sum = 0;
  for (const auto& [type, size] : extensions) {
    if (IsRegistered(type)) sum += size + 1;
  }
  // Without elements there is no block at all, so its four header bytes are not counted either.
  if (sum == 0) return 0;
  return (sum + 4 + 3) / 4 * 4;
}

}  // namespace webrtc_qos
