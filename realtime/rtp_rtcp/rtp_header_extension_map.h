#pragma once
// Header-extension types of the send path and the map from one-byte
// extension ids (1 to 15) to types.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace webrtc_qos {

enum RtpExtensionType : uint32_t {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionAbsoluteSendTime = 3,
  kRtpExtensionVideoRotation = 4,
  kRtpExtensionTransportSequenceNumber = 5,
  kRtpExtensionPlayoutDelay = 6,
  kRtpExtensionVideoContentType = 7,
  kRtpExtensionVideoTiming = 8,
  kRtpExtensionRtpStreamId = 9,
  kRtpExtensionRepairedRtpStreamId = 10,
  kRtpExtensionAudioRankingLevel = 11,
  kRtpExtensionPictureId = 12,
  kRtpExtensionMediaExtensionData = 13,
  kRtpExtensionNumberOfExtensions = 14,
};

// The URI of a type, or null for none and unknown types.
const char* RtpExtensionTypeUri(uint32_t type);

// Exact, case-sensitive: types 1 to 8, 11 and 12; anything else is 0.
RtpExtensionType StringToRtpExtensionType(const std::string& uri);

class RtpHeaderExtensionMap {
 public:
  static constexpr uint8_t kMinId = 1;
  static constexpr uint8_t kMaxId = 15;
  static constexpr uint8_t kInvalidId = 0;

  RtpHeaderExtensionMap() = default;

  bool RegisterByType(int id, uint32_t type);
  // Frees both slots of a registered type; always 0.
  int32_t Deregister(uint32_t type);

  uint32_t GetType(int id) const;
  uint8_t GetId(uint32_t type) const;
  bool IsRegistered(uint32_t type) const { return GetId(type) != kInvalidId; }

  // Bytes of the extension block for the registered types among `extensions`
  // ((type, data size) pairs): 0, or the element bytes + 4 rounded up to words.
  size_t GetTotalLengthInBytes(const std::vector<std::pair<uint32_t, size_t>>& extensions) const;

 private:
  bool Register(int id, uint32_t type, const char* uri);

  uint32_t types_by_id_[16] = {};
  uint8_t ids_by_type_[kRtpExtensionNumberOfExtensions] = {};
};

}  // namespace webrtc_qos
