/*
 * Takes typed notify records, keeps their figures in the handle's VornNotifyState and passes them
 * on to the QoS config, the send streams and the subscription list. zidu_on_notify is the entry:
 * under send_lock it picks a handler by type, and for upstream and downstream records it stores a
 * network verdict before the handler runs. Text and arrays in a record are read through bounded
 * helpers. The stored figures are guarded by the state's mutex_, and the getters return copies
 * made under it. Where locks nest, send_lock comes first, then mutex_ or video_stream_info_lock.
 */
#include "realtime/qos/vorn_notify_app.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/call.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_stream_dynamic_control.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/vorn_subscription_list.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_stream.h"
#include "realtime/sdk/common/redact_url.h"

namespace {

constexpr char kDudar[] = "<ZIDU> DUDAR ";

// Every receive time and age check in ProcessUpstreamInfo uses this clock, so a time passed to
// FreshDownlink has to come from the same one.
int64_t VornNow(zidu_handle_s* handle) { return handle->clock->TimeInMilliseconds(); }

// Loss byte as a percent of 255.
int VornLossPercent(uint32_t loss) { return static_cast<int>(loss * 100 / 255); }

// Leaves last_recv_time_ms unset, since the record carries no local time; ProcessUpstreamInfo
// stamps it when it stores the entry.
VornStreamInfo VornEntryOf(const zidu_stream_info_t& in) {
  VornStreamInfo out;
  out.msid = vorn_read_text(in.msid);
  out.stream_type_level = in.stream_type_level;
  out.ssrc = in.ssrc;
  out.alloc_bw = in.alloc_bw;
  out.actual_bW = in.actual_bW;
  out.status_code = in.status_code;
  out.sub_num_native = in.sub_num_native;
  out.sub_num_h5 = in.sub_num_h5;
  out.sub_num_mcu = in.sub_num_mcu;
  out.real_loss = in.real_loss;
  out.fps = in.fps;
  out.expand_rate = in.expand_rate;
  out.begin_real_sn = in.begin_real_sn;
  out.end_real_sn = in.end_real_sn;
  out.recv_real_sn_cnt = in.recv_real_sn_cnt;
  return out;
}

// Entries that may be read: none from a null array, at most the cap.
uint32_t VornEntryCount(const void* array, uint64_t count) {
  if (!array) return 0;
  // The minimum is taken in 64 bits before narrowing. Cast first, a count of 4294967297 would wrap
  // to 1 instead of being held at the cap.
  return static_cast<uint32_t>(std::min<uint64_t>(count, kVornMaxEntries));
}

// The int{} around the small fields makes the stream print them as numbers; a uint8_t would
// otherwise come out as a raw character.
void VornLogEntry(std::ostringstream& out, const VornStreamInfo& e) {
  out << "ssrc=" << e.ssrc << ", msid=" << e.msid
      << ", stream_type_level=" << int{e.stream_type_level} << ", alloc_bw=" << e.alloc_bw
      << ", actual_bW=" << e.actual_bW << ", status_code=" << int{e.status_code}
      << ", real_loss=" << int{e.real_loss} << ", fps=" << int{e.fps}
      << ", expand_rate=" << int{e.expand_rate} << ", begin_real_sn=" << e.begin_real_sn
      << ", end_real_sn=" << e.end_real_sn << ", recv_real_sn_cnt=" << e.recv_real_sn_cnt
      << ", last_recv_time_ms=" << e.last_recv_time_ms << ", sub_num_native=" << e.sub_num_native
      << ", sub_num_h5=" << e.sub_num_h5 << ", sub_num_mcu=" << int{e.sub_num_mcu};
}

}  // namespace

// Cuts src at kVornTextMax bytes and ends it with a zero, so kVornTextMax has to stay below 128
// for the terminator to fit. Bytes of dst after the terminator keep their old contents.
void vorn_copy_text(char (&dst)[128], const std::string& src) {
  const size_t n = std::min(src.size(), kVornTextMax);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Copes with a field that has no terminator: the search stops after kVornTextMax bytes and, if no
// zero was found, exactly that many are taken. A field that starts with a zero gives an empty
// string.
std::string vorn_read_text(const char (&src)[128]) {
  const void* end = std::memchr(src, '\0', kVornTextMax);
  const size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - src) : kVornTextMax;
  return std::string(src, n);
}

VornDownlinkInfo VornNotifyState::Downlink() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downlink_;
}

// Fails until an upstream record has got past the start window, and again once the last applied
// one is kVornDownlinkFreshMs old or more. On failure *out is left untouched; out may be null when
// only the answer matters.
bool VornNotifyState::FreshDownlink(int64_t now_ms, VornDownlinkInfo* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!downlink_.applied || now_ms - downlink_.last_recv_time_ms >= kVornDownlinkFreshMs) {
    return false;
  }
  if (out) *out = downlink_;
  return true;
}

VornUplinkInfo VornNotifyState::Uplink() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uplink_;
}

// Copies the whole map. Old entries are dropped only while an upstream record is being applied, so
// if records stop coming the copy can hold entries past kVornEntryLifeMs; last_recv_time_ms tells
// their age.
std::map<uint32_t, VornStreamInfo> VornNotifyState::StreamInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_info_;
}

// Counts applied records only; those dropped during the start window are not included.
uint32_t VornNotifyState::upstream_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upstream_count_;
}

uint32_t VornNotifyState::downstream_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downstream_count_;
}

// Converts the raw record into a VornUpstreamInfo with its own strings and stream list, then hands
// it to ProcessUpstreamInfo, which does all the state changes. The stream array is read up to the
// bounded count, and a null array gives an empty list.
void ProcessUpstreamRecord(zidu_handle_s* handle, const notify_event_info& record) {
  if (!handle) return;
  const notify_event_info::Upstream& in = record.upstream;
  VornUpstreamInfo info;
  info.rtt_ms = in.rtt_ms;
  info.loss_rate = in.loss_rate;
  info.audio_bw_kbps = in.audio_bw_kbps;
  info.video_bw_large_kbps = in.video_bw_large_kbps;
  info.video_bw_small_kbps = in.video_bw_small_kbps;
  info.video_bw_super_kbps = in.video_bw_super_kbps;
  info.video_bw_screen_kbps = in.video_bw_screen_kbps;
  info.consumer_id = vorn_read_text(in.consumer_id);
  info.msg_code = in.msg_code;
  const uint32_t count = VornEntryCount(in.stream_info, in.stream_info_count);
  info.streams.reserve(count);
  for (uint32_t i = 0; i < count; ++i) info.streams.push_back(VornEntryOf(in.stream_info[i]));
  ProcessUpstreamInfo(handle, info);
}

// Applies one upstream report to the stored downlink figures, the per-SSRC map, the config and the
// handle's downlink figures. mutex_ is held throughout, so the getters never see half a report.
void ProcessUpstreamInfo(zidu_handle_s* handle, const VornUpstreamInfo& info) {
  if (!handle) return;
  VornNotifyState& state = handle->notify;
  const int64_t now = VornNow(handle);
  std::lock_guard<std::mutex> lock(state.mutex_);
  VornDownlinkInfo& d = state.downlink_;
  // The first report only opens the start window; its figures and streams are discarded.
  if (!d.started) {
    d.started = true;
    d.first_recv_time_ms = now;
    return;
  }
  // The window runs from the first report, not the previous one, so later reports inside it do not
  // extend it. A report that arrives exactly kVornStartWindowMs after the first is applied.
  if (now - d.first_recv_time_ms < kVornStartWindowMs) return;

  d.rtt_ms = info.rtt_ms;
  d.loss_rate = info.loss_rate;
  d.audio_bw_kbps = info.audio_bw_kbps;
  d.video_bw_large_kbps = info.video_bw_large_kbps;
  d.video_bw_small_kbps = info.video_bw_small_kbps;
  d.video_bw_super_kbps = info.video_bw_super_kbps;
  d.video_bw_screen_kbps = info.video_bw_screen_kbps;
  d.consumer_id = info.consumer_id;
  d.msg_code = info.msg_code;

  // The counter goes up once per applied report, at the end, so the 1st, 11th and 21st applied
  // reports are logged.
  const bool log = state.upstream_count_ % 10 == 0;
  // Expired entries go before the new ones are merged, so a stream missing from this report
  // survives until its own age reaches kVornEntryLifeMs. erase returns the next iterator, which is
  // why only the other branch advances.
  for (auto it = state.stream_info_.begin(); it != state.stream_info_.end();) {
    if (now - it->second.last_recv_time_ms < kVornEntryLifeMs) {
      if (log) {
        std::ostringstream out;
        VornLogEntry(out, it->second);
        RTC_LOG(LS_VERBOSE) << kDudar << "ProcessUpstreamInfo streaminfo: " << out.str();
      }
      ++it;
    } else {
      it = state.stream_info_.erase(it);
    }
  }
  for (const VornStreamInfo& entry : info.streams) {
    // SSRC 0 names no stream here and would otherwise take up a map slot.
    if (entry.ssrc == 0) continue;
    VornStreamInfo& stored = state.stream_info_[entry.ssrc];
    // The whole entry is replaced, so if an SSRC appears twice in a report the later one wins. The
    // assignment also overwrites last_recv_time_ms, so the stamp has to follow it.
    stored = entry;
    stored.last_recv_time_ms = now;
    if (log) {
      std::ostringstream out;
      VornLogEntry(out, stored);
      RTC_LOG(LS_VERBOSE) << kDudar << "ProcessUpstreamInfo streaminfo add new: " << out.str();
    }
  }

  // From here on FreshDownlink can succeed; both fields change under the same lock it takes.
  d.applied = true;
  d.last_recv_time_ms = now;
  webrtc_qos::QosEngineConfig& config = handle->config;
  // downlink_value receives the round-trip time.
  config.downlink_value = d.rtt_ms;
  config.downlink_loss_rate = d.loss_rate;
  config.downlink_report_time_ms = now;
  // The figures the allocation and the audio strategy read.
  zidu_downlink_figures_t& alloc = handle->downlink;
  alloc.rtt_ms = d.rtt_ms;
  alloc.loss_rate = d.loss_rate;
  alloc.audio_bw_kbps = d.audio_bw_kbps;
  alloc.video_bw_large_kbps = d.video_bw_large_kbps;
  alloc.video_bw_small_kbps = d.video_bw_small_kbps;
  alloc.video_bw_super_kbps = d.video_bw_super_kbps;
  alloc.video_bw_screen_kbps = d.video_bw_screen_kbps;
  alloc.last_upstream_ms = now;
  if (log) {
    RTC_LOG(LS_VERBOSE) << kDudar << "ProcessUpstreamInfo  downlink_net_info: "
                        << "ssrc=0, loss_rate=" << int{d.loss_rate}
                        << ", stream_type_level=0, audio_bw_kbps=" << d.audio_bw_kbps
                        << ", video_bw_large_kbps=" << d.video_bw_large_kbps
                        << ", video_bw_small_kbps=" << d.video_bw_small_kbps
                        << ", video_bw_super_kbps=" << d.video_bw_super_kbps
                        << ", video_bw_screen_kbps=" << d.video_bw_screen_kbps
                        << ", consumer_id=" << d.consumer_id << ", msg_code=" << int{d.msg_code}
                        << ", first_recv_time_ms=" << d.first_recv_time_ms
                        << ", last_recv_time_ms=" << d.last_recv_time_ms;
  }
  ++state.upstream_count_;
}

// Stores the uplink and subscription totals of a downstream record. Unlike the upstream path it
// has no start window, so the first record already counts. The per-stream arrays are not kept:
// subscribed entries are read only for the log, and published ones are merely counted.
void ProcessDownstreamInfo(zidu_handle_s* handle, const notify_event_info& record) {
  if (!handle) return;
  const notify_event_info::Downstream& in = record.downstream;
  VornNotifyState& state = handle->notify;
  std::lock_guard<std::mutex> lock(state.mutex_);
  VornUplinkInfo& u = state.uplink_;
  u.msg_code = in.msg_code;
  u.url = vorn_read_text(in.url);
  u.pub_rtt_ms = in.pub_rtt_ms;
  u.pub_loss_rate = in.pub_loss_rate;
  u.pub_total_bw = in.pub_total_bw;
  const bool log = state.downstream_count_ % 10 == 0;
  const uint32_t pub_count = VornEntryCount(in.pub_stream_info, in.pub_stream_info_count);
  const uint32_t sub_count = VornEntryCount(in.sub_stream_info, in.sub_stream_info_count);
  // The log flag sits in the loop condition, so on nine records out of ten the array is not walked
  // at all.
  for (uint32_t i = 0; log && i < sub_count; ++i) {
    const zidu_stream_info_t& e = in.sub_stream_info[i];
    if (e.status_code == 0) continue;
    RTC_LOG(LS_VERBOSE) << kDudar << "ProcessDownstreamInfo netinfo---stream info:"
                        << "stream_type_level=" << int{e.stream_type_level}
                        << ", msid=" << vorn_read_text(e.msid) << ", ssrc=" << e.ssrc
                        << ", alloc_bw=" << e.alloc_bw << ", actual_bW=" << e.actual_bW
                        << ", status_code=" << int{e.status_code}
                        << ", sub_num_native=" << e.sub_num_native << ", sub_num_h5" << e.sub_num_h5
                        << ", real_loss=" << int{e.real_loss} << ", fps=" << int{e.fps}
                        << ", expand_rate=" << int{e.expand_rate}
                        << ", begin_real_sn=" << e.begin_real_sn << ", end_real_sn=" << e.end_real_sn
                        << ", recv_real_sn_cnt=" << e.recv_real_sn_cnt;
  }
  u.sub_rtt_ms = in.sub_rtt_ms;
  u.sub_total_bw = in.sub_total_bw;
  u.sub_loss_rate = in.sub_loss_rate;
  if (log) {
    // The stored url stays complete; only the logged one goes through RedactUrl. Loss is logged as
    // a percentage but stored raw, so a stored 51 is printed as 51 * 100 / 255 = 20.
    RTC_LOG(LS_VERBOSE) << kDudar << "ProcessDownstreamInfo netinfo: "
                        << "msg_code=" << int{u.msg_code} << ", url=" << mirel::RedactUrl(u.url)
                        << ", pub_rtt=" << u.pub_rtt_ms
                        << ", pub_loss_rate=" << VornLossPercent(u.pub_loss_rate)
                        << ", pub_total_bw=" << u.pub_total_bw
                        << ", pub_stream_notify_count=" << pub_count << ", sub_rtt=" << u.sub_rtt_ms
                        << ", sub_total_bw=" << u.sub_total_bw
                        << ", sub_loss_rate=" << VornLossPercent(u.sub_loss_rate)
                        << ", sub_stream_notify_count=" << sub_count;
  }
  ++state.downstream_count_;
}

void ProcessModifyCodec(zidu_handle_s* handle, const notify_event_info& record) {
  if (!handle) return;
  const notify_event_info::ModifyCodec& in = record.modify_codec;
  const std::string msid = vorn_read_text(in.msid);
  if (msid.empty()) {
    RTC_LOG(LS_ERROR) << kDudar << "ProcessModifyCodec: Invalid empty msid! ";
    return;
  }
  ApplyCodecModification(handle, msid, in.scc_switch, in.rcc_switch);
}

// Finds the send stream whose label equals msid, clears its scc or rcc flag in the config and
// reports the change to the stream's intra-frame observer. An unknown msid changes nothing.
void ApplyCodecModification(zidu_handle_s* handle, const std::string& msid, uint32_t scc_switch,
                            uint32_t rcc_switch) {
  if (!handle) return;
  // Any scc value other than 1 leaves the choice to rcc: scc 7 with rcc 1 becomes 0 and 1 and goes
  // on as an rcc change, while scc 2 with rcc 0 returns on the next line.
  if (scc_switch > 3) scc_switch = 0;
  if (scc_switch != 1 && rcc_switch != 1) return;
  // Held to the end, so the stream pointer taken from the map is used under the lock that guards
  // the map. The mutex is recursive because zidu_on_notify already holds it when it gets here.
  std::lock_guard<std::recursive_mutex> send(handle->send_lock);
  uint32_t ssrc = 0;
  webrtc_qos::VideoSendStream* stream = nullptr;
  for (const auto& [key, candidate] : handle->send_video_map) {
    if (candidate && candidate->EncoderConfig().stream_label == msid) {
      ssrc = key;
      stream = candidate;
      break;
    }
  }
  if (!stream) return;
  {
    // The inner scope releases this lock before the observer is called. A stream without an entry
    // skips the flag but is still reported.
    std::lock_guard<std::mutex> lock(handle->config.video_stream_info_lock);
    auto it = handle->config.video_stream_info.find(ssrc);
    if (it != handle->config.video_stream_info.end()) {
      if (scc_switch == 1) {
        it->second.scc = false;
      } else {
        it->second.rcc = false;
      }
    }
  }
  // When both switches are 1, scc wins and the rcc flag is left as it was.
  const uint8_t kind = scc_switch == 1 ? 1 : 2;
  RTC_LOG(LS_INFO) << kDudar << "ApplyCodecModification msid=" << msid << ", ssrc=" << ssrc
                   << ", kind=" << int{kind};
  if (!stream->video_dynamic_control()) return;
  if (webrtc_qos::RtcpIntraFrameObserver* observer =
          stream->video_dynamic_control()->intra_frame_observer()) {
    observer->OnReceivedVBCM(ssrc, kind);
  }
}

// Hands the subscribed track ids to the subscription list and returns the list's answer, which
// zidu_on_notify takes to mean that something changed. A null array or a zero count still reaches
// the list, as an empty set of tracks.
bool ProcessDownlinkSubscription(zidu_handle_s* handle, const notify_event_info& record) {
  if (!handle) return false;
  webrtc_qos::VornSubscriptionList* list = handle->config.stream_info;
  if (!list) return false;
  const notify_event_info::VideoSub& in = record.video_sub;
  const uint32_t count = VornEntryCount(in.track_ids, in.count);
  std::vector<std::string> tracks;
  tracks.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = in.track_ids[i];
    if (!text) continue;
    // strnlen bounds the read, so an id without a terminator is cut at kVornTextMax bytes.
    tracks.emplace_back(text, strnlen(text, kVornTextMax));
  }
  return list->OnNotifyPushBySub(tracks);
}

// Recomputes both flags for every video stream in the config. Without a subscription list each
// stream counts as stopped. A stream that is subscribed but suspended ends with not_subscribed
// false and not_pushed true.
void vorn_update_subscription_flags(zidu_handle_s* handle) {
  if (!handle) return;
  webrtc_qos::VornSubscriptionList* list = handle->config.stream_info;
  std::lock_guard<std::mutex> lock(handle->config.video_stream_info_lock);
  for (auto& [ssrc, info] : handle->config.video_stream_info) {
    const bool stopped = list ? list->GetSubscribeState(info.track_id) : true;
    info.not_subscribed = stopped;
    info.not_pushed = stopped || info.suspended;
  }
}

namespace {

// A stream kind with no profile, or a null one, passes as OK, so a missing profile never holds a
// stream back.
bool VornAsk(zidu_handle_s* handle, int32_t key, int64_t rtt, int64_t loss, int64_t bandwidth) {
  auto it = handle->profiles.find(key);
  if (it == handle->profiles.end() || !it->second) return true;
  return it->second->IsNetworkOK(rtt, loss, bandwidth);
}

}  // namespace

void zidu_on_notify(zidu_handle_s* handle, int32_t type, notify_event_info info) {
  if (!handle) return;
  // Serialises the notifications with other users of the send maps. Handlers that take send_lock
  // again rely on it being recursive.
  std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
  webrtc_qos::QosEngineConfig& config = handle->config;
  switch (type) {
    case kNotifyEventUpstream: {
      const notify_event_info::Upstream& up = info.upstream;
      // All four verdicts share the record's rtt and loss and differ only in profile and
      // bandwidth. They come from the raw record, so they are updated even while
      // ProcessUpstreamInfo is still dropping reports in its start window.
      config.small_ok.exchange(
          VornAsk(handle, kZiduStreamCameraSmall, up.rtt_ms, up.loss_rate, up.video_bw_small_kbps));
      config.large_ok.exchange(
          VornAsk(handle, kZiduStreamCameraLarge, up.rtt_ms, up.loss_rate, up.video_bw_large_kbps));
      config.super_ok.exchange(
          VornAsk(handle, kZiduStreamCameraSuper, up.rtt_ms, up.loss_rate, up.video_bw_super_kbps));
      config.screen_ok.exchange(
          VornAsk(handle, kZiduStreamScreen, up.rtt_ms, up.loss_rate, up.video_bw_screen_kbps));
      ProcessUpstreamRecord(handle, info);
      break;
    }
    case kNotifyEventDownstream: {
      const notify_event_info::Downstream& down = info.downstream;
      // As with the profiles, having no local_downlink counts as a good network.
      const bool ok = handle->local_downlink ? handle->local_downlink->IsNetworkOK(
                                                   down.sub_rtt_ms, down.sub_loss_rate,
                                                   down.sub_total_bw)
                                             : true;
      config.downlink_ok.exchange(ok);
      ProcessDownstreamInfo(handle, info);
      break;
    }
    case kNotifyEventModifyCodec:
      ProcessModifyCodec(handle, info);
      break;
    case kNotifyEventVideoSub:
      // The follow-up work runs only when the list reports a change; otherwise the flags and the
      // padding SSRC stay as they are.
      if (ProcessDownlinkSubscription(handle, info)) {
        RTC_LOG(LS_INFO)
            << "<ZIDU> kNotifyEventVideoSub, sub changed and trigger_bw_and_strategy_update()";
        on_network_changed_process(handle);
        vorn_update_subscription_flags(handle);
        zidu_refresh_padding_ssrc(&handle->config);
      }
      break;
    default:
      break;
  }
}
