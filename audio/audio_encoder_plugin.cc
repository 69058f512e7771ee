/*
 * Runs one audio encoder on the plugin's own task queue and sends its output on as packets.
 * InitEnc creates the encoder; DataProcess then feeds it raw frames, and the encoder hands
 * finished units to AudioEncoderCallback, which copies them into AudioPackets for the linked
 * output. The public control calls hop onto the queue and wait for their result, so encoder, state
 * and counters are used there without a lock. UnInitEnc flushes and closes the encoder, after
 * which InitEnc can start again.
 */
#include "audio/audio_encoder_plugin.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_packet.h"
#include "foundation/consume_guard.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/time_now.h"

// The severity is tested first, so the arguments are not evaluated when the line would be dropped;
// they must have no side effects. The do/while makes the macro one statement after an if.
#define AE_LOG(sev, ...)                                                     \
  do {                                                                       \
    if (rtc::LogMessage::Loggable(rtc::sev))                                 \
      LogPrintf(rtc::sev, "AudioEncoderPlugin", __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

namespace avcore {
namespace {

constexpr int32_t kCongestionCleared = 0x10003001;
constexpr int32_t kCongested = 0x10003002;
constexpr int32_t kNoEncoder = 0x10003204;
constexpr int32_t kInvalidInput = 0x10003205;
constexpr int32_t kNoMatchingEncoder = 0x10003208;
constexpr uint32_t kCodecTagAac = 1001;

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

// Shared by the plugin and its callback. Without an owner the event is logged and goes no further.
void SendEventTo(MicroCoreHandler* owner, int32_t code) {
  AE_LOG(LS_DEBUG, "send event msgid %d", code);
  if (owner) owner->SendExternMsg(std::make_shared<AudioEncoderStateRsp>(code));
}

}  // namespace

// Edits the record in place through references, so the caller's profile, bitstream type and
// bitrate change. Profiles other than 5 and 29 pass through untouched, as do bitrates at sample
// rates above 44100. Example: profile 29, mono, 44100 Hz, 64000 bps becomes profile 5 with 40000
// bps.
void ApplyAacBitrateRules(avbase::AudioEncoderConfig* config) {
  int32_t& aot = avbase::AacProfile(*config);
  const int32_t ch = config->channels;
  const int32_t sr = config->sample_rate;
  int32_t& br = config->bitrate_bps;
  // Must come before the profile branches, so that a mono stream gets the mono limits of profile
  // 5.
  if (aot == 29 && ch == 1) aot = 5;
  if (aot == 29) {
    avbase::BitstreamType(*config) = 1;
    if (ch != 2) return;
    if (sr <= 24000) {
      br = Clamp(br, 8000, 11999);
    } else if (sr <= 32000) {
      br = Clamp(br, 12000, 17999);
    } else if (sr <= 44100) {
      // Not quite a clamp: 39999 is raised to 40000 as well, while 18000 to 39998 stay as they
      // are.
      if (br <= 17999) br = 18000;
      if (br >= 39999) br = 40000;
    }
  } else if (aot == 5) {
    if (ch == 1) {
      if (sr <= 24000) {
        br = Clamp(br, 8000, 11999);
      } else if (sr <= 32000) {
        br = Clamp(br, 12000, 17999);
      } else if (sr <= 44100) {
        br = Clamp(br, 18000, 40000);
      }
    } else if (ch == 2) {
      if (sr <= 32000) {
        br = Clamp(br, 16000, 27999);
      } else if (sr <= 44100) {
        br = Clamp(br, 28000, 64000);
      }
    }
  }
}

// These defaults are what applied_settings returns until an InitEnc succeeds.
AudioEncoderCallback::AudioEncoderCallback(MicroCoreHandler* owner) : owner(owner) {
  config.codec_id = 1000;
  config.sample_rate = 48000;
  config.channels = 1;
  config.aac_profile = 2;
}

int32_t AudioEncoderCallback::OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> frame) {
  auto packet = std::make_shared<AudioPacket>(static_cast<int>(frame->size_));
  // An empty unit still makes a packet, of size 0; the copy is skipped then, or when the unit has
  // no data.
  if (frame->size_ && frame->data()) std::memcpy(packet->data, frame->data(), frame->size_);
  packet->pts = frame->pts_us_;
  packet->frame_type = frame->frame_count_ == avbase::kEncodedAudioConfig ? kPacketAudioConfig
                                                                         : kPacketAudioFrame;
  packet->channels = static_cast<uint32_t>(config.channels);
  packet->sample_rate = static_cast<uint32_t>(config.sample_rate);
  packet->frame_tag = static_cast<uint32_t>(frame->signed_value_);
  packet->codec = kCodecTagAac;

  const int64_t now = TimeNowMs();
  // Zero means that no packet has come yet, and InitEncOnQueue resets it. The window thus starts
  // at the first packet and not at init.
  if (first_packet_ms == 0) first_packet_ms = now;
  ++packet_count;
  // Packets at 5000, 5500 and 6000 ms: the third is 1000 ms after the start, so 3 is published,
  // and counting restarts at 0 with 6000 as the new start. Configuration units count too.
  if (now - first_packet_ms > 999) {
    first_packet_ms = now;
    last_second_packets = packet_count;
    packet_count = 0;
  }
  // Has to stay ahead of the SendData call, which moves the packet away and would leave a null
  // pointer to log.
  AE_LOG(LS_DEBUG,
         "fdk-aac encode encoder.cb audio.pkt=%p, type=%d, frame.size=%lu, audio.pkt.fps=%d, "
         "pts=%lld, pkt.out=%d, first.pkt.time=%lld, now=%lld, cb.obj=%p",
         static_cast<void*>(packet.get()), static_cast<int>(packet->frame_type),
         static_cast<unsigned long>(frame->size_), static_cast<int>(last_second_packets),
         static_cast<long long>(packet->pts), static_cast<int>(packet_count),
         static_cast<long long>(first_packet_ms), static_cast<long long>(now),
         static_cast<void*>(this));
  if (!link) return -1;
  return link->SendData(std::move(packet)) == 0 ? 0 : -1;
}

void AudioEncoderCallback::OnEncoderEvent(int32_t code) { SendEventTo(owner, code); }

AudioEncoderPlugin::AudioEncoderPlugin(MicroCoreHandler* owner, uint32_t id,
                                       FactoryMaker factory_maker)
    : AudioEncoderPluginInterface(owner, id, kAudioEncoderPluginName.name,
                                  kAudioEncoderPluginName.tag, nullptr,
                                  SerialTaskQueue::kOwnThread),
      factory_maker_(std::move(factory_maker)),
      callback_(std::make_unique<AudioEncoderCallback>(owner)) {
  // An empty maker selects the standard factory, so InitEncOnQueue can call it without a check.
  if (!factory_maker_)
    factory_maker_ = [] { return std::make_shared<avbase::AudioEncoderFactory>(0); };
}

AudioEncoderPlugin::~AudioEncoderPlugin() {
  if (state_ != kReset) LogPrintf(rtc::LS_NONE, "check", __FILE__, __LINE__, "CHECK(mState == TOVA_AENCODER_RESET)");
  DestroyEncoder();
}

// Can be called with no encoder. It leaves state_ alone, so callers set that themselves.
void AudioEncoderPlugin::DestroyEncoder() {
  if (!encoder_) return;
  encoder_->Close();
  encoder_.reset();
}

void AudioEncoderPlugin::SendEvent(int32_t code) { SendEventTo(owner(), code); }

// Works with the queue size that DataProcess stored last, not the current one. Setting and
// clearing use different limits: above the threshold sets the flag, below 2 clears it, and sizes
// between keep it, so the state does not flicker. The congested event repeats at each check above
// the threshold, the cleared event is sent once.
void AudioEncoderPlugin::CheckCongestion() {
  if (last_queue_size_ > congestion_threshold_) {
    congested_ = true;
    SendEvent(kCongested);
  } else if (last_queue_size_ < 2 && congested_) {
    congested_ = false;
    SendEvent(kCongestionCleared);
  }
}

int AudioEncoderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> /*link*/) {
  auto raw = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
  if (!raw || !raw->frame_) {
    AE_LOG(LS_ERROR, "data process failure, invalid param, data=%p", static_cast<void*>(data.get()));
    SendEvent(kInvalidInput);
    return kInvalidInput;
  }
  // A weak pointer, so the guard's callback does not keep the queue alive. The monitor class is
  // read only now because data may be null before the check above.
  std::weak_ptr<SerialTaskQueue> queue = GetTaskQueue();
  const int kind = MonitorClassOf(data->type);
  ConsumeGuard guard([queue, kind](ConsumeState state) {
    if (auto q = queue.lock(); q && q->monitor()) q->monitor()->IncIndexed(kind, state);
  });
  if (state_ != kInitialised) {
    SendEvent(kNoEncoder);
    return kNoEncoder;
  }
  // state_ can be kInitialised with no encoder: when a repeated InitEnc fails, the old encoder is
  // gone but the state stays.
  if (!encoder_) return kNoMatchingEncoder;
  CheckCongestion();
  avbase::AudioFrame* frame = raw->frame_.get();
  AE_LOG(LS_DEBUG, "data process, add audio frame=%p, data=%p, size=%d, pts=%lld",
         static_cast<void*>(frame), static_cast<void*>(frame->data()), static_cast<int>(frame->size_),
         static_cast<long long>(frame->times_us_[0]));
  // Set before Encode, so a frame that the encoder rejects is still reported as normally consumed;
  // the early returns above keep the guard's initial state.
  guard.set_state(kConsumeStateNormal);
  // Stored after CheckCongestion, so this size is judged at the next frame, InitEnc or UnInitEnc.
  last_queue_size_ = GetTaskQueue()->GetDataSize();
  const int32_t ret = encoder_->Encode(frame);
  // Only negative results are errors here, whereas InitEncOnQueue treats any nonzero result of
  // Init as one.
  if (ret < 0) {
    AE_LOG(LS_ERROR, "encoder failed ret %d", ret);
    SendEvent(ret);
    return ret;
  }
  return 0;
}

int AudioEncoderPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg> /*msg*/) {
  AE_LOG(LS_DEBUG, "plugin a msg process");
  return 0;
}

int AudioEncoderPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  AE_LOG(LS_DEBUG, "plugin a link process");
  if (link) {
    output_link_ = link;
    // The callback does the sending, so it needs the link as well; both copies are set and cleared
    // together.
    callback_->link = link;
  }
  return 0;
}

int AudioEncoderPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  AE_LOG(LS_DEBUG, "plugin a unlink process");
  if (link) {
    output_link_.reset();
    callback_->link.reset();
  }
  return 0;
}

int AudioEncoderPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int AudioEncoderPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

int32_t AudioEncoderPlugin::InitEnc(const AudioEncoderSettings& settings) {
  // Returned if the queue does not run the task. The lambda writes to locals by reference, which
  // is valid only because the call waits for it.
  int32_t result = kNoMatchingEncoder;
  GetTaskQueue()->InvokeInternal(rtc::Location("InitEnc", "audio_encoder_plugin.cc:385"),
                                 [&] { result = InitEncOnQueue(settings); });
  return result;
}

// Takes the settings by value, so the bitrate rules change this copy and the caller's record stays
// as it was.
int32_t AudioEncoderPlugin::InitEncOnQueue(AudioEncoderSettings settings) {
  if (state_ != kReset)
    LogPrintf(rtc::LS_NONE, "check", __FILE__, __LINE__, "CHECK(mState == TOVA_AENCODER_RESET)");
  // An encoder of an earlier InitEnc is closed, not leaked.
  DestroyEncoder();
  CheckCongestion();
  ApplyAacBitrateRules(&settings);
  factory_ = factory_maker_();
  encoder_.reset(factory_ ? factory_->Create(settings) : nullptr);
  if (!encoder_) {
    AE_LOG(LS_ERROR, "init encoder failed, create encoder failed.");
    return kNoMatchingEncoder;
  }
  callback_->first_packet_ms = 0;
  callback_->packet_count = 0;
  callback_->last_second_packets = 0;
  // Registered ahead of Init so that anything the encoder reports during Init has a receiver. The
  // counters above are cleared first for the same reason.
  encoder_->RegisterCallback(callback_.get());
  const int32_t ret = encoder_->Init(&settings);
  if (ret != 0) {
    AE_LOG(LS_ERROR, "audio encoder=%p init failure=%d, and will release, plugin=%p",
           static_cast<void*>(encoder_.get()), ret, static_cast<void*>(this));
    DestroyEncoder();
    return ret;
  }
  bitrate_ = settings.bitrate_bps;
  // Saved only after Init succeeded, with the adjusted values, since each packet takes its
  // channels and sample rate from here.
  callback_->config = settings;
  state_ = kInitialised;
  AE_LOG(LS_WARNING, "audio encoder=%p init success, plugin=%p", static_cast<void*>(encoder_.get()),
         static_cast<void*>(this));
  return 0;
}

int32_t AudioEncoderPlugin::UnInitEnc(int32_t /*reserved*/) {
  int32_t result = kNoEncoder;
  GetTaskQueue()->InvokeInternal(rtc::Location("UnInitEnc", "audio_encoder_plugin.cc:419"),
                                 [&] { result = UnInitEncOnQueue(); });
  return result;
}

int32_t AudioEncoderPlugin::UnInitEncOnQueue() {
  CheckCongestion();
  if (!encoder_) {
    AE_LOG(LS_ERROR, "audio encoder plugin uninit, failed to uninit audio encoder");
    SendEvent(kNoEncoder);
    return kNoEncoder;
  }
  // What the encoder still holds goes out before it closes.
  encoder_->Flush();
  DestroyEncoder();
  state_ = kReset;
  AE_LOG(LS_WARNING, "audio encoder plugin uninit encoder, left.msg=%d", last_queue_size_);
  return 0;
}

int32_t AudioEncoderPlugin::getAudioEncoderInfo(int32_t item) {
  int32_t result = 0;
  GetTaskQueue()->InvokeInternal(rtc::Location("getAudioEncoderInfo", "audio_encoder_plugin.cc:208"),
                                 [&] {
                                   // An unknown item yields 0. The frame rate is the packet count
                                   // of the last finished window, so it is 0 until the first one
                                   // closes.
                                   if (item == kInfoBitrate) result = bitrate_ * 1000;
                                   else if (item == kInfoFrameRate)
                                     result = static_cast<int32_t>(callback_->last_second_packets);
                                 });
  return result;
}

AudioEncoderSettings AudioEncoderPlugin::applied_settings() {
  AudioEncoderSettings settings;
  // The settings are written on the queue, so they are copied there too; reading them from the
  // caller's thread could mix old and new fields.
  GetTaskQueue()->InvokeInternal(rtc::Location("applied_settings", "audio_encoder_plugin.cc"),
                                 [&] { settings = callback_->config; });
  return settings;
}

std::shared_ptr<AudioEncoderPluginInterface> MakeAudioEncoderPlugin(MicroCoreHandler* owner,
                                                                   uint32_t id) {
  return std::make_shared<AudioEncoderPlugin>(owner, id);
}

}  // namespace avcore
