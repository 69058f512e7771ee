#pragma once
// Translation between the network SDK's stream description (StreamParam)
// and the records of the signaling messages: the PUB, SUB, PUBU and SUBU
// parameter blocks, the stream description of a final response's mini SDP,
// the codec numbering on both sides, the RTP header-extension table, the
// server's result codes and the release of a command's parameter block.
#include <cstdint>
#include <string>
#include <vector>

#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/stream_param.h"
#include "realtime/signaling/rtcp_app_records.h"
#include "realtime/signaling/signaling_record.h"

namespace mirel {

// Signaling results.
enum SignalingResult : int32_t {
  kSignalingOk = 0,
  kSignalingNotFound = 1,       // 404
  kSignalingForbidden = 2,      // 403
  kSignalingCode611 = 3,        // 611
  kSignalingFailed = 4,         // anything else
  kSignalingCode511 = 5,        // 511
  kSignalingTimeout = 6,
  kSignalingCode501 = 7,        // 501
  kSignalingFirstTimeout = 8,
  kSignalingOkWithoutStreams = 9,
};

// Server codes the processor treats itself.
constexpr uint16_t kVornRepeatCode = 409;
constexpr uint16_t kVornSignalingCookieCode = 601;

// Fill a PUB or SUB block. The track payload lists of `param` are rewritten
// to the fixed payload types of its stream mode.
void BuildPubParam(vorn::RtcpAppPubParam* block, StreamParam* param, const std::string& cookie,
                   const std::vector<RtpHeaderExtensionPair>& pairs, const std::string& tag);
void BuildSubParam(vorn::RtcpAppSubParam* block, StreamParam* param, const std::string& cookie,
                   const std::vector<RtpHeaderExtensionPair>& pairs, const std::string& tag);
// Fill a PUBU or SUBU block from an update message (its description and
// update list).
void BuildPubUpdParam(vorn::RtcpAppUpdateParam* block, StreamPubUpdateMsg* msg, const std::string& tag);
void BuildSubUpdParam(vorn::RtcpAppUpdateParam* block, StreamSubUpdateMsg* msg, const std::string& tag);

// Append one AUDIO or VIDEO record for `track` to `sdp`.
void RtcpAppAddAudioConfig(int32_t stream_mode, AudioTrackParam* track, vorn::RtcpAppMiniSdp* sdp);
void RtcpAppAddVideoConfig(int32_t stream_mode, VideoTrackParam* track, vorn::RtcpAppMiniSdp* sdp);

// Fills the tracks of `param` (its url, trace id and stream mode already
// set) from a received mini SDP, at most eight of each kind.
void ParseSdpToStreamParam(const vorn::RtcpAppMiniSdp& sdp, StreamParam* param, const std::string& tag);

// An AAC AudioSpecificConfig: audio object type, sampling rate (0 for a
// reserved rate index) and channels (1 for channel configuration 1, else 2).
struct AacAudioConfig {
  int32_t object_type = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
};
bool ParseAudioSpecificConfig(const uint8_t* data, size_t length, AacAudioConfig* out);

// Codec numbering: wire byte to StreamParam codec, and back.
int32_t GetAudioCodecType(uint8_t vorn_codec);
uint8_t GetAudioCodecType(int32_t codec);
int32_t GetVideoCodecType(uint8_t vorn_codec, bool* scc);
uint8_t GetVideoCodecType(int32_t codec, bool scc);

// The RTP header-extension table: URI of a signaling extension type (null
// when it has none) and membership in the audio and video sets.
const char* RtpHeaderExtensionUri(int32_t type);
bool IsAudioRtpHeaderExtension(int32_t type);
bool IsVideoRtpHeaderExtension(int32_t type);
// Splits granted (type, id) byte pairs into the audio and video lists of
// (id, URI); types without a URI are skipped.
void BuildRtpHeaderExtentionParam(const vorn::Bytes& pairs, std::vector<RtpHeaderExtension>* audio,
                                  std::vector<RtpHeaderExtension>* video);

// The signaling result of a server code (compared as signed 16-bit).
int32_t VornCodeToSignalingCode(uint32_t code, const std::string& tag, const std::string& url);
// Success with stream mode 1 and no tracks becomes 9.
void CheckSignalSuccessWithoutStreams(const StreamParam& param, const std::string& tag, int32_t* result);
// Releases the record's parameter block and clears the pointer.
void FreeCommandExtraData(SignalingRecord* record);

}  // namespace mirel
