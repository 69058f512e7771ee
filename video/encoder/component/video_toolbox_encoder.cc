/*
 * Feeds pictures to a VideoToolbox compression session and delivers the results as Annex B H.264
 * or HEVC frames through a registered callback. InitEncode stores settings; the session itself is
 * built from Encode, when the picture size changes, the buffer pool is missing or input has
 * paused. Encode turns a picture into a pixel buffer, by sharing, cropping and scaling, or
 * converting it, and submits it with a heap record of its timing. The session hands that record
 * back to OutputCallback, and OnOutput combines it with the compressed sample. The output mutex
 * guards the outstanding records and the reordering state shared by the two paths. A callback must
 * be registered before Encode, and again after Release.
 */
#include "video/encoder/component/video_toolbox_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/random.h"
#include "foundation/rtc_base/time_utils.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "video/encoder/encoder_log.h"
#include "platform/device/device.h"

namespace avbase {

namespace {

constexpr char kClass[] = "VideoToolboxEncoder";
constexpr int32_t kErrCreate = -11101001;
constexpr int32_t kErrDataRate = -11101002;
constexpr int32_t kErrPixelBuffer = -11101003;
constexpr int32_t kErrCopy = -11101004;
constexpr int32_t kErrCropScale = -11101005;
constexpr int32_t kErrEncodeFrame = -11101006;
constexpr int32_t kErrOutput = -11101007;
// A capture time this far behind the last submitted one is a clock step.
constexpr int64_t kClockStepBackMs = 1000;

#define LOG_API VENC_LOG(LS_INFO, "api", kClass, this)
#define LOG_INFO VENC_LOG(LS_INFO, "info", kClass, this)
#define LOG_WARN VENC_LOG(LS_WARNING, "info", kClass, this)
#define LOG_ERR VENC_LOG(LS_ERROR, "info", kClass, this)

bool InBackground() {
  rtc::MediaDeviceState state;
  rtc::PropertyDatabase::Instance()->GetMediaDeviceState(&state);
  return state.app_background;
}

// Codec types other than H.265 map to H.264, so there is no error value to check.
uint32_t SessionCodec(uint32_t codec_type) {
  return codec_type == kVideoCodecH265 ? plat::kCMVideoCodecType_HEVC : plat::kCMVideoCodecType_H264;
}

// Unlisted matrix codes fall back to BT.601, so the session is given a matrix for any input.
// Transfer and primaries, set in ConfigureCompressionSession, are instead left alone when their
// codes are unlisted.
const char* MatrixOf(const webrtc::ColorSpace& cs) {
  if (cs.matrix() == 9 || cs.matrix() == 10) return plat::kCVImageBufferYCbCrMatrix_ITU_R_2020;
  if (cs.matrix() == 1) return plat::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  return plat::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
}

}  // namespace

bool IsHevcAvailable() {
  // atoi stops at the first non-digit, so "11.4" gives 11 and passes, while a version that does
  // not start with a number gives 0 and reports HEVC as unavailable.
  return plat::VTIsHEVCSupported() && std::atoi(plat::MobileOSVersion().c_str()) >= 11;
}

// Carries through the session what the compressed sample lacks. Encode allocates it and lists it
// in pending_params_. It is then freed on one of three paths: by OutputCallback through its
// unique_ptr, by Encode when the session refuses the frame, or by DestroyCompressionSession if no
// answer came.
struct VideoToolboxEncoder::FrameEncodeParams {
  VideoToolboxEncoder* encoder;
  int32_t width;
  int32_t height;
  int64_t capture_ms;
  int64_t timestamp_us;
  int64_t submit_ms;
  int64_t render_begin_ms;
  int64_t render_end_ms;
  int32_t rotation;
  int32_t input_log_count;
  webrtc::ColorSpace color_space;
};

VideoToolboxEncoder::VideoToolboxEncoder(const VideoEncoderFormat& format) {
  LOG_API << "ctor";
  webrtc::Random random(static_cast<uint64_t>(rtc::TimeMicros()));
  // The starting id is a random 15-bit value. OnOutput increments before use, so the first frame
  // sent carries the value after this one.
  picture_id_ = static_cast<uint16_t>(random.Rand(0, 0x7FFF));
  auto label = format.params.find("stream_label");
  if (label != format.params.end()) stream_label_ = label->second;
  auto ssrc = format.params.find("ssrc");
  // Text that is not a number parses as 0.
  if (ssrc != format.params.end()) ssrc_ = static_cast<uint32_t>(std::strtoul(ssrc->second.c_str(), nullptr, 10));
  // InitEncode settles the codec; until then the format's, as InitEncode would take it.
  if (format.codec_type == kVideoCodecH265 && IsHevcAvailable()) codec_type_ = kVideoCodecH265;
}

// If Release has not run first, tearing down a live session still reports a destroy event, so a
// registered callback must be alive at this point.
VideoToolboxEncoder::~VideoToolboxEncoder() {
  DestroyCompressionSession();
  LOG_API << "dtor";
}

// Creates no session. The return value therefore says whether the settings are acceptable, not
// whether the platform can encode them; a creation failure shows up in Encode.
int VideoToolboxEncoder::InitEncode(const VideoCodecSettings* settings, int mode) {
  width_ = settings->width;
  height_ = settings->height;
  // Zero switches off the pause check for the next Encode, so idle time before this call does not
  // count as a pause.
  last_encode_call_ms_ = 0;
  // A source size of zero matches no real buffer, so the next pixel buffer has its crop window
  // worked out again for the new output size.
  crop_source_width_ = 0;
  crop_source_height_ = 0;
  input_log_count_ = 0;
  last_input_ms_ = 0;
  uint32_t codec = settings->codec.codec_type;
  // The fallback happens before codec_type_ is stored, so the profile choice below, the session
  // and the delivered frames agree on H.264.
  if (codec == kVideoCodecH265 && !IsHevcAvailable()) {
    codec = kVideoCodecH264;
    LOG_WARN << "not support h265, fallback to h264!";
  }
  codec_type_ = codec;
  target_bitrate_bps_ = settings->start_bitrate_kbps * 1000;
  key_frame_interval_s_ = settings->key_frame_interval_s;
  allow_frame_reordering_ = settings->b_frames != 0;
  if (codec == kVideoCodecH265) {
    profile_level_ = settings->codec.h265_profile == 2 ? plat::kVTProfileLevel_HEVC_Main10_AutoLevel
                                                       : plat::kVTProfileLevel_HEVC_Main_AutoLevel;
  } else {
    switch (settings->codec.h264_profile) {
      case 1:
      case 2:
        profile_level_ = plat::kVTProfileLevel_H264_Baseline_AutoLevel;
        break;
      case 4:
      case 5:
        profile_level_ = plat::kVTProfileLevel_H264_High_AutoLevel;
        break;
      default:
        profile_level_ = plat::kVTProfileLevel_H264_Main_AutoLevel;
        break;
    }
  }
  frame_rate_ = settings->max_framerate;
  mode_ = mode;
  background_switch_to_software_ = settings->background_switch_to_software != 0;
  LOG_API << "start to init encoder, background_switch_to_software_:"
          << background_switch_to_software_;
  // Other modes stop here: they keep the key frame interval given in seconds and skip the minimum
  // size check.
  if (mode != 0) return 0;
  // For mode 0 this replaces the interval taken in seconds above. Division truncates, so 2500 ms
  // becomes 2 s, and 999 ms or less selects 600 s.
  key_frame_interval_s_ =
      settings->key_frame_interval_ms > 999 ? settings->key_frame_interval_ms / 1000 : 600;
  LOG_API << "start to init encoder, codec_type=" << codec << ", w=" << width_ << ", h=" << height_
          << ", profile=" << profile_level_ << ", bitrate=" << target_bitrate_bps_
          << ", b_frames=" << static_cast<char>(settings->b_frames)
          << ", keyframe_interval=" << key_frame_interval_s_ << "s, bind={ssrc=" << ssrc_
          << ", stream=" << stream_label_ << "}";
  // Comparing longer with longer and shorter with shorter makes the limit independent of
  // orientation: against a minimum of 192x128, a portrait 128x192 picture passes. A size with a
  // zero or negative side is not refused by this test.
  const int longer = std::max(width_, height_);
  const int shorter = std::min(width_, height_);
  if (longer >= 1 && shorter >= 1 && (longer < min_size_[0] || shorter < min_size_[1])) {
    LOG_WARN << "video size " << width_ << "x" << height_ << " is less than min size " << min_size_[0]
             << "x" << min_size_[1] << ", refused, bind:{ssrc=" << ssrc_
             << ", stream_label=" << stream_label_ << "}";
    return -13;
  }
  return 0;
}

int VideoToolboxEncoder::Release() {
  LOG_API << "release";
  // The session goes before the callback is cleared, so frames and the destroy event produced
  // during the teardown can still be delivered.
  DestroyCompressionSession();
  callback_ = nullptr;
  return 0;
}

int VideoToolboxEncoder::RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) {
  callback_ = callback;
  return 0;
}

void VideoToolboxEncoder::ReportEvent(std::shared_ptr<VideoEncoderEventBase> event) {
  // The pointer is loaded once into a local, so the null test and the call see the same value even
  // if Release clears the member in between.
  if (VideoEncoderCallback* cb = callback_.load()) cb->OnEvent(std::move(event));
}

void VideoToolboxEncoder::SendErrorEvent(int32_t major, int32_t minor) {
  auto event = std::make_shared<VideoEncoderEventError>();
  event->imp_name = name_;
  event->major_error_code = major;
  event->minor_error_code = minor;
  ReportEvent(event);
}

// A failure is logged and not returned, so a property the session rejects does not stop the
// remaining ones from being set.
void VideoToolboxEncoder::SetProperty(const char* key, const plat::VTValue& value) {
  const plat::OSStatus status = plat::VTSessionSetProperty(session_, key, value);
  if (status != 0) {
    VENC_LOG(LS_ERROR, "info", kClass, nullptr) << "VTSessionSetProperty failed to set " << key
                                                << " to " << value.ToString()
                                                << ", status=" << status;
  }
}

void VideoToolboxEncoder::SetEncoderBitrateBps(uint32_t bitrate_bps, uint32_t frame_rate) {
  // Without a session nothing is recorded either. Callers keep the wanted rate in
  // target_bitrate_bps_, and ConfigureCompressionSession applies it to the next session.
  if (!session_) return;
  SetProperty(plat::kVTCompressionPropertyKey_AverageBitRate, plat::VTValue(int64_t{bitrate_bps}));
  // Mode 0 passes on any nonzero rate, the other modes only up to 30. In mode 1 a change from 30
  // to 60 thus leaves the session expecting 30.
  if (frame_rate != 0 && (mode_ == 0 || frame_rate <= 30)) {
    SetProperty(plat::kVTCompressionPropertyKey_ExpectedFrameRate,
                plat::VTValue(int64_t{frame_rate}));
  }
  if (mode_ > 2) {
    // The limit is one and a half times the average rate, turned from bits into bytes and paired
    // with a window of one second. 800000 bps gives 150000 bytes per second.
    const float bytes_f = static_cast<float>(bitrate_bps) * 1.5f * 0.125f;
    const int64_t bytes = static_cast<int64_t>(bytes_f);
    const plat::VTArray limits{plat::VTValue(bytes), plat::VTValue(int64_t{1})};
    const plat::OSStatus status = plat::VTSessionSetProperty(
        session_, plat::kVTCompressionPropertyKey_DataRateLimits, plat::VTValue(limits));
    if (status != 0) {
      SendErrorEvent(kErrDataRate, status);
      LOG_ERR << "Failed to set data rate limit";
    }
  }
  // Records what the session was last asked for. SetRates compares against this value, not the
  // target, to decide whether a call can be skipped.
  session_bitrate_bps_ = bitrate_bps;
}

// Runs right after the session is created and before it receives a picture, so the first frame
// already uses the profile, rates and colour settings.
void VideoToolboxEncoder::ConfigureCompressionSession(const webrtc::ColorSpace& cs) {
  LOG_INFO << "ConfigureCompressionSession begin";
  if (mode_ == 0 || mode_ == 2) {
    SetProperty(plat::kVTCompressionPropertyKey_RealTime, plat::VTValue(true));
  }
  SetProperty(plat::kVTCompressionPropertyKey_ProfileLevel, plat::VTValue(profile_level_));
  SetProperty(plat::kVTCompressionPropertyKey_AllowFrameReordering,
              plat::VTValue(allow_frame_reordering_.load()));
  SetEncoderBitrateBps(target_bitrate_bps_, frame_rate_);
  SetProperty(plat::kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration,
              plat::VTValue(int64_t{key_frame_interval_s_}));
  // Codes other than 14, 15 and 1 leave the session's own transfer function in place, and the
  // primaries below work the same way.
  if (cs.transfer() == 14 || cs.transfer() == 15) {
    SetProperty(plat::kVTCompressionPropertyKey_TransferFunction,
                plat::VTValue(plat::kCVImageBufferTransferFunction_ITU_R_2020));
  } else if (cs.transfer() == 1) {
    SetProperty(plat::kVTCompressionPropertyKey_TransferFunction,
                plat::VTValue(plat::kCVImageBufferTransferFunction_ITU_R_709_2));
  }
  const char* matrix = MatrixOf(cs);
  SetProperty(plat::kVTCompressionPropertyKey_YCbCrMatrix, plat::VTValue(matrix));
  // The same matrix is given as the destination for the session's own pixel conversion, so
  // converted samples match the matrix announced in the stream.
  SetProperty(plat::kVTCompressionPropertyKey_PixelTransferProperties,
              plat::VTValue(plat::VTDictionary{
                  {plat::kVTPixelTransferPropertyKey_DestinationYCbCrMatrix, plat::VTValue(matrix)}}));
  if (cs.primaries() == 9) {
    SetProperty(plat::kVTCompressionPropertyKey_ColorPrimaries,
                plat::VTValue(plat::kCVImageBufferColorPrimaries_ITU_R_2020));
  } else if (cs.primaries() == 1) {
    SetProperty(plat::kVTCompressionPropertyKey_ColorPrimaries,
                plat::VTValue(plat::kCVImageBufferColorPrimaries_ITU_R_709_2));
  }
  LOG_INFO << "ConfigureCompressionSession end";
}

// Teardown comes before the leftover records are deleted, because those records are the pointers
// the session passes to OutputCallback. The mutex is taken only after invalidation, since
// OutputCallback needs it too and could otherwise be blocked while the session shuts down.
void VideoToolboxEncoder::DestroyCompressionSession() {
  if (!session_) return;
  LOG_INFO << "DestroyCompressionSession begin";
  const int64_t start = rtc::TimeMillis();
  plat::VTCompressionSessionInvalidate(session_);
  plat::VTCompressionSessionRelease(session_);
  session_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(output_mutex_);
    for (FrameEncodeParams* params : pending_params_) delete params;
    pending_params_.clear();
  }
  auto event = std::make_shared<VideoEncoderEventDestroy>();
  event->imp_name = name_;
  event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start);
  ReportEvent(event);
  LOG_INFO << "DestroyCompressionSession end";
}

// Replaces any current session with one built from width_, height_, codec_type_ and the stored
// rates, so callers must update those first. Returns 0, or -1 with session_ null. A failure sends
// both an error event and a create event carrying the status.
int VideoToolboxEncoder::ResetCompressionSession(const webrtc::ColorSpace& cs) {
  LOG_INFO << "ResetCompressionSession begin";
  DestroyCompressionSession();
  {
    // Timestamps are compared within one session only. An offset of -1 means not yet measured, and
    // OnOutput treats it as zero.
    std::lock_guard<std::mutex> lock(output_mutex_);
    reorder_output_count_ = 0;
    reorder_first_pts_ms_ = 0;
    reorder_dts_offset_ms_ = -1;
    reorder_last_decode_ms_ = 0;
  }
  const int64_t start = rtc::TimeMillis();
  plat::VTDictionary attributes;
  // Mode 2 creates the session with an empty attribute list, so it states no pixel format for the
  // pool.
  if (mode_ != 2) {
    // Every mode passes the pixel format as a number.
    attributes = {
        {plat::kCVPixelBufferOpenGLESCompatibilityKey, plat::VTValue(true)},
        {plat::kCVPixelBufferIOSurfacePropertiesKey, plat::VTValue(plat::VTDictionary{})},
        {plat::kCVPixelBufferPixelFormatTypeKey,
         plat::VTValue(static_cast<int64_t>(plat::PixelFormat::kNV12FullRange))}};
  }
  // Lets the new session accept any capture time, including one earlier than the last picture
  // given to the old session.
  last_submitted_capture_ms_ = -1;
  const plat::OSStatus status = plat::VTCompressionSessionCreate(
      width_, height_, SessionCodec(codec_type_), attributes, &VideoToolboxEncoder::OutputCallback, this,
      &session_);
  // Covers creation alone. The value stored at the end also includes configuration and event
  // reporting, and it goes out with the first encoded frame.
  const int32_t cost = static_cast<int32_t>(rtc::TimeMillis() - start);
  auto event = std::make_shared<VideoEncoderEventCreate>();
  event->imp_name = name_;
  event->width = width_;
  event->height = height_;
  event->cost_ms = cost;
  if (status != 0) {
    session_ = nullptr;
    LOG_ERR << "Failed to create compression session, status=" << status;
    SendErrorEvent(kErrCreate, status);
    event->result = status;
    ReportEvent(event);
    return -1;
  }
  ConfigureCompressionSession(cs);
  event->result = 0;
  ReportEvent(event);
  LOG_INFO << "ResetCompressionSession end";
  session_create_cost_ms_ = static_cast<uint32_t>(rtc::TimeMillis() - start);
  return 0;
}

// Finds the largest centred window of the source that has the output's aspect ratio. For a 640x480
// output and a 1280x720 source, w2 is 640 * 720 / 480 = 960, so the window is 960x720 starting at
// x = 160.
void VideoToolboxEncoder::ConfigureCropSize(int sw, int sh) {
  LOG_API << "begin ConfigureCropSize, sW=" << sw << ", sH=" << sh;
  // Prevents a division by zero below. The remembered source size is left as it was, so the
  // calculation is attempted again for a later buffer.
  if (height_ <= 0 || width_ <= 0) return;
  const int w2 = width_ * sh / height_;
  // Both divisions truncate, so the ratios count as equal only when each side, derived from the
  // other, comes out exactly.
  if (w2 == sw && height_ * sw / width_ == sh) {
    crop_x_ = 0;
    crop_y_ = 0;
    crop_width_ = sw;
    crop_height_ = sh;
  } else if (w2 <= sw) {
    crop_width_ = w2;
    crop_height_ = sh;
    crop_y_ = 0;
    const int d = sw - w2;
    // Half the surplus is rounded up to a multiple of 4: a surplus of 10 gives 5, then 8. Below 7
    // the rounding could push the window past the right edge, as a surplus of 2 would give 4, so
    // the offset becomes 0. From 7 upwards the result never exceeds the surplus.
    crop_x_ = d < 7 ? 0 : (((d + 1) / 2) + 3) / 4 * 4;
  } else {
    // Here the source is too tall. A 640x360 output from a 640x480 source keeps 360 rows and
    // starts at row (120 + 1) / 2 = 60.
    const int h2 = height_ * sw / width_;
    crop_width_ = sw;
    crop_height_ = h2;
    crop_x_ = 0;
    crop_y_ = ((sh - h2) + 1) / 2;
  }
  // Encode compares these with the next buffer's size and recalculates the window when they
  // differ.
  crop_source_width_ = sw;
  crop_source_height_ = sh;
  LOG_API << "end ConfigureCropSize, video crop_scale x=" << crop_x_ << ", y=" << crop_y_
          << ", cropW=" << crop_width_ << ", cropH=" << crop_height_;
}

// Returns a new pool buffer of the output size, holding one reference that the caller must
// release, or null on failure. The source stays the caller's. The crop window must already have
// been set for this source and output size.
plat::PixelBuffer* VideoToolboxEncoder::CropAndScalePixelBuffer(const webrtc::ColorSpace& cs,
                                                                plat::PixelBuffer* source,
                                                                bool* reset) {
  auto pool = plat::VTCompressionSessionGetPixelBufferPool(session_);
  if (!pool) {
    // A session that no longer offers a pool is rebuilt once. The caller learns of it through the
    // flag, because the picture must then be encoded as a key frame.
    if (ResetCompressionSession(cs) != 0) {
      LOG_ERR << "CropAndScalePixelBuffer reset session failed!";
      return nullptr;
    }
    pool = plat::VTCompressionSessionGetPixelBufferPool(session_);
    *reset = true;
    LOG_INFO << "Resetting compression session due to invalid pool.";
  }
  plat::PixelBuffer* out = nullptr;
  if (!pool) {
    VENC_LOG(LS_ERROR, "info", kClass, nullptr) << "Failed to get pixel buffer pool";
  } else if (const plat::OSStatus st = plat::CVPixelBufferPoolCreatePixelBuffer(pool, &out);
             st != 0) {
    VENC_LOG(LS_ERROR, "info", kClass, nullptr) << "Failed to create pixel buffer, ret=" << st;
    out = nullptr;
  }
  if (!out) {
    LOG_ERR << "Failed to CreatePixelBuffer !";
    return nullptr;
  }
  if (const plat::OSStatus st = plat::CVPixelBufferLockBaseAddress(out, 0); st != 0) {
    out->Release();
    LOG_ERR << "Failed to lock base address, ret=" << st;
    return nullptr;
  }
  source->LockBaseAddress(plat::kLockReadOnly);
  const plat::PixelFormat format = source->format();
  const bool nv12 =
      format == plat::PixelFormat::kNV12 || format == plat::PixelFormat::kNV12FullRange;
  const bool bgra = format == plat::PixelFormat::kBGRA;
  // The window is checked against the real buffer before any pointer is offset by it; a window
  // that reaches outside leaves result at -1 and the picture is refused.
  const bool inside = crop_x_ >= 0 && crop_y_ >= 0 && crop_width_ > 0 && crop_height_ > 0 &&
                      crop_x_ + crop_width_ <= source->width() &&
                      crop_y_ + crop_height_ <= source->height();
  int result = -1;
  if (inside && nv12 && source->BaseAddressOfPlane(1)) {
    const int y_stride = static_cast<int>(source->BytesPerRowOfPlane(0));
    const int uv_stride = static_cast<int>(source->BytesPerRowOfPlane(1));
    const uint8_t* src_y = source->BaseAddressOfPlane(0) + crop_x_ + crop_y_ * y_stride;
    // Chroma has half the rows and stores U and V as byte pairs. Clearing the low bit of x keeps
    // the start on a U byte: x = 5 starts at byte 4, while byte 5 would swap the two components.
    // Row 60 of luma corresponds to row 30 here.
    const uint8_t* src_uv =
        source->BaseAddressOfPlane(1) + (crop_x_ & ~1) + (crop_y_ / 2) * uv_stride;
    result = libyuv::NV12Scale(src_y, y_stride, src_uv, uv_stride, crop_width_, crop_height_,
                               out->BaseAddressOfPlane(0),
                               static_cast<int>(out->BytesPerRowOfPlane(0)),
                               out->BaseAddressOfPlane(1),
                               static_cast<int>(out->BytesPerRowOfPlane(1)), width_, height_,
                               libyuv::kFilterBox);
  } else if (inside && bgra) {
    // Scaled as 32-bit pixels, then converted into the session's NV12.
    const int stride = static_cast<int>(source->BytesPerRowOfPlane(0));
    const uint8_t* src = source->BaseAddressOfPlane(0) + crop_x_ * 4 + crop_y_ * stride;
    const size_t needed = static_cast<size_t>(width_) * height_ * 4;
    // The scratch buffer grows but is not shrunk here, so frames of a steady size reuse it. A
    // 640x360 output needs 640 * 360 * 4 = 921600 bytes.
    if (scale_buffer_.size() < needed) scale_buffer_.resize(needed);
    result = libyuv::ARGBScale(src, stride, crop_width_, crop_height_, scale_buffer_.data(),
                               width_ * 4, width_, height_, libyuv::kFilterBox);
    if (result == 0) {
      result = libyuv::ARGBToNV12(scale_buffer_.data(), width_ * 4, out->BaseAddressOfPlane(0),
                                  static_cast<int>(out->BytesPerRowOfPlane(0)),
                                  out->BaseAddressOfPlane(1),
                                  static_cast<int>(out->BytesPerRowOfPlane(1)), width_, height_);
    }
  }
  // Both buffers are unlocked before the result is examined, so the failure path has only the new
  // buffer left to release.
  source->UnlockBaseAddress(plat::kLockReadOnly);
  plat::CVPixelBufferUnlockBaseAddress(out, 0);
  if (result != 0) {
    LOG_ERR << "CropAndScalePixelBuffer cannot scale a buffer of format "
            << static_cast<uint32_t>(format) << ", " << source->width() << "x" << source->height();
    out->Release();
    return nullptr;
  }
  return out;
}

// Takes over the picture's size and rebuilds the session for it, returning 0 or -13. The size is
// kept even on failure; the next Encode then finds no pool and tries again.
int VideoToolboxEncoder::ResetForFrame(int width, int height, const webrtc::ColorSpace& cs,
                                       bool had_pool, bool need_reset) {
  const int old_width = width_;
  const int old_height = height_;
  width_ = width;
  height_ = height;
  const int64_t start = rtc::TimeMillis();
  const bool existed = session_ != nullptr;
  const int result = ResetCompressionSession(cs);
  // The first session of an encoder is a creation and not a change, so no reconfigure event is
  // sent for it.
  if (existed) {
    auto event = std::make_shared<VideoEncoderEventReconfigure>();
    event->imp_name = name_;
    event->old_width = old_width;
    event->old_height = old_height;
    event->new_width = width_;
    event->new_height = height_;
    // The causes are ranked: a size change gives 1 even if the pool was missing too, a missing
    // pool gives 2, and what remains, a pause, gives 3.
    event->reason = (old_width != width || old_height != height) ? 1 : !had_pool ? 2 : 3;
    (void)need_reset;
    event->result = result;
    event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start);
    ReportEvent(event);
  }
  input_log_count_ = 0;
  last_input_ms_ = 0;
  if (result != 0 || !session_) {
    LOG_ERR << "failed to reset session for " << width << "x" << height << ", picture refused";
    return -13;
  }
  return 0;
}

// Returns 0 for a submitted picture and also for one skipped on purpose. Failures give -7 without
// a callback, -4 for a null frame, -13 when the picture is refused because of the background state
// or a failed session rebuild, and -1 when this single picture could not be prepared or submitted.
int VideoToolboxEncoder::Encode(std::shared_ptr<VideoFrame> frame, int frame_type) {
  if (!callback_.load()) {
    LOG_ERR << "encoder callback is null!";
    return -7;
  }
  // In the background nothing reaches the session. The -13 is returned only when switching to
  // software was requested in the settings; otherwise the picture is dropped and 0 is returned.
  if (InBackground()) return background_switch_to_software_ ? -13 : 0;
  if (!frame) return -4;
  const int64_t capture_ms = frame->time_ms_;
  if (last_submitted_capture_ms_ >= 0 && last_submitted_capture_ms_ - capture_ms > kClockStepBackMs) {
    LOG_WARN << "capture clock stepped back " << (last_submitted_capture_ms_ - capture_ms)
             << "ms, encoding from the new time";
    // Minus one disables the ordering check below for this picture.
    last_submitted_capture_ms_ = -1;
  }
  // Repeated or slightly older pictures are skipped without an error. After 5000 ms, a picture at
  // 4500 is dropped, while one at 3900 is 1100 ms back, counts as a clock step and is encoded.
  if (last_submitted_capture_ms_ >= capture_ms) return 0;
  const int64_t now = rtc::TimeMillis();
  // Measured between calls that got past the checks above, so skipped duplicates and background
  // calls do not shorten the pause.
  const bool need_reset = last_encode_call_ms_ > 0 && now - last_encode_call_ms_ >= 2000;
  if (need_reset) LOG_INFO << "need to reset session due to pause " << (now - last_encode_call_ms_) << "ms";
  last_encode_call_ms_ = now;

  if (rates_pending_) {
    rates_pending_ = false;
    SetEncoderBitrateBps(target_bitrate_bps_, frame_rate_);
  }

  const int fw = static_cast<int>(frame->width_);
  const int fh = static_cast<int>(frame->height_);
  bool reset = false;
  plat::PixelBuffer* buffer = nullptr;
  if (frame->type_ == kVideoFramePixelBuffer && frame->pixel_buffer()) {
    plat::PixelBuffer* source = frame->pixel_buffer();
    const int pw = source->width();
    const int ph = source->height();
    auto pool = session_ ? plat::VTCompressionSessionGetPixelBufferPool(session_) : nullptr;
    // The current session is kept only if size, pool and timing all allow it; the crop window is
    // then recalculated just for a new source size.
    if (fw == width_ && fh == height_ && pool && !need_reset) {
      if (pw != crop_source_width_ || ph != crop_source_height_) {
        LOG_INFO << "video encoder scaleWidth old_width=" << crop_source_width_
                 << ", new_width=" << pw << ", old_height=" << crop_source_height_
                 << ", new_height=" << ph;
        ConfigureCropSize(pw, ph);
      }
    } else {
      // The rebuild must come before ConfigureCropSize, which works from the width_ and height_
      // set there.
      const int r = ResetForFrame(fw, fh, frame->color_space_, pool != nullptr, need_reset);
      if (r != 0) return r;
      ConfigureCropSize(pw, ph);
      reset = true;
      LOG_INFO << "video encoder scaleWidth=" << width_ << ", scalheight=" << height_;
    }
    if (pw == width_ && ph == height_) {
      // A buffer that already has the output size is submitted without copying. The extra
      // reference balances the Release after submission, which serves all three ways of obtaining
      // a buffer.
      buffer = source->Retain();
    } else {
      bool pool_reset = false;
      buffer = CropAndScalePixelBuffer(frame->color_space_, source, &pool_reset);
      if (!buffer) {
        SendErrorEvent(kErrCropScale, 0);
        return -1;
      }
      if (pool_reset) reset = true;
    }
  } else {
    auto pool = session_ ? plat::VTCompressionSessionGetPixelBufferPool(session_) : nullptr;
    if (fw != width_ || fh != height_ || !pool || need_reset) {
      LOG_INFO << "Resetting compression, frame size from " << width_ << "x" << height_ << " to "
               << fw << "x" << fh << ", pixel buffer pool is " << (pool ? "valid" : "invalid")
               << ", need reset session=" << need_reset;
      const int r = ResetForFrame(fw, fh, frame->color_space_, pool != nullptr, need_reset);
      if (r != 0) return r;
      // The old pool belonged to the destroyed session, so it has to be fetched again.
      pool = plat::VTCompressionSessionGetPixelBufferPool(session_);
      reset = true;
    }
    plat::PixelBuffer* out = nullptr;
    if (!pool) {
      VENC_LOG(LS_ERROR, "info", kClass, nullptr) << "Failed to get pixel buffer pool";
    } else if (const plat::OSStatus st = plat::CVPixelBufferPoolCreatePixelBuffer(pool, &out);
               st != 0) {
      VENC_LOG(LS_ERROR, "info", kClass, nullptr) << "Failed to create pixel buffer, ret=" << st;
      out = nullptr;
    }
    if (!out) {
      SendErrorEvent(kErrPixelBuffer, 0);
      return -1;
    }
    bool copied = false;
    if (const plat::OSStatus st = plat::CVPixelBufferLockBaseAddress(out, 0); st != 0) {
      VENC_LOG(LS_ERROR, "info", kClass, nullptr) << "Failed to lock base address, ret=" << st;
    } else {
      const int ret = libyuv::I420ToNV12(
          frame->DataY(), frame->strides_[0], frame->DataU(), frame->strides_[1], frame->DataV(),
          frame->strides_[2], out->BaseAddressOfPlane(0),
          static_cast<int>(out->BytesPerRowOfPlane(0)), out->BaseAddressOfPlane(1),
          static_cast<int>(out->BytesPerRowOfPlane(1)), fw, fh);
      plat::CVPixelBufferUnlockBaseAddress(out, 0);
      if (ret != 0) {
        VENC_LOG(LS_ERROR, "info", kClass, nullptr)
            << "Error converting I420 VideoFrame to NV12, ret=" << ret;
      } else {
        copied = true;
      }
    }
    if (!copied) {
      LOG_ERR << "Failed to copy frame data";
      // The buffer is not yet handed on to the shared release after submission, so this path
      // returns it itself.
      out->Release();
      SendErrorEvent(kErrCopy, 0);
      return -1;
    }
    buffer = out;
  }

  // A new session has no earlier pictures to predict from, so its first one is forced to be a key
  // frame, whatever frame_type says and without the mode 1 limit below.
  bool force_key = reset;
  if (!reset && frame_type == 1) {
    LOG_INFO << "required key video frame!";
    if (mode_ != 1) {
      force_key = true;
    } else {
      const int64_t last_key = last_key_frame_ms_.load();
      // In mode 1 a request within 600 ms of the last key frame is ignored: 600 ms is too soon,
      // 601 ms is accepted. A last_key of 0 means none has been produced yet, so the request
      // passes.
      if (last_key > 0 && now - last_key < 601) {
        LOG_INFO << "key frame required time < 600ms , set is_keyframe_required = false";
      } else {
        force_key = true;
      }
    }
  }
  // A timescale of 1000 makes the value plain milliseconds, which to_ms in OnOutput turns back
  // into the capture time.
  const plat::CMTime pts = plat::CMTimeMake(capture_ms, 1000);
  plat::VTDictionary props;
  if (force_key) {
    props.push_back({plat::kVTEncodeFrameOptionKey_ForceKeyFrame, plat::VTValue(true)});
    LOG_INFO << "force encode key frame!" << ", bind:{ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  }
  const bool log_input = input_log_count_ < 10;
  if (log_input) {
    ++input_log_count_;
    LOG_INFO << "encode input num=" << input_log_count_ << ", w=" << fw << ", h=" << fh
             << ", input interval ms=" << (now - last_input_ms_)
             << ", capture_ntp_time_ms_=" << capture_ms;
    last_input_ms_ = now;
  }
  auto* params = new FrameEncodeParams{this,
                                       width_,
                                       height_,
                                       capture_ms,
                                       frame->time_us_,
                                       now,
                                       frame->render_begin_ms_,
                                       frame->render_end_ms_,
                                       static_cast<int32_t>(frame->rotation_),
                                       input_log_count_,
                                       frame->color_space_};
  {
    // The record is listed before submission because the session may call OutputCallback before
    // the encode call returns.
    std::lock_guard<std::mutex> lock(output_mutex_);
    pending_params_.insert(params);
  }
  ++submitted_frames_;
  const int64_t call_start = rtc::TimeMillis();
  const plat::OSStatus status = plat::VTCompressionSessionEncodeFrame(
      session_, buffer, pts, plat::kCMTimeInvalid, props.empty() ? nullptr : &props, params,
      nullptr);
  // Drops this method's reference whether or not the frame was accepted; a session that still
  // needs the pixels holds its own.
  buffer->Release();
  if (log_input) {
    LOG_INFO << "encode input num=" << input_log_count_ << ", w=" << fw << ", h=" << fh
             << ", encode api cost ms=" << (rtc::TimeMillis() - call_start);
  }
  if (status != 0) {
    // The session never answers a refused frame, so its record is freed here.
    {
      std::lock_guard<std::mutex> lock(output_mutex_);
      pending_params_.erase(params);
    }
    delete params;
    LOG_ERR << "Failed to encode frame with code=" << status;
    SendErrorEvent(kErrEncodeFrame, status);
    // An invalid session would refuse later pictures as well, so it is replaced at once. The
    // current picture is still lost and reported as -1.
    if (status == plat::kVTInvalidSessionErr) {
      LOG_INFO << "Invalid compression session, resetting.";
      if (ResetCompressionSession(frame->color_space_) != 0 || !session_) {
        LOG_ERR << "failed to reset session, picture refused";
        return -13;
      }
    }
    return -1;
  }
  // Updated only after acceptance, so a refused picture can be submitted again with the same
  // capture time.
  last_submitted_capture_ms_ = capture_ms;
  return 0;
}

// Takes ownership of the record and removes it from the pending set, so DestroyCompressionSession
// cannot delete it a second time. The lock is dropped before OnOutput, which locks the same
// non-recursive mutex.
void VideoToolboxEncoder::OutputCallback(void* encoder, void* params, plat::OSStatus status,
                                         uint32_t info_flags, plat::CMSampleBufferRef sample) {
  auto* self = static_cast<VideoToolboxEncoder*>(encoder);
  std::unique_ptr<FrameEncodeParams> owned(static_cast<FrameEncodeParams*>(params));
  {
    std::lock_guard<std::mutex> lock(self->output_mutex_);
    self->pending_params_.erase(owned.get());
  }
  self->OnOutput(std::move(owned), status, info_flags, sample);
}

// Turns one answer from the session into one delivered frame. An error, a drop, a missing sample
// or a failed conversion ends early and is counted in the picture ledger, with an encoder drop
// recorded under its own cause.
void VideoToolboxEncoder::OnOutput(std::unique_ptr<FrameEncodeParams> params,
                                   plat::OSStatus status, uint32_t info_flags,
                                   const plat::CMSampleBufferRef& sample) {
  const int64_t output_ms = rtc::TimeMillis();
  if (status != 0) {
    SendErrorEvent(kErrOutput, status);
    LOG_ERR << "encode failed, status=" << status;
    avcore::CountPicture(avcore::PictureStage::kEncoder, avcore::PictureCause::kError);
    return;
  }
  if (info_flags & plat::kVTEncodeInfo_FrameDropped) {
    LOG_WARN << "encode dropped frame";
    avcore::CountPicture(avcore::PictureStage::kEncoder, avcore::PictureCause::kEncoderSkip);
    return;
  }
  if (!params || !sample) {
    avcore::CountPicture(avcore::PictureStage::kEncoder, avcore::PictureCause::kError);
    return;
  }
  // Held until return, including during the event and image callbacks. A callback must therefore
  // not destroy or reset the session from inside, as that would lock this mutex again on the same
  // thread.
  std::lock_guard<std::mutex> lock(output_mutex_);
  if (!first_frame_reported_) {
    VENC_LOG(LS_INFO, "event", kClass, this) << "first frame encoded!";
    auto event = std::make_shared<VideoEncodingFirstFrame>();
    event->imp_name = name_;
    // The count is cut to 16 bits, so 65537 submitted frames are reported as 1.
    event->submitted_frames = static_cast<uint16_t>(submitted_frames_.load() & 0xFFFF);
    event->create_cost_ms = static_cast<int32_t>(session_create_cost_ms_.load());
    event->first_frame_cost_ms = static_cast<int32_t>(output_ms - params->submit_ms);
    event->width = params->width;
    event->height = params->height;
    ReportEvent(event);
    first_frame_reported_ = true;
  }
  // A sample is a key frame when its first attachment has no NotSync entry. Only the presence of
  // the entry is tested, and a sample without attachments is treated as a delta frame.
  const bool is_key =
      !sample->attachments.empty() && !sample->attachments[0].count(plat::kCMSampleAttachmentKey_NotSync);
  if (is_key) {
    // Encode reads this time to limit key frame requests in mode 1.
    last_key_frame_ms_ = rtc::TimeMillis();
    LOG_INFO << "generated key frame";
  }
  std::unique_ptr<FragmentationHeader> header;
  const uint32_t codec = codec_type_.load();
  if (!SampleBufferToAnnexB(sample, is_key, &annexb_buffer_, &header, codec)) {
    avcore::CountPicture(avcore::PictureStage::kEncoder, avcore::PictureCause::kError);
    return;
  }

  // Converts by whole ticks per millisecond: with a timescale of 90000, 9000 ticks / 90 give 100
  // ms. Invalid times and timescales below 1000 give 0, which the code below treats as a missing
  // decode time.
  auto to_ms = [](const plat::CMTime& t) -> int64_t {
    const int64_t per_ms = t.timescale / 1000;
    if (!t.valid || per_ms <= 0) return 0;
    return static_cast<int64_t>(static_cast<double>(t.value) / static_cast<double>(per_ms));
  };
  const int64_t pts_ms = to_ms(sample->pts);
  const int64_t dts_ms = to_ms(sample->dts);
  int64_t capture_ms = params->capture_ms;
  int64_t pts_us = params->timestamp_us;
  int64_t dts_us = params->timestamp_us;
  int64_t decode_ms = dts_ms;
  // The gap between the first two output timestamps measures the reordering delay, which is taken
  // off the decode times. Suppose the output has pts 100, 166, 133, 233 and dts 100, 133, 166,
  // 200. The offset is 66, and the decode times become 100, then 67 raised to 101, then 100 raised
  // to 102, then 134.
  if (allow_frame_reordering_) {
    if (reorder_output_count_ == 0) reorder_first_pts_ms_ = pts_ms;
    if (reorder_output_count_ == 1) reorder_dts_offset_ms_ = pts_ms - reorder_first_pts_ms_;
    ++reorder_output_count_;
    decode_ms = dts_ms - std::max<int64_t>(reorder_dts_offset_ms_, 0);
    if (decode_ms < 1) decode_ms = pts_ms;
    // The first sample goes out before the offset is known; later decode
    // times must not fall behind it.
    if (reorder_output_count_ > 1 && decode_ms <= reorder_last_decode_ms_) {
      decode_ms = reorder_last_decode_ms_ + 1;
    }
    reorder_last_decode_ms_ = decode_ms;
    capture_ms = pts_ms;
    pts_us = pts_ms * 1000;
    dts_us = decode_ms * 1000;
  }
  // Without reordering the decode time comes straight from the sample and is 0 when the session
  // gave none, so the presentation time takes its place.
  if (mode_ == 2) dts_us = (decode_ms == 0 ? pts_ms : decode_ms) * 1000;

  // The extra byte keeps the request above zero when the buffer is empty.
  auto* data = static_cast<uint8_t*>(std::malloc(annexb_buffer_.size() + 1));
  if (annexb_buffer_.size()) std::memcpy(data, annexb_buffer_.data(), annexb_buffer_.size());
  auto encoded = std::make_shared<EncodedVideoFrame>(
      data, static_cast<uint32_t>(annexb_buffer_.size()), static_cast<uint32_t>(params->width),
      static_cast<uint32_t>(params->height), 0, capture_ms, pts_us,
      is_key ? kEncodedFrameKey : kEncodedFrameDelta, static_cast<uint32_t>(params->rotation),
      codec);
  encoded->color_space_ = params->color_space;
  encoded->ssrc_ = ssrc_;
  encoded->capture_time_ms_ = capture_ms;
  encoded->pts_us_ = pts_us;
  encoded->dts_us_ = dts_us;
  encoded->render_begin_ms_ = params->render_begin_ms;
  encoded->render_end_ms_ = params->render_end_ms;
  encoded->encode_submit_ms_ = params->submit_ms;
  encoded->encode_output_ms_ = output_ms;
  encoded->output_pts_us_ = pts_ms * 1000;
  encoded->temporal_id_ = 0;
  // Ids stay within 15 bits: 32767 is followed by 0.
  picture_id_ = static_cast<uint16_t>((picture_id_ + 1) % 32768);
  encoded->picture_id_ = picture_id_;
  encoded->ref_picture_id_delta_ = 1;
  encoded->hardware_encoded_ = 1;
  encoded->key_frame_flag_ = is_key;
  // The parser runs for H.264 only. HEVC frames, and H.264 data without a readable slice QP,
  // report 0, so a zero here does not prove a real QP of zero.
  int qp = 0;
  if (codec == kVideoCodecH264) {
    bitstream_parser_.ParseBitstream(annexb_buffer_.data(), annexb_buffer_.size());
    if (!bitstream_parser_.GetLastSliceQp(&qp)) qp = 0;
  }
  encoded->qp_ = static_cast<uint8_t>(qp);
  if (VideoEncoderCallback* cb = callback_.load()) {
    // A nonzero return is logged and the frame is not offered again.
    const int ret = cb->OnEncodedImage(encoded);
    if (ret != 0) LOG_ERR << "encode callback failed, ret=" << ret;
  }
}

// An invalid time asks the session to finish all pending frames, so their callbacks can run before
// this returns. Without a session nothing is pending, and that counts as success.
int VideoToolboxEncoder::Flush() {
  if (!session_) return 0;
  return plat::VTCompressionSessionCompleteFrames(session_, plat::kCMTimeInvalid) == 0 ? 0 : -1;
}

std::vector<int> VideoToolboxEncoder::GetSupportedBufferTypes() { return {0, 15}; }

int VideoToolboxEncoder::SetRates(uint32_t bitrate_bps, uint32_t frame_rate) {
  if (InBackground()) {
    // Kept and applied at the next foreground Encode (or the next session).
    target_bitrate_bps_ = bitrate_bps;
    frame_rate_ = frame_rate;
    rates_pending_ = true;
    return -1;
  }
  // Stored before the comparison and even without a session, so the next session starts with the
  // latest rate.
  target_bitrate_bps_ = bitrate_bps;
  // The call is skipped only when both values match. A rate that a rebuilt session already
  // received from the target is not sent twice.
  if (bitrate_bps == session_bitrate_bps_ && frame_rate == frame_rate_) return 0;
  SetEncoderBitrateBps(bitrate_bps, frame_rate);
  frame_rate_ = frame_rate;
  return 0;
}

// Stores a new minimum size, which InitEncode checks in mode 0 and GetOption reports; it does not
// affect a running session. Other options are ignored and still return 0.
int VideoToolboxEncoder::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (option && option->id == kOptionMinSize) {
    // The id alone does not prove the type, so an option of another class carrying this id is left
    // unread.
    if (auto* min = dynamic_cast<VideoEncoderMinSizeOption*>(option.get())) {
      std::memcpy(min_size_, min->min_size, sizeof(min_size_));
    }
  }
  return 0;
}

// Answers by writing into the option passed in. An unknown id leaves it unchanged and also returns
// 0, so the return value does not tell whether an answer was given.
int VideoToolboxEncoder::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return 0;
  switch (option->id) {
    case kOptionIsHardware:
      option->value = 1;
      break;
    case kOptionWidthAlignment:
      option->value = 2;
      break;
    case kOptionName:
      option->text = name_;
      break;
    case kOptionMinSize:
      if (auto* least = dynamic_cast<VideoEncoderMinSizeOption*>(option.get())) {
        // The session's own smallest, or a larger one set on the encoder.
        const int32_t side = plat::VTMinimumPictureSide(SessionCodec(codec_type_));
        std::memcpy(least->min_size, min_size_, sizeof(min_size_));
        // The larger limit wins on each side: with 64 stored and a platform side of 128, the
        // answer is 128.
        least->min_size[0] = std::max(least->min_size[0], side);
        least->min_size[1] = std::max(least->min_size[1], side);
      }
      break;
    default:
      break;
  }
  return 0;
}

VideoToolboxVideoEncoderFactory::VideoToolboxVideoEncoderFactory()
    : formats_{MakeSupportedFormat(kVideoCodecH264), MakeSupportedFormat(kVideoCodecH265)} {}

// The caller owns the returned encoder; other codecs give null. An H.265 request succeeds even
// where HEVC is unavailable, because InitEncode then falls back to H.264.
VideoEncoder* VideoToolboxVideoEncoderFactory::CreateVideoEncoder(const VideoEncoderFormat& format) {
  if (format.codec_type == kVideoCodecH264 || format.codec_type == kVideoCodecH265) {
    return new VideoToolboxEncoder(format);
  }
  return nullptr;
}

}  // namespace avbase
