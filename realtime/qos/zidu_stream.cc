/*
 * Keeps the set of published audio and video streams in step with the lists a caller passes in,
 * and carries encoded frames into those streams. A list operation takes send_lock, changes the
 * handle's stream maps, then brings the derived state up to date: the first audio SSRC, the
 * preferred padding SSRC and the subscription list's view of published tracks. Frame entries take
 * the same lock, look the stream up by SSRC and hand over a filled record, so a frame never meets
 * a half-changed map. Config fields shared beyond that lock have their own narrower mutexes, held
 * only around the map access.
 */
#include "realtime/qos/zidu_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/encoded_image.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/rtp_rtcp/ltr_switch.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"

namespace {

constexpr uint32_t kAudioMinFloorBps = 16000;
constexpr uint32_t kVideoMinFloorBps = 20000;
constexpr size_t kMaxVideoStreams = 4;
constexpr size_t kMaxAudioStreams = 1;

// Text of a fixed field that may lack its terminator.
std::string FieldText(const char* text, size_t capacity) {
  // strnlen stops at the terminator or at the capacity, so a msid that fills all 128 bytes is read
  // without running past the array.
  return std::string(text, strnlen(text, capacity));
}

std::string Msid(const zidu_stream_config_t& e) { return FieldText(e.msid, sizeof e.msid); }

const char* OperationName(int32_t op) {
  switch (op) {
    case kZiduStreamOpAll: return "all";
    case kZiduStreamOpAdd: return "add";
    case kZiduStreamOpDel: return "del";
    case kZiduStreamOpSuspend: return "suspend";
    case kZiduStreamOpResume: return "resume";
    case kZiduStreamOpUpd: return "upd";
    default: return "NA";
  }
}

// Raises the minimum to the floor, then caps it at the default bitrate.
void ClampMinBitrate(zidu_stream_config_t& e, uint32_t floor) {
  // The cap is applied last, so it wins over the floor. With a floor of 20000, a minimum of 10000
  // and a default of 500000 give 20000, but a default of 15000 gives 15000. This keeps the minimum
  // from ever exceeding the maximum.
  e.min_bitrate_bps = std::min(std::max(e.min_bitrate_bps, floor), e.default_bitrate_bps);
}

void LogList(const zidu_stream_config_t* list, int16_t count, int32_t op) {
  if (!list || count < 1) {
    RTC_LOG(LS_WARNING) << "<ZIDU> zidu_streams nothing to print.";
    return;
  }
  std::ostringstream line;
  line << "<ZIDU> zidu_streams BGN [pub] cnt=" << count << " op=" << OperationName(op);
  for (int16_t i = 0; i < count; ++i) {
    const zidu_stream_config_t& e = list[i];
    line << " [" << " ssrc=" << e.ssrc << " msid=" << Msid(e) << " pt=" << e.payload_type
         << " codec=" << FieldText(e.codec_name, sizeof e.codec_name);
    if (!e.is_audio) {
      // The 8-bit fields are cast to int here and below because a stream would otherwise print
      // them as characters.
      line << " red_pt=" << e.red_payload_type << " fec_type=" << e.fec_type
           << " fec_pt=" << e.fec_payload_type << " W=" << e.width << " H=" << e.height
           << " fps=" << e.frame_rate << " scc=" << static_cast<int>(e.scc)
           << " rcc=" << static_cast<int>(e.rcc) << " ltr=" << static_cast<int>(e.ltr)
           << " def_bw=" << e.default_bitrate_bps << " min_bw=" << e.min_bitrate_bps
           << " cname=" << FieldText(e.cname, sizeof e.cname);
    } else {
      line << " spl_rt=" << e.sample_rate << " chn_cnt=" << static_cast<int>(e.channel_count)
           << " red_pt=" << e.red_payload_type << " def_bw=" << e.default_bitrate_bps
           << " min_bw=" << e.min_bitrate_bps << " cname=" << FieldText(e.cname, sizeof e.cname);
    }
    for (const zidu_rtp_ext_t& ext : e.extensions) {
      if (!ext.valid) continue;
      line << " | ext_id=" << ext.id << " url=" << FieldText(ext.uri, sizeof ext.uri);
    }
    line << "] ";
  }
  RTC_LOG(LS_INFO) << line.str();
}

// Sets the fields audio and video share. The config receives raw pointers into the handle (its
// config, transport, controller and callbacks), so the handle must outlive whatever uses them. The
// stream type travels as layer_index.
void FillCommon(zidu_handle_s* handle, const zidu_stream_config_t& e, int32_t stream_type,
                webrtc_qos::SendStreamConfig* out) {
  out->ssrc = e.ssrc;
  out->track_id = Msid(e);
  out->layer_index = static_cast<uint32_t>(stream_type);
  out->qos_mode = 4;
  out->engine_config = &handle->config;
  out->cname = FieldText(e.cname, sizeof e.cname);
  out->clock = handle->clock;
  out->transport = handle->transport.get();
  // Audio takes the controller from here (the call writes it for video):
  // without it the audio packets would leave unpaced, their transport-wide
  // numbers never assigned.
  out->transport_controller =
      static_cast<webrtc_qos::RtpTransportControllerSendInterface*>(handle->controller.get());
  out->stats_event_callback = handle->stat_event_callback.get();
  out->notify_callback = handle->notify_callback.get();
  out->payload_name = FieldText(e.codec_name, sizeof e.codec_name);
  out->subscription_list = handle->config.stream_info;
  // Cleared first so that a config object used twice does not gather the extensions of both
  // streams.
  out->rtp_extensions.clear();
  for (const zidu_rtp_ext_t& ext : e.extensions) {
    if (!ext.valid) continue;
    out->rtp_extensions.push_back({FieldText(ext.uri, sizeof ext.uri), ext.id, ext.valid});
  }
}

// Returns null both for a null stream and for a control that is not a VideoDynamicControl. Callers
// take null to mean that there is nothing to inform or to ask.
std::shared_ptr<webrtc_qos::VideoDynamicControl> ControlOf(webrtc_qos::VideoSendStream* stream) {
  if (!stream) return nullptr;
  return std::dynamic_pointer_cast<webrtc_qos::VideoDynamicControl>(
      stream->video_dynamic_control());
}

// Passes the stream's maximum to the profile registered for its type, in whole kbps: 1500900 bps
// becomes 1500. A type without a profile is left alone.
void SetCalculator(zidu_handle_s* handle, int32_t stream_type, uint32_t default_bps) {
  auto it = handle->profiles.find(stream_type);
  if (it == handle->profiles.end() || !it->second) return;
  it->second->SetBandwidthThreshold(static_cast<int64_t>(default_bps / 1000));
}

// An SSRC with no recorded type counts as the large camera, so callers always get a usable type.
int32_t VideoTypeOf(zidu_handle_s* handle, uint32_t ssrc) {
  auto it = handle->send_video_type.find(ssrc);
  return it == handle->send_video_type.end() ? kZiduStreamCameraLarge : it->second;
}

// The subscription list learns the whole published set: audio first, then
// video in ssrc order. Camera tracks are pushed by subscription.
void PublishUpdate(zidu_handle_s* handle) {
  std::vector<webrtc_qos::VornSubscriptionList::PublishedTrack> tracks;
  {
    // The lock covers only the reading of the track map and is released before the subscription
    // list is called.
    std::lock_guard<std::mutex> lock(handle->config.lock);
    for (const auto& [ssrc, track] : handle->config.audio_track_map) {
      if (handle->send_audio_map.count(ssrc)) tracks.push_back({track, false});
    }
  }
  for (const auto& [ssrc, desc] : handle->send_video_desc) {
    const int32_t type = VideoTypeOf(handle, ssrc);
    // The range test relies on the camera types having consecutive values from small to super. A
    // screen track falls outside it and is reported with false, like audio.
    tracks.push_back({Msid(*desc), type >= kZiduStreamCameraSmall && type <= kZiduStreamCameraSuper});
  }
  if (handle->config.stream_info) handle->config.stream_info->OnPublishUpdate(tracks);
}

void RefreshFirstAudioSsrc(zidu_handle_s* handle) {
  // Zero stands for no audio stream, which works because zidu_add_stream refuses SSRC 0.
  handle->config.first_audio_ssrc =
      handle->send_audio_map.empty() ? 0u : handle->send_audio_map.begin()->first;
}

void AddAudio(zidu_handle_s* handle, zidu_stream_config_t& e) {
  // Tested before the limit, so listing an already published stream again is a silent no-op and
  // not a "too many" error. Changes in the repeated entry are not applied here.
  if (handle->send_audio_map.count(e.ssrc)) return;
  if (handle->send_audio_map.size() >= kMaxAudioStreams) {
    RTC_LOG(LS_ERROR) << "<ZIDU> pub too many audio stream: ssrc:" << e.ssrc
                      << ", size:" << handle->send_audio_map.size();
    return;
  }
  ClampMinBitrate(e, kAudioMinFloorBps);
  webrtc_qos::SendStreamConfig config;
  zidu_fill_audio_send_config(handle, e, &config);
  webrtc_qos::AudioSendStream* stream = handle->call->CreateAudioSendStream(config);
  handle->send_audio_map[e.ssrc] = stream;
  {
    std::lock_guard<std::mutex> lock(handle->config.lock);
    // PublishUpdate takes audio track names from this map, so the entry has to exist before
    // zidu_add_stream makes that call at its end.
    handle->config.audio_track_map[e.ssrc] = config.track_id;
  }
  RefreshFirstAudioSsrc(handle);
  RTC_LOG(LS_INFO) << "<ZIDU> zidu_add_stream_audio::ssrc=" << e.ssrc << " track_id "
                   << config.track_id;
  handle->call->SignalChannelNetworkState(webrtc_qos::kMediaAudio, webrtc_qos::kNetworkUp);
  stream->Start();
}

// Creates, registers and starts one video stream. The type comes from the track id, not from the
// list entry, and decides the layer, the threshold and the padding rank. A refused entry leaves
// the handle's maps untouched, since every refusal comes before the first write.
void AddVideo(zidu_handle_s* handle, zidu_stream_config_t& e) {
  if (handle->send_video_map.count(e.ssrc)) return;
  const std::string track = Msid(e);
  const int32_t type = zidu_stream_type_of_track(handle, track);
  if (type == kZiduStreamAudio) {
    RTC_LOG(LS_ERROR) << "<ZIDU> pub video stream with the audio track id refused: ssrc:"
                      << e.ssrc << " track_id " << track;
    return;
  }
  if (handle->send_video_map.size() >= kMaxVideoStreams) {
    RTC_LOG(LS_ERROR) << "<ZIDU> pub too many video stream: ssrc:" << e.ssrc
                      << ", size:" << handle->send_video_map.size();
    return;
  }
  ClampMinBitrate(e, kVideoMinFloorBps);
  webrtc_qos::SendStreamConfig config;
  zidu_fill_video_send_config(handle, e, type, &config);
  webrtc_qos::g_zidu_enable_ltr = e.ltr;
  SetCalculator(handle, type, e.default_bitrate_bps);
  webrtc_qos::VideoSendStream* stream = handle->call->CreateVideoSendStream(config);
  // The observer is attached before Start, so it is in place by the time the stream begins to run.
  if (auto control = ControlOf(stream)) {
    control->RegistVideoDynamicObserver(handle->video_dynamic_observer.get());
  }
  handle->send_video_map[e.ssrc] = stream;
  handle->send_video_type[e.ssrc] = type;
  // A private copy, taken after the minimum was clamped. zidu_update_video_profile compares later
  // lists with it, and the caller's list may go away in the meantime.
  handle->send_video_desc[e.ssrc] = std::make_shared<zidu_stream_config_t>(e);
  {
    std::lock_guard<std::mutex> lock(handle->config.video_stream_info_lock);
    webrtc_qos::VideoStreamInfoEntry entry;
    entry.track_id = track;
    entry.stream_type = type;
    entry.scc = e.scc != 0;
    entry.rcc = e.rcc != 0;
    handle->config.video_stream_info[e.ssrc] = entry;
  }
  // This call locks video_stream_info_lock itself. That mutex is not recursive, so the block above
  // must have ended, or the thread would deadlock.
  zidu_refresh_padding_ssrc(&handle->config);
  RTC_LOG(LS_INFO) << "<ZIDU> zidu_add_stream_video::ssrc=" << e.ssrc << " track_id " << track;
  handle->call->SignalChannelNetworkState(webrtc_qos::kMediaVideo, webrtc_qos::kNetworkUp);
  stream->Start();
}

// Matches by SSRC alone, without regard to is_audio. A null or empty list contains nothing.
bool InList(const zidu_stream_config_t* list, int16_t count, uint32_t ssrc) {
  if (!list) return false;
  for (int16_t i = 0; i < count; ++i) {
    if (list[i].ssrc == ssrc) return true;
  }
  return false;
}

// Suspends or resumes the first listed stream that is published.
void SetSuspendedFirst(zidu_handle_s* handle, const zidu_stream_config_t* list, int16_t count,
                       bool suspended) {
  // Entries that are not published are passed over, and the loop ends at the first one that is.
  // With a list of A, B, C where only B and C are published, B changes and C stays as it was.
  for (int16_t i = 0; i < count; ++i) {
    const zidu_stream_config_t& e = list[i];
    if (e.is_audio) {
      auto it = handle->send_audio_map.find(e.ssrc);
      if (it == handle->send_audio_map.end()) continue;
      if (it->second) it->second->SetSuspended(suspended);
      return;
    }
    auto it = handle->send_video_map.find(e.ssrc);
    if (it == handle->send_video_map.end()) continue;
    if (it->second) it->second->SetSuspended(suspended);
    {
      std::lock_guard<std::mutex> lock(handle->config.video_stream_info_lock);
      auto entry = handle->config.video_stream_info.find(e.ssrc);
      if (entry != handle->config.video_stream_info.end()) {
        entry->second.suspended = suspended ? 1 : 0;
        // Suspending forces the stream out of the pushed set. Resuming falls back to the
        // subscription state, so a track nobody subscribes to does not count as pushed merely
        // because it was resumed.
        entry->second.not_pushed = suspended ? 1 : entry->second.not_subscribed;
      }
    }
    zidu_refresh_padding_ssrc(&handle->config);
    return;
  }
}

// Returns a copy made under the lock, so the caller can use the values afterwards without holding
// net_change_lock.
zidu_net_change_t LastNetChange(zidu_handle_s* handle) {
  std::lock_guard<std::mutex> lock(handle->net_change_lock);
  return handle->net_change;
}

}  // namespace

webrtc_qos::VideoDynamicControlFactory zidu_video_control_factory(zidu_handle_s* handle) {
  // The lambda keeps the raw handle and reads the scheduler each time a control is made, so the
  // handle must outlive the factory, and a scheduler set later applies to later controls.
  return [handle](const webrtc_qos::VideoDynamicControlParams& params)
             -> std::shared_ptr<webrtc_qos::VideoStreamDynamicControl> {
    webrtc_qos::VideoDynamicControl::Options options;
    options.synchronous_scheduler = handle->video_control_scheduler;
    return webrtc_qos::VideoDynamicControl::Factory(options)(params);
  };
}

uint32_t zidu_last_alloc_media(zidu_handle_s* handle, int32_t stream_type) {
  // The type is used directly as an array index, so the check keeps out-of-range values away from
  // the array and answers them with 0.
  if (!handle || stream_type < 0 || stream_type > kZiduStreamScreen) return 0;
  return handle->last_alloc_media[stream_type].load();
}

void zidu_fill_audio_send_config(zidu_handle_s* handle, const zidu_stream_config_t& e,
                                 webrtc_qos::SendStreamConfig* out) {
  FillCommon(handle, e, kZiduStreamAudio, out);
  out->audio_payload_type = e.payload_type;
  // Copied from the name FillCommon has just set, so that call has to come first.
  out->audio_payload_name = out->payload_name;
  out->audio_sampling_frequency = e.sample_rate;
  out->audio_channels = static_cast<uint8_t>(e.channel_count);
  out->audio_default_bitrate_bps = e.default_bitrate_bps;
  out->red_payload_type = e.red_payload_type;
}

void zidu_fill_video_send_config(zidu_handle_s* handle, const zidu_stream_config_t& e,
                                 int32_t stream_type, webrtc_qos::SendStreamConfig* out) {
  FillCommon(handle, e, stream_type, out);
  out->red_payload_type = e.red_payload_type;
  out->fec_payload_type = e.fec_payload_type;
  out->video_payload_type = e.payload_type;
  // The comparison is exact and case-sensitive: "hevc" selects H.264.
  out->video_codec = out->payload_name == "HEVC" ? webrtc_qos::kVideoCodecHEVC
                                                 : webrtc_qos::kVideoCodecH264;
  out->screen = stream_type == kZiduStreamScreen;
  out->video_max_bitrate_bps = e.default_bitrate_bps;
  out->video_min_bitrate_bps = e.min_bitrate_bps;
  out->width = e.width;
  out->height = e.height;
  out->frame_rate = e.frame_rate;
}

// Chooses the video SSRC that padding should prefer: a screen stream if one is pushed, otherwise
// the highest camera type present, otherwise 0. With small = 11 and large = 12 pushed, level ends
// at 1 and the result is 12. If only the small one remains, level stays 0 and the result is 11.
void zidu_refresh_padding_ssrc(webrtc_qos::QosEngineConfig* config) {
  if (!config) return;
  uint32_t candidates[3] = {0, 0, 0};
  int level = 0;
  uint32_t result = 0;
  bool screen = false;
  {
    std::lock_guard<std::mutex> lock(config->video_stream_info_lock);
    for (const auto& [ssrc, entry] : config->video_stream_info) {
      if (entry.not_pushed) {
        RTC_LOG(LS_ERROR) << "<ZIDU> Wrong TrackId!";
        continue;
      }
      switch (entry.stream_type) {
        case kZiduStreamCameraSmall:
          candidates[0] = ssrc;
          break;
        case kZiduStreamCameraLarge:
          candidates[1] = ssrc;
          // Entries come in map order, not by size, so a super camera may already have set level
          // to 2. Taking the maximum keeps this case from lowering it.
          level = std::max(level, 1);
          break;
        case kZiduStreamCameraSuper:
          candidates[2] = ssrc;
          level = 2;
          break;
        case kZiduStreamScreen:
          result = ssrc;
          screen = true;
          break;
        default:
          RTC_LOG(LS_ERROR) << "<ZIDU> Wrong TrackId!";
          break;
      }
      // The breaks above leave only the switch. This one ends the loop, since no camera can
      // outrank a screen stream.
      if (screen) break;
    }
  }
  if (!screen) result = candidates[level];
  config->padding_prefer_ssrc_v = result;
  RTC_LOG(LS_INFO) << "<ZIDU> padding --------- padding_prefer_ssrc_v:" << result;
}

void zidu_add_stream(zidu_handle_s* handle, zidu_stream_config_t* list, int16_t count) {
  if (!handle || !list) return;
  for (int16_t i = 0; i < count; ++i) {
    zidu_stream_config_t& e = list[i];
    // An empty profile slot carries SSRC 0: never a stream.
    if (e.ssrc == 0) {
      RTC_LOG(LS_ERROR) << "<ZIDU> pub stream with ssrc 0 refused, track_id " << Msid(e);
      continue;
    }
    if (e.is_audio) {
      AddAudio(handle, e);
    } else {
      AddVideo(handle, e);
    }
  }
  // Sent once after the whole list, so the subscription list sees the finished set and not each
  // step towards it.
  PublishUpdate(handle);
}

// Removes the listed streams, or with invert every stream that is not listed. An empty list
// therefore removes nothing without invert and everything with it: InList gives false, which
// equals invert = false and keeps the stream, but differs from invert = true and drops it.
void zidu_del_stream(zidu_handle_s* handle, const zidu_stream_config_t* list, int16_t count,
                     bool invert, std::vector<webrtc_qos::VideoSendStream*>* removed) {
  if (!handle) return;
  webrtc_qos::Call* call = handle->call.get();
  for (auto it = handle->send_audio_map.begin(); it != handle->send_audio_map.end();) {
    if (InList(list, count, it->first) == invert) {
      ++it;
      continue;
    }
    RTC_LOG(LS_INFO) << "<ZIDU> del audio pub ssrc == " << it->first;
    call->DestroyAudioSendStream(it->second);
    {
      // Audio streams are destroyed at once, whereas video streams may be handed back through
      // removed.
      std::lock_guard<std::mutex> lock(handle->config.lock);
      handle->config.audio_track_map.erase(it->first);
    }
    it = handle->send_audio_map.erase(it);
  }
  RefreshFirstAudioSsrc(handle);
  bool video_deleted = false;
  for (auto it = handle->send_video_map.begin(); it != handle->send_video_map.end();) {
    if (InList(list, count, it->first) == invert) {
      ++it;
      continue;
    }
    const uint32_t ssrc = it->first;
    RTC_LOG(LS_INFO) << "<ZIDU> del video pub ssrc == " << ssrc;
    if (removed) {
      removed->push_back(it->second);
    } else {
      call->DestroyVideoSendStream(it->second);
    }
    handle->send_video_type.erase(ssrc);
    handle->send_video_desc.erase(ssrc);
    {
      std::lock_guard<std::mutex> lock(handle->config.video_stream_info_lock);
      handle->config.video_stream_info.erase(ssrc);
    }
    it = handle->send_video_map.erase(it);
    video_deleted = true;
  }
  // Only video entries affect the padding choice, so it is recomputed only when one of them went
  // away.
  if (video_deleted) zidu_refresh_padding_ssrc(&handle->config);
  PublishUpdate(handle);
}

// Applies changed profiles to streams that are already published. Audio entries and unknown SSRCs
// are skipped, so a full list can be passed before its new streams have been added.
void zidu_update_video_profile(zidu_handle_s* handle, zidu_stream_config_t* list, int16_t count) {
  if (!handle || !list) return;
  for (int16_t i = 0; i < count; ++i) {
    zidu_stream_config_t& e = list[i];
    if (e.is_audio) continue;
    auto stream_it = handle->send_video_map.find(e.ssrc);
    auto desc_it = handle->send_video_desc.find(e.ssrc);
    if (stream_it == handle->send_video_map.end() || desc_it == handle->send_video_desc.end()) {
      continue;
    }
    // Must precede the comparison, because the stored copy holds a clamped value. A caller that
    // keeps sending a minimum of 10000 would otherwise differ from the stored 20000 every time and
    // trigger an update with each list.
    ClampMinBitrate(e, kVideoMinFloorBps);
    zidu_stream_config_t& old = *desc_it->second;
    if (e.width != old.width || e.height != old.height || e.frame_rate != old.frame_rate ||
        e.default_bitrate_bps != old.default_bitrate_bps ||
        e.min_bitrate_bps != old.min_bitrate_bps) {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> update video profie " << " new default_width=" << e.width
                          << " new default_height=" << e.height
                          << " new default_fps=" << e.frame_rate
                          << " new default_bitrate=" << e.default_bitrate_bps
                          << " new min_bitrate=" << e.min_bitrate_bps
                          << " old default_width=" << old.width
                          << " old default_height=" << old.height
                          << " old default_fps=" << old.frame_rate
                          << " old min_bitrate=" << old.min_bitrate_bps;
      webrtc_qos::VideoProfile profile;
      profile.width = e.width;
      profile.height = e.height;
      profile.frame_rate = e.frame_rate;
      profile.max_bitrate_bps = e.default_bitrate_bps;
      profile.min_bitrate_bps = e.min_bitrate_bps;
      if (stream_it->second) stream_it->second->UpdateVideoProfile(profile);
      // Storing the new values makes the next identical list compare equal and do nothing.
      old.width = e.width;
      old.height = e.height;
      old.frame_rate = e.frame_rate;
      old.default_bitrate_bps = e.default_bitrate_bps;
      old.min_bitrate_bps = e.min_bitrate_bps;
      SetCalculator(handle, VideoTypeOf(handle, e.ssrc), e.default_bitrate_bps);
      // The last network report is posted again, so the control can weigh the new profile without
      // waiting for the next network change.
      const zidu_net_change_t net = LastNetChange(handle);
      zidu_apply_video_dynamic_info(handle, e.ssrc, stream_it->second, &net, nullptr);
    }
    if (e.ltr != old.ltr) {
      RTC_LOG(LS_INFO) << "<ZIDU> update old ltr=" << static_cast<int>(old.ltr);
      old.ltr = e.ltr;
    }
    if (e.scc != old.scc) {
      RTC_LOG(LS_INFO) << "<ZIDU> update old scc=" << static_cast<int>(old.scc);
      old.scc = e.scc;
    }
    if (e.rcc != old.rcc) {
      RTC_LOG(LS_INFO) << "<ZIDU> update old rcc=" << static_cast<int>(old.rcc);
      old.rcc = e.rcc;
    }
  }
}

// Builds one message for the stream's control. A part whose pointer is null is left unset, so a
// network report carries no frame data and a frame carries no network data.
void zidu_apply_video_dynamic_info(zidu_handle_s* handle, uint32_t ssrc,
                                   webrtc_qos::VideoSendStream* stream,
                                   const zidu_net_change_t* network,
                                   const zidu_video_frame_t* frame) {
  if (!handle) return;
  auto control = ControlOf(stream);
  if (!control) return;
  webrtc_qos::VideoDynamicInfo info;
  info.ssrc = ssrc;
  auto desc = handle->send_video_desc.find(ssrc);
  if (desc != handle->send_video_desc.end()) info.stream_label = Msid(*desc->second);
  if (network) {
    webrtc_qos::VideoDynamicInfo::Network net;
    net.twcc_lossrate = network->loss;
    net.twcc_rtt = static_cast<int32_t>(network->rtt_ms);
    net.twcc_bandwidth = network->target_bitrate_bps;
    // The allocation is kept per stream type, not per SSRC, so two streams of the same type would
    // report the same figure.
    net.video_avaliable_bandwidth = zidu_last_alloc_media(handle, VideoTypeOf(handle, ssrc));
    info.network = net;
  }
  if (frame) {
    webrtc_qos::VideoDynamicInfo::Frame f;
    f.frame_width = frame->width;
    f.frame_height = frame->height;
    f.frame_qp = frame->qp;
    const uint32_t length = frame->buffer ? frame->buffer->size_ : 0;
    // The field has 16 bits. A frame of 70000 bytes is reported as 65535; a bare cast would wrap
    // it to 4464 and make a large frame look small.
    f.frame_data_length = static_cast<uint16_t>(std::min<uint32_t>(length, 0xFFFF));
    f.frame_timestamp = static_cast<uint32_t>(frame->capture_time_ms);
    f.frame_encode_cost_ms = frame->encode_duration_ms;
    info.frame = f;
  }
  control->UpdateVidoDynamicInfo(info);
}

void zidu_update_stream(zidu_handle_s* handle, zidu_stream_config_t* configs, int16_t count,
                        int32_t operation) {
  if (!handle) return;
  // Logged before any clamping, so min_bw shows the value the caller sent.
  LogList(configs, count, operation);
  // A null list or a count below 1 becomes an empty list. For the "all" operation that means
  // nothing should be published, and every stream is removed.
  const int16_t n = configs && count > 0 ? count : 0;
  std::vector<webrtc_qos::VideoSendStream*> removed;
  {
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    switch (operation) {
      case kZiduStreamOpAll:
        // Updating comes before adding, so only streams that existed already are compared. A new
        // stream gets its profile from the config it is created with.
        zidu_update_video_profile(handle, configs, n);
        zidu_add_stream(handle, configs, n);
        zidu_del_stream(handle, configs, n, true, &removed);
        break;
      case kZiduStreamOpAdd:
        zidu_add_stream(handle, configs, n);
        break;
      case kZiduStreamOpDel:
        zidu_del_stream(handle, configs, n, false, &removed);
        break;
      case kZiduStreamOpSuspend:
      case kZiduStreamOpResume:
        SetSuspendedFirst(handle, configs, n, operation == kZiduStreamOpSuspend);
        break;
      case kZiduStreamOpUpd:
        zidu_update_video_profile(handle, configs, n);
        break;
      default:
        break;
    }
    if (handle->send_audio_map.empty() && handle->send_video_map.empty()) handle->call->Reset();
    on_network_changed_process(handle);
  }
  // By now no frame entry can be using these streams: each entry finds its stream and sends under
  // send_lock, and these streams left the maps under that same lock.
  for (webrtc_qos::VideoSendStream* stream : removed) handle->call->DestroyVideoSendStream(stream);
  RTC_LOG(LS_INFO) << "<ZIDU> zidu_streams END [pub] cnt=" << count << " op=" << operation;
}

// Returns -1 without a handle, 1 when the stream took the frame, and 0 when the frame was dropped
// at any step.
int32_t zidu_on_video_frame(zidu_handle_s* handle, uint32_t ssrc, const zidu_video_frame_t* frame) {
  if (!handle) return -1;
  if (!frame) return 0;
  // Held until the stream has taken the frame, so a list operation cannot remove the stream
  // halfway through.
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  auto it = handle->send_video_map.find(ssrc);
  if (it == handle->send_video_map.end() || !it->second) return 0;
  webrtc_qos::VideoSendStream* stream = it->second;
  if (stream->is_suspended()) {
    RTC_LOG(LS_ERROR) << "<ZIDU> stream suspended::  ssrc " << ssrc << " pic_id "
                      << frame->picture_id << " temp_idx " << static_cast<int>(frame->temporal_idx)
                      << " frame_type " << frame->frame_type;
    return 0;
  }
  const avbase::Buffer* buffer = frame->buffer;
  // The sum is formed in 64 bits so that a large offset cannot wrap round and pass. With capacity
  // 1000, offset 900 and size 200 the end is 1100, and the frame is dropped. A capacity of 0 skips
  // the bounds test.
  if (!buffer || !buffer->data_ ||
      (buffer->capacity_ != 0 &&
       static_cast<uint64_t>(buffer->offset_) + buffer->size_ > buffer->capacity_)) {
    RTC_LOG(LS_ERROR) << "<ZIDU> frame without valid data::  ssrc " << ssrc;
    return 0;
  }
  // The caller's frame is const, so the capture time is filled in on a copy. The control and the
  // image then share the same time.
  zidu_video_frame_t timed = *frame;
  if (timed.capture_time_ms == 0) timed.capture_time_ms = handle->clock->TimeInMilliseconds();
  // Posted before the availability test below, so the control keeps receiving frame data even
  // while the stream's frames are being dropped.
  zidu_apply_video_dynamic_info(handle, ssrc, stream, nullptr, &timed);
  if (!handle->config.bypass_bitrate_control.load()) {
    auto control = ControlOf(stream);
    // A stream without such a control has nothing to consult, and its frames go through.
    if (control && !control->GetStats().available) {
      RTC_LOG(LS_ERROR) << "<ZIDU> stream not avaliable::  ssrc " << ssrc << " pic_id "
                        << frame->picture_id << " temp_idx "
                        << static_cast<int>(frame->temporal_idx) << " frame_type "
                        << frame->frame_type;
      return 0;
    }
  }
  webrtc_qos::EncodedImage image;
  // Points into the caller's buffer; no bytes are copied here.
  image._buffer = buffer->data_ + buffer->offset_;
  image._length = image._size = buffer->size_;
  // The cast keeps the low 32 bits, which matches the wrap of RTP time stamps: 4294967296000 /
  // 1000 is 2^32 and becomes 0.
  image._timeStamp = static_cast<uint32_t>(frame->timestamp / 1000);
  image.capture_time_ms_ = timed.capture_time_ms;
  image._frameType = frame->frame_type == 1 ? webrtc_qos::kVideoFrameKey
                                            : webrtc_qos::kVideoFrameDelta;
  image.content_type_ = VideoTypeOf(handle, ssrc) == kZiduStreamScreen ? 1 : 0;
  webrtc_qos::CodecSpecificInfo info;
  // The codec is taken from the frame, not from the stream's configuration. The H264 member below
  // is filled for both codecs.
  info.codecType = frame->codec_type == 3 ? webrtc_qos::kVideoCodecHEVC
                                          : webrtc_qos::kVideoCodecH264;
  info.H264.temporal_idx = frame->temporal_idx;
  info.H264.picture_id = frame->picture_id;
  std::memcpy(info.H264.frame_info, frame->ref, sizeof info.H264.frame_info);
  webrtc_qos::VideoFrameInfo frame_info;
  frame_info.qp = frame->qp;
  return stream->onEncodedFrame(image, &info, nullptr, &frame_info) ? 1 : 0;
}

int32_t zidu_on_audio_frame(zidu_handle_s* handle, uint32_t ssrc, const zidu_audio_frame_t* frame) {
  if (!handle) return -1;
  if (!frame) return 0;
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  auto it = handle->send_audio_map.find(ssrc);
  if (it == handle->send_audio_map.end() || !it->second) return 0;
  webrtc_qos::AudioSendStream* stream = it->second;
  if (stream->is_suspended()) return 0;
  // A null pointer is accepted only together with size 0, which lets an empty frame through.
  if (!frame->data && frame->size != 0) return 0;
  const int64_t now_ms = handle->clock->TimeInMilliseconds();
  webrtc_qos::AudioFrameRecord record;
  record.frame_type = frame->frame_type;
  record.rtp_timestamp = frame->rtp_timestamp;
  // Milliseconds become microseconds: a capture time of 1500 is recorded as 1500000. The choice
  // between the frame's time and now is made before the multiplication, so both are scaled.
  record.capture_time_us = (frame->capture_time_ms != 0 ? frame->capture_time_ms : now_ms) * 1000;
  record.extra_value = frame->extra_value;
  record.payload_type = frame->payload_type;
  record.data = frame->data;
  record.size = frame->size;
  record.audio_level_value = frame->audio_level_value;
  record.audio_level = frame->audio_level;
  const bool sent = stream->SendAudioData(record);
  stream->OnFirstFrameSent(now_ms);
  return sent ? 1 : 0;
}
