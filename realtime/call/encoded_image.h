#pragma once
// An encoded video frame as the QoS engine hands it to a video send stream,
// its codec information, and the callback that routes it to a module.
#include <cstddef>
#include <cstdint>

#include "realtime/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

struct EncodedImageTiming {
  uint8_t flags = 0;  // non-zero when the times below are set
  int64_t encode_start_ms = 0;
  int64_t encode_finish_ms = 0;
};

struct EncodedImage {
  uint32_t _timeStamp = 0;  // RTP time stamp
  int64_t capture_time_ms_ = 0;
  uint32_t _frameType = kEmptyFrame;  // 3 key, 4 delta
  const uint8_t* _buffer = nullptr;
  size_t _length = 0;
  size_t _size = 0;
  int rotation_ = 0;
  uint8_t content_type_ = 0;  // 1 screen
  int32_t playout_delay_min_ms = -1;
  int32_t playout_delay_max_ms = -1;
  EncodedImageTiming timing_;
};

// Codec types of the codec information.
enum VideoCodecType : uint32_t {
  kVideoCodecVP8 = 0,
  kVideoCodecVP9 = 1,
  kVideoCodecH264 = 2,
  kVideoCodecHEVC = 3,
  kVideoCodecGeneric = 8,
};

struct CodecSpecificInfoH264 {
  uint32_t packetization_mode = 0;
  int8_t temporal_idx = -1;
  uint16_t picture_id = 0;
  int8_t refpicid_delta = -1;
  // hardware-encoder flag, non_stand_scc, non_stand_rcc, key-frame flag
  uint8_t frame_info[4] = {};
};

struct CodecSpecificInfo {
  uint32_t codecType = kVideoCodecH264;
  uint8_t simulcast_idx = 0;  // VP8, VP9 and generic only
  CodecSpecificInfoH264 H264;
};

// The engine's per-frame information; the stream reads the quantiser.
struct VideoFrameInfo {
  uint8_t qp = 0;
};

class EncodedImageCallback {
 public:
  struct Result {
    enum Error : uint32_t { OK = 0, ERROR_SEND_FAILED = 1 };
    uint32_t error = OK;
    uint32_t frame_id = 0;
  };
  virtual ~EncodedImageCallback() = default;
  virtual Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info,
                                const RTPFragmentationHeader* fragmentation) = 0;
  virtual void OnDroppedFrame() {}
};

}  // namespace webrtc_qos
