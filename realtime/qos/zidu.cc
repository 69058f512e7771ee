/*
 * Assembles the engine handle, takes it apart again, and in between turns settings, events and
 * callback registrations into state that the Call and its helpers work from. Creation runs from
 * the bottom up, because the callbacks, the controller and the Call each receive the handle or a
 * pointer to its configuration; destruction empties the stream maps, stops and releases the Call,
 * and frees the handle last. The send lock guards the send maps and the callback slots, while the
 * configuration has a lock of its own for its labels and engine map. Stream mode and video quality
 * mode also involve process-wide switches, so they are worked out again after those switches are
 * updated.
 */
#include "realtime/qos/zidu.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/qos/qos_bandwidth_allocator.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/qos/zidu_stream.h"

namespace {

// These three limits and the mode below go both to the controller and to the Call configuration,
// so the two agree from the start: 1 Mbps at first, within 50 kbps to 5 Mbps.
constexpr uint32_t kZiduStartBitrateBps = 1000000;
constexpr uint32_t kZiduMinBitrateBps = 50000;
constexpr uint32_t kZiduMaxBitrateBps = 5000000;
constexpr int32_t kZiduQosMode = 4;

// Fixed track labels, unlike the audio and large camera labels, which come from the configuration
// and can change with the lynx mode.
constexpr char kCameraSmallLabel[] = "varne_video_camera_small";
constexpr char kCameraSuperLabel[] = "varne_video_camera_super";
constexpr char kScreenShareLabel[] = "varne_video_screen_share";

// The key is a stream type and becomes the key in the handle's profiles; the other fields are
// passed to the calculator's constructor in this order.
struct CalculatorRow {
  int32_t key;
  const char* name;
  int64_t rtt_ms;
  int64_t loss;
  int64_t bandwidth_kbps;
};

// Audio has no row, so creation leaves profiles without an entry for type 0 and a lookup has to
// allow for that.
constexpr CalculatorRow kRemoteCalculators[] = {
    {kZiduStreamCameraSmall, "remote_small", 0, 10, 100},
    {kZiduStreamCameraLarge, "remote_large", 0, 10, 500},
    {kZiduStreamCameraSuper, "remote_super", 0, 10, 800},
    {kZiduStreamScreen, "remote_screen", 0, 10, 500},
};

// All three conditions must hold: role 1 with profile 0 gives false even when the process-wide
// option is on. The result is not kept up to date by itself, so callers store it again after
// changing an input.
bool ComputeStreamMode(const webrtc_qos::QosEngineConfig& config) {
  return config.role.load() == 1 && config.profile.load() != 0 &&
         DoveZodeveZuzozi::qos_config.enable_stream_mode_option.load();
}

// Video quality first 2 selects quality mode 1, 1 selects 2.
void ApplyVideoQualityFirst(uint8_t value) {
  int32_t mode = 0;
  if (value == 2) {
    mode = 1;
  } else if (value == 1) {
    mode = 2;
  } else {
    // Other values leave before the store, so an earlier choice stays in force: 2 followed by 0
    // keeps mode 1.
    return;
  }
  // This setting belongs to the process, not to a handle, so with several handles the last one to
  // apply a value decides for all.
  DoveZodeveZuzozi::qos_config.video_quality_mode = mode;
  RTC_LOG(LS_INFO) << "<ZIDU> update enable_video_quality_mode:" << mode;
}

}  // namespace

// Defined here, where the member types are complete; the header only declares them, and a
// unique_ptr needs the full type to delete its object.
zidu_handle_s::zidu_handle_s() = default;
zidu_handle_s::~zidu_handle_s() = default;

// Returns a handle whose Call is already running. The caller owns it and gives it back through
// zidu_destroy.
zidu_handle_s* zidu_create() {
  auto* handle = new zidu_handle_s();
  RTC_LOG(LS_INFO) << "<ZIDU> zidu_create begin";
  handle->clock = webrtc::Clock::GetRealTimeClock();
  webrtc_qos::QosEngineConfig& config = handle->config;
  config.engine_handle = handle;
  {
    std::lock_guard<std::mutex> lock(config.lock);
    config.engine_map.clear();
  }
  config.real_sn_hook = NotifyRealSnTrampoline;
  config.scc_hook = NotifySccTrampoline;
  config.rcc_hook = NotifyRccTrampoline;

  // The callback objects keep a plain pointer to the handle, which does not prolong its life, so
  // they must not be used once the handle is deleted.
  handle->transport = std::make_shared<TransportImp>(handle);
  handle->notify_callback = std::make_shared<NotifyCallbackImpl>(handle);
  handle->stat_event_callback = std::make_shared<StatEventCallbackImpl>(handle);
  // Takes a raw pointer to the stat event callback, which therefore has to be created before this
  // line and must not be replaced while this object is in use.
  handle->video_packet_callback =
      std::make_shared<VideoPacketCallbackImp>(handle, handle->stat_event_callback.get());
  handle->encoded_frame_callback = std::make_shared<VideoEncodedFrameCallbackImp>(handle);

  // Receives the address of the configuration inside the handle, so that record must stay in place
  // for as long as the controller lives.
  handle->controller = std::make_shared<webrtc_qos::RtpTransportControllerSend>(
      handle->clock, nullptr, kZiduStartBitrateBps, kZiduMinBitrateBps, kZiduMaxBitrateBps,
      &config, kZiduQosMode);
  handle->allocator = std::make_unique<QosBandwidthAllocator>();
  // Lets the status report read an allocation without knowing the allocator. It returns false and
  // leaves out untouched when there is no allocator, as during the last part of zidu_destroy, or
  // no result for the type.
  handle->status_allocation = [handle](int32_t type, zidu_status_allocation_t* out) {
    bw_alloc_output_t result;
    if (!handle->allocator || !handle->allocator->GetResult(&result, type)) return false;
    out->stream_bps = result.stream_bps;
    out->alloc_media = result.alloc_media;
    return true;
  };
  handle->network_observer = std::make_shared<NetworkObserver>(handle);

  webrtc_qos::Call::Config call_config;
  call_config.start_bitrate_bps = static_cast<int32_t>(kZiduStartBitrateBps);
  call_config.min_bitrate_bps = static_cast<int32_t>(kZiduMinBitrateBps);
  call_config.max_bitrate_bps = static_cast<int32_t>(kZiduMaxBitrateBps);
  call_config.qos_mode = kZiduQosMode;
  call_config.engine_config = &config;
  call_config.video_control_factory = zidu_video_control_factory(handle);
  // The observer and the controller must exist by now, as the Call is given both.
  handle->call = webrtc_qos::Call::Create(call_config, handle->controller, handle->network_observer);

  handle->video_dynamic_observer = std::make_shared<VideoDynamicObserverImpl>(handle);
  handle->video_status_cb = {};
  handle->video_event_cb = {};
  handle->net_change_cb = {};
  handle->audio_strategy_cb = {};
  handle->audio_decode_cb = {};

  for (const CalculatorRow& row : kRemoteCalculators) {
    handle->profiles[row.key] = std::make_shared<webrtc_qos::CalulateNetWorkIsOK>(
        row.name, row.rtt_ms, row.loss, row.bandwidth_kbps);
  }
  // Kept apart from profiles because it belongs to no stream type. It is given a round-trip figure
  // and no bandwidth, the reverse of the table's rows.
  handle->local_downlink =
      std::make_shared<webrtc_qos::CalulateNetWorkIsOK>("local_downlink", 600, 10, 0);

  RTC_LOG(LS_INFO) << "<ZIDU> zidu_create end, new handle=" << static_cast<const void*>(handle);
  // Started last, so that the observers, calculators and callback slots are in place before the
  // Call's work can reach them.
  handle->call->Start();
  return handle;
}

void zidu_destroy(zidu_handle_s* handle) {
  if (!handle) return;
  webrtc_qos::Call* call = handle->call.get();
  // The streams are destroyed outside the send lock: a video stream's
  // control waits for its running task, which may be waiting for that lock.
  std::map<uint32_t, webrtc_qos::AudioSendStream*> audio;
  // Swapping takes all streams out in one short step under the lock. Code that takes the lock
  // afterwards finds empty maps instead of pointers to streams being destroyed.
  std::map<uint32_t, webrtc_qos::VideoSendStream*> video;
  {
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    audio.swap(handle->send_audio_map);
    video.swap(handle->send_video_map);
    // Keyed by the same ssrcs as the video map, so the two are emptied together.
    handle->send_video_type.clear();
  }
  for (auto& [ssrc, stream] : audio) call->DestroyAudioSendStream(stream);
  for (auto& [ssrc, stream] : video) call->DestroyVideoSendStream(stream);
  {
    std::lock_guard<std::recursive_mutex> lock(handle->recv_lock);
    // The iterator moves on through the return value of erase, because erasing an entry
    // invalidates the iterator that points at it.
    for (auto it = handle->recv_audio_map.begin(); it != handle->recv_audio_map.end();) {
      call->DestroyAudioReceiveStream(it->second);
      it = handle->recv_audio_map.erase(it);
    }
    for (auto it = handle->recv_video_map.begin(); it != handle->recv_video_map.end();) {
      call->DestroyVideoReceiveStream(it->second);
      it = handle->recv_video_map.erase(it);
    }
  }
  call->Stop();
  // Reports already posted run while the Call's queue drains, with the
  // handle still whole.
  handle->call.reset();
  // Released after the Call, so a report that runs while the queue drains can still reach it.
  handle->allocator.reset();
  // The address only, written after the memory is gone.
  std::ostringstream address;
  address << static_cast<const void*>(handle);
  delete handle;
  RTC_LOG(LS_INFO) << "<ZIDU> zidu destroy handle=" << address.str();
}

// zidu_on_notify is in vorn_notify_app.cc, zidu_status in zidu_status.cc.

void zidu_on_rtcp(zidu_handle_s* handle, const uint8_t* packet, size_t length,
                  const int32_t* media_type) {
  if (!handle || !handle->call) return;
  // A null media_type is passed on as type 0.
  const int32_t type = media_type ? *media_type : 0;
  handle->call->Receiver()->DeliverPacket(type, packet, length);
}

// The type selects which fields of the record are read; the others are ignored, and an unknown
// type changes nothing.
void zidu_set_config(zidu_handle_s* handle, zidu_set_config_t config) {
  if (!handle) return;
  webrtc_qos::QosEngineConfig& c = handle->config;
  switch (config.type) {
    case 1: {
      // Role and profile are stored before the stream mode is computed, because ComputeStreamMode
      // reads them back from the configuration, not from the argument.
      c.role = config.role;
      c.profile = config.profile;
      c.stream_mode = ComputeStreamMode(c) ? 1 : 0;
      RTC_LOG(LS_INFO) << "<ZIDU> set client config: role:" << config.role
                       << " profile:" << config.profile
                       << " stream_mode:" << static_cast<int>(c.stream_mode.load());
      break;
    }
    case 2:
      c.dtx = config.dtx;
      c.amd = config.amd;
      c.mode = config.mode;
      c.engine_mode = config.engine_mode;
      RTC_LOG(LS_INFO) << "<ZIDU> set audio config: dtx:" << static_cast<int>(config.dtx)
                       << " amd:" << static_cast<int>(config.amd)
                       << " mode:" << static_cast<int>(config.mode)
                       << " engine_mode:" << static_cast<int>(config.engine_mode);
      break;
    case 3: {
      RTC_LOG(LS_INFO) << "<ZIDU> set lynx_mode :" << config.lynx_mode;
      // The labels are read by the engine's thread only; the lock keeps
      // them whole for readers under it.
      std::lock_guard<std::mutex> lock(c.lock);
      c.SetLynxMode(static_cast<uint32_t>(config.lynx_mode));
      break;
    }
    case 4:
      RTC_LOG(LS_INFO) << "<ZIDU> set h5_compatible_flag :"
                       << static_cast<int>(config.h5_compatible_flag);
      c.h5_compatible_flag = static_cast<uint8_t>(config.h5_compatible_flag);
      break;
    default:
      break;
  }
}

// The value packs the type in bits 0 to 31, then one byte each for quality first, bypass and the
// audio red setting from bits 32, 40 and 48. For example 0x0000000200000001 is type 1 with quality
// 2, which selects mode 1, and 0x0003010000000002 is type 2 with bypass on and red setting 3.
void zidu_set_perf_config(zidu_handle_s* handle, uint64_t value) {
  if (!handle) return;
  const uint32_t type = static_cast<uint32_t>(value & 0xFFFFFFFFu);
  const int8_t quality_first = static_cast<int8_t>((value >> 32) & 0xFF);
  const int8_t bypass = static_cast<int8_t>((value >> 40) & 0xFF);
  const int8_t fix_red = static_cast<int8_t>((value >> 48) & 0xFF);
  webrtc_qos::QosEngineConfig& c = handle->config;
  if (type == 1) {
    // Stored as well as applied, so that zidu_apply_stream_mode can apply it again later.
    c.video_quality_first = static_cast<uint8_t>(quality_first);
    RTC_LOG(LS_INFO) << "<ZIDU> perf_cfg video_quality_first : " << static_cast<int>(quality_first);
    ApplyVideoQualityFirst(static_cast<uint8_t>(quality_first));
  } else if (type == 2) {
    c.bypass_bitrate_control = bypass != 0;
    c.fix_audio_red = fix_red;
    RTC_LOG(LS_INFO) << "<ZIDU> perf_cfg bypass_bitrate_control : " << static_cast<int>(bypass)
                     << ", fix_audio_red:" << static_cast<int>(fix_red);
  }
}

void zidu_apply_stream_mode(zidu_handle_s* handle) {
  if (!handle) return;
  webrtc_qos::QosEngineConfig& c = handle->config;
  c.stream_mode = ComputeStreamMode(c) ? 1 : 0;
  RTC_LOG(LS_INFO) << "<ZIDU> update stream_mode:" << static_cast<int>(c.stream_mode.load());
  // Puts this handle's stored preference back into the process-wide mode, which another handle may
  // have changed since. A stored value other than 1 or 2 leaves the mode alone.
  ApplyVideoQualityFirst(c.video_quality_first.load());
}

void zidu_on_api_event(zidu_handle_s* handle, uint64_t type, void* data) {
  if (!handle) return;
  // Only the low 32 bits select the event, so 0x100000003 is handled as 3.
  switch (static_cast<uint32_t>(type)) {
    case 1:
    case 2: {
      // Held over the whole walk: zidu_destroy takes streams out of the map under this lock before
      // destroying them, so the pointers seen here stay valid until it is released.
      std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
      for (const auto& [ssrc, stream] : handle->send_video_map) {
        auto type_it = handle->send_video_type.find(ssrc);
        // A stream without a recorded type counts as a large camera and so is included, while
        // small camera and screen streams are skipped.
        const int32_t stream_type =
            type_it == handle->send_video_type.end() ? kZiduStreamCameraLarge : type_it->second;
        if (stream_type != kZiduStreamCameraLarge && stream_type != kZiduStreamCameraSuper) continue;
        if (!stream) continue;
        // The cast gives null when the stream's control is of another class, and such a stream is
        // passed over.
        auto control = std::dynamic_pointer_cast<webrtc_qos::VideoDynamicControl>(
            stream->video_dynamic_control());
        if (control) control->SetGopInfo(3000, 1000);
      }
      break;
    }
    case 3: {
      // The pointer itself carries the number and is never dereferenced. Only its low 16 bits are
      // kept, so 65536 arrives as 0.
      const auto number = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(data));
      const uint16_t old = handle->participant_number.exchange(number);
      // The time is taken only on a step from zero to nonzero: the numbers 0, 3, 5 record it at 3,
      // and going on to 0 and 2 records it again at 2. The exchange above hands the old value to
      // one caller only, so two concurrent calls cannot both see the same step.
      if (number != 0 && old == 0) handle->first_participant_ms = handle->clock->TimeInMilliseconds();
      RTC_LOG(LS_VERBOSE) << "<ZIDU> kApiEventParticipantNumber: participant_number " << number
                          << " old_participant_number " << old;
      break;
    }
    case 4: {
      if (!data) return;
      const auto* delays = static_cast<const int32_t*>(data);
      const int32_t playout = delays[0];
      const int32_t record = delays[1];
      // A negative value keeps the last known delay. The playout delay is only logged.
      if (record >= 0) handle->record_delay_ms = record;
      RTC_LOG(LS_INFO) << "<ZIDU> kApiEventAudioDeviceInfo: playout_delay=" << playout
                       << ", record_delay=" << record;
      // Ownership of the block passes to this function, so it must come from malloc and the caller
      // must not touch it after the call.
      std::free(data);
      break;
    }
    default:
      break;
  }
}

void zidu_update_gray_config(zidu_handle_s* handle, uint32_t flags, zidu_gray_config_t config) {
  if (!handle) return;
  // The switches are unpacked first because the stream mode below is derived from them. They are
  // process-wide, but only this handle's stream mode is recomputed here.
  zidu_gray_config_unpack(flags, config);
  RTC_LOG(LS_INFO) << "<ZIDU> zidu_update_gray_config: " << zidu_gray_config_to_string();
  zidu_apply_stream_mode(handle);
}

bool zidu_get_audio_record_delay(zidu_handle_s* handle, int32_t* delay_ms) {
  if (!handle) return false;
  const int32_t delay = handle->record_delay_ms.load();
  // The field starts at -1, so a negative value means no delay has been reported and the output
  // stays unwritten; 0 is a valid delay. With a null delay_ms the call just tells whether a delay
  // is known.
  if (delay < 0) return false;
  if (delay_ms) *delay_ms = delay;
  return true;
}

// Function and user pointer are replaced together under the send lock, so a reader holding it
// never pairs a new function with old user data. A null fn clears the slot. The four setters that
// follow work the same way.
void zidu_set_video_status_callback(zidu_handle_s* handle, zidu_video_status_fn fn, void* user) {
  if (!handle) return;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->video_status_cb = {fn, user};
}

void zidu_set_video_event_callback(zidu_handle_s* handle, zidu_video_event_fn fn, void* user) {
  if (!handle) return;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->video_event_cb = {fn, user};
}

void zidu_set_net_change_callback(zidu_handle_s* handle, zidu_net_change_fn fn, void* user) {
  if (!handle) return;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->net_change_cb = {fn, user};
}

void zidu_set_audio_strategy_callback(zidu_handle_s* handle, zidu_audio_strategy_fn fn,
                                      void* user) {
  if (!handle) return;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->audio_strategy_cb = {fn, user};
}

void zidu_set_audio_decode_callback(zidu_handle_s* handle, zidu_audio_decode_fn fn, void* user) {
  if (!handle) return;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  handle->audio_decode_cb = {fn, user};
}

// The transport keeps the function itself, so unlike the setters above this one does not take the
// send lock.
void zidu_set_send_rtp_callback(zidu_handle_s* handle, zidu_send_rtp_fn fn, void* user) {
  if (!handle || !handle->transport) return;
  handle->transport->SetSendRtp(fn, user);
}

void zidu_set_send_rtcp_callback(zidu_handle_s* handle, zidu_send_rtcp_fn fn, void* user) {
  if (!handle || !handle->transport) return;
  handle->transport->SetSendRtcp(fn, user);
}

void zidu_set_notify_callback(zidu_handle_s* handle, zidu_notify_fn fn, void* user) {
  if (!handle || !handle->notify_callback) return;
  handle->notify_callback->SetFunction(fn, user);
}

void zidu_set_qos_event_callback(zidu_handle_s* handle, zidu_qos_event_fn fn, void* user) {
  if (!handle || !handle->stat_event_callback) return;
  // Sets the function inside the existing object instead of replacing the object, which keeps the
  // raw pointer held by the video packet callback valid.
  handle->stat_event_callback->SetFunction(fn, user);
}

void zidu_update_receive_streams(zidu_handle_s* handle, const void* records, uint32_t count,
                                 uint32_t operation) {
  if (!handle) return;
  (void)records, (void)count, (void)operation;
}

void zidu_on_rtp(zidu_handle_s* handle, const uint8_t* packet, size_t length, uint32_t flags) {
  if (!handle) return;
  (void)packet, (void)length, (void)flags;
}

void zidu_on_video_decoded(zidu_handle_s* handle, uint32_t ssrc, void* frame) {
  if (!handle) return;
  (void)ssrc, (void)frame;
}

// Gives null for every ssrc, as the audio counterpart below does, so callers must be ready for no
// frame.
void* zidu_get_received_video_frame(zidu_handle_s* handle, uint32_t ssrc) {
  (void)handle, (void)ssrc;
  return nullptr;
}

void* zidu_get_received_audio_frame(zidu_handle_s* handle, uint32_t ssrc) {
  (void)handle, (void)ssrc;
  return nullptr;
}

int32_t zidu_stream_type_of_track(zidu_handle_s* handle, const std::string& track_id) {
  if (!handle) return -1;
  webrtc_qos::QosEngineConfig& c = handle->config;
  // Held across the comparisons because a lynx mode change rewrites the configured labels under
  // the same lock.
  std::lock_guard<std::mutex> lock(c.lock);
  // The configured labels are tried before the fixed ones, so if a configured label equals a fixed
  // one, the configured meaning wins.
  if (track_id == c.audio_track_label) return kZiduStreamAudio;
  if (track_id == c.video_track_label) return kZiduStreamCameraLarge;
  if (track_id == kCameraSmallLabel) return kZiduStreamCameraSmall;
  if (track_id == kCameraSuperLabel) return kZiduStreamCameraSuper;
  if (track_id == kScreenShareLabel) return kZiduStreamScreen;
  // An unknown track counts as a large camera, the same default zidu_on_api_event uses; -1 is
  // returned only for a null handle.
  return kZiduStreamCameraLarge;
}
