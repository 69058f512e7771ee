/*
 * Takes a snapshot of the engine's send state, both as a fixed record for the caller and as text
 * lines for the log. zidu_status clears a local record, fills it from the feature switches, the
 * last network change and the Call, then walks the video and audio maps under send_lock. For each
 * stream it visits, a helper fills one entry and returns that stream's line, which is empty
 * without an allocation. The record is copied out before the logging interval is checked, so a
 * caller gets fresh figures even when nothing is logged. Record and lines are built from the same
 * reads, so they describe the same moment.
 */
#include "realtime/qos/zidu_status.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/call.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/dynamic_control/audio_dynamic_control.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/qos/zidu.h"

namespace {

constexpr char kZiduTag[] = "<ZIDU> ";

// Keeps the low 32 bits without clamping: -1 becomes 0xFFFFFFFF, and 2^32 + 5 becomes 5.
uint32_t Low32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

zidu_status_allocation_t StatusAllocation(zidu_handle_s* handle, int32_t type) {
  zidu_status_allocation_t out;
  // A failed lookup resets the result, so anything the hook wrote before returning false is
  // dropped. The zero stream_bps then suppresses the stream's line.
  if (handle->status_allocation && !handle->status_allocation(type, &out)) out = {};
  return out;
}

std::string StatusSummary(const webrtc_qos::Call::Stats& stats, const zidu_net_change_t& change,
                          const VornDownlinkInfo& down, const VornUplinkInfo& up) {
  std::ostringstream out;
  // Rates are cut to whole kbps, 850999 bps giving 850. The network change's loss is a fraction,
  // so 0.125 prints as 12, while the downlink's is in 256ths, so 128 prints as 50 and 255 as 99.
  // s_ls is printed as received. int{} makes the loss rate print as a number, where a byte-sized
  // type would come out as a character.
  out << "zidu_status [twcc_bwe:" << stats.send_bandwidth_bps / 1000
      << " twcc_loss:" << static_cast<int>(change.loss * 100.0f)
      << " twcc_rtt:" << change.rtt_ms << " net_bwe:" << change.target_bitrate_bps / 1000
      << " r_rtt:" << down.rtt_ms << " r_los:" << down.loss_rate * 100 / 256
      << " r_a:" << down.audio_bw_kbps << " r_lrg:" << down.video_bw_large_kbps
      << " r_sml:" << down.video_bw_small_kbps << " r_sup:" << down.video_bw_super_kbps
      << " r_scr:" << down.video_bw_screen_kbps << " s_rtt:" << up.sub_rtt_ms
      << " s_ls:" << up.sub_loss_rate << " s_bw:" << up.sub_total_bw
      << " snd_pl:" << stats.twcc_lost_packets << " snd_ps:" << stats.twcc_expected_packets
      << " snd_plr:" << int{stats.twcc_loss_rate} << " rcv_pl:" << stats.recv_lost_packets
      << " rcv_pr:" << stats.recv_expected_packets << " rcv_plr:" << stats.recv_loss_percent
      << " rcv_pfd:" << stats.recv_feedback_packets << " max_rtt:" << stats.max_rtt_ms
      << " ab_ms:" << stats.audio_queue_ms << " vb_ms:" << stats.video_queue_ms << "]";
  return out.str();
}

// Fills the entry of one video stream; returns its line, or "" without an
// allocation.
std::string StatusVideo(zidu_handle_s* handle, int k, uint32_t ssrc,
                        webrtc_qos::VideoSendStream* stream, zidu_status_stream_t* entry) {
  webrtc_qos::VideoDynamicStats dyn;
  // The cast gives null when the stream has no control or one of another kind; dyn then keeps its
  // defaults and the entry is still filled.
  if (auto control = std::dynamic_pointer_cast<webrtc_qos::VideoDynamicControl>(
          stream->video_dynamic_control())) {
    dyn = control->GetStats();
  }
  const webrtc_qos::VideoSendStream::Stats s = stream->GetStats(false);
  webrtc_qos::FrameCounts frames;
  // Frame counts are kept per substream, so they are looked up by the stream's own SSRC. If there
  // is no such substream the default counts stand.
  auto sub = s.substreams.find(ssrc);
  if (sub != s.substreams.end()) frames = sub->second.frame_counts;
  auto type_it = handle->send_video_type.find(ssrc);
  // A stream without a recorded type is reported with the large camera's allocation.
  const int32_t type =
      type_it == handle->send_video_type.end() ? kZiduStreamCameraLarge : type_it->second;
  const zidu_status_allocation_t alloc = StatusAllocation(handle, type);

  // The entry is complete before the allocation test below, so a stream without a line still
  // appears in the record. Audio fields are left as the caller cleared them.
  entry->ssrc = ssrc;
  entry->is_audio = 0;
  entry->total_bps = s.total_bitrate_bps;
  entry->alloc_media_bps = alloc.alloc_media;
  entry->media_bps = s.media_bitrate_bps;
  entry->padding_bps = s.padding_bitrate_bps;
  entry->retransmission_bps = s.nack_bitrate_bps;
  entry->fec_bps = s.fec_bitrate_bps;
  entry->nack_count = s.nack_requests;
  entry->width = dyn.width;
  entry->height = dyn.height;
  // The field has 16 bits and wraps: after 65536 frames it reads 0, while o_f in the line prints
  // the whole sum.
  entry->frames_out = static_cast<uint16_t>(frames.key_frames + frames.delta_frames);
  entry->rtp_packets = s.rtp_packets;
  entry->rtp_lost = s.nack_packets;
  entry->encode_ms = dyn.encode_time_ms;
  entry->cleared = 0;
  entry->max_frame_interval_ms = Low32(s.max_frame_count_interval_ms);
  entry->max_encode_interval_ms = Low32(s.max_encode_interval_ms);
  // The pushed stream rate decides about the line, not alloc_media: an allocation of {0, 250000}
  // fills alloc_media_bps but returns no line.
  if (alloc.stream_bps == 0) return {};

  std::ostringstream out;
  // The golden test compares this kind of line character by character, so a changed label or order
  // has to be changed there too.
  out << "zidu_status [pub V" << k << " ssrc:" << ssrc << " c_w:" << dyn.width
      << " c_h:" << dyn.height << " c_f:" << dyn.fps << " i_w:" << dyn.actual_width
      << " i_h:" << dyn.actual_height << " i_f:" << dyn.input_framerate
      << " i_raw:" << dyn.sent_framerate << " o_f:" << frames.key_frames + frames.delta_frames
      << " o_k:" << frames.key_frames << " o_p" << frames.delta_frames
      << " alc_all_bw:" << alloc.stream_bps / 1000 << " alc_src_bw:" << alloc.alloc_media / 1000
      << " all_bw:" << s.total_bitrate_bps / 1000 << " src_bw:" << s.media_bitrate_bps / 1000
      << " pad_bw:" << s.padding_bitrate_bps / 1000 << " fec_bw:" << s.fec_bitrate_bps / 1000
      << " retr_bw:" << s.nack_bitrate_bps / 1000 << " rtp_ct:" << s.rtp_packets
      << " rtp_ls:" << s.nack_packets << " uni_nack_rtp:" << s.unique_nack_requests
      << " nack_rtp_cnt:" << s.retransmitted_packets << " fec_ct:" << s.fec_packets
      << " padding_rtp_cnt:" << s.padding_packets << " enc_ms:" << dyn.encode_time_ms
      << " sfimax:" << s.max_frame_count_interval_ms << " ifimax:" << s.max_encode_interval_ms
      << " nack_ct:" << s.nack_requests << " avg_qp:" << s.avg_qp << "]";
  return out.str();
}

std::string StatusAudio(zidu_handle_s* handle, int k, uint32_t ssrc,
                        webrtc_qos::AudioSendStream* stream, zidu_status_stream_t* entry) {
  const webrtc_qos::AudioSendStream::Stats s = stream->GetStats(false);
  webrtc_qos::AudioDynamicControl::Stats dyn;
  if (webrtc_qos::AudioDynamicControl* control = stream->audio_dynamic_control()) {
    control->GetStats(&dyn);
  }
  const zidu_status_allocation_t alloc = StatusAllocation(handle, kZiduStreamAudio);
  // Clamping first keeps the cast to a byte from wrapping and keeps 127 - level, printed below as
  // rnk_l, within 0 to 127. A level of 30 prints as 97.
  const uint8_t level = static_cast<uint8_t>(std::clamp<int32_t>(s.min_audio_level, 0, 127));

  entry->ssrc = ssrc;
  entry->is_audio = 1;
  entry->total_bps = Low32(static_cast<int64_t>(s.total_bitrate_bps));
  entry->alloc_media_bps = alloc.alloc_media;
  entry->media_bps = Low32(static_cast<int64_t>(s.media_bitrate_bps));
  entry->padding_bps = Low32(static_cast<int64_t>(s.padding_bitrate_bps));
  entry->retransmission_bps = Low32(static_cast<int64_t>(s.nack_bitrate_bps));
  entry->red_count = Low32(dyn.tar_red);
  entry->audio_level = level;
  // Audio reports the packets sent again here, while a video entry reports NACK requests, so the
  // two kinds of entry are not directly comparable.
  entry->nack_count = s.retransmitted_packets;
  entry->rtp_packets = s.rtp_packets;
  entry->rtp_lost = s.nack_packets;
  entry->encode_ms = 0;
  entry->cleared = 0;
  entry->max_encode_interval_ms = s.max_frame_value;
  entry->uplink_delay_ms = s.uplink_delay_avg_ms;
  if (alloc.stream_bps == 0) return {};

  std::ostringstream out;
  // k goes on from the video streams, so after two of them the audio line starts with A2. It names
  // the entry in the record, not a count of audio streams.
  out << "zidu_status [pub A" << k << " ssrc:" << ssrc
      << " alc_all_bw:" << alloc.stream_bps / 1000 << " alc_src_bw:" << alloc.alloc_media / 1000
      << " all_bw:" << s.total_bitrate_bps / 1000 << " src_bw:" << s.media_bitrate_bps / 1000
      << " pad_bw:" << s.padding_bitrate_bps / 1000 << " retr_bw:" << s.nack_bitrate_bps / 1000
      << " rtp_ct:" << s.rtp_packets << " rtp_ls:" << s.nack_packets
      << " padding_rtp_cnt:" << s.padding_packets << " enc_ms:" << 0
      << " rnk_l:" << 127 - int{level} << " nack_ct:" << s.retransmitted_packets
      << " enc_br:" << dyn.tar_br / 1000 << " updly:" << s.uplink_delay_avg_ms
      << " red_ct:" << dyn.tar_red << "]";
  return out.str();
}

}  // namespace

void zidu_status(zidu_handle_s* handle, zidu_status_t* status) {
  if (!handle) return;
  zidu_status_t record;
  // Entries that no stream fills must read as zero, and the helpers leave out fields of the other
  // media kind.
  std::memset(&record, 0, sizeof record);
  const auto& sw = DoveZodeveZuzozi::qos_config;
  // The switch words are loaded one by one, so a change made meanwhile may show in some of them
  // and not in others.
  record.audio = static_cast<uint32_t>(sw.audio.load());
  record.video = static_cast<uint32_t>(sw.video.load());
  record.audio_ex = static_cast<uint32_t>(sw.audio_ex.load());
  record.audio_engine = static_cast<uint32_t>(sw.audio_engine.load());
  record.video_ex = static_cast<uint32_t>(sw.video_ex.load());
  record.bbr = static_cast<uint32_t>(sw.bbr.load());
  record.bbr_ex = static_cast<uint32_t>(sw.bbr_ex.load());

  zidu_net_change_t change;
  {
    // Copying the whole struct under its lock keeps target, loss and round-trip time from the same
    // change. The lock is released before the slower work below and before send_lock is taken.
    std::lock_guard<std::mutex> lock(handle->net_change_lock);
    change = handle->net_change;
  }
  record.loss = change.loss;
  // Clamped because a plain cast would wrap: 70000 ms would read as 4464 instead of 65535. The
  // summary line prints the full value.
  record.rtt_ms = static_cast<uint16_t>(std::clamp<int64_t>(change.rtt_ms, 0, 0xFFFF));

  // This dump of the pacer is outside the logging interval: it is written on each call while the
  // flag is clear. IsNetworkOk, asked further down, chooses the interval.
  if (!handle->config.network_ok.load() && handle->controller) {
    if (webrtc_qos::SendSideCongestionController* cc = handle->controller->send_side_cc()) {
      if (webrtc_qos::PacedSender* pacer = cc->Pacer()) {
        RTC_LOG(LS_INFO) << kZiduTag << webrtc_qos::PacedSender::StatsToString(pacer->GetStats());
      }
    }
  }

  webrtc_qos::Call::Stats stats;
  // Without a Call the default figures are reported.
  if (handle->call) stats = handle->call->GetStats();
  record.send_bandwidth_bps = Low32(stats.send_bandwidth_bps);
  record.max_rtt_ms = Low32(stats.max_rtt_ms);
  record.snd_pl = Low32(stats.twcc_lost_packets);
  record.snd_ps = Low32(stats.twcc_expected_packets);
  record.rcv_plr = static_cast<uint8_t>(stats.recv_loss_percent);
  record.rcv_pl = Low32(stats.recv_lost_packets);
  record.rcv_pr = Low32(stats.recv_expected_packets);
  record.ab_ms = Low32(stats.audio_queue_ms);
  record.vb_ms = Low32(stats.video_queue_ms);

  std::vector<std::string> lines;
  lines.push_back(
      StatusSummary(stats, change, handle->notify.Downlink(), handle->notify.Uplink()));
  {
    // Held for the walk of both maps and for the use of the stream pointers in them. The mutex is
    // recursive, so an allocation hook may take it again on this thread.
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    int k = 0;
    for (const auto& [ssrc, stream] : handle->send_video_map) {
      if (k >= kZiduStatusStreams) break;
      // A null stream takes no slot, so the filled entries have no gaps.
      if (!stream) continue;
      std::string line = StatusVideo(handle, k, ssrc, stream, &record.streams[k]);
      if (!line.empty()) lines.push_back(std::move(line));
      ++k;
    }
    for (const auto& [ssrc, stream] : handle->send_audio_map) {
      // Video has taken its slots first: with five video streams the audio stream is left out.
      if (k >= kZiduStatusStreams) break;
      if (!stream) continue;
      std::string line = StatusAudio(handle, k, ssrc, stream, &record.streams[k]);
      if (!line.empty()) lines.push_back(std::move(line));
      ++k;
      break;  // one audio stream
    }
  }
  if (status) *status = record;

  const int64_t now = handle->clock->TimeInMilliseconds();
  // With no Call the network counts as good, which gives the longer interval.
  const bool good = handle->call ? handle->call->IsNetworkOk() : true;
  const int64_t interval = good ? kZiduStatusGoodIntervalMs : kZiduStatusBadIntervalMs;
  // The comparison is strict, so a call exactly 4950 ms after the last log is due. A call that
  // returns here leaves the time of the last log as it was.
  if (now - handle->last_status_log_ms < interval) return;
  handle->last_status_log_ms = now;
  for (const std::string& line : lines) RTC_LOG(LS_INFO) << kZiduTag << line;
}
