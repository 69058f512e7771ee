/*
 * Sits on both sides of a concrete encoder. Requests go in through GenericEncoder, which in mode 0
 * decides when a key frame is asked for; finished frames come back through
 * GenericVideoEncoderCallback, which reshapes their bytes for the sink. The halves share the time
 * and count of key frames: the callback writes them as key frames come out, and Encode reads them
 * before choosing the next frame type. On the way out the SPS rewrite comes first because it
 * searches for start codes, then start codes become lengths, and the split comes last because it
 * walks those lengths.
 */
#include "video/encoder/generic_encoder.h"

#include <cstdlib>
#include <cstring>

#include "foundation/rtc_base/buffer.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/encoder/encoder_log.h"
#include "video/h264_bitstream/h264_common.h"
#include "video/h264_bitstream/sps_vui_rewriter.h"

namespace avbase {
namespace {

constexpr char kCallbackName[] = "GenericVideoEncoderCallback";
constexpr char kEncoderName[] = "GenericEncoder";

bool IsFourByteStartCode(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// The result is a malloc block that the caller has to hand on or free. Size 0 still asks for one
// byte, since malloc(0) may return null.
uint8_t* CopyBytes(const uint8_t* data, size_t size) {
  auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  return copy;
}

uint32_t ReadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// ---- callback ---------------------------------------------------------------

GenericVideoEncoderCallback::GenericVideoEncoderCallback(VideoEncoderCallback* sink,
                                                         uint32_t output_flags, bool rewrite_vui)
    : sink_(sink), output_flags_(output_flags), rewrite_vui_(rewrite_vui) {}

GenericVideoEncoderCallback::~GenericVideoEncoderCallback() = default;

void GenericVideoEncoderCallback::GetKeyFrameState(int64_t* last_key_frame_ms,
                                                   uint64_t* key_frame_count) {
  // OnEncodedImage writes both values under this lock, so a reader cannot pair a new time with an
  // old count.
  std::lock_guard<std::mutex> lock(mutex_);
  *last_key_frame_ms = last_key_frame_ms_;
  *key_frame_count = key_frame_count_;
}

// Works from the back, so that at each start code the beginning of the following unit is already
// known. A start code and a length field both take four bytes, so no payload has to move.
// Three-byte start codes are not matched and stay part of the unit around them.
std::shared_ptr<EncodedVideoFrame> GenericVideoEncoderCallback::ConvertStartCodesToLengths(
    std::shared_ptr<EncodedVideoFrame> frame) {
  uint8_t* data = frame->mutable_data();
  const size_t n = frame->size_;
  if (!data || n < 4 || !IsFourByteStartCode(data)) {
    VENC_LOG(LS_INFO, "info", kCallbackName, nullptr)
        << "this frame is not AnnexB format to init encode";
    return frame;
  }
  size_t end = n;
  size_t scan = n - 4;
  // Looks for an eight-byte trailer: a little-endian offset, then four zero bytes. Zeros alone do
  // not count; the offset must also point at a start code ahead of the trailer. For 21 bytes
  // ending in 6 0 0 0 0 0 0 0, off is 6, and a start code at byte 6 makes end 13.
  if (n >= 12 && data[n - 1] == 0 && data[n - 2] == 0 && data[n - 3] == 0 && data[n - 4] == 0) {
    const uint32_t off = uint32_t{data[n - 8]} | (uint32_t{data[n - 7]} << 8) |
                         (uint32_t{data[n - 6]} << 16) | (uint32_t{data[n - 5]} << 24);
    if (off > 0 && off < n - 8) {
      const bool four = off + 4 <= n && IsFourByteStartCode(data + off);
      const bool three = off + 3 <= n && data[off] == 0 && data[off + 1] == 0 && data[off + 2] == 1;
      if (four || three) {
        end = n - 8;
        scan = n - 12;
      }
    }
  }
  if (end > 4) {
    size_t next = end;
    for (size_t pos = scan; pos-- > 0;) {
      if (pos + 4 <= end && IsFourByteStartCode(data + pos)) {
        // With end at 13 and start codes at 6 and 0, the lengths are 13 - 10 = 3 and then 6 - 4 =
        // 2.
        const uint32_t length = static_cast<uint32_t>(next - (pos + 4));
        data[pos] = static_cast<uint8_t>(length >> 24);
        data[pos + 1] = static_cast<uint8_t>(length >> 16);
        data[pos + 2] = static_cast<uint8_t>(length >> 8);
        data[pos + 3] = static_cast<uint8_t>(length);
        next = pos;
      }
    }
  }
  // The lengths are already in the input's own buffer, so the clone just copies its first end
  // bytes and leaves the trailer behind.
  if (end != n) {
    return EncodedVideoFrame::CloneWithData(*frame, CopyBytes(data, end),
                                            static_cast<uint32_t>(end));
  }
  return frame;
}

std::shared_ptr<EncodedVideoFrame> GenericVideoEncoderCallback::RewriteSps(
    std::shared_ptr<EncodedVideoFrame> frame) {
  const uint8_t* data = frame->data();
  const auto units = webrtc::H264::FindNaluIndices(data, frame->size_);
  if (units.empty()) {
    VENC_LOG(LS_ERROR, "info", kCallbackName, this) << "Start code is not found!";
    return frame;
  }
  const size_t code_length = units[0].payload_start_offset - units[0].start_offset;
  rtc::Buffer out;
  bool rewritten = false;
  for (const auto& unit : units) {
    const uint8_t* payload = data + unit.payload_start_offset;
    // Start code of the first unit's length, taken from the bytes before it.
    out.AppendData(payload - code_length, code_length);
    if (unit.payload_size > 0 && webrtc::H264::ParseNaluType(payload[0]) == webrtc::H264::kSps) {
      // The NAL header byte is copied here because the rewriter is given the SPS from the byte
      // after it and appends its result to out.
      out.AppendData(payload, 1);
      std::optional<webrtc::SpsParser::SpsState> sps;
      const auto result = webrtc::SpsVuiRewriter::ParseAndRewriteSps(
          payload + 1, unit.payload_size - 1, &sps, &out, &frame->color_space_);
      if (result != webrtc::SpsVuiRewriter::kVuiRewritten) {
        VENC_LOG(LS_ERROR, "info", kCallbackName, this) << "Rewrite vui failed!";
        // Gives up on the whole frame: the partly filled out is dropped and the input goes on
        // unchanged.
        return frame;
      }
      VENC_LOG(LS_INFO, "info", kCallbackName, this) << "Rewrite vui succed!";
      rewritten = true;
    } else {
      out.AppendData(payload, unit.payload_size);
    }
  }
  if (!rewritten) return frame;
  return EncodedVideoFrame::CloneWithData(*frame, CopyBytes(out.data(), out.size()),
                                          static_cast<uint32_t>(out.size()));
}

// Expects four-byte lengths and the parameter sets at the front, because units are taken by
// position. The sink then gets two calls for one key frame, both cloned from it.
int GenericVideoEncoderCallback::SendSplit(std::shared_ptr<EncodedVideoFrame> frame) {
  if (!frame->IsKeyFrame()) return sink_->OnEncodedImage(frame);
  const uint8_t* data = frame->data();
  const size_t n = frame->size_;
  const size_t prefix_units = frame->codec_type_ == 4 ? 3 : 2;
  size_t pos = 0;
  for (size_t i = 0; i < prefix_units && pos + 4 <= n; ++i) {
    const size_t length = ReadBigEndian(data + pos);
    // A length that runs past the buffer ends the walk at the last whole unit. The loop condition
    // keeps n - pos - 4 from wrapping below zero.
    if (length > n - pos - 4) break;
    pos += 4 + length;
  }
  auto info = EncodedVideoFrame::CloneWithData(*frame, CopyBytes(data, pos),
                                               static_cast<uint32_t>(pos));
  info->frame_type_ = kEncodedFrameParameterSets;
  if (sink_->OnEncodedImage(info) != 0) {
    VENC_LOG(LS_ERROR, "info", kCallbackName, this) << "Send info frame failed";
  }
  auto rest = EncodedVideoFrame::CloneWithData(*frame, CopyBytes(data + pos, n - pos),
                                               static_cast<uint32_t>(n - pos));
  // The caller sees the result for the picture data; a refused parameter-set frame is just logged.
  return sink_->OnEncodedImage(rest);
}

int GenericVideoEncoderCallback::OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) {
  if (!frame) return -1;
  if (frame->IsKeyFrame()) {
    // Noted before the sink is checked, so key frames count even without a sink. The lock is
    // released before the sink is called.
    std::lock_guard<std::mutex> lock(mutex_);
    last_key_frame_ms_ = rtc::TimeMillis();
    ++key_frame_count_;
  }
  if (!sink_) return -1;
  // Matrix 2 together with range 0 means the colour is not known, and then the SPS is left as it
  // is.
  if (rewrite_vui_ && frame->codec_type_ == kVideoCodecH264 &&
      (frame->color_space_.matrix() != 2 || frame->color_space_.range() != 0)) {
    frame = RewriteSps(frame);
  }
  if (output_flags_ & kConvertToLengths) frame = ConvertStartCodesToLengths(frame);
  if (output_flags_ & kSplitParameterSets) return SendSplit(frame);
  return sink_->OnEncodedImage(frame);
}

void GenericVideoEncoderCallback::OnEvent(std::shared_ptr<VideoEncoderEventBase> event) {
  if (sink_) sink_->OnEvent(event);
}

// ---- generic encoder --------------------------------------------------------

GenericEncoder::GenericEncoder(VideoEncoder* encoder, GenericVideoEncoderCallback* callback)
    : encoder_(encoder), callback_(callback) {
  VENC_LOG(LS_INFO, "api", kEncoderName, this) << "ctor";
  // Both pointers are borrowed, so the encoder and the callback must outlive this object.
  encoder_->RegisterEncodeCompleteCallback(callback_);
}

GenericEncoder::~GenericEncoder() { VENC_LOG(LS_INFO, "api", kEncoderName, this) << "dtor"; }

int GenericEncoder::InitEncode(const VideoCodecSettings* settings, int mode) {
  VENC_LOG(LS_INFO, "api", kEncoderName, this) << "start to init encode";
  // Stored before the encoder answers, so these values stay set even when its init fails.
  key_frame_interval_ = static_cast<int32_t>(settings->key_frame_interval_s);
  periodic_key_frames_ = settings->periodic_key_frames != 0;
  mode_ = static_cast<uint32_t>(mode);
  const int result = encoder_->InitEncode(settings, mode);
  if (result != 0) {
    VENC_LOG(LS_ERROR, "info", kEncoderName, this) << "encoder init error=" << result;
  }
  return result;
}

int GenericEncoder::Release() {
  VENC_LOG(LS_INFO, "api", kEncoderName, this) << "release";
  return encoder_->Release();
}

// In mode 0 the result is type 1 for a key frame or 2 for a delta frame. With a key frame out at
// 100000 ms, a request at 100300 is turned down and one at 100600 passes.
int GenericEncoder::Encode(std::shared_ptr<VideoFrame> frame, int frame_type) {
  if (mode_ != 0) return encoder_->Encode(frame, frame_type);
  // With periodic key frames on and a positive interval, the caller's request is ignored and the
  // interval test below decides.
  bool allow = frame_type == 1 && (!periodic_key_frames_ || key_frame_interval_ <= 0);
  const int64_t now = rtc::TimeMillis();
  int64_t last = -1;
  uint64_t count = 0;
  callback_->GetKeyFrameState(&last, &count);
  bool key = false;
  if (allow && last > 0) {
    if (now - last >= key_frame_min_interval_ms_) {
      key = true;
    } else {
      VENC_LOG(LS_INFO, "info", kEncoderName, this)
          << "key frame required time < " << key_frame_min_interval_ms_
          << "ms, set key_frame = false";
      allow = false;
    }
  }
  if (!key && !allow) {
    // Periodic key frames, counted in milliseconds, once a key frame came out
    // since the last request.
    if (key_frame_interval_ > 0 && last > 0 && count > last_key_frame_count_) {
      key = now - last >= key_frame_interval_;
    }
  }
  // Reached with allow still set when no key frame has come out yet, so the first request needs no
  // minimum gap.
  if (!key && allow) key = true;
  // Holds the count from before this call. The periodic test then waits until the key frame asked
  // for here has really come out, instead of asking again meanwhile.
  if (key) last_key_frame_count_ = count;
  return encoder_->Encode(frame, key ? 1 : 2);
}

int GenericEncoder::SetRates(uint32_t bitrate_bps, uint32_t frame_rate) {
  return encoder_->SetRates(bitrate_bps, frame_rate);
}

int GenericEncoder::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  return encoder_->SetOption(option);
}

int GenericEncoder::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  return encoder_->GetOption(option);
}

}  // namespace avbase
