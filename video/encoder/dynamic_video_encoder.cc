/*
 * Puts one encoder in front of up to two real ones, software and hardware, and decides picture by
 * picture which of them encodes. The factory at the end keeps real factories by type number and
 * hands itself to each encoder it makes, whose constructor calls back for type 0 (software) and
 * sometimes type 1 (hardware). Set-up, callback, rates and most options go to both real encoders
 * so that the idle one can take over, while pictures go to the one behind current_. Software
 * set-up may be put off until first needed, with rates and options replayed then. After a
 * fallback, software stays in use until InitEncode or Release clears that state.
 */
#include "video/encoder/dynamic_video_encoder.h"

#include <algorithm>

#include "foundation/rtc_base/property_database.h"
#include "video/encoder/component/ruzu_r264_encoder.h"
#include "video/encoder/component/video_toolbox_encoder.h"
#include "video/encoder/encoder_log.h"

namespace avbase {

namespace {

constexpr char kClass[] = "DynamicVideoEncoder";
constexpr char kFactoryClass[] = "DynamicVideoEncoderFactory";
// Encode treats this result alone as a reason to fall back; other error codes go back to the
// caller as they are.
constexpr int kHardwareCannotServe = -13;

#define LOG_API VENC_LOG(LS_INFO, "api", kClass, this)
#define LOG_INFO VENC_LOG(LS_INFO, "info", kClass, this)
#define LOG_EVENT VENC_LOG(LS_INFO, "event", kClass, this)
#define LOG_VERBOSE VENC_LOG(LS_VERBOSE, "api", kClass, this)
#define LOG_WARN VENC_LOG(LS_WARNING, "info", kClass, this)
#define LOG_ERR VENC_LOG(LS_ERROR, "info", kClass, this)

// The state is asked for anew at each call, so a move to or from the background is noticed at the
// next picture that checks it.
bool InBackground() {
  rtc::MediaDeviceState state;
  rtc::PropertyDatabase::Instance()->GetMediaDeviceState(&state);
  return state.app_background;
}

}  // namespace

DynamicVideoEncoder::DynamicVideoEncoder(const VideoEncoderFormat& format,
                                         DynamicVideoEncoderFactory* factory)
    : factory_(factory), format_(format) {
  auto label = format.params.find("stream_label");
  if (label != format.params.end()) stream_label_ = label->second;
  auto dynamic = format.params.find("enable_dynamic");
  // Nothing but the exact text "true" turns switching on; a missing entry, "1" or "True" leaves it
  // off.
  dynamic_ = dynamic != format.params.end() && dynamic->second == "true";
  // Two copies with different lives: InitEncode goes by type_, while Encode goes by wanted_type_,
  // which SetOption can change later.
  type_ = format.prefer_hardware;
  wanted_type_ = format.prefer_hardware;
  LOG_API << "ctor, type=" << type_ << ", is dynamic=" << dynamic_ << Bind();
  if (!software_encoder_ && factory_) {
    software_encoder_.reset(factory_->CreateRealEncoder(0, format_));
    LOG_INFO << "create software encoder " << (software_encoder_ ? "succeed" : "fail")
             << ", bind={stream=" << stream_label_
             << ", software_encoder_=" << static_cast<const void*>(software_encoder_.get()) << "}";
  }
  // A dynamic encoder that starts in software gets its hardware encoder here too, because Encode
  // can switch only to one that already exists.
  if ((dynamic_ || format.prefer_hardware == 1) && !hardware_encoder_ && factory_) {
    hardware_encoder_.reset(factory_->CreateRealEncoder(1, format_));
    LOG_INFO << "create hardware encoder " << (hardware_encoder_ ? "succeed" : "fail")
             << ", bind={stream=" << stream_label_
             << ", hardware_encoder_=" << static_cast<const void*>(hardware_encoder_.get()) << "}";
  }
  if (format.prefer_hardware == 1) {
    current_ = hardware_encoder_.get();
    // Either creation may yield null, so current_ can end up null; the other methods test for that
    // before using it.
    if (!current_) {
      current_ = software_encoder_.get();
      LOG_WARN << "failed to create hardware encoder, "
               << (current_ ? "fallback to software encoder" : "no software encoder to fall back to") << Bind();
    }
  } else {
    current_ = software_encoder_.get();
  }
  LOG_INFO << "create real encoder=" << static_cast<const void*>(current_);
}

DynamicVideoEncoder::~DynamicVideoEncoder() {
  LOG_API << "dtor";
  // current_ merely points into one of the two owned encoders, so it is cleared before they are
  // destroyed.
  current_ = nullptr;
  if (software_encoder_) {
    software_encoder_->Release();
    software_encoder_.reset();
  }
  if (hardware_encoder_) {
    hardware_encoder_->Release();
    hardware_encoder_.reset();
  }
}

std::string DynamicVideoEncoder::Bind() const { return ", bind={stream=" + stream_label_ + "}"; }

// Reports a change of encoder to the registered callback, or does nothing without one. It runs
// inside Encode, so the callback is entered before Encode returns. A plain switch passes direction
// 0 towards hardware and 1 towards software; result 1 marks a refusal by the hardware encoder.
void DynamicVideoEncoder::SendSwitchEvent(int32_t direction, bool is_fallback, int32_t result) {
  if (!callback_) return;
  auto event = std::make_shared<VideoEncoderEventImpSwitch>();
  event->direction = direction;
  event->cached_hardware_encoder = true;
  event->is_fallback = is_fallback;
  event->result = result;
  event->cost_ms = 0;
  callback_->OnEvent(event);
}

int DynamicVideoEncoder::InitEncode(const VideoCodecSettings* settings, int mode) {
  LOG_API << "init encode" << Bind();
  if (!current_) {
    LOG_ERR << "null encoder" << Bind();
    return -1;
  }
  // Kept as a copy because a deferred InitSoftware may run long after this call, when the caller's
  // object may be gone. For null settings, has_settings_ makes InitSoftware pass null as well.
  if (settings) settings_ = *settings;
  has_settings_ = settings != nullptr;
  mode_ = mode;
  // Rates from before this set-up must not be replayed into a software encoder set up later.
  rates_set_ = false;
  // Done even when software is preferred, so that a later switch finds the hardware encoder set
  // up.
  const int hardware = hardware_encoder_ ? hardware_encoder_->InitEncode(settings, mode) : -1;
  // Serving from the hardware encoder, a software encoder not yet set up
  // waits until a switch or a fallback needs it.
  const bool defer = type_ == 1 && hardware_encoder_ && hardware == 0 && !software_ready_;
  software_deferred_ = defer;
  // Options given before this set-up acted on no running encoder.
  pending_software_options_.clear();
  // The -1 of a deferred set-up never reaches the caller: deferring implies that hardware returned
  // 0, so the hardware branch below is taken and its 0 is returned.
  const int software = defer ? -1 : InitSoftware();
  if (type_ != 1) {
    current_ = software_encoder_.get();
    fallen_back_ = false;
  } else if (hardware_encoder_ && hardware == 0) {
    current_ = hardware_encoder_.get();
    background_switch_to_software_ = settings && settings->background_switch_to_software != 0;
    fallen_back_ = false;
  } else if (hardware_encoder_ && !software_encoder_) {
    // Nothing to fall back to (no software encoder of this codec): the
    // hardware encoder stays. One that cannot serve this size makes its
    // session for the next picture of a size it can.
    current_ = hardware_encoder_.get();
    background_switch_to_software_ = settings && settings->background_switch_to_software != 0;
    fallen_back_ = false;
    LOG_ERR << "hardware encoder init failed, error=" << hardware << ", no software encoder to fall back to"
            << ", keep the hardware encoder" << Bind();
    // A refusal (-13) is reported as success, since the encoder stays in place for later pictures;
    // another error, say -1, is passed on.
    return hardware == kHardwareCannotServe ? 0 : hardware;
  } else {
    current_ = software_encoder_.get();
    // Makes Encode skip its switching logic, so the failed hardware encoder is not tried at every
    // picture.
    fallen_back_ = true;
    LOG_ERR << "hardware encoder init failed, fallback to software encoder" << Bind();
  }
  if (!current_) return -1;
  return current_ == hardware_encoder_.get() ? hardware : software;
}

// Sets up the software encoder, then replays what arrived since InitEncode. After InitEncode,
// SetRates(500000, 30) and a fallback, it receives InitEncode with the stored settings,
// SetRates(500000, 30), then the kept options. Set-up has to come first, because some options act
// only on a running encoder.
int DynamicVideoEncoder::InitSoftware() {
  if (!software_encoder_) return -1;
  const int result = software_encoder_->InitEncode(has_settings_ ? &settings_ : nullptr, mode_);
  software_ready_ = true;
  // Stops UseSoftware from repeating the set-up at the next switch, which would restart an encoder
  // already in use.
  software_deferred_ = false;
  if (rates_set_) software_encoder_->SetRates(bitrate_bps_, framerate_);
  for (const auto& option : pending_software_options_) software_encoder_->SetOption(option);
  pending_software_options_.clear();
  return result;
}

// Makes software current, first running the set-up that InitEncode put off. Later calls just move
// the pointer.
void DynamicVideoEncoder::UseSoftware() {
  if (software_deferred_ && software_encoder_) {
    LOG_INFO << "set up software encoder on first use" << Bind();
    InitSoftware();
  }
  current_ = software_encoder_.get();
}

int DynamicVideoEncoder::RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) {
  LOG_API << "register encoder callback" << Bind();
  if (!current_) {
    LOG_ERR << "null encoder" << Bind();
    return -1;
  }
  // Kept for switch events as well as handed to both encoders, so output after a switch reaches
  // the same listener. No ownership is taken: the callback must outlive its use here.
  callback_ = callback;
  const int software = software_encoder_ ? software_encoder_->RegisterEncodeCompleteCallback(callback) : -1;
  const int hardware = hardware_encoder_ ? hardware_encoder_->RegisterEncodeCompleteCallback(callback) : -1;
  return current_ == hardware_encoder_.get() ? hardware : software;
}

// Releases both encoders but keeps the objects and current_, so InitEncode can be called again.
int DynamicVideoEncoder::Release() {
  LOG_API << "release encoder" << Bind();
  const int software = software_encoder_ ? software_encoder_->Release() : 0;
  const int hardware = hardware_encoder_ ? hardware_encoder_->Release() : 0;
  fallen_back_ = false;
  // With this cleared, the next InitEncode may defer the software set-up again.
  software_ready_ = false;
  software_deferred_ = false;
  pending_software_options_.clear();
  if (!current_) return 0;
  return current_ == hardware_encoder_.get() ? hardware : software;
}

// Encodes one picture, switching first if the wanted kind differs from the current one. When
// hardware refuses and software takes over, the same picture is given to the software encoder, so
// it is not lost.
int DynamicVideoEncoder::Encode(std::shared_ptr<VideoFrame> frame, int frame_type) {
  if (!current_) {
    LOG_ERR << "null encoder" << Bind();
    return -1;
  }
  if (fallen_back_) return current_->Encode(frame, frame_type);
  if (dynamic_) {
    bool want_hardware = wanted_type_ == 1;
    auto query = std::make_shared<VideoEncoderOptionBase>(kOptionIsHardware, 0);
    // The current encoder is asked what it is; if the query fails, it counts as software.
    const int64_t is_hardware = current_->GetOption(query) == 0 ? query->value : 0;
    // wanted_type_ itself is left alone, so once the app is back in the foreground the next
    // picture can bring hardware back.
    if (InBackground()) want_hardware = wanted_type_ == 1 && !background_switch_to_software_;
    if (is_hardware == 0 && want_hardware && hardware_encoder_) {
      LOG_EVENT << "switch to hardware encoder" << Bind();
      current_ = hardware_encoder_.get();
      // The first picture after a switch is passed with type 1, whatever frame_type the caller
      // gave.
      int r = current_->Encode(frame, 1);
      // A refused switch sends two events: this one with result 1, then the fallback event below.
      SendSwitchEvent(0, false, r == kHardwareCannotServe ? 1 : 0);
      if (r == kHardwareCannotServe) {
        UseSoftware();
        fallen_back_ = true;
        LOG_ERR << "switch to hardware encoder error=" << kHardwareCannotServe
                << ", fallback to software encoder" << Bind();
        SendSwitchEvent(0, true, 1);
        r = software_encoder_ ? software_encoder_->Encode(frame, 1) : -1;
      }
      return r;
    }
    if (is_hardware == 1 && !want_hardware && software_encoder_) {
      LOG_EVENT << "switch to software encoder" << Bind();
      // Any deferred set-up is finished here, before the event goes out and the picture is
      // encoded.
      UseSoftware();
      SendSwitchEvent(1, false, 0);
      return current_->Encode(frame, 1);
    }
  }
  int r = current_->Encode(frame, frame_type);
  // The second test keeps a -13 coming from the software encoder from being taken for a hardware
  // refusal.
  if (r == kHardwareCannotServe && current_ == hardware_encoder_.get()) {
    if (!software_encoder_) {
      // This picture is lost; the hardware encoder tries again with the next.
      LOG_ERR << "encode error=" << kHardwareCannotServe << ", no software encoder to fall back to"
              << ", keep the hardware encoder, picture lost" << Bind();
      return r;
    }
    UseSoftware();
    fallen_back_ = true;
    LOG_ERR << "encode error=" << kHardwareCannotServe << ", fallback to software encoder" << Bind();
    SendSwitchEvent(1, true, 1);
    r = software_encoder_ ? software_encoder_->Encode(frame, frame_type) : -1;
  }
  return r;
}

int DynamicVideoEncoder::Flush() { return current_ ? current_->Flush() : -1; }

// The answer is that of the current encoder, so it may change after a switch or fallback.
std::vector<int> DynamicVideoEncoder::GetSupportedBufferTypes() {
  return current_ ? current_->GetSupportedBufferTypes() : std::vector<int>();
}

int DynamicVideoEncoder::SetRates(uint32_t bitrate_bps, uint32_t frame_rate) {
  if (!current_) return -1;
  // Remembered for InitSoftware, as a deferred software encoder has to be given these rates again
  // after its set-up.
  rates_set_ = true;
  bitrate_bps_ = bitrate_bps;
  framerate_ = frame_rate;
  const int software = software_encoder_ ? software_encoder_->SetRates(bitrate_bps, frame_rate) : -1;
  const int hardware = hardware_encoder_ ? hardware_encoder_->SetRates(bitrate_bps, frame_rate) : -1;
  return current_ == hardware_encoder_.get() ? hardware : software;
}

int DynamicVideoEncoder::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return -1;
  LOG_VERBOSE << "set option=" << option->id << Bind();
  // Neither sent to the software encoder nor kept for its later set-up.
  if (option->id == kOptionHardwareOnly) {
    return hardware_encoder_ ? hardware_encoder_->SetOption(option) : -1;
  }
  if (option->id == kOptionWantedImplementation) {
    // Consumed here and acted on by the next Encode, provided switching is enabled and no fallback
    // has happened. The low 32 bits count: 0x100000001 gives 1.
    wanted_type_ = static_cast<uint32_t>(option->value & 0xFFFFFFFF);
    return 0;
  }
  const int hardware = hardware_encoder_ ? hardware_encoder_->SetOption(option) : -1;
  // An encoder not set up yet takes the option now (some shape its set-up)
  // and again once set up, when the ones that act on a running encoder apply.
  const int software = software_encoder_ ? software_encoder_->SetOption(option) : -1;
  if (software_encoder_ && software_deferred_) {
    // The latest of each kind is kept.
    auto& kept = pending_software_options_;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const auto& o) { return o->id == option->id; }),
               kept.end());
    // Erasing and then appending puts the newest last: kept ids 3, 4 and a new 3 give 4, 3. The
    // option object is shared, not copied, so a change made to it before the replay is replayed
    // too.
    kept.push_back(option);
  }
  if (!current_) return -1;
  return current_ == hardware_encoder_.get() ? hardware : software;
}

int DynamicVideoEncoder::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return -1;
  LOG_VERBOSE << "get option=" << option->id << Bind();
  return current_ ? current_->GetOption(option) : -1;
}

// ---- factory -------------------------------------------------------------------

DynamicVideoEncoderFactory::DynamicVideoEncoderFactory()
    : DynamicVideoEncoderFactory(std::make_unique<VideoToolboxVideoEncoderFactory>()) {}

// Takes over the hardware factory and registers it beside two separate internal ones.
DynamicVideoEncoderFactory::DynamicVideoEncoderFactory(std::unique_ptr<VideoEncoderFactory> hardware) {
  VENC_LOG(LS_INFO, "api", kFactoryClass, this) << "ctor";
  // Ownership moves from the smart pointer to the registry, whose entries the destructor deletes.
  // A null factory is tolerated, as the loops skip empty entries.
  Register(1, hardware.release());
  Register(-1, new InternalEncoderFactory());
  Register(0, new InternalEncoderFactory());
  // Lists software formats before hardware ones, whatever the order of registration. Type -1 is
  // left out, and a format offered by both types appears twice.
  for (int type : {0, 1}) {
    for (const auto& entry : registry_) {
      if (entry.first != type || !entry.second) continue;
      for (const auto& f : entry.second->GetSupportedFormats()) formats_.push_back(f);
    }
  }
}

DynamicVideoEncoderFactory::~DynamicVideoEncoderFactory() {
  VENC_LOG(LS_INFO, "api", kFactoryClass, this) << "dtor";
  // One factory may be registered under several types; remembering those already deleted prevents
  // a double delete.
  std::vector<VideoEncoderFactory*> deleted;
  for (auto& entry : registry_) {
    if (!entry.second) continue;
    if (std::find(deleted.begin(), deleted.end(), entry.second) != deleted.end()) continue;
    deleted.push_back(entry.second);
    delete entry.second;
  }
  registry_.clear();
}

// Appends without looking for duplicates, and the registry becomes the owner. For a type
// registered twice, the earlier non-null entry wins in CreateRealEncoder.
void DynamicVideoEncoderFactory::Register(int type, VideoEncoderFactory* factory) {
  registry_.emplace_back(type, factory);
}

// Gives types in order of registration, null factories included; straight after construction that
// is 1, -1, 0.
std::vector<int> DynamicVideoEncoderFactory::RegisteredTypesForTesting() const {
  std::vector<int> types;
  for (const auto& entry : registry_) types.push_back(entry.first);
  return types;
}

// The caller owns the returned encoder.
VideoEncoder* DynamicVideoEncoderFactory::CreateVideoEncoder(const VideoEncoderFormat& format) {
  VENC_LOG(LS_INFO, "info", kFactoryClass, this) << "factory create video encoder";
  return new DynamicVideoEncoder(format, this);
}

// Uses the first non-null factory of this type and returns its answer even if that is null,
// without trying further entries. The caller owns the result; DynamicVideoEncoder's constructor
// stores it at once in an owning pointer.
VideoEncoder* DynamicVideoEncoderFactory::CreateRealEncoder(int type, const VideoEncoderFormat& format) {
  for (const auto& entry : registry_) {
    if (entry.first != type || !entry.second) continue;
    VENC_LOG(LS_INFO, "info", kFactoryClass, this) << "factory create real encoder, type=" << type;
    return entry.second->CreateVideoEncoder(format);
  }
  return nullptr;
}

}  // namespace avbase
