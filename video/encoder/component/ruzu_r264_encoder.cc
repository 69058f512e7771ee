/*
 * Drives a software H.264 encoder through the ISVCEncoder interface and delivers its output as
 * encoded frames and events to one registered callback. InitEncode creates the instance and fills
 * params_ with one of three builders; Encode then applies feedback, size changes and load
 * adaptation before it codes a picture, gathers the NAL units and calls back. params_ mirrors the
 * encoder's settings: setters change it along with an option, and RefreshParams reads it back. The
 * switches in op_ steer most choices, so those used by InitEncode must be set before it. A
 * callback and a successful InitEncode are needed before Encode.
 */
#include "video/encoder/component/ruzu_r264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "foundation/rtc_base/random.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/encoder/encoder_log.h"
#include "video/h264_bitstream/video_common.h"

namespace avbase {

namespace {

constexpr char kClass[] = "RuzuR264EncoderImpl";
// Major codes of the error events. The minor code carries the detail: for refused settings a small
// negative reason, for encoder failures usually the encoder's own return value.
constexpr int32_t kErrSettings = -12101001;
constexpr int32_t kErrCreate = -12101002;
constexpr int32_t kErrInit = -12101003;
constexpr int32_t kErrEncode = -12101004;
// Exclusive bound on the longer side: 1300 still selects CABAC, 1301 does not.
constexpr int32_t kLongSideCabacLimit = 1301;
constexpr int64_t kKeyFrameMinIntervalMs = 600;
constexpr int32_t kStartSize = 128;
constexpr char kScreenShareLabel[] = "varne_video_screen_share";

// Preset by picture size: below lo 2, up to hi 1, above 0.
int32_t PresetFromTable(int32_t table, int64_t pixels) {
  // With table 1, 640x360 (230400 pixels) and 960x540 (518400) both give 1, and 1280x720 gives 0.
  // For any other table both limits are 921600, so only a picture of exactly that many pixels,
  // such as 1280x720, gets 1.
  const int64_t lo = table == 1 ? 230400 : 921600;
  const int64_t hi = table == 1 ? 518400 : 921600;
  if (pixels < lo) return 2;
  if (pixels <= hi) return 1;
  return 0;
}

#define LOG_API VENC_LOG(LS_INFO, "api", kClass, this)
#define LOG_INFO VENC_LOG(LS_INFO, "info", kClass, this)
#define LOG_EVENT VENC_LOG(LS_INFO, "event", kClass, this)
#define LOG_VLOG VENC_LOG(LS_INFO, "vlog", kClass, this)
#define LOG_NOTAG VENC_LOG(LS_INFO, "", kClass, this)
#define LOG_VERBOSE VENC_LOG(LS_VERBOSE, "info", kClass, this)
#define LOG_WARN VENC_LOG(LS_WARNING, "info", kClass, this)
#define LOG_ERR VENC_LOG(LS_ERROR, "info", kClass, this)

int32_t DefaultCreate(ISVCEncoder** encoder) { return VaroCreateSVCEncoder(encoder); }
void DefaultDestroy(ISVCEncoder* encoder) { VaroDestroySVCEncoder(encoder); }

// Values outside the four listed cases fall back to the main profile.
uint32_t ProfileOf(uint32_t h264_profile) {
  switch (h264_profile) {
    case 1:
    case 2:
      return PROFILE_BASELINE;
    case 4:
    case 5:
      return PROFILE_HIGH;
    default:
      return PROFILE_MAIN;
  }
}

uint32_t EncodedTypeOf(int32_t encoder_type) {
  switch (encoder_type) {
    case VIDEO_FRAME_TYPE_IDR:
      return kEncodedFrameKey;
    case VIDEO_FRAME_TYPE_I:
    case VIDEO_FRAME_TYPE_P:
    case VIDEO_FRAME_TYPE_SKIP:
    case VIDEO_FRAME_TYPE_IPMIXED:
      return kEncodedFrameDelta;
    default:
      return kEncodedFrameNotSet;
  }
}

}  // namespace

RuzuR264EncoderImpl::RuzuR264EncoderImpl(const VideoEncoderFormat& format)
    : create_(DefaultCreate), destroy_(DefaultDestroy) {
  LOG_API << "ctor";
  webrtc::Random random(static_cast<uint64_t>(rtc::TimeMicros()));
  // Any start within 15 bits works, since Encode advances the id modulo 32768. The first frame
  // delivered carries the value after this one.
  picture_id_ = static_cast<uint16_t>(random.Rand(0, 0x7FFF));
  auto label = format.params.find("stream_label");
  if (label != format.params.end()) stream_label_ = label->second;
  auto ssrc = format.params.find("ssrc");
  if (ssrc != format.params.end()) {
    // Text without leading digits gives 0.
    ssrc_ = static_cast<uint32_t>(std::strtoul(ssrc->second.c_str(), nullptr, 10));
  }
  // Only the exact text "true" turns this on; a missing entry or any other spelling leaves
  // periodic key frames possible.
  auto gop = format.params.find("h264_infinite_gop");
  infinite_gop_ = gop != format.params.end() && gop->second == "true";
}

RuzuR264EncoderImpl::~RuzuR264EncoderImpl() {
  LOG_API << "dtor";
  Release();
}

// An empty function restores the default. Release uses whichever destroy function is set at that
// moment, so the pair should be changed only while no encoder exists; otherwise an instance would
// be destroyed by a function that does not match its creator.
void RuzuR264EncoderImpl::SetEncoderFunctionsForTesting(CreateFn create, DestroyFn destroy) {
  create_ = create ? std::move(create) : CreateFn(DefaultCreate);
  destroy_ = destroy ? std::move(destroy) : DestroyFn(DefaultDestroy);
}

std::string RuzuR264EncoderImpl::Bind() const {
  std::ostringstream os;
  os << ", bind={ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  return os.str();
}

void RuzuR264EncoderImpl::TraceSink(void* context, int32_t /*level*/, const char* text) {
  // Null text is replaced, because streaming a null character pointer is undefined.
  VENC_LOG(LS_INFO, "info", kClass, context) << " [vurava enc log] " << (text ? text : "");
}

// Without a callback the event is dropped, so callers need no check of their own.
void RuzuR264EncoderImpl::ReportEvent(std::shared_ptr<VideoEncoderEventBase> event) {
  if (callback_) callback_->OnEvent(std::move(event));
}

void RuzuR264EncoderImpl::SendErrorEvent(int32_t major, int32_t minor) {
  auto event = std::make_shared<VideoEncoderEventError>();
  event->imp_name = name_;
  event->major_error_code = major;
  event->minor_error_code = minor;
  event->ssrc = ssrc_;
  event->label = stream_label_;
  ReportEvent(event);
}

// All settings are checked before Release, so a refusal (-4) leaves a running encoder untouched.
// After that the old instance is gone, and a failed creation or initialisation returns -1 with no
// encoder left. `mode` selects the parameter builder, while the content mode from the settings is
// kept separately in mode_; the two are easily confused below.
int RuzuR264EncoderImpl::InitEncode(const VideoCodecSettings* settings, int mode) {
  if (!settings) {
    LOG_ERR << "no settings to encode" << Bind();
    SendErrorEvent(kErrSettings, -4);
    return -4;
  }
  LOG_API << "init encode, w=" << settings->width << ", h=" << settings->height << Bind();
  if (settings->codec.codec_type != kVideoCodecH264) {
    LOG_ERR << "wrong codec type=" << settings->codec.codec_type << Bind();
    SendErrorEvent(kErrSettings, -1);
    return -4;
  }
  if (settings->max_framerate == 0) {
    LOG_ERR << "wrong framerate" << Bind();
    SendErrorEvent(kErrSettings, -2);
    return -4;
  }
  if (settings->width == 0 || settings->height == 0) {
    LOG_ERR << "wrong size to encode" << Bind();
    SendErrorEvent(kErrSettings, -3);
    return -4;
  }
  if (mode < 0 || mode > 2) {
    LOG_ERR << "wrong mode=" << mode << Bind();
    SendErrorEvent(kErrSettings, -4);
    return -4;
  }

  const int released = Release();
  if (released != 0) return released;
  const int64_t start_ms = rtc::TimeMillis();
  ISVCEncoder* made = nullptr;
  const int32_t created = create_(&made);
  if (created != 0 || !made) {
    LOG_ERR << "failed to create vurava encoder" << Bind();
    // A creation that reports success but gives no instance is sent as -1, so the error event does
    // not carry 0.
    SendErrorEvent(kErrCreate, created != 0 ? created : -1);
    return -1;
  }
  // Stored before initialisation, so that Release can destroy the instance if InitializeExt fails.
  ruzur264_encoder_ = made;

  init_mode_ = mode;
  // Placeholder size. Encode compares the frame with these members, so the first picture of
  // another size goes through SetResolution, also in modes 1 and 2, whose builders already pass
  // the size from the settings.
  width_ = kStartSize;
  height_ = kStartSize;
  max_frame_rate_ = static_cast<float>(settings->max_framerate);
  mode_ = settings->content_mode;
  // Counted in frames: 30 frames per second and 2 seconds give 60. It stays 0 in mode 0 and with
  // an infinite GOP.
  key_frame_interval_ = 0;
  if (mode != 0 && !infinite_gop_) {
    key_frame_interval_ = static_cast<uint32_t>(settings->max_framerate) * settings->key_frame_interval_s;
  }
  profile_ = ProfileOf(settings->codec.h264_profile);
  num_temporary_layers_ = settings->codec.temporal_layers;
  max_qp_ = static_cast<int32_t>(settings->codec.max_qp);
  min_qp_ = static_cast<int32_t>(settings->codec.min_qp);
  threads_ = settings->profile_hint;
  // Overrides the layer count of the settings. The disable switch is tested afterwards and
  // therefore wins, also for this content mode.
  if (mode_ == 1) num_temporary_layers_ = 3;
  if (op_.b_op_disable_svc_) {
    num_temporary_layers_ = 1;
    LOG_NOTAG << "this=" << ruzur264_encoder_ << ", vurava disables svc!";
  }
  max_bps_ = settings->max_bitrate_kbps * 1000;
  target_bps_ = settings->start_bitrate_kbps * 1000;

  // For content mode 0 the switches replace the minimum QP and nearly always the maximum. Without
  // the 45 switch the maximum is 34; with it, modes 1 and 2 take 45 and mode 0 looks the value up,
  // index 1 giving 36. An index outside 0 to 3 keeps the maximum from the settings. Only
  // BuildParamsMode0 passes this range to InitializeExt; in the other modes it takes effect
  // through SetResolution or SetQPNormal.
  if (mode_ == 0) {
    if (op_.b_op_camera_min_qp_8_) {
      min_qp_ = 8;
    } else {
      min_qp_ = op_.i_op_camera_min_qp_15_ == 1 ? 15 : 22;
    }
    if (!op_.b_op_camera_max_qp_45_) {
      max_qp_ = 34;
    } else if (mode != 0) {
      max_qp_ = 45;
    } else if (op_.i_op_camera_max_qp_index_ >= 0 && op_.i_op_camera_max_qp_index_ <= 3) {
      static constexpr int32_t kMaxQpByIndex[4] = {42, 36, 33, 30};
      max_qp_ = kMaxQpByIndex[op_.i_op_camera_max_qp_index_];
    }
    // The start size always yields 1 here. SetResolution decides again from the real size when
    // b_op_cabac_by_resolution_ is on.
    entropy_cabac_ = std::max(width_, height_) < kLongSideCabacLimit ? 1 : 0;
  } else if (mode == 0) {
    min_qp_ = op_.b_op_screen_low_min_qp_ ? 15 : 26;
    max_qp_ = op_.b_op_screen_max_qp_45_ ? 45 : 34;
  }
  // Makes AdaptPerFrame widen the QP range to 1 to 51 before pictures are coded.
  force_standard_ = settings->codec.info_flag != 0;

  // Cleared first, so values of an earlier session cannot survive in fields that the builder
  // leaves alone.
  std::memset(&params_, 0, sizeof(params_));
  if (mode == 0) {
    BuildParamsMode0();
  } else if (mode == 1) {
    BuildParamsMode1(*settings);
  } else {
    BuildParamsMode2(*settings);
  }
  // Intra block copy and resolution change without re-initialisation make
  // streams standard decoders cannot read; the publishing path never asks.
  if (op_.b_op_non_stand_scc_) {
    LOG_WARN << "non-standard coding refused on publishing path, field=b_op_non_stand_scc_ (bEnableIBC)"
             << Bind();
  }
  if (op_.b_op_non_stand_rcc_) {
    LOG_WARN << "non-standard coding refused on publishing path, field=b_op_non_stand_rcc_ (bEnableRCC)"
             << Bind();
  }
  // Written after the builder, so neither encoder defaults nor a builder can leave these tools on
  // when InitializeExt reads the struct.
  params_.bEnableIBC = false;
  params_.bEnableRCC = false;

  LOG_INFO << "init vurava encoder, numTempLayer=" << params_.iTemporalLayerNum
           << ", iusage=" << params_.iUsageType << ", ibc=" << params_.bEnableIBC
           << ", sccopt=" << params_.bSCCOpt << ", rcc=" << params_.bEnableRCC
           << ", LTR=" << params_.bEnableLongTermReference << ", numLTRRef=" << params_.iLTRRefNum
           << ", sct0=" << params_.bSceneChangeT0 << ", numRef=" << params_.iNumRefFrame
           << ", force_standard=" << force_standard_ << ", ruzur264_encoder_=" << ruzur264_encoder_
           << Bind();

  // The trace options are set before InitializeExt, so that messages from initialisation itself
  // reach the log.
  int32_t trace_level = 4;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
  VaroTraceCallback sink = &RuzuR264EncoderImpl::TraceSink;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &sink);
  const int32_t init_result = ruzur264_encoder_->InitializeExt(&params_);

  // Sent for a failed initialisation as well, with the nonzero result and ahead of the error
  // event. The size reported is the start size, not the one in the settings.
  if (callback_) {
    auto event = std::make_shared<VideoEncoderEventCreate>();
    event->imp_name = name_;
    event->width = width_;
    event->height = height_;
    event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start_ms);
    event->result = init_result;
    ReportEvent(event);
  }
  if (init_result != 0) {
    LOG_ERR << "failed to init vurava encoder, ruzur264_encoder_=" << ruzur264_encoder_
            << ", w=" << params_.iPicWidth << ", h=" << params_.iPicHeight
            << ", iusage=" << params_.iUsageType << ", ibc=" << params_.bEnableIBC
            << ", rcc=" << params_.bEnableRCC << ", preset=" << params_.iPreset
            << ", sccopt=" << params_.bSCCOpt << ", sct0=" << params_.bSceneChangeT0
            << ", fps=" << params_.fMaxFrameRate << ", maxbps=" << params_.iMaxBitrate
            << ", targetbps=" << params_.iTargetBitrate << ", numTL=" << params_.iTemporalLayerNum
            << ", numRef=" << params_.iNumRefFrame << ", LTR=" << params_.bEnableLongTermReference
            << ", numLTRRef=" << params_.iLTRRefNum << Bind();
    SendErrorEvent(kErrInit, init_result);
    // Also sends the destroy event, so a listener sees create, error and destroy in that order.
    Release();
    return -1;
  }

  int32_t format = VIDEO_FORMAT_I420;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  SProfileInfo profile{0, static_cast<int32_t>(profile_)};
  // A refused profile is only logged; initialisation goes on with the profile the encoder already
  // has.
  if (ruzur264_encoder_->SetOption(ENCODER_OPTION_PROFILE, &profile) != 0) {
    LOG_ERR << "failed to set vurava profile" << Bind();
  }
  int32_t interval_ms = 1000;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval_ms);
  // Two-slice screen content starts with preset 2, everything else with -1, which replaces the
  // preset the builder passed to InitializeExt. SetPreset also reads params_ back, so from here on
  // it holds what the encoder reports.
  SetPreset(op_.b_op_screen_two_slices_ && mode_ == 1 ? 2 : -1);

  LOG_API << "init encode success" << Bind();
  // Kept for the first-frame event, which reports it as the creation cost.
  init_cost_ms_ = static_cast<uint32_t>(rtc::TimeMillis() - start_ms);
  return 0;
}

// Takes size and rates straight from the settings and fixes the rest: one temporal layer, one
// slice, main profile and QP 15 to 40. The layer count, profile and QP range that InitEncode
// worked out are not used here; key_frame_interval_ is. GetDefaultParams has to come first,
// because it fills the same struct and would overwrite later choices.
void RuzuR264EncoderImpl::BuildParamsMode1(const VideoCodecSettings& s) {
  ruzur264_encoder_->GetDefaultParams(&params_);
  params_.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params_.iPicWidth = s.width;
  params_.iPicHeight = s.height;
  params_.iTargetBitrate = static_cast<int32_t>(s.start_bitrate_kbps * 1000);
  params_.iMaxBitrate = static_cast<int32_t>(s.max_bitrate_kbps * 1000);
  params_.iRCMode = RC_BITRATE_MODE;
  params_.fMaxFrameRate = static_cast<float>(s.max_framerate);
  params_.iTemporalLayerNum = 1;
  params_.iSpatialLayerNum = 1;
  // The single spatial layer repeats the size, frame rate and bitrates of the whole stream, so a
  // change to one set has to be made in the other too.
  SSpatialLayerConfig& layer = params_.sSpatialLayers[0];
  layer.iVideoWidth = s.width;
  layer.iVideoHeight = s.height;
  layer.fFrameRate = static_cast<float>(s.max_framerate);
  layer.iSpatialBitrate = params_.iTargetBitrate;
  layer.iMaxSpatialBitrate = params_.iMaxBitrate;
  layer.uiProfileIdc = PROFILE_MAIN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  params_.uiIntraPeriod = key_frame_interval_;
  params_.iMaxQp = 40;
  params_.iMinQp = 15;
  params_.iEntropyCodingModeFlag = 1;
  params_.iLoopFilterDisableIdc = 0;
  params_.bEnableLongTermReference = false;
  params_.bEnableFrameSkip = false;
  params_.bSimulcastAVC = false;
  params_.bEnableDenoise = false;
  params_.bEnableBackgroundDetection = false;
  params_.bEnableSceneChangeDetect = false;
  params_.bSCCOpt = true;
  params_.bCalcPSNR = false;
  params_.bEnableIBC = false;
  params_.iTLWIdx = 0;
  params_.iPreset = 1;
}

// Differs from BuildParamsMode1 mainly in what it leaves to GetDefaultParams: usage type, QP range
// and preset stay at the encoder's defaults. It fixes level 4.1, one reference frame and medium
// complexity instead.
void RuzuR264EncoderImpl::BuildParamsMode2(const VideoCodecSettings& s) {
  ruzur264_encoder_->GetDefaultParams(&params_);
  params_.iPicWidth = s.width;
  params_.iPicHeight = s.height;
  params_.fMaxFrameRate = static_cast<float>(s.max_framerate);
  params_.iTargetBitrate = static_cast<int32_t>(s.start_bitrate_kbps * 1000);
  params_.iMaxBitrate = static_cast<int32_t>(s.max_bitrate_kbps * 1000);
  params_.iRCMode = RC_BITRATE_MODE;
  params_.uiIntraPeriod = key_frame_interval_;
  params_.iTemporalLayerNum = 1;
  params_.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = params_.sSpatialLayers[0];
  layer.iVideoWidth = s.width;
  layer.iVideoHeight = s.height;
  layer.fFrameRate = static_cast<float>(s.max_framerate);
  layer.iSpatialBitrate = params_.iTargetBitrate;
  layer.iMaxSpatialBitrate = params_.iMaxBitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  layer.uiProfileIdc = PROFILE_MAIN;
  layer.uiLevelIdc = LEVEL_4_1;
  params_.iEntropyCodingModeFlag = 1;
  params_.iNumRefFrame = 1;
  params_.iMultipleThreadIdc = 0;
  params_.iLoopFilterDisableIdc = 0;
  params_.bEnableDenoise = false;
  params_.bEnableBackgroundDetection = false;
  params_.bEnableAdaptiveQuant = false;
  params_.bEnableSceneChangeDetect = false;
  params_.bEnableFrameSkip = false;
  params_.iComplexityMode = MEDIUM_COMPLEXITY;
  params_.eSpsPpsIdStrategy = CONSTANT_ID;
}

// Reads the members InitEncode has prepared rather than the settings, so it must run after them.
// The size is the placeholder size; the first call of SetResolution supplies the real one.
void RuzuR264EncoderImpl::BuildParamsMode0() {
  ruzur264_encoder_->GetDefaultParams(&params_);
  const bool screen = mode_ == 1;
  if (screen) {
    params_.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params_.bSCCOpt = true;
  } else {
    params_.iUsageType = CAMERA_VIDEO_REAL_TIME;
  }
  params_.iPicWidth = width_;
  params_.iPicHeight = height_;
  params_.iTargetBitrate = static_cast<int32_t>(target_bps_);
  params_.iMaxBitrate = static_cast<int32_t>(max_bps_);
  if (op_.b_op_constant_sps_pps_id_) params_.eSpsPpsIdStrategy = CONSTANT_ID;
  params_.iTLWIdx = 0;
  params_.bSCCOpt = true;
  params_.bEnableBackgroundDetection = false;
  extra_param_flag_ = op_.b_op_extra_param_flag_ != 0;
  if (force_standard_) LOG_INFO << "vurava force use standard encoder for file recorder" << Bind();
  params_.fMaxFrameRate = max_frame_rate_;
  params_.bEnableFrameSkip = false;
  params_.uiIntraPeriod = key_frame_interval_;
  params_.uiMaxNalSize = 0;
  params_.iMultipleThreadIdc = threads_;
  SSpatialLayerConfig& layer = params_.sSpatialLayers[0];
  layer.iVideoWidth = params_.iPicWidth;
  layer.iVideoHeight = params_.iPicHeight;
  layer.fFrameRate = params_.fMaxFrameRate;
  layer.iSpatialBitrate = params_.iTargetBitrate;
  layer.iMaxSpatialBitrate = params_.iMaxBitrate;
  params_.iTemporalLayerNum = num_temporary_layers_;
  LOG_INFO << "3stream num_temporary_layers_=" << static_cast<char>(num_temporary_layers_)
           << " RuzuR264 version is " << "1" << "." << "8" << Bind();
  layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  params_.iMaxQp = max_qp_;
  params_.iMinQp = min_qp_;
  if (!screen) {
    if (std::max(width_, height_) < kLongSideCabacLimit) params_.iEntropyCodingModeFlag = entropy_cabac_;
    // Fast convergence at start needs both switches. The difference of 40 is the one SetFastQp
    // sends, so turning the feature on later gives the same behaviour.
    if (op_.b_op_camera_max_qp_45_ && op_.b_op_camera_fast_converge_) {
      params_.bRCFastConverge = true;
      params_.iQpFrameDiff = 40;
    }
  }
  params_.iRCMode = RC_BITRATE_MODE;
  // Only the value 1 turns long-term references on. With 0, HandleFeedback switches them off again
  // if params_ shows them enabled; other values leave the current state alone.
  if (op_.i_op_ltr_mode_ == 1) {
    params_.bEnableLongTermReference = true;
    params_.iLTRRefNum = 1;
    params_.iLtrMarkPeriod = num_temporary_layers_ == 3 ? 1 : 2;
    LOG_INFO << "vurava enables LTR" << Bind();
  }
  params_.bEnableSceneChangeDetect = false;
  params_.bEnableAdaptiveQuant = false;
  params_.bCalcPSNR = op_.b_op_calc_psnr_ != 0;
  if (params_.bCalcPSNR) LOG_INFO << "vurava set bCalcPSNR" << Bind();
  params_.bSceneChangeT0 = op_.b_op_scene_change_t0_ != 0;
  // Has to follow the general assignments above, since it replaces both the thread setting and the
  // single slice.
  if (screen && op_.b_op_screen_two_slices_) {
    params_.iMultipleThreadIdc = 0;
    layer.sSliceArgument.uiSliceNum = 2;
  }
  params_.sameMinMaxQpSvc = true;
}

// Sends the whole struct, so each field edited in params_ since the last exchange takes effect
// too, not only the one the caller has in mind.
void RuzuR264EncoderImpl::ApplyParams() {
  if (ruzur264_encoder_) ruzur264_encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params_);
}

// Overwrites params_ with the encoder's view. Edits not yet sent are lost, so callers send their
// options first and read back afterwards.
void RuzuR264EncoderImpl::RefreshParams() {
  if (ruzur264_encoder_) ruzur264_encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params_);
}

// Returns 0 without an event when there is no instance, so InitEncode and the destructor may call
// it at any time. Picture id, key frame times and the first-frame flag are left as they are: a
// re-initialised encoder continues the numbering and does not report a first frame again.
int RuzuR264EncoderImpl::Release() {
  LOG_API << "release";
  if (!ruzur264_encoder_) return 0;
  const int64_t start_ms = rtc::TimeMillis();
  const int32_t uninit = ruzur264_encoder_->Uninitialize();
  if (uninit != 0) {
    // The encoder is destroyed all the same.
    LOG_ERR << "vurava uninitialize failed, ret=" << uninit << ", ruzur264_encoder_=" << ruzur264_encoder_
            << Bind();
  }
  destroy_(ruzur264_encoder_);
  // The null pointer is what the setters and Encode test, so calls after this point turn into
  // early returns.
  ruzur264_encoder_ = nullptr;
  if (callback_) {
    auto event = std::make_shared<VideoEncoderEventDestroy>();
    event->imp_name = name_;
    event->result = 0;
    event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start_ms);
    ReportEvent(event);
  }
  return 0;
}

// The pointer is not owned. It must stay valid until it is replaced or this object is gone,
// because the destructor's Release still reports a destroy event through it.
int RuzuR264EncoderImpl::RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) {
  LOG_API << "register encode complete callback=" << static_cast<const void*>(callback);
  callback_ = callback;
  return 0;
}

// Runs at the start of Encode, once the frame has passed its checks, and needs an existing
// encoder. A pending LTR switch-off is applied first, then the feedback words are handled, and
// last a request for a standard stream.
void RuzuR264EncoderImpl::HandleFeedback(const VideoFrame& frame) {
  if (op_.i_op_ltr_mode_ == 0 && params_.bEnableLongTermReference) {
    SLTRConfig ltr{false, 0};
    ruzur264_encoder_->SetOption(ENCODER_OPTION_LTR, &ltr);
    params_.bEnableLongTermReference = false;
    LOG_INFO << "this=" << ruzur264_encoder_ << ", disable LTR" << Bind();
  }
  if (frame.has_feedback && frame.feedback_count > 0) {
    // The count comes from remote receivers: never read past the ten words.
    uint32_t count = frame.feedback_count;
    if (count > kMaxFeedbackWords) {
      if (!feedback_count_logged_) {
        LOG_WARN << "this=" << ruzur264_encoder_ << ", feedback count=" << count << " above "
                 << kMaxFeedbackWords << ", only the first are read" << Bind();
        feedback_count_logged_ = true;
      }
      count = kMaxFeedbackWords;
    }
    // One clock reading serves all words, so the intervals are measured from the same moment.
    const int64_t now = rtc::TimeMillis();
    for (uint32_t i = 0; i < count; ++i) HandleFeedbackWord(frame.feedback_words[i], now);
  }
  const uint8_t request = frame.standard_stream_request;
  if (request != 1 && request != 2) return;
  // In mode 0 a request matters only while the tool it names is on. In the other modes each
  // request goes to SetStandardStream, which also sends the full parameters again.
  if (init_mode_ == 0) {
    if ((params_.bEnableIBC && request == 1) || (params_.bEnableRCC && request == 2)) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", encoder received standard stream request="
               << static_cast<int>(request) << ", need to reset-encoder!" << Bind();
      SetStandardStream(request);
    }
    return;
  }
  LOG_INFO << "encoder received standard stream request=" << static_cast<int>(request)
           << ", need to reset-encoder!" << Bind();
  SetStandardStream(request);
}

// Bits 47 and up tell the two layouts apart. If they are zero, the word is a marking:
// 0x0000000500020004 gives type 4, IDR id 2 and frame 5. Otherwise it asks for recovery:
// 0x0000890100020007 gives last correct frame 7, IDR id 2, PPS id 1 and current frame 9.
void RuzuR264EncoderImpl::HandleFeedbackWord(uint64_t word, int64_t now) {
  const uint32_t idr = static_cast<uint32_t>((word >> 16) & 0xFFFF);
  if ((word >> 47) == 0) {
    const uint32_t type = static_cast<uint32_t>(word & 0xFF);
    const int32_t frame_num = static_cast<int32_t>((word >> 32) & 0x7FFF);
    SLTRMarkingFeedback marking{type, idr, frame_num, 0};
    // Updated for each marking word of any type; the recovery branch uses it to see whether the
    // receiver has been heard from lately.
    last_feedback_ms_ = now;
    if (frame_num == 0) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", encoder received idr=" << idr
               << " feedback, this=" << ruzur264_encoder_ << Bind();
    } else if (type == 3) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", encoder received resolution changing feedback" << Bind();
    }
    // Only type 4 is passed to the encoder; other types merely refresh the time above.
    if (type == 4) {
      LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", encoder received LTR_Marking_Feedback! frameNum="
                  << frame_num << ", idrNr=" << idr << ", this=" << ruzur264_encoder_ << Bind();
      ruzur264_encoder_->SetOption(ENCODER_LTR_MARKING_FEEDBACK, &marking);
    }
    return;
  }
  SLTRRecoverRequest request{};
  request.uiFeedbackType = 1;
  request.uiIDRPicId = idr;
  request.uiPPSId = static_cast<uint32_t>((word >> 32) & 0xFF);
  // The narrow signed cast turns 0xFFFF into -1.
  request.iLastCorrectFrameNum = static_cast<int16_t>(word & 0xFFFF);
  request.iCurrentFrameNum = static_cast<int32_t>((word >> 40) & 0x7F);
  request.iLayerId = 0;
  LOG_INFO << "this=" << ruzur264_encoder_ << ", encoder received ltr recovery request, rpsi_nat_str=" << word
           << ", lastCorFn=" << request.iLastCorrectFrameNum << ", IDRNr=" << idr
           << ", curFn=" << request.iCurrentFrameNum << ", this=" << ruzur264_encoder_ << Bind();
  // After a marking within the last five seconds, an IDR answer needs more than 3 seconds since
  // the last key frame, otherwise more than 1 second. With now = 10000, last marking 8000 and last
  // key frame 7500, the interval is 3000 and 2500 have passed, so no IDR is allowed.
  const int64_t interval = now - last_feedback_ms_ < 5000 ? 3000 : 1000;
  request.bIDRFrameAllowed = now - last_key_frame_ms_ > interval;
  LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", encoder receive LTR_RECOVERY_REQUEST! idrInterval="
              << interval << ", IAllowed=" << request.bIDRFrameAllowed << Bind();
  // Content mode 1 forwards at most one request per interval; other content modes forward each
  // one.
  if (mode_ != 1 || now - last_recovery_request_ms_ > interval) {
    ruzur264_encoder_->SetOption(ENCODER_LTR_RECOVERY_REQUEST, &request);
    last_recovery_request_ms_ = now;
  }
}

// Narrows the QP range for a key frame that follows the previous one too closely. With the last
// key frame at 10000 and an interval of 2000, a start at 11500 is limited and one at 12000 is not.
// A result of true obliges the caller to call SetQPNormal after the picture. Before any key frame
// time is recorded (-1) nothing is limited.
bool RuzuR264EncoderImpl::ApplyKeyFrameQpLimit(int64_t start) {
  if (!op_.b_op_key_frame_qp_limit_ || last_key_frame_ms_ == -1 ||
      start >= last_key_frame_ms_ + op_.i_op_min_qplimit_interval_) {
    return false;
  }
  LOG_INFO << "this=" << ruzur264_encoder_ << ", set QP limit=" << start
           << " i_op_min_qplimit_interval_=" << op_.i_op_min_qplimit_interval_
           << " last_key_frame=" << last_key_frame_ms_ << " now=" << start << Bind();
  SetQPLimit(0, 0);
  return true;
}

void RuzuR264EncoderImpl::AdaptPerFrame() {
  if (op_.b_op_non_stand_scc_ || op_.i_op_preset_table_ > 0) AdaptToEncodeTime();

  // Sent only while params_ shows a narrower range, which avoids repeating the option for each
  // picture. If SetMinMaxQP or SetResolution narrows the range later, the next picture widens it
  // again.
  if (force_standard_ && (params_.iMinQp > 1 || params_.iMaxQp <= 50)) {
    params_.iMinQp = 1;
    params_.iMaxQp = 51;
    SMinMaxQp range{1, 51};
    ruzur264_encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &range);
    RefreshParams();
  }

  // Goes from one layer to three and not back: clearing the switch later leaves the three layers
  // in place.
  if (op_.b_op_raise_temporal_layers_ && params_.iTemporalLayerNum == 1) {
    LOG_INFO << "this=" << ruzur264_encoder_
             << ", vurava set temporal layer num=3 from 1, due to !1v1 or bad network" << Bind();
    params_.iTemporalLayerNum = 3;
    ApplyParams();
  }
  // Exactly 10 frames per second counts as high. The count moves only between 2 and 3; a stream
  // with one layer is not touched here.
  if (mode_ == 1 && op_.b_op_screen_temporal_by_fps_) {
    if (screen_frame_rate_ >= 10 && params_.iTemporalLayerNum == 2) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", vurava set temporal layer num=3 from " << 2
               << ", due to max fps(" << screen_frame_rate_ << ") > 10" << Bind();
      params_.iTemporalLayerNum = 3;
      ApplyParams();
    } else if (screen_frame_rate_ < 10 && params_.iTemporalLayerNum == 3) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", vurava set temporal layer num=2 from 3, due to max fps("
               << screen_frame_rate_ << ") < 10" << Bind();
      params_.iTemporalLayerNum = 2;
      ApplyParams();
    }
  }
}

// Judges the load by encoding time times frame rate, where 1000 means the whole frame interval is
// used. At 30 frames per second, 41 ms gives 1230 (slow), 40 ms gives 1200 (neutral), 20 ms gives
// 600 (fast) and 13 ms gives 390 (very fast). The time comes from the previous picture. Runs of
// such pictures, not single ones, trigger a change.
void RuzuR264EncoderImpl::AdaptToEncodeTime() {
  const int32_t fps = enc_fps_;
  // Nothing measured yet: every count would pass a zero threshold.
  if (fps <= 0) return;
  const int64_t measure = static_cast<int64_t>(enc_time_ms_) * fps;
  if (measure >= 1201) {
    ++slow_frames_;
    fast_frames_ = 0;
    very_fast_frames_ = 0;
  } else if (measure <= 699) {
    ++fast_frames_;
    slow_frames_ = 0;
    // A picture that is fast but not very fast leaves this count as it is. It therefore counts the
    // very fast pictures within an unbroken run of fast ones; only a slow or neutral picture
    // resets it.
    if (measure <= 399) ++very_fast_frames_;
  } else {
    slow_frames_ = fast_frames_ = very_fast_frames_ = 0;
  }
  const bool screen = params_.iUsageType == SCREEN_CONTENT_REAL_TIME;
  const bool camera = params_.iUsageType == CAMERA_VIDEO_REAL_TIME;
  const int64_t f = fps;
  // Limits are in pictures, scaled by the frame rate so that they stand for seconds: at 30 frames
  // per second, two seconds are 60 slow pictures in a row.
  if (slow_frames_ >= 2 * f) {
    if (screen) {
      if (op_.b_op_screen_two_slices_ && params_.sSpatialLayers[0].sSliceArgument.uiSliceNum == 1) {
        LOG_INFO << "this=" << ruzur264_encoder_
                 << ", encoding too slow: actual encT>1.2*default encT! lasts 2 seconds " << slow_frames_
                 << " frames! set sliceNum=2!" << Bind();
        slow_frames_ = 0;
      } else if (slow_frames_ >= 3 * f && params_.bEnableIBC && params_.iEncSpeedupIdx == 0) {
        LOG_INFO << "this=" << ruzur264_encoder_
                 << ", encoding too slow: actual encT>1.2*default encT! lasts 3 seconds " << slow_frames_
                 << " frames! set speedupIdx=1!" << Bind();
        SetSpeedup(1);
        slow_frames_ = 0;
      }
    } else if (camera && params_.iPreset >= 1 && op_.i_op_preset_table_ > 0) {
      LOG_INFO << "this=" << ruzur264_encoder_
               << ", encoding too slow: actual encT>1.2*default encT! lasts 3 seconds " << slow_frames_
               << " frames! set preset=" << params_.iPreset - 1 << Bind();
      // Slow camera encoding steps down one preset at a time, with 0 as the floor. Clearing the
      // count makes the new preset prove itself for two more seconds before the next step.
      SetPreset(params_.iPreset - 1);
      slow_frames_ = 0;
    }
  } else if (fast_frames_ >= 4 * f) {
    if (screen) {
      if (params_.iEncSpeedupIdx == 1 && params_.bEnableIBC) {
        LOG_INFO << "this=" << ruzur264_encoder_
                 << ", encoding fast enough: actual encT<0.7*default encT! lasts 5 seconds " << fast_frames_
                 << " frames! set speedupIdx=0" << Bind();
        SetSpeedup(0);
        fast_frames_ = very_fast_frames_ = 0;
      } else if (very_fast_frames_ >= 30 * f && op_.b_op_screen_two_slices_ &&
                 params_.sSpatialLayers[0].sSliceArgument.uiSliceNum == 2) {
        LOG_INFO << "this=" << ruzur264_encoder_
                 << ", encoding fast enough: actual encT<0.4*default encT! lasts 30 seconds "
                 << very_fast_frames_ << " frames! set sliceNum=1" << Bind();
        fast_frames_ = very_fast_frames_ = 0;
      }
    } else if (camera && op_.i_op_preset_table_ > 0) {
      // A preset of 0 or below goes up one step after four seconds of fast pictures. The step from
      // 1 to 2 asks for far more evidence, 30 seconds of very fast pictures or 900 at 30 frames
      // per second, which keeps the preset from swinging back and forth.
      if (params_.iPreset <= 0) {
        LOG_INFO << "this=" << ruzur264_encoder_
                 << ", encoding fast enough: actual encT<0.7*default encT! lasts 5 seconds " << fast_frames_
                 << " frames! set preset=" << params_.iPreset + 1 << Bind();
        SetPreset(params_.iPreset + 1);
        fast_frames_ = very_fast_frames_ = 0;
      } else if (params_.iPreset == 1 && very_fast_frames_ >= 30 * f) {
        LOG_INFO << "this=" << ruzur264_encoder_
                 << ", encoding fast enough: actual encT<0.4*default encT! lasts 30 seconds " << fast_frames_
                 << " frames! set preset=" << 2 << Bind();
        SetPreset(2);
        fast_frames_ = very_fast_frames_ = 0;
      }
    }
  }
}

// Sends the parameters with the temporal layer count raised to num_temporary_layers_ and, with
// `restore`, a second time with the former count. With 2 active layers out of 3 the encoder is
// given 3 and then 2. Without `restore`, params_ keeps the raised count. If neither switch is on,
// or no layer is spare, there is a single send.
void RuzuR264EncoderImpl::ApplyWithSpareTemporalLayers(bool restore) {
  const int32_t saved = params_.iTemporalLayerNum;
  if ((op_.b_op_screen_temporal_by_fps_ || op_.b_op_raise_temporal_layers_) && saved < num_temporary_layers_) {
    params_.iTemporalLayerNum = num_temporary_layers_;
  }
  ApplyParams();
  if (restore && params_.iTemporalLayerNum != saved) {
    params_.iTemporalLayerNum = saved;
    ApplyParams();
  }
}

// Gives the distance to the reference picture, counting two steps of picture order per frame:
// order 20 with reference 18 gives 1. A negative difference means the 16-bit order has wrapped: 2
// with reference 65534 gives -65532, then 4 after the correction, hence 2.
uint8_t RuzuR264EncoderImpl::RefPictureIdDelta(const SFrameBSInfo& info) {
  LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", idrid=" << info.uiIdrPicId << " poc=" << info.iCodedPoc
              << Bind();
  int64_t d = static_cast<int64_t>(info.iCodedPoc) - info.iRefPoc;
  if (d < 0) {
    d += 65536;
    LOG_INFO << "this=" << ruzur264_encoder_ << ", idrid=" << info.uiIdrPicId << " poc=" << info.iCodedPoc
             << ", refpoc=" << info.iRefPoc << ". Poc reached max and re-start" << Bind();
  }
  uint8_t delta = static_cast<uint8_t>(d >> 1);
  if (d >= 10) {
    LOG_INFO << "this=" << ruzur264_encoder_ << ", RuzuR264 frame encoding ltr recovery frame"
             << ", ref_pic_id_delta=" << static_cast<int>(delta) << ", picid=" << (picture_id_ + 1) % 32768
             << ", curPoc=" << info.iCodedPoc << ", refPoc=" << info.iRefPoc << Bind();
    // A difference of 10 or more is logged as a recovery frame and delivered as 0, the same value
    // Encode gives to frames that are not delta frames. This also covers distances too large for
    // the 8-bit result.
    delta = 0;
  }
  return delta;
}

// Returns -7 without an encoder or callback, -4 for a refused picture, -1 when encoding fails, and
// 1 when the encoder skipped the picture. A result of 0 does not prove that an image was
// delivered: it is also returned when only feedback was handled or no bytes came out. Output
// reaches the callback before this method returns.
int RuzuR264EncoderImpl::Encode(std::shared_ptr<VideoFrame> frame, int frame_type) {
  if (!ruzur264_encoder_) {
    LOG_ERR << "vurava not initialized";
    return -7;
  }
  if (!callback_) {
    LOG_ERR << "callback is null";
    return -7;
  }
  if (!frame || frame->type_ != kVideoFrameI420) {
    LOG_ERR << "wrong frame type=" << (frame ? frame->type_ : -1);
    return -4;
  }
  const int fw = static_cast<int>(frame->width_);
  const int fh = static_cast<int>(frame->height_);
  // Planes the encoder would read past are refused.
  const int chroma_w = (fw + 1) / 2;
  // The chroma width is rounded up, so a picture 101 pixels wide needs chroma strides of at least
  // 51. The bound of 16384 per side keeps an I420 picture at or below 402653184 bytes, within a
  // 32-bit int.
  if (fw <= 0 || fh <= 0 || fw > 16384 || fh > 16384 || !frame->DataY() || !frame->DataU() ||
      !frame->DataV() || frame->strides_[0] < fw || frame->strides_[1] < chroma_w ||
      frame->strides_[2] < chroma_w) {
    LOG_ERR << "wrong frame, w=" << fw << ", h=" << fh << ", strides=" << frame->strides_[0] << "/"
            << frame->strides_[1] << "/" << frame->strides_[2];
    return -4;
  }
  // The coder takes a macroblock's size and more.
  if (fw < kMinPictureSide || fh < kMinPictureSide) {
    // The warning appears once per object, while each picture that is too small is still refused.
    if (!told_too_small_) {
      told_too_small_ = true;
      LOG_WARN << "refused a " << fw << "x" << fh << " picture: it encodes pictures of " << kMinPictureSide
               << "x" << kMinPictureSide << " and larger" << Bind();
    }
    return -4;
  }
  const int64_t start = rtc::TimeMillis();
  HandleFeedback(*frame);
  // A call with type 0 only delivers the feedback attached to the frame; nothing is coded.
  if (frame_type == 0) return 0;

  bool qp_limited = false;
  bool force_idr = false;
  // Mode 0 honours each key frame request. In the other modes a request is dropped, not postponed,
  // until more than 600 ms have passed since the last recorded key frame: with that at 1000, a
  // request at 1600 codes an ordinary picture and one at 1601 forces a key frame.
  if (init_mode_ == 0) {
    force_idr = frame_type == 1;
  } else {
    force_idr = frame_type == 1 &&
                (last_key_frame_ms_ == -1 || start - last_key_frame_ms_ > kKeyFrameMinIntervalMs);
    if (mode_ == 0 && op_.b_op_camera_max_qp_45_) SetFastQp(true);
  }
  if (force_idr) {
    ruzur264_encoder_->ForceIntraFrame(true, -1);
    LOG_INFO << "this=" << ruzur264_encoder_ << ", force encode key frame" << Bind();
    qp_limited = ApplyKeyFrameQpLimit(start);
  }

  // The first picture normally takes this path too, because the members still hold the start size.
  // The encoder must know the new size before EncodeFrame receives a picture of it.
  if (fw != width_ || fh != height_) {
    const int32_t old_w = width_;
    const int32_t old_h = height_;
    width_ = fw;
    height_ = fh;
    const int64_t t0 = rtc::TimeMillis();
    SetResolution();
    if (callback_) {
      auto event = std::make_shared<VideoEncoderEventReconfigure>();
      event->imp_name = name_;
      event->old_width = old_w;
      event->old_height = old_h;
      event->new_width = width_;
      event->new_height = height_;
      event->reason = 1;
      event->result = 0;
      event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - t0);
      ReportEvent(event);
    }
  }

  SSourcePicture picture{};
  picture.iColorFormat = VIDEO_FORMAT_I420;
  for (int i = 0; i < 3; ++i) picture.iStride[i] = frame->strides_[i];
  // The plane pointers are borrowed, not copied. The shared pointer `frame` keeps them alive
  // during EncodeFrame, and the casts are needed because the picture struct takes non-const
  // pointers.
  picture.pData[0] = const_cast<uint8_t*>(frame->DataY());
  picture.pData[1] = const_cast<uint8_t*>(frame->DataU());
  picture.pData[2] = const_cast<uint8_t*>(frame->DataV());
  picture.iPicWidth = fw;
  picture.iPicHeight = fh;
  picture.uiTimeStamp = frame->time_ms_;

  // Placed after the size change, which refreshes params_, and before EncodeFrame, so that
  // adjustments apply to this very picture.
  AdaptPerFrame();

  ++submitted_frames_;
  SFrameBSInfo info;
  // With a zeroed result, an encoder that fills in nothing is read as having produced no layers.
  std::memset(&info, 0, sizeof(info));
  const int64_t encode_start = rtc::TimeMillis();
  const int32_t result = ruzur264_encoder_->EncodeFrame(&picture, &info);
  const int64_t encode_end = rtc::TimeMillis();
  // Measured for failed pictures too. AdaptToEncodeTime uses both values on the next call, with
  // the rate rounded to whole frames.
  enc_time_ms_ = static_cast<int32_t>(encode_end - encode_start);
  enc_fps_ = static_cast<int32_t>(std::lround(max_frame_rate_));
  // Comes before the failure check, so a failed picture cannot leave the key frame QP limit in
  // force.
  if (qp_limited) SetQPNormal();
  if (result != 0) {
    LOG_ERR << "RuzuR264 frame encoding failed, EncodeFrame ret=" << result << Bind();
    SendErrorEvent(kErrEncode, result);
    return -1;
  }

  // Reported after the first successful EncodeFrame, even if it gave no bytes. The submitted count
  // includes earlier failures and is cut to 16 bits for the event.
  if (!first_frame_reported_) {
    LOG_EVENT << "this=" << ruzur264_encoder_ << ", first frame encoded";
    if (callback_) {
      auto event = std::make_shared<VideoEncodingFirstFrame>();
      event->imp_name = name_;
      event->submitted_frames = static_cast<uint16_t>(submitted_frames_ & 0xFFFF);
      event->create_cost_ms = static_cast<int32_t>(init_cost_ms_);
      event->first_frame_cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start);
      event->width = width_;
      event->height = height_;
      ReportEvent(event);
    }
    first_frame_reported_ = true;
  }
  if (info.eFrameType == VIDEO_FRAME_TYPE_IDR || info.eFrameType == VIDEO_FRAME_TYPE_I) {
    LOG_VLOG << "this=" << ruzur264_encoder_ << ", RuzuR264 frame encoding I frame ! IDRID="
             << info.uiIdrPicId << ", w=" << fw << ", h=" << fh
             << ", picid=" << (picture_id_ + 1) % 32768 << Bind();
  }

  // Sum the NAL units; a length the encoder should never give drops the frame.
  size_t capacity = webrtc::CalcBufferSize(1, fw, fh);
  size_t required = 0;
  // Clamped because the count indexes the fixed array sLayerInfo in both loops below.
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    if (layer.iNalCount < 0 || (layer.iNalCount > 0 && (!layer.pNalLengthInByte || !layer.pBsBuf))) {
      LOG_ERR << "encoder gave a broken layer, nal count=" << layer.iNalCount << Bind();
      return -1;
    }
    for (int n = 0; n < layer.iNalCount; ++n) {
      const int32_t len = layer.pNalLengthInByte[n];
      // Comparing with the remaining room avoids an overflow in the sum and keeps the total within
      // the 32-bit size that the encoded frame takes. This pass checks each length before the
      // second pass copies anything.
      if (len < 0 || static_cast<size_t>(len) > std::numeric_limits<uint32_t>::max() - required) {
        LOG_ERR << "encoder gave a broken nal length=" << len << Bind();
        return -1;
      }
      required += static_cast<size_t>(len);
    }
  }
  if (required > capacity) {
    LOG_WARN << "Encoding produced more bytes than the original image " << "data! Original bytes="
             << capacity << ", encoded bytes=" << required << ".";
    capacity = required;
  }
  // Neither result reaches the callback, and the picture id does not advance, so receivers see no
  // gap in the numbering.
  if (required == 0) {
    if (info.eFrameType == VIDEO_FRAME_TYPE_SKIP) {
      LOG_INFO << "codec skip a frame if bitrate is not enough" << Bind();
      return 1;
    }
    return 0;
  }
  // The buffer is passed to EncodedVideoFrame below and is not freed here. There is no return in
  // between, so a new early exit in that stretch would have to free it.
  auto* data = static_cast<uint8_t*>(std::malloc(capacity));
  if (!data) {
    LOG_ERR << "no memory for the output, bytes=" << capacity << Bind();
    return -1;
  }
  size_t offset = 0;
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t layer_size = 0;
    // The units of a layer lie back to back in pBsBuf, so one copy per layer is enough: lengths 10
    // and 4 mean 14 bytes. After the last layer `offset` equals `required`.
    for (int n = 0; n < layer.iNalCount; ++n) layer_size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    if (layer_size) std::memcpy(data + offset, layer.pBsBuf, layer_size);
    offset += layer_size;
  }
  const uint32_t type = EncodedTypeOf(info.eFrameType);
  auto encoded = std::make_shared<EncodedVideoFrame>(
      data, static_cast<uint32_t>(required), static_cast<uint32_t>(fw), static_cast<uint32_t>(fh), 0,
      frame->time_ms_, frame->time_us_, type, frame->rotation_, kVideoCodecH264);
  encoded->ssrc_ = ssrc_;
  encoded->capture_time_ms_ = frame->time_ms_;
  encoded->pts_us_ = frame->time_us_;
  encoded->dts_us_ = frame->time_us_;
  encoded->color_space_ = frame->color_space_;

  SEncoderStatistics stats;
  std::memset(&stats, 0, sizeof(stats));
  ruzur264_encoder_->GetOption(ENCODER_OPTION_GET_STATISTICS, &stats);
  // Limited to 255, because a larger average would wrap in the 8-bit field.
  encoded->qp_ = static_cast<uint8_t>(std::min<uint32_t>(stats.uiAverageFrameQP, 255));
  if (op_.b_op_calc_psnr_) {
    // Luma counts eight times as much as each chroma plane: 40, 42 and 44 give (320 + 42 + 44) /
    // 10 = 40.6.
    encoded->psnr_ = (8.0f * info.fPsnrY + info.fPsnrU + info.fPsnrV) / 10.0f;
  }
  uint8_t temporal_id = layers > 0 ? info.sLayerInfo[0].uiTemporalId : 0;
  // A stream set to a single layer is marked with 3 instead of the encoder's id. If the switch
  // that disables SVC caused the single layer, the encoder's id is kept.
  if (num_temporary_layers_ == 1 && !op_.b_op_disable_svc_) temporal_id = 3;
  encoded->temporal_id_ = temporal_id;
  encoded->ref_picture_id_delta_ = type == kEncodedFrameDelta ? RefPictureIdDelta(info) : 0;
  // Advances only for frames that are delivered, and wraps from 32767 to 0. RefPictureIdDelta runs
  // before this line and adds the one itself in its log.
  picture_id_ = static_cast<uint16_t>((picture_id_ + 1) % 32768);
  encoded->picture_id_ = picture_id_;
  encoded->hardware_encoded_ = 0;
  encoded->ibc_flag_ = params_.bEnableIBC;
  encoded->rcc_flag_ = params_.bEnableRCC;
  encoded->key_frame_flag_ = type == kEncodedFrameKey;
  encoded->render_begin_ms_ = frame->render_begin_ms_;
  encoded->render_end_ms_ = frame->render_end_ms_;
  encoded->encode_submit_ms_ = start;
  const int64_t now = rtc::TimeMillis();
  encoded->encode_output_ms_ = now;
  encoded->output_pts_us_ = frame->time_us_;

  LOG_VERBOSE << "encoded qp=" << stats.uiAverageFrameQP << ", bps=" << stats.uiBitRate
              << ", fps=" << stats.fLatestFrameRate << ", target bps=" << target_bps_
              << ", target fps=" << max_frame_rate_ << ", T" << static_cast<int>(temporal_id)
              << ", qp range [" << params_.iMinQp << ", " << params_.iMaxQp << "]"
              << ", fastqp=" << params_.bRCFastConverge << ", sameMinMaxQpSvc=" << params_.sameMinMaxQpSvc
              << ", this=" << ruzur264_encoder_ << ", w=" << fw << ", h=" << fh << ", len=" << required
              << ", ftype=" << type << ", preset=" << params_.iPreset << ", pictureid=" << picture_id_
              << ", encT=" << stats.fAverageFrameSpeedInMs << Bind();

  // The first output of the object is not recorded, since first_output_seen_ is set only
  // afterwards. last_key_frame_ms_ thus stays -1 after an opening key frame, and the next forced
  // one is held back neither by the 600 ms rule nor by the QP limit.
  if (type == kEncodedFrameKey && first_output_seen_) {
    if (last_key_frame_ms_ == -1 && first_key_response_pending_) {
      LOG_INFO << "first_key_request_res_time=" << now << Bind();
      first_key_response_pending_ = false;
    }
    last_key_frame_ms_ = now;
  }
  first_output_seen_ = true;

  LOG_VERBOSE << "mode_=" << mode_ << " type=" << type << " len=" << required
              << " qp=" << static_cast<int>(encoded->qp_) << " tid=" << static_cast<int>(temporal_id)
              << Bind();
  // Called last, once picture id and key frame time are up to date, so the callback sees a
  // consistent state.
  callback_->OnEncodedImage(encoded);
  return 0;
}

// Encode hands over its output before it returns, so no picture is waiting here.
int RuzuR264EncoderImpl::Flush() { return 0; }

std::vector<int> RuzuR264EncoderImpl::GetSupportedBufferTypes() { return {kVideoFrameI420}; }

// Zero for either value is refused with -4. The bitrate is capped by the maximum from InitEncode:
// with 2000000 as maximum, a request for 3000000 sets 2000000. The new frame rate also shifts the
// thresholds of AdaptToEncodeTime, from the second picture after this call on.
int RuzuR264EncoderImpl::SetRates(uint32_t bitrate_bps, uint32_t frame_rate) {
  if (!ruzur264_encoder_) return -7;
  if (bitrate_bps == 0 || frame_rate == 0) return -4;
  target_bps_ = std::min(bitrate_bps, max_bps_);
  max_frame_rate_ = static_cast<float>(frame_rate);
  // The option field is signed, so the unsigned target is capped before the cast.
  SBitrateInfo bitrate{4, static_cast<int32_t>(std::min<uint32_t>(target_bps_, INT32_MAX))};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
  float rate = max_frame_rate_;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  RefreshParams();
  LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", set rate, target_bps=" << bitrate_bps
              << ", final_bps=" << target_bps_ << ", framerate=" << frame_rate << Bind();
  return 0;
}

// The switches record is stored even without an encoder, and its values act wherever they are next
// read: some only in InitEncode, others with each picture. For the remaining options, ids that are
// not handled are ignored and still return 0.
int RuzuR264EncoderImpl::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return -4;
  if (option->id == kOptionSoftwareSwitches) {
    // The id alone does not prove the type of the object, hence the checked cast.
    auto* typed = dynamic_cast<VideoEncoderSoftwareSwitchesOption*>(option.get());
    if (!typed) {
      LOG_ERR << "option 100 is not the switches record, refused" << Bind();
      return -4;
    }
    op_ = typed->switches;
    // PresetFromTable would treat any number other than 1 like table 2, so unknown numbers are
    // turned into 0, which means no table.
    if (op_.i_op_preset_table_ < 0 || op_.i_op_preset_table_ > 2) {
      LOG_WARN << "this=" << ruzur264_encoder_ << ", no preset table " << op_.i_op_preset_table_
               << ", taken as 0" << Bind();
      op_.i_op_preset_table_ = 0;
    }
    return 0;
  }
  switch (option->id) {
    case 0: {
      // Packs four settings: bits 0 to 7 minimum QP, 8 to 15 maximum QP, bit 16 fast convergence,
      // bit 17 the same range for all temporal layers. The value 0x12D0F means QP 15 to 45 with
      // fast convergence on and the shared range off.
      const uint64_t value = static_cast<uint64_t>(option->value);
      SetMinMaxQP(static_cast<int32_t>(value & 0xFF), static_cast<int32_t>((value >> 8) & 0xFF));
      SetFastQp(((value >> 16) & 1) != 0);
      SetSameMinMaxQpSvc(((value >> 17) & 1) != 0);
      break;
    }
    // Ids 1 and 2 split by stream label: the first acts only on the screen share stream, the
    // second only on others. Both act on the value 0 alone, since these tools can be turned off
    // here but not on.
    case 1:
      if (option->value == 0 && stream_label_ == kScreenShareLabel) SetStandardStream(1);
      break;
    case 2:
      if (option->value == 0 && stream_label_ != kScreenShareLabel) SetStandardStream(2);
      break;
    default:
      break;
  }
  return 0;
}

// The answer is written into the object passed in. An unknown id, or a minimum-size query with
// another type of object, leaves it unchanged and still returns 0.
int RuzuR264EncoderImpl::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return -4;
  switch (option->id) {
    case kOptionIsHardware:
      option->value = 0;
      break;
    case kOptionName:
      option->text = name_;
      break;
    case kOptionWidthAlignment:
      option->value = 2;
      break;
    case kOptionMinSize:
      if (auto* least = dynamic_cast<VideoEncoderMinSizeOption*>(option.get())) {
        least->min_size[0] = least->min_size[1] = kMinPictureSide;
      }
      break;
    default:
      break;
  }
  return 0;
}

// preset_ keeps the requested value, while params_.iPreset ends up with what the encoder reports
// after the read-back. The load adaptation works from the latter.
void RuzuR264EncoderImpl::SetPreset(int32_t preset) {
  if (!ruzur264_encoder_) return;
  LOG_API << "this=" << ruzur264_encoder_ << ", set preset from " << params_.iPreset << " to " << preset
          << Bind();
  preset_ = preset;
  params_.iPreset = preset;
  int32_t value = preset;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_PRESET, &value);
  RefreshParams();
}

void RuzuR264EncoderImpl::SetSpeedup(int32_t index) {
  if (!ruzur264_encoder_) return;
  LOG_API << "this=" << ruzur264_encoder_ << ", set speedup from " << params_.iEncSpeedupIdx << " to " << index
          << Bind();
  params_.iEncSpeedupIdx = index;
  int32_t value = index;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_SPEEDUP, &value);
}

// Updates the members as well as params_, so a later SetQPNormal restores this range. Nothing is
// sent if params_ already shows it.
void RuzuR264EncoderImpl::SetMinMaxQP(int32_t min_qp, int32_t max_qp) {
  if (!ruzur264_encoder_) return;
  if (params_.iMinQp == min_qp && params_.iMaxQp == max_qp) return;
  LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", SetMinMaxQP, old minqp=" << params_.iMinQp
              << ", maxqp=" << params_.iMaxQp << ", new minqp=" << min_qp << ", maxqp=" << max_qp << Bind();
  min_qp_ = params_.iMinQp = min_qp;
  max_qp_ = params_.iMaxQp = max_qp;
  SMinMaxQp range{min_qp, max_qp};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &range);
}

void RuzuR264EncoderImpl::SetSameMinMaxQpSvc(bool on) {
  if (!ruzur264_encoder_) return;
  // With fewer than two temporal layers the request is dropped and params_ is left unchanged, so a
  // later call with more layers can still send it.
  if (params_.sameMinMaxQpSvc == on || params_.iTemporalLayerNum < 2) return;
  bool value = on;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_SAME_MINMAX_QP_SVC, &value);
  params_.sameMinMaxQpSvc = on;
}

// Leaves params_, min_qp_ and max_qp_ alone, which is what lets SetQPNormal undo the limit. Both
// arguments must be positive to be used; (0, 0) selects 35 to 51. The arguments come maximum
// first, while the struct takes the minimum first.
int RuzuR264EncoderImpl::SetQPLimit(int32_t max_qp, int32_t min_qp) {
  LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", vurava SetQPLimit, max_qp=" << max_qp << ", min_qp=" << min_qp
              << Bind();
  if (!ruzur264_encoder_) return -7;
  SMinMaxQp range = min_qp > 0 && max_qp > 0 ? SMinMaxQp{min_qp, max_qp} : SMinMaxQp{35, 51};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &range);
  return 0;
}

int RuzuR264EncoderImpl::SetStandardStream(uint8_t request) {
  LOG_API << "this=" << ruzur264_encoder_ << ", vurava SetStandardStream, old non_stand_scc=" << params_.bEnableIBC
          << ", old non_stand_rcc=" << params_.bEnableRCC << Bind();
  if (!ruzur264_encoder_) return -7;
  if (request == 1) {
    params_.bEnableIBC = false;
    bool off = false;
    ruzur264_encoder_->SetOption(ENCODER_OPTION_ENABLE_IBC, &off);
  } else if (request == 2) {
    params_.bEnableRCC = false;
    bool off = false;
    ruzur264_encoder_->SetOption(ENCODER_OPTION_ENABLE_RCC, &off);
  }
  // Mode 0 needs no more than the option above. The other modes go on to choose the entropy coder
  // again and send the full parameters.
  if (init_mode_ == 0) return 0;
  // CABAC remains only for content mode 0 with the switch on and a longer side below 1301; in
  // other cases the flag becomes 0.
  entropy_cabac_ = mode_ == 0 && op_.b_op_cabac_by_resolution_ && std::max(width_, height_) < kLongSideCabacLimit;
  params_.iEntropyCodingModeFlag = entropy_cabac_;
  ApplyWithSpareTemporalLayers(true);
  // Sent after the full parameters, whose bitrate and frame rate fields may be older, so that the
  // latest requested rates win.
  SBitrateInfo bitrate{4, static_cast<int32_t>(std::min<uint32_t>(target_bps_, INT32_MAX))};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
  float rate = max_frame_rate_;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  return 0;
}

// Does nothing if params_ already shows the wanted state, so Encode can call it for each picture
// at little cost. The difference of 40 is sent for off as well as for on.
void RuzuR264EncoderImpl::SetFastQp(bool on) {
  if (!ruzur264_encoder_) return;
  if (params_.bRCFastConverge == on) return;
  LOG_API << "this=" << ruzur264_encoder_ << ", vurava set fast_qp from " << params_.bRCFastConverge
          << " to " << on << Bind();
  params_.bRCFastConverge = on;
  params_.iQpFrameDiff = 40;
  SRcFastConverge value{on, 40};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_RC_FAST_CONVERGE, &value);
}

// Counterpart of SetQPLimit: puts back the range held in the members, which is the last one set by
// InitEncode, SetMinMaxQP or SetResolution.
int RuzuR264EncoderImpl::SetQPNormal() {
  LOG_VERBOSE << "this=" << ruzur264_encoder_ << ", vurava SetQPNormal" << Bind();
  if (!ruzur264_encoder_) return -7;
  SMinMaxQp range{min_qp_, max_qp_};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &range);
  return 0;
}

// Moves the encoder to width_ x height_, which the caller sets beforehand. The cheap way is the
// size option; if the encoder refuses it, or the entropy coder has to change, the full parameters
// are sent instead. Then rates are sent again and params_ is read back, and for camera usage the
// preset and the minimum QP are chosen for the new picture size.
int RuzuR264EncoderImpl::SetResolution() {
  LOG_API << "this=" << ruzur264_encoder_ << ", vurava SetResolution, oldW=" << params_.iPicWidth
          << " oldH=" << params_.iPicHeight << " newW=" << width_ << " newH=" << height_
          << ", cur maxqp_=" << params_.iMaxQp << ", fastqp=" << params_.bRCFastConverge
          << ", picid=" << (picture_id_ + 1) % 32768 << Bind();
  if (!ruzur264_encoder_) return -7;
  params_.iPicWidth = width_;
  params_.iPicHeight = height_;
  params_.sSpatialLayers[0].iVideoWidth = width_;
  params_.sSpatialLayers[0].iVideoHeight = height_;
  bool reinit = false;
  bool restore = false;
  if (mode_ == 0 && op_.b_op_cabac_by_resolution_) {
    const int32_t cabac = std::max(width_, height_) < kLongSideCabacLimit ? 1 : 0;
    const bool changed = params_.iEntropyCodingModeFlag != cabac;
    entropy_cabac_ = cabac;
    params_.iEntropyCodingModeFlag = cabac;
    // The size option does not carry the entropy coder, so a change needs the full parameters.
    // Going from 1280x720 to 1920x1080 turns the flag from 1 to 0 and takes this route.
    if (changed) {
      reinit = true;
      restore = true;
    }
  }
  if (!reinit) {
    SResolutionChange size{width_, height_};
    if (ruzur264_encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size) == 0) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", vurava frame encoding non-stand RESOLUTION_CHANGE succeed"
               << ", picid=" << (picture_id_ + 1) % 32768 << Bind();
    } else {
      reinit = true;
    }
  }
  if (reinit) {
    // Offers the encoder the full number of temporal layers, as ApplyWithSpareTemporalLayers does.
    // The former count is sent again only when the entropy coder caused the reset; after a refused
    // size option the raised count stays.
    const int32_t saved = params_.iTemporalLayerNum;
    if ((op_.b_op_screen_temporal_by_fps_ || op_.b_op_raise_temporal_layers_) &&
        saved < num_temporary_layers_) {
      params_.iTemporalLayerNum = num_temporary_layers_;
    }
    ApplyParams();
    if (restore) {
      params_.iTemporalLayerNum = saved;
      ApplyParams();
    }
  }
  params_.sSpatialLayers[0].iSpatialBitrate = static_cast<int32_t>(target_bps_);
  params_.iTargetBitrate = static_cast<int32_t>(target_bps_);
  params_.sSpatialLayers[0].fFrameRate = max_frame_rate_;
  params_.fMaxFrameRate = max_frame_rate_;
  SBitrateInfo bitrate{4, static_cast<int32_t>(std::min<uint32_t>(target_bps_, INT32_MAX))};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
  float rate = max_frame_rate_;
  ruzur264_encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  // The usage type and preset tested below are therefore the encoder's own values.
  RefreshParams();

  const int64_t pixels = static_cast<int64_t>(width_) * height_;
  if (params_.iUsageType == CAMERA_VIDEO_REAL_TIME && op_.i_op_preset_table_ > 0) {
    const int32_t preset = PresetFromTable(op_.i_op_preset_table_, pixels);
    if (preset != params_.iPreset) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", vurava setPreset due to resolution change" << Bind();
      SetPreset(preset);
    }
  }
  // For other usage types the preset and QP range stay as they were. The test looks at the usage
  // type and not at mode_, so in mode 1, whose builder always asks for camera usage, screen
  // content passes it too.
  if (params_.iUsageType != CAMERA_VIDEO_REAL_TIME) return 0;
  // Without a table, pictures up to 480x270 (129600 pixels) get preset 2. Larger ones use the
  // configured value, which is stored plus one, so a stored 0 means -1, the value InitEncode
  // normally sends.
  if (op_.i_op_preset_table_ == 0) {
    if (pixels <= 129600) {
      LOG_INFO << "this=" << ruzur264_encoder_ << ", vurava setPreset=2 due to resolution less equal than 480x270"
               << Bind();
      SetPreset(2);
    } else {
      SetPreset(static_cast<int32_t>(op_.i_op_default_preset_plus_one_) - 1);
    }
  }
  // Up to 320x240 (76800 pixels) the minimum QP drops to 15, and one already at 15 or below is
  // kept together with the rest of the range. Larger pictures get 8, 15 or 22 depending on the
  // switches: without them, a stream that fell to 15 at 320x240 returns to 22 at 1280x720.
  int32_t minimum = 22;
  if (pixels <= 76800) {
    if (min_qp_ <= 15) return 0;
    minimum = 15;
  } else if (op_.b_op_camera_min_qp_8_) {
    minimum = 8;
  } else if (op_.i_op_camera_min_qp_15_ == 1) {
    minimum = 15;
  }
  // Replaces a minimum set earlier through SetMinMaxQP, while the maximum in max_qp_ is kept and
  // sent along.
  min_qp_ = params_.iMinQp = minimum;
  params_.iMaxQp = max_qp_;
  SMinMaxQp range{minimum, max_qp_};
  ruzur264_encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &range);
  LOG_INFO << "this=" << ruzur264_encoder_ << ", vurava re-set minqp according to resolution: minqp= " << minimum
           << " maxqp= " << max_qp_ << Bind();
  return 0;
}

InternalEncoderFactory::InternalEncoderFactory() { formats_.push_back(MakeSupportedFormat(kVideoCodecH264)); }

// The caller owns the encoder returned. It still needs InitEncode before use, and any codec other
// than H.264 gives null.
VideoEncoder* InternalEncoderFactory::CreateVideoEncoder(const VideoEncoderFormat& format) {
  if (format.codec_type != kVideoCodecH264) return nullptr;
  return new RuzuR264EncoderImpl(format);
}

}  // namespace avbase
