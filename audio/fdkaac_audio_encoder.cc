/*
 * Drives an AAC library through one handle and passes its output to the registered handler. A
 * handler has to be registered before Init, which opens the handle and resets the stream state.
 * Encode then sends the codec configuration once and passes PCM on, either gathered up to a codec
 * frame or directly. Both ways meet in EncodeBlock, which feeds pieces that end on codec frame
 * boundaries, and DeliverUnit stamps the output from a running sample count. Flush drains the same
 * state. Nothing here takes a lock, so calls on one encoder must not overlap.
 */
#include "audio/fdkaac_audio_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/rtc_base/logging.h"

// The severity is tested first, so the arguments are not evaluated for a disabled level. The
// do/while wrapper keeps the macro a single statement inside an unbraced if.
#define AAC_LOG(sev, ...)                                                           \
  do {                                                                              \
    if (rtc::LogMessage::Loggable(rtc::sev))                                        \
      LogPrintf(rtc::sev, "AudioEncoderFdkAAC", __FILE__, __LINE__, __VA_ARGS__);   \
  } while (0)

namespace avbase {
namespace {

using namespace aacshim;

// Results other than 0. Callers see these numbers, and the tests compare them literally, so a
// changed value is a changed interface.
constexpr int32_t kParamRefused = 1;
constexpr int32_t kInitFailed = 0x10003203;
constexpr int32_t kNoEncoder = 0x10003204;
constexpr int32_t kEncodeFailed = 0x10003206;
constexpr int32_t kNoHandler = 0x10003207;
constexpr char kInitFailedText[] = "fdk enc_init initial failed, maybe configuration is not proper!";

class DefaultAacEncLibrary : public AacEncLibrary {
 public:
  AACENC_ERROR Open(HANDLE_AACENCODER* h, uint32_t modules, uint32_t channels) override {
    return aacEncOpen(h, modules, channels);
  }
  AACENC_ERROR SetParam(HANDLE_AACENCODER h, AACENC_PARAM param, uint32_t value) override {
    return aacEncoder_SetParam(h, param, value);
  }
  AACENC_ERROR Encode(HANDLE_AACENCODER h, const AACENC_BufDesc* in, const AACENC_BufDesc* out,
                      const AACENC_InArgs* in_args, AACENC_OutArgs* out_args) override {
    return aacEncEncode(h, in, out, in_args, out_args);
  }
  AACENC_ERROR Info(HANDLE_AACENCODER h, AACENC_InfoStruct* info) override {
    return aacEncInfo(h, info);
  }
  AACENC_ERROR Close(HANDLE_AACENCODER* h) override { return aacEncClose(h); }
};

}  // namespace

// The static is built once, on first use, even with several threads. All encoders can share it
// because it has no state: what belongs to one encoder sits behind its handle.
std::shared_ptr<AacEncLibrary> AacEncLibrary::Default() {
  static const std::shared_ptr<AacEncLibrary> library = std::make_shared<DefaultAacEncLibrary>();
  return library;
}

// The caller owns the returned object; any other codec id gives nullptr.
AudioEncoder* AudioEncoderFactory::Create(const AudioEncoderConfig& config) {
  if (config.codec_id != kAudioCodecAac) return nullptr;
  return new AudioEncoderFdkAAC();
}

AudioEncoderFdkAAC::AudioEncoderFdkAAC(std::shared_ptr<AacEncLibrary> library)
    : library_(std::move(library)) {
  // Values held until an Init succeeds. The factory makes no encoder for id 1000, and without a
  // handle Encode and Flush return before they read config_.
  config_.codec_id = 1000;
  config_.sample_rate = 48000;
  config_.channels = 1;
  config_.aac_profile = 2;
}

AudioEncoderFdkAAC::~AudioEncoderFdkAAC() {
  // The handle is closed in the body, while library_ is still alive; members are destroyed only
  // afterwards.
  accumulation_.reset();
  Close();
}

int32_t AudioEncoderFdkAAC::RegisterCallback(AudioEncoderHandler* handler) {
  // Kept as a plain pointer and not owned, so the handler must outlive every Encode and Flush that
  // can deliver to it.
  handler_ = handler;
  return 0;
}

int32_t AudioEncoderFdkAAC::Init(AudioEncoderConfig* config) {
  // This check and the null check below return before Close, so a call refused here leaves a
  // handle from an earlier Init usable.
  if (!handler_) {
    AAC_LOG(LS_ERROR, "encoder widthout work");
    return kNoHandler;
  }
  if (!config) return kInitFailed;
  // A handle of an earlier Init is not left behind, nor one of a failed Init:
  // Encode and Flush then answer "no encoder".
  Close();
  const int32_t result = OpenAndConfigure(*config);
  if (result != 0) {
    Close();
    // OpenAndConfigure may have filled info_ before it failed, for example on a channel mismatch,
    // so info() would otherwise describe a closed handle.
    info_ = aacshim::AACENC_InfoStruct{};
    return result;
  }
  // Only a successful Init starts a new stream: the configuration goes out again, the next frame
  // sets the time base and the sample count restarts at 0.
  config_sent_ = false;
  partial_samples_ = 0;
  accumulation_.reset();
  capacity_ = 0;
  config_ = *config;
  base_us_ = kBaseUnset;
  samples_emitted_ = 0;
  AAC_LOG(LS_WARNING, "fdkaac init channels %d, bitrate %d , sample rate %d ", config->channels,
          config->bitrate_bps, config->sample_rate);
  return 0;
}

// Leaves a partly configured handle open on failure; Init closes it. Refused parameters give
// kParamRefused, while a failed open, initialisation or info check gives kInitFailed.
int32_t AudioEncoderFdkAAC::OpenAndConfigure(const AudioEncoderConfig& cfg) {
  AudioEncoderConfig copy = cfg;
  AudioEncoderConfig* config = &copy;
  if (library_->Open(&handle_, 0, static_cast<uint32_t>(config->channels)) != AACENC_OK) {
    AAC_LOG(LS_ERROR, "%s", kInitFailedText);
    return kInitFailed;
  }
  // Returns false on refusal, so the || chains below stop at the first refused parameter and log
  // only that one.
  auto set = [&](AACENC_PARAM param, uint32_t value, const char* text) {
    if (library_->SetParam(handle_, param, value) == AACENC_OK) return true;
    AAC_LOG(LS_ERROR, "%s", text);
    return false;
  };
  if (!set(AACENC_BITRATE, static_cast<uint32_t>(config->bitrate_bps),
           "Unable to set the AACENC_BITRATE mode") ||
      !set(AACENC_SAMPLERATE, static_cast<uint32_t>(config->sample_rate),
           "Unable to set the AACENC_SAMPLERATE mode") ||
      !set(AACENC_AOT, static_cast<uint32_t>(AacProfile(*config)),
           "Unable to set the AACENC_AOT mode"))
    return kParamRefused;
  // The SBR switch is sent for profile 39 alone; with any other profile the parameter is left
  // untouched.
  if (AacProfile(*config) == 39 && EldSbr(*config) &&
      library_->SetParam(handle_, AACENC_SBR_MODE, 1) != AACENC_OK) {
    fprintf(stderr, "Unable to set SBR mode for ELD\n");
    return kParamRefused;
  }
  uint32_t transmux;
  // An unknown type does not return here. It becomes 0xFFFFFFFF, and the library's refusal of that
  // value below is what ends Init with kParamRefused.
  switch (BitstreamType(*config)) {
    case 0: transmux = TT_MP4_RAW; break;
    case 1: transmux = TT_MP4_ADTS; break;
    case 2: transmux = TT_MP4_LATM_MCP1; break;
    default:
      AAC_LOG(LS_ERROR, "unknown AacBitStreamType %d", BitstreamType(*config));
      transmux = static_cast<uint32_t>(-1);
  }
  if (!set(AACENC_TRANSMUX, transmux, "Unable to set the AACENC_TRANSMUX mode") ||
      !set(AACENC_SIGNALING_MODE, 2, "Unable to set the AACENC_SIGNALING_MODE mode"))
    return kParamRefused;
  // Counts 1 to 6 serve directly as the library's channel mode. Others, such as 8, become
  // 0xFFFFFFFF and are left for SetParam to refuse, like an unknown bitstream type.
  uint32_t channel_mode = static_cast<uint32_t>(config->channels);
  if (config->channels < 1 || config->channels > 6) {
    AAC_LOG(LS_ERROR, "not support channel %d", config->channels);
    channel_mode = static_cast<uint32_t>(-1);
  }
  if (!set(AACENC_CHANNELMODE, channel_mode, "Unable to set the AACENC_CHANNELMODE mode") ||
      !set(AACENC_CHANNELORDER, 1, "Unable to set the AACENC_CHANNELORDER mode") ||
      !set(AACENC_AFTERBURNER, 1, "Unable to set the afterburner mode"))
    return kParamRefused;
  // An Encode call with null arguments makes the library apply the parameters set so far. Info has
  // to follow it, since the frame length and configuration bytes depend on them.
  if (library_->Encode(handle_, nullptr, nullptr, nullptr, nullptr) != AACENC_OK ||
      library_->Info(handle_, &info_) != AACENC_OK) {
    AAC_LOG(LS_ERROR, "%s", kInitFailedText);
    return kInitFailed;
  }
  // frameLength is a divisor in Accumulate and EncodeBlock, so 0 must not get past here. A
  // different channel count would make the sample counts passed to the library wrong.
  if (info_.frameLength == 0 || info_.inputChannels != static_cast<uint32_t>(config->channels)) {
    AAC_LOG(LS_ERROR, "%s", kInitFailedText);
    return kInitFailed;
  }
  return 0;
}

// Can be called repeatedly. Gathered PCM stays in place, but the null handle stops Encode and
// Flush from using it, and the next successful Init drops it.
int32_t AudioEncoderFdkAAC::Close() {
  if (handle_) library_->Close(&handle_);
  handle_ = nullptr;
  return 0;
}

// Returns 0 also when no unit came out, which is normal while samples gather. A null frame adds no
// samples and does not end the stream; that is Flush's work.
int32_t AudioEncoderFdkAAC::Encode(AudioFrame* frame) {
  if (!handle_) {
    AAC_LOG(LS_ERROR, "without prepare encoder");
    return kNoEncoder;
  }
  if (!config_sent_) {
    auto unit = std::make_shared<EncodedAudioFrame>(info_.confBuf, info_.confSize);
    unit->pts_us_ = 0;
    unit->duration_us_ = 0;
    unit->frame_count_ = kEncodedAudioConfig;
    // A handler answering -1 refuses the configuration. The frame is then dropped before it
    // touches the time base or the buffer, and the next call offers the configuration again.
    if (!handler_ || handler_->OnEncodedFrame(std::move(unit)) == -1) return kNoEncoder;
    config_sent_ = true;
  }
  // Only the first accepted frame sets the base; later frame stamps are not read. With delay
  // compensation, a delay of 1024 samples at 44100 Hz moves it back by 23219 us.
  if (frame && base_us_ == kBaseUnset) {
    base_us_ = frame->times_us_[0];
    if (DelayCompensation(config_) && config_.sample_rate > 0)
      base_us_ -= static_cast<int64_t>(info_.nDelay) * 1000000 / config_.sample_rate;
  }
  if (Buffered(config_)) {
    if (frame) Accumulate(*frame);
    // All gathered samples go out, not just one codec frame. Frames of 441 reach 1323 on the third
    // call, and the 299 beyond 1024 wait in the library, not here.
    if (accumulation_ && accumulation_->samples_ >= info_.frameLength) {
      const int32_t result =
          EncodeBlock(reinterpret_cast<const int16_t*>(accumulation_->data()),
                      static_cast<int32_t>(accumulation_->samples_),
                      static_cast<int32_t>(accumulation_->channels_));
      // Emptied whatever the result, so a block that failed is not fed a second time.
      EmptyAccumulation();
      return result;
    }
    AAC_LOG(LS_DEBUG, "fdk-aac encode buffer sample.count=%d, fdkinfo.frame.len=%d",
            accumulation_ ? static_cast<int>(accumulation_->samples_) : 0,
            static_cast<int>(info_.frameLength));
    return 0;
  }
  if (!frame) {
    AAC_LOG(LS_DEBUG, "fdk-aac encode frame is empty");
    return 0;
  }
  // Trusts the smaller of the stated count and what the bytes hold: 1000 stereo bytes give 250
  // samples even if samples_ says 441. Zero channels or null data give 0, and EncodeBlock then
  // does nothing.
  const uint32_t bytes_per_sample = frame->channels_ * 2;
  const uint32_t samples =
      bytes_per_sample ? std::min(frame->samples_, frame->size_ / bytes_per_sample) : 0;
  return EncodeBlock(reinterpret_cast<const int16_t*>(frame->data()),
                     static_cast<int32_t>(frame->data() ? samples : 0),
                     static_cast<int32_t>(frame->channels_));
}

void AudioEncoderFdkAAC::Accumulate(const AudioFrame& frame) {
  // Only whole sample frames the bytes really hold are taken.
  const uint32_t bytes_per_sample = frame.channels_ * 2;
  if (!frame.data() || bytes_per_sample == 0) return;
  const uint32_t samples = std::min(frame.samples_, frame.size_ / bytes_per_sample);
  const int32_t bytes = static_cast<int32_t>(samples * bytes_per_sample);
  // EmptyAccumulation keeps the frame object, so the first frame's channel count holds until the
  // next Init; frames with another count are skipped.
  if (accumulation_ && accumulation_->channels_ != frame.channels_) return;  // other layout
  if (!accumulation_) {
    // Room for enough equal frames to pass one codec frame. With 441 samples in 1764 bytes and a
    // frame length of 1024 that is (1024 / 441 + 1) * 1764 = 5292 bytes.
    if (frame.samples_ > info_.frameLength)
      capacity_ = 2 * static_cast<int32_t>(frame.size_);
    else
      capacity_ = frame.samples_ ? static_cast<int32_t>(
                                       (info_.frameLength / frame.samples_ + 1) * frame.size_)
                                 : 0;
    if (capacity_ <= 0) capacity_ = 8192;
    accumulation_ = std::make_shared<AudioFrame>(static_cast<uint32_t>(capacity_), frame.format_,
                                                 frame.channels_, frame.sample_rate_, 0,
                                                 frame.stream_id_, 0, 0, 0);
    // From here on size_ counts the bytes filled, while capacity_ holds the room.
    accumulation_->size_ = 0;
  } else if (bytes > capacity_ - static_cast<int32_t>(accumulation_->size_)) {
    // Grows by twice the shortfall. After an emptying capacity_ is 0, so a 1764-byte frame gets
    // 3528 bytes; the second one fits and the third raises it to 7056.
    capacity_ += (bytes - (capacity_ - static_cast<int32_t>(accumulation_->size_))) * 2;
    auto grown = std::make_shared<AudioFrame>(static_cast<uint32_t>(capacity_), frame.format_,
                                              frame.channels_, frame.sample_rate_, 0,
                                              frame.stream_id_, 0, 0, 0);
    if (accumulation_->size_) std::memcpy(grown->data(), accumulation_->data(), accumulation_->size_);
    grown->size_ = accumulation_->size_;
    grown->samples_ = accumulation_->samples_;
    accumulation_ = std::move(grown);
  }
  std::memcpy(accumulation_->data() + accumulation_->size_, frame.data(), static_cast<size_t>(bytes));
  accumulation_->size_ += static_cast<uint32_t>(bytes);
  accumulation_->samples_ += samples;
}

// Needs an existing accumulation_, which both callers check. Zero capacity makes the next frame
// with data allocate a new buffer.
void AudioEncoderFdkAAC::EmptyAccumulation() {
  capacity_ = 0;
  accumulation_->size_ = 0;
  accumulation_->samples_ = 0;
}

// Cuts the input where codec frames end, so one library call completes at most one frame.
// partial_samples_ carries over between calls: after 1024 + 299, the next 1323 samples are fed as
// 725 + 598.
int32_t AudioEncoderFdkAAC::EncodeBlock(const int16_t* pcm, int32_t samples, int32_t channels) {
  const int32_t input = samples;
  int32_t loops = 0;
  while (samples > 0) {
    // At least 1, because partial_samples_ stays below frameLength; the loop therefore always
    // advances.
    const int32_t need = static_cast<int32_t>(info_.frameLength) - partial_samples_;
    const int32_t m = std::min(samples, need);
    partial_samples_ = (partial_samples_ + m) % static_cast<int32_t>(info_.frameLength);
    samples -= m;
    ++loops;

    void* in_ptr = const_cast<int16_t*>(pcm);
    // m counts samples per channel, but the library counts over all channels: 1024 stereo samples
    // are 2048 values and 4096 bytes.
    INT in_id = IN_AUDIO_DATA, in_size = m * channels * 2, in_el = 2;
    AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
    void* out_ptr = output_;
    INT out_id = OUT_BITSTREAM_DATA, out_size = kOutputBufferBytes, out_el = 1;
    AACENC_BufDesc out{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_InArgs in_args{m * channels, 0};
    AACENC_OutArgs out_args{};
    pcm += m * channels;
    const AACENC_ERROR err = library_->Encode(handle_, &in, &out, &in_args, &out_args);
    if (err != AACENC_OK) {
      AAC_LOG(LS_ERROR, "fdk-aac encode failure result=%d, in.size=%d, in.samples=%d",
              static_cast<int>(err), in_size, m * channels);
      // The rest of the block is given up; units delivered before the error stand.
      return kEncodeFailed;
    }
    // No bytes is not an error: the piece may not have filled a codec frame, or the library is
    // still holding frames back.
    if (out_args.numOutBytes <= 0) {
      AAC_LOG(LS_DEBUG,
              "fdk-aac encode without audio packet out, input.sample=%d, in.ecnode.samples=%d, "
              "req.samples=%d, pkg.frame.len=%d, cur.req.samples=%d, left.samples=%d, loops=%d",
              input, out_args.numInSamples, m * channels, static_cast<int>(info_.frameLength), m,
              samples, loops);
      continue;
    }
    DeliverUnit(out_args.numOutBytes);
  }
  AAC_LOG(LS_DEBUG, "[statics] fdk-aac encode audio input.sample=%d, left.samples=%d, loop.time=%d",
          input, samples, loops);
  return 0;
}

void AudioEncoderFdkAAC::DeliverUnit(int32_t bytes) {
  auto unit = std::make_shared<EncodedAudioFrame>(output_, static_cast<uint32_t>(bytes));
  const int64_t rate = config_.sample_rate > 0 ? config_.sample_rate : 1;
  // Computed from the total rather than by adding durations, so rounding does not build up: at
  // 44100 Hz the second and third units start 23219 and 46439 us after the base, not 23219 and
  // 46438.
  unit->pts_us_ = base_us_ + samples_emitted_ * 1000000 / rate;
  unit->duration_us_ = static_cast<int32_t>(static_cast<int64_t>(info_.frameLength) * 1000000 / rate);
  unit->frame_count_ = kEncodedAudioFrame;
  // The answer is not read here, and the count below moves on regardless, so a unit the handler
  // turns down does not shift later stamps.
  if (handler_) handler_->OnEncodedFrame(std::move(unit));
  samples_emitted_ += info_.frameLength;
}

int32_t AudioEncoderFdkAAC::Flush() {
  if (!handle_) {
    AAC_LOG(LS_ERROR, "AAC Encoder Flush Failed, Encoder Not Exists!");
    return kNoEncoder;
  }
  if (Buffered(config_) && accumulation_ && accumulation_->samples_ > 0) {
    // The result is not used; the library is drained even if this last block failed.
    EncodeBlock(reinterpret_cast<const int16_t*>(accumulation_->data()),
                static_cast<int32_t>(accumulation_->samples_),
                static_cast<int32_t>(accumulation_->channels_));
    EmptyAccumulation();
  }
  // The library ends the stream after what it holds; the bound only guards
  // against one that never does.
  for (int call = 0; call < 10000; ++call) {
    void* out_ptr = output_;
    INT out_id = OUT_BITSTREAM_DATA, out_size = kOutputBufferBytes, out_el = 1;
    AACENC_BufDesc out{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_BufDesc in{0, nullptr, nullptr, nullptr, nullptr};
    // An input count of -1 tells the library that no more PCM comes, so each call returns held
    // output until it reports the end of the stream.
    AACENC_InArgs in_args{-1, 0};
    AACENC_OutArgs out_args{};
    const AACENC_ERROR err = library_->Encode(handle_, &in, &out, &in_args, &out_args);
    if (err == AACENC_ENCODE_EOF) return 0;
    if (err != AACENC_OK) {
      AAC_LOG(LS_ERROR, "soft AAC Encoder Failed!");
      return kEncodeFailed;
    }
    if (out_args.numOutBytes > 0) DeliverUnit(out_args.numOutBytes);
  }
  AAC_LOG(LS_ERROR, "soft AAC Encoder Failed!");
  return kEncodeFailed;
}

}  // namespace avbase
