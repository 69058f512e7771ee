#pragma once
// URIs of the RTP header extensions, for the whole real-time stack: signaling
// turns the extensions a server grants into (id, URI) pairs, and the RTP
// senders turn each URI back into an extension type. Both ends of a
// connection compare these strings exactly, so they live in one place.
//
// Standard extensions use their published URIs. The library's own
// extensions (audio ranking level, picture id, media extension data) use the
// host below, which belongs to no one (".invalid" never resolves).

namespace webrtc_qos {

inline constexpr char kRtpExtTransmissionTimeOffsetUri[] = "urn:ietf:params:rtp-hdrext:toffset";
inline constexpr char kRtpExtAudioLevelUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr char kRtpExtAbsoluteSendTimeUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr char kRtpExtVideoRotationUri[] = "urn:3gpp:video-orientation";
inline constexpr char kRtpExtTransportSequenceNumberUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr char kRtpExtPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr char kRtpExtVideoContentTypeUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type";
inline constexpr char kRtpExtVideoTimingUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-timing";
inline constexpr char kRtpExtRtpStreamIdUri[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr char kRtpExtRepairedRtpStreamIdUri[] =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr char kRtpExtAudioRankingLevelUri[] =
    "http://lumen.invalid/experiments/rtp-hdrext/audio_ranking_level_id";
inline constexpr char kRtpExtPictureIdUri[] = "http://lumen.invalid/experiments/rtp-hdrext/picture_id";
inline constexpr char kRtpExtMediaExtensionDataUri[] =
    "http://lumen.invalid/experiments/rtp-hdrext/media_extension_data";

// The URI of each RTP extension type of the send path (index = type, 1 to
// 13; type 0 has none).
inline constexpr const char* kRtpExtensionUris[14] = {
    nullptr,
    kRtpExtTransmissionTimeOffsetUri,
    kRtpExtAudioLevelUri,
    kRtpExtAbsoluteSendTimeUri,
    kRtpExtVideoRotationUri,
    kRtpExtTransportSequenceNumberUri,
    kRtpExtPlayoutDelayUri,
    kRtpExtVideoContentTypeUri,
    kRtpExtVideoTimingUri,
    kRtpExtRtpStreamIdUri,
    kRtpExtRepairedRtpStreamIdUri,
    kRtpExtAudioRankingLevelUri,
    kRtpExtPictureIdUri,
    kRtpExtMediaExtensionDataUri,
};

}  // namespace webrtc_qos
