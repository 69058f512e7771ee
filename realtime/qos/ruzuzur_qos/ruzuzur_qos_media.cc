// The QoS adapter's media side: packets into the engine's frame records,
// received RTP and RTCP, the cache of RTP for unknown SSRCs, the periodic
// work with its statistics, and the engine's callbacks.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/qos/zidu_status.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

constexpr char kRuzMediaTag[] = "ruzuzur_qos";
// Notification entries taken from one engine record at most.
constexpr uint32_t kRuzMediaMaxNotifyEntries = 64;
// Received video frames taken in one periodic run at most.
constexpr int kRuzMediaMaxVideoPolls = 64;
// The check against this limit is strict, so a decode of exactly 100 ms stays quiet and one of 101
// ms logs a warning. Crossing it changes nothing else.
constexpr int64_t kRuzMediaDecodeWarnMs = 100;

// One allocation per packet: the buffer object and its bytes in one block.
class RuzMediaInlineBytes final : public avbase::ReferCountedObject<avbase::Buffer> {
 public:
  // The object is built at the start of the block and the payload follows directly behind it, so a
  // 1200-byte packet takes sizeof(RuzMediaInlineBytes) + 1200 bytes in one allocation. The
  // returned reference is the owner; callers that pass the buffer on call release() so that the
  // reference moves with it.
  static rtc::scoped_refptr<avbase::Buffer> Copy(const uint8_t* bytes, size_t length) {
    const uint32_t size = static_cast<uint32_t>(length);
    void* block = ::operator new(sizeof(RuzMediaInlineBytes) + size);
    auto* buffer = new (block) RuzMediaInlineBytes();
    uint8_t* data = reinterpret_cast<uint8_t*>(buffer) + sizeof(RuzMediaInlineBytes);
    if (size != 0 && bytes) std::memcpy(data, bytes, size);
    // data_ points into the object's own block, so the bytes live exactly as long as the object
    // and must not be freed or reallocated on their own. Capacity equals size, which leaves no
    // room to grow in place.
    buffer->data_ = data;
    buffer->size_ = size;
    buffer->capacity_ = size;
    return rtc::scoped_refptr<avbase::Buffer>(buffer);
  }
  // Pairs with the raw ::operator new in Copy. The block is larger than
  // sizeof(RuzMediaInlineBytes), so it has to go back through the unsized form, which makes no
  // claim about its size.
  static void operator delete(void* block) { ::operator delete(block); }

 private:
  // Private, so that Copy is the one way to make an instance; an object built elsewhere would have
  // no payload bytes behind it.
  RuzMediaInlineBytes() = default;
  ~RuzMediaInlineBytes() override = default;
};

// Reads a big-endian 32-bit word: bytes 00 00 04 D2 give 1234. Each shifted byte is widened to
// uint32_t first, because shifting a promoted int by 24 could reach the sign bit. The caller must
// have checked that four bytes are readable.
uint32_t RuzMediaBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// HEVC maps to 3; H.264 and any codec not listed here map to 2, so an unknown codec reaches the
// engine under the H.264 number.
int32_t RuzMediaEngineCodec(uint32_t codec) {
  if (codec == kCodecH264) return 2;
  if (codec == kCodecHevc) return 3;
  return 2;
}

// Track type 1 is audio and stays 1; every other value counts as video and becomes 2. Neither
// result is 0, which AddRtp and AddRtcp use for an SSRC without a track.
int32_t RuzMediaTypeOf(const QosTrack& track) { return track.track_type == 1 ? 1 : 2; }

// The engine's receive entry takes one word: media type and flag byte.
uint32_t RuzMediaRtpFlags(int32_t media_type, uint8_t flag) {
  // The media type fills the low byte and the flag the next one: type 2 with flag 1 gives 0x0102,
  // type 0 with flag 1 gives 0x0100. The mask keeps a large media type from spilling into the
  // flag.
  return static_cast<uint32_t>(media_type & 0xFF) | uint32_t{flag} << 8;
}

// A fixed text field copied up to its size or its end.
std::string RuzMediaText(const char* text, size_t size) {
  // strnlen stops at the field size, so a field filled to its last byte without a terminating zero
  // is still read within bounds.
  return std::string(text, strnlen(text, size));
}

// Callers hold lock_ while this runs, since it reads the shared track. The event gets its own
// copies of the strings and can be handed to the application after the lock is released.
void RuzMediaFillEvent(const QosTrack& track, NetEventBase* event) {
  event->stream_id = track.stream_id;
  event->ssrc = track.ssrc;
  event->track = track.track_label;
  event->url = track.url;
}

// Pairs the code sent to the application with the text used in the log. The position in the table
// is the engine's event type, so rows must not be reordered or removed from the middle.
struct RuzMediaEventRow {
  int32_t code;
  const char* text;
};
// By the engine's event type 0..8.
constexpr RuzMediaEventRow kRuzMediaEventRows[] = {
    {kNetEventFirstVideoFramePub, "first pub video frame"},
    {kNetEventFirstVideoRtpPub, "first pub video packet"},
    {kNetEventFirstVideoRtpSub, "first sub video packet"},
    {kNetEventFirstVideoKeyRtpSub, "first sub video key packet"},
    {kNetEventFirstVideoFrameSub, "first sub video frame"},
    {kNetEventFirstAudioRtpPub, "first pub audio packet"},
    {kNetEventFirstAudioFramePub, "first pub audio frame"},
    {kNetEventFirstAudioRtpSub, "first sub audio packet"},
    {kNetEventFirstAudioFrameSub, "first sub audio frame"},
};

// Makes an owned copy of one engine record, so the notification parameter does not depend on the
// engine's array once the callback has returned.
QosStreamInfo RuzMediaStreamInfo(const zidu_stream_info_t& e) {
  QosStreamInfo out;
  out.msid = RuzMediaText(e.msid, sizeof e.msid);
  out.stream_type_level = e.stream_type_level;
  out.ssrc = e.ssrc;
  out.alloc_bw = e.alloc_bw;
  out.actual_bW = e.actual_bW;
  out.status_code = e.status_code;
  out.sub_num_native = e.sub_num_native;
  out.sub_num_h5 = e.sub_num_h5;
  out.sub_num_mcu = e.sub_num_mcu;
  out.real_loss = e.real_loss;
  out.fps = e.fps;
  out.expand_rate = e.expand_rate;
  out.begin_real_sn = e.begin_real_sn;
  out.end_real_sn = e.end_real_sn;
  out.recv_real_sn_cnt = e.recv_real_sn_cnt;
  return out;
}

// The audio frame of `packet` into the engine; `lock` guards the track's time
// stamps.
void RuzMediaSendAudio(zidu_handle_s* engine, std::mutex& lock, QosTrack* track,
                    const rtc::scoped_refptr<AudioPacket>& packet, bool by_ssrc) {
  if (!packet || !engine) return;
  const uint32_t ssrc = track->ssrc;
  // The running total is the test for the first frame. TakeDelta moves only the reported mark and
  // leaves the total alone, so a statistics run does not bring this log line back.
  if (track->counters.input_frames.total.load() == 0) {
    NETSDK_LOGI(kRuzMediaTag, "[first_frame] first pub audio frame, ssrc=%u track=%s codec=%d", ssrc,
                track->track_label.c_str(), static_cast<int>(packet->codec));
  }
  track->counters.input_frames.total.fetch_add(1);
  uint32_t rtp_timestamp = 0;
  uint32_t last = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The RTP time is the packet's sample position plus the track's saved offset: position 960
    // with a saved count of 48000 gives 48960. The old stamp is read and the new one stored under
    // one lock, so two senders cannot both compare against the same previous value.
    rtp_timestamp = packet->timestamp_samples + track->saved_sample_count;
    last = track->last_audio_timestamp;
    track->last_audio_timestamp = rtp_timestamp;
  }
  // A stamp that goes back is only logged. The frame is still sent, and the lower stamp has
  // already become the reference for the next comparison.
  if (rtp_timestamp < last) {
    const uint32_t encoded = static_cast<uint32_t>(packet->timestamp);
    // by_ssrc tells which overload the frame came through and affects nothing but the wording of
    // the warning.
    if (by_ssrc) {
      NETSDK_LOGW(kRuzMediaTag,
                  "revert on audio time, ssrc=%u, sample_count=%u, last_time=%u, now_time=%u, "
                  "encoded_times=%u",
                  ssrc, packet->timestamp_samples, last, rtp_timestamp, encoded);
    } else {
      NETSDK_LOGW(kRuzMediaTag,
                  "revert on audio time, ssrc=%u, last_timestamp=%u, sample_count=%u, "
                  "encoded_timestamp=%u",
                  ssrc, last, rtp_timestamp, encoded);
    }
  }
  zidu_audio_frame_t frame{};
  frame.frame_type = 1;
  frame.rtp_timestamp = rtp_timestamp;
  frame.time_value = packet->timestamp * 1000;
  // The encode time is scaled by 1000 from milliseconds, so a 5 ms encode is passed as 5000.
  frame.extra_value = static_cast<uint64_t>(packet->encode_end_ms - packet->encode_start_ms) * 1000;
  frame.payload_type = static_cast<int8_t>(track->first_media_payload_type);
  frame.data = packet->data();
  frame.size = packet->size();
  frame.audio_level_value = static_cast<float>(packet->codec_extra);
  frame.audio_level = packet->codec_flag;
  // Taken from the engine's own clock at hand-over rather than from the packet, which keeps the
  // value on the engine's time base.
  frame.capture_time_ms = engine->clock->TimeInMilliseconds();
  zidu_on_audio_frame(engine, ssrc, &frame);
}

}  // namespace

// Returns what was added since the previous call: with a total of 150 and 100 already reported it
// gives 50, and 0 if called again at once. Each call consumes the difference, so a second reader
// would split the figures with SendStats. SendStats calls it under lock_, which protects the
// reported mark.
uint64_t QosTrackCounter::TakeDelta() {
  const uint64_t now = total.load(std::memory_order_relaxed);
  const uint64_t delta = now - reported;
  reported = now;
  return delta;
}

// ---- Frames in ----

void RuzuzurQos::AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc) {
  TrackRef track = FindBySsrc(ssrc);
  if (!track) {
    NETSDK_LOGE(kRuzMediaTag, "Invalid ssrc! ssrc is %u, AddVideoPacket failed", ssrc);
    return;
  }
  // Checked after the track lookup, so a bad SSRC is logged even when the packet is null. A null
  // packet is neither counted nor logged.
  if (!packet || !engine_) return;
  if (track->counters.input_frames.total.load() == 0) {
    NETSDK_LOGI(kRuzMediaTag, "[first_frame] first pub video frame, ssrc=%u track=%s codec=%d", ssrc,
                track->track_label.c_str(), static_cast<int>(packet->codec));
  }
  track->counters.input_frames.total.fetch_add(1);
  // Holds the payload while the engine reads it.
  rtc::scoped_refptr<avbase::Buffer> payload = packet->buffer;
  zidu_video_frame_t frame{};
  frame.width = static_cast<uint16_t>(packet->width);
  frame.height = static_cast<uint16_t>(packet->height);
  frame.buffer = payload.get();
  frame.timestamp = packet->timestamp * 1000;
  frame.capture_time_ms = engine_->clock->TimeInMilliseconds();
  // Subtracting the low 32 bits as unsigned values keeps the duration right when that low word
  // wraps between start and end: start 4294967290 and end 10 give 16. The result is then cut to 16
  // bits.
  frame.encode_duration_ms = static_cast<uint16_t>(static_cast<uint32_t>(packet->encode_end_ms) -
                                                   static_cast<uint32_t>(packet->encode_start_ms));
  frame.codec_type = RuzMediaEngineCodec(packet->codec);
  // Only the lowest bit of the packet's frame type matters: 1 and 3 become 1, while 0 and 2 become
  // 2.
  frame.frame_type = (packet->frame_type & 1) != 0 ? 1 : 2;
  frame.flags = 0;
  frame.temporal_idx = packet->temporal_index;
  frame.picture_id = packet->picture_id;
  // The length comes from the engine's field, so the packet's reference_bytes must be at least
  // that long.
  std::memcpy(frame.ref, packet->reference_bytes, sizeof frame.ref);
  frame.qp = packet->dynamic_control_flag;
  zidu_on_video_frame(engine_, ssrc, &frame);
}

void RuzuzurQos::AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, int32_t stream_id,
                                const std::string& track_label) {
  // The name is used only to find the SSRC. The other overload then looks the track up again, so a
  // track removed in between is reported there as an invalid SSRC.
  TrackRef track = FindByName(stream_id, track_label);
  if (!track) {
    NETSDK_LOGE(kRuzMediaTag, "video packet error, stream=%d, track_label=%s", stream_id,
                track_label.c_str());
    return;
  }
  AddVideoPacket(packet, track->ssrc);
}

void RuzuzurQos::AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc) {
  TrackRef track = FindBySsrc(ssrc);
  if (!track) {
    NETSDK_LOGE(kRuzMediaTag, "Invalid ssrc! ssrc is %u, AddAudioPacket failed", ssrc);
    return;
  }
  // The helper is a free function, so it gets the engine and lock_ handed in. It checks for a null
  // packet or engine itself.
  RuzMediaSendAudio(engine_, lock_, track.get(), packet, true);
}

void RuzuzurQos::AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, int32_t stream_id,
                                const std::string& track_label) {
  TrackRef track = FindByName(stream_id, track_label);
  if (!track) {
    NETSDK_LOGE(kRuzMediaTag, "audio packet error, stream=%d, track_label=%s", stream_id,
                track_label.c_str());
    return;
  }
  // The track found by name is passed on directly, with no second lookup as in the video overload.
  RuzMediaSendAudio(engine_, lock_, track.get(), packet, false);
}

// ---- Received RTP and RTCP ----

rtc::scoped_refptr<RtpPacket> RuzuzurQos::AddRtp(const rtc::scoped_refptr<RtpPacket>& packet) {
  // Every path returns the packet it was given, including null, so the return value does not tell
  // whether the packet was cached or had a track.
  if (!packet) return packet;
  const uint32_t ssrc = packet->header.ssrc;
  TrackRef track = FindBySsrc(ssrc);
  if (track) {
    const int32_t media = RuzMediaTypeOf(*track);
    if (track->counters.received_packets.total.load() == 0) {
      NETSDK_LOGI(kRuzMediaTag, "[first_frame] first sub %s packet ssrc %d seq number %u payload type %d",
                  media == 1 ? "audio" : "video", static_cast<int>(ssrc),
                  packet->header.sequence_number, packet->header.payload_type);
    }
    {
      // The counters are atomic by themselves. The lock makes the packet and its bytes appear
      // together, because SendStats takes both deltas under the same lock. It is released before
      // the engine call, since engine callbacks take lock_ too.
      std::lock_guard<std::mutex> lock(lock_);
      track->counters.received_packets.total.fetch_add(1);
      track->counters.received_bytes.total.fetch_add(packet->length);
    }
    zidu_on_rtp(engine_, packet->data(), packet->length, RuzMediaRtpFlags(media, packet->flag));
    return packet;
  }
  // No track owns this SSRC yet. Packets with flag 0 are kept so that ProcessCachedRtpPackets can
  // replay them once the track is known; other flags skip the cache.
  if (packet->flag == 0) {
    // rtp_cache_ and rtp_cache_order_ are used without lock_ in these methods, so the caller must
    // keep the calls that touch them from overlapping.
    auto it = rtp_cache_.find(ssrc);
    if (it == rtp_cache_.end()) {
      // Makes room before a new SSRC is added. Eviction follows the order in which SSRCs were
      // first cached, not their latest packet, so a busy old SSRC can go before a quiet new one.
      // The check for an empty order list guards front().
      while (rtp_cache_.size() >= kMaxCachedSsrcs && !rtp_cache_order_.empty()) {
        // Copied by value, because DropCachedRtp removes the list node that front() refers to.
        const uint32_t oldest = rtp_cache_order_.front();
        NETSDK_LOGW(kRuzMediaTag, "rtp cache full, drop ssrc=%u", oldest);
        DropCachedRtp(oldest);
      }
      // The map and the order list must hold the same SSRCs. Each place that erases from the map
      // also removes the SSRC from the list.
      it = rtp_cache_.emplace(ssrc, std::list<CachedRtp>()).first;
      rtp_cache_order_.push_back(ssrc);
    }
    std::list<CachedRtp>& list = it->second;
    // A negative setting counts as 0. Trimming happens before the append below, so a limit of 100
    // cuts the list to 100 and the new packet makes 101; with a limit of 0 just the newest packet
    // is held.
    const int64_t limit = std::max<int64_t>(qos_config_.rtp_packet_buffer_size, 0);
    while (static_cast<int64_t>(list.size()) > limit) list.pop_front();
    if (list.empty()) {
      NETSDK_LOGI(kRuzMediaTag, "[first_frame] cache rtp, packet ssrc %d seq number %u payload type %d",
                  static_cast<int>(ssrc), packet->header.sequence_number,
                  packet->header.payload_type);
    }
    // The arrival stamp uses MirelNowMs, the same clock that the replay and the ageing compare
    // against.
    list.push_back(CachedRtp{MirelNowMs(), packet});
  }
  // A packet without a track goes to the engine at once as well, cached or not, with media type 0
  // and flag 1. The later replay sends it again with the track's real media type.
  zidu_on_rtp(engine_, packet->data(), packet->length, RuzMediaRtpFlags(0, 1));
  return packet;
}

// Replays cached packets for SSRCs that have gained a track since they arrived. The trace string
// serves as the log tag for the whole run.
void RuzuzurQos::ProcessCachedRtpPackets(const std::string& trace) {
  NETSDK_LOGI(trace.c_str(), "process cached rtp, map size=%zu", rtp_cache_.size());
  // One time for the whole run, so every cached packet is judged against the same cutoff.
  const int64_t now = MirelNowMs();
  for (auto it = rtp_cache_.begin(); it != rtp_cache_.end();) {
    const uint32_t ssrc = it->first;
    std::list<CachedRtp>& list = it->second;
    NETSDK_LOGI(trace.c_str(), "cached rtp pkt, ssrc=%u, size=%zu", ssrc, list.size());
    TrackRef track = FindBySsrc(ssrc);
    // Still no track: the entry stays for a later call, or until RemoveAgeingRtpPackets or an
    // eviction drops it.
    if (!track) {
      NETSDK_LOGI(trace.c_str(), "stream not received resp");
      ++it;
      continue;
    }
    NETSDK_LOGI(trace.c_str(), "track info, stream id=%d, type=%d, is pub=%d", track->stream_id,
                track->track_type, track->is_published);
    // A track we publish should not receive this RTP, so its cached packets are dropped below
    // without being replayed.
    if (!track->is_published && !list.empty()) {
      const int32_t media = RuzMediaTypeOf(*track);
      if (track->counters.received_packets.total.load() == 0) {
        const RtpPacket& first = *list.front().packet;
        NETSDK_LOGI(trace.c_str(),
                    "[first_frame] first sub %s packet ssrc %u seq number %d payload type %d",
                    media == 1 ? "audio" : "video", ssrc,
                    static_cast<int>(first.header.sequence_number), first.header.payload_type);
      }
      // Totals are gathered locally and added once after the loop, so lock_ is not held across the
      // engine calls.
      uint64_t packets = 0;
      uint64_t bytes = 0;
      for (const CachedRtp& cached : list) {
        // Packets older than the buffer time are neither replayed nor counted. The limit is
        // inclusive: with a buffer time of 500 ms and an arrival at 1000, the packet still goes at
        // 1500 and is skipped at 1501.
        if (now - cached.arrival_ms > qos_config_.rtp_packet_buffer_time) continue;
        zidu_on_rtp(engine_, cached.packet->data(), cached.packet->length, RuzMediaRtpFlags(media, 1));
        ++packets;
        bytes += cached.packet->length;
      }
      std::lock_guard<std::mutex> lock(lock_);
      track->counters.received_packets.total.fetch_add(packets);
      track->counters.received_bytes.total.fetch_add(bytes);
    }
    // Runs for any SSRC that has a track, replayed or not. erase returns the next iterator, which
    // keeps the loop valid.
    rtp_cache_order_.remove(ssrc);
    it = rtp_cache_.erase(it);
  }
}

void RuzuzurQos::RemoveAgeingRtpPackets() {
  const int64_t now = MirelNowMs();
  for (auto it = rtp_cache_.begin(); it != rtp_cache_.end();) {
    std::list<CachedRtp>& list = it->second;
    // Packets are appended in arrival order, so the loop can stop at the first one that is young
    // enough. It uses the same strict comparison as the replay.
    while (!list.empty() && now - list.front().arrival_ms > qos_config_.rtp_packet_buffer_time) {
      list.pop_front();
    }
    if (list.empty()) {
      NETSDK_LOGI(kRuzMediaTag, "remove ageing rtp buffer, ssrc=%u", it->first);
      // The order list is cleaned first, because it->first is gone once the entry is erased.
      rtp_cache_order_.remove(it->first);
      it = rtp_cache_.erase(it);
    } else {
      ++it;
    }
  }
}

// Removes the SSRC from both the map and the order list, and does nothing if it is not cached.
void RuzuzurQos::DropCachedRtp(uint32_t ssrc) {
  rtp_cache_.erase(ssrc);
  rtp_cache_order_.remove(ssrc);
}

size_t RuzuzurQos::cached_count(uint32_t ssrc) {
  auto it = rtp_cache_.find(ssrc);
  return it == rtp_cache_.end() ? 0 : it->second.size();
}

size_t RuzuzurQos::cached_ssrc_count() { return rtp_cache_.size(); }

void RuzuzurQos::AddRtcp(avbase::Buffer* buffer) {
  if (!buffer || !buffer->data()) {
    NETSDK_LOGD(kRuzMediaTag, "Failed to AddRtcp, buffer %p ", static_cast<void*>(buffer));
    return;
  }
  const uint8_t* bytes = buffer->data();
  const uint32_t length = buffer->size();
  uint32_t ssrc = 0;
  // A short packet is still passed to the engine. Its SSRC stays 0, and the length is counted only
  // if a track is registered under 0.
  if (length < 8) {
    NETSDK_LOGW(kRuzMediaTag, "rtcp length < 8 byte.");
  } else {
    // In RTCP the sender's SSRC occupies bytes 4 to 7, after the 4-byte common header, hence the
    // minimum of 8 bytes.
    ssrc = RuzMediaBe32(bytes + 4);
  }
  // Stays 0 when no track matches. The engine receives its address, so the variable is kept
  // outside the locked block.
  int32_t media = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = tracks_by_ssrc_.find(ssrc);
    if (it != tracks_by_ssrc_.end()) {
      it->second->counters.rtcp_packets.total.fetch_add(1);
      it->second->counters.rtcp_bytes.total.fetch_add(length);
      media = RuzMediaTypeOf(*it->second);
    }
  }
  zidu_on_rtcp(engine_, bytes, length, &media);
}

// ---- Periodic work and statistics ----

void RuzuzurQos::Process() {
  // Track references are collected under lock_ and polled after it is released, so the engine
  // calls do not run with the lock held.
  std::vector<TrackRef> subscribed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // With no tracks at all the method ends here, so neither the statistics nor the ageing of
    // cached RTP runs until a track is registered.
    if (tracks_by_ssrc_.empty() && tracks_by_name_.empty()) return;
    // Only read mode 0 is polled below. When both modes are 1 the list is not even built.
    if (audio_read_mode_ != 1 || video_read_mode_ != 1) {
      for (const auto& [ssrc, track] : tracks_by_ssrc_) {
        if (!track->is_published) subscribed.push_back(track);
      }
    }
  }
  // The engine's receive side keeps no frames and defines no frame record:
  // a poll yields nothing and counts a null frame.
  for (const TrackRef& track : subscribed) {
    QosTrackCounters& c = track->counters;
    if (track->track_type == 1) {
      if (audio_read_mode_ != 0) continue;
      if (zidu_get_received_audio_frame(engine_, track->ssrc) != nullptr) {
        c.ok_frames.total.fetch_add(1);
      } else {
        c.null_frames.total.fetch_add(1);
      }
    } else if (video_read_mode_ == 0) {
      int frames = 0;
      // The count is tested first, so no frame is taken from the engine once the cap is reached.
      // The cap applies per track and keeps one busy stream from holding up the run.
      while (frames < kRuzMediaMaxVideoPolls &&
             zidu_get_received_video_frame(engine_, track->ssrc) != nullptr) {
        ++frames;
      }
      // An empty run adds one null frame. The empty poll that ends a run with frames is not
      // counted: three frames followed by nothing add 3 to ok_frames and 0 to null_frames.
      if (frames == 0) {
        c.null_frames.total.fetch_add(1);
      } else {
        c.ok_frames.total.fetch_add(static_cast<uint64_t>(frames));
      }
    }
  }
  const int64_t now = MirelNowMs();
  // The comparison is strict: with an interval of 2000 and a last run at 10000, nothing happens at
  // 12000 and statistics go out at 12001. The mark is set to the current time, so a late run is
  // not followed by a burst to catch up.
  if (now - last_stats_ms_ > qos_config_.qos_stats_interval) {
    last_stats_ms_ = now;
    SendStats();
  }
  if (!rtp_cache_.empty()) RemoveAgeingRtpPackets();
}

// Returns null on both paths; what the call leaves behind is the ok or null frame count, which
// polling in Process also feeds. The engine is asked even when the SSRC has no track, and then
// nothing is counted.
rtc::scoped_refptr<AudioPacket> RuzuzurQos::GetReceivedAudioFrame(uint32_t ssrc) {
  TrackRef track = FindBySsrc(ssrc);
  if (zidu_get_received_audio_frame(engine_, ssrc) == nullptr) {
    if (track) track->counters.null_frames.total.fetch_add(1);
    return nullptr;
  }
  if (track) track->counters.ok_frames.total.fetch_add(1);
  return nullptr;
}

// Takes one video frame per call, unlike the loop in Process, and has the same null result and
// counting as the audio method.
rtc::scoped_refptr<VideoPacket> RuzuzurQos::GetReceivedVideoFrame(uint32_t ssrc) {
  TrackRef track = FindBySsrc(ssrc);
  if (zidu_get_received_video_frame(engine_, ssrc) == nullptr) {
    if (track) track->counters.null_frames.total.fetch_add(1);
    return nullptr;
  }
  if (track) track->counters.ok_frames.total.fetch_add(1);
  return nullptr;
}

void RuzuzurQos::AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) {
  if (!result) return;
  // Copied to the stack so that the caller's object can be freed at once. The engine gets the
  // address of this copy, which is valid only during the call.
  VideoDecodedResult copy = *result;
  result.reset();
  NETSDK_LOGD(kRuzMediaTag,
              "video decoded rsult=%d. idr_nr =%d. cur_fn=%d.rpsi nat str=%lld. send_rpsi=%d. "
              "hardware_decoding=%d. decode_cost_ms=%d. picture id=%d.rend time ms=%lld."
              "complete=%d. qp=%d.non_stand_scc=%d.non_stand_rcc=%d.",
              copy.result, copy.idr_nr, copy.cur_fn, static_cast<long long>(copy.rpsi_nat_str),
              copy.send_rpsi, copy.hardware_decoding, copy.decode_cost_ms, copy.picture_id,
              static_cast<long long>(copy.rend_time_ms), copy.complete, copy.qp,
              copy.non_stand_scc, copy.non_stand_rcc);
  zidu_on_video_decoded(engine_, ssrc, &copy);
}

void RuzuzurQos::SendStats() {
  std::string text = "netsdk_stats:";
  std::vector<TrackRunningStats> published;
  std::vector<TrackRunningStats> subscribed;
  // Copies of the names, needed because the engine's streams are matched after lock_ is released,
  // when the tracks may already have changed.
  std::map<uint32_t, std::pair<std::string, std::string>> names;  // ssrc: track, url
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [ssrc, track] : tracks_by_ssrc_) {
      QosTrackCounters& c = track->counters;
      TrackRunningStats entry;
      entry.ssrc = ssrc;
      entry.is_published = track->is_published;
      names[ssrc] = {track->track_label, track->url};
      // Both directions report RTCP, so these deltas are taken before the branch. Each TakeDelta
      // call resets its interval and must happen once per counter and run.
      const uint64_t rp1 = c.rtcp_packets.TakeDelta();
      const uint64_t rb1 = c.rtcp_bytes.TakeDelta();
      // Large enough for the longest case: the subscribed line has 42 literal characters, 10
      // digits of SSRC and six counters of up to 20 digits, 172 in all plus the terminating zero.
      // The track label has no such bound and is therefore appended to the string instead.
      char group[256];
      if (track->is_published) {
        const uint64_t sp = c.sent_packets.TakeDelta();
        const uint64_t sb = c.sent_bytes.TakeDelta();
        const uint64_t in = c.input_frames.TakeDelta();
        std::snprintf(group, sizeof group,
                      " ssrc=%u sp=%" PRIu64 " sb=%" PRIu64 " infrm=%" PRIu64 " rp1=%" PRIu64
                      " rb1=%" PRIu64 "},",
                      ssrc, sp, sb, in, rp1, rb1);
        text += "{pub=" + track->track_label + group;
        // Both directions share one slot order: input frames, ok frames, null frames, packets,
        // bytes, RTCP packets. Slots that do not apply are 0, and RTCP bytes appear only in the
        // log text.
        const uint64_t values[6] = {in, 0, 0, sp, sb, rp1};
        for (int i = 0; i < 6; ++i) entry.values[i] = static_cast<uint32_t>(values[i]);
        published.push_back(entry);
      } else {
        const uint64_t rp = c.received_packets.TakeDelta();
        const uint64_t rb = c.received_bytes.TakeDelta();
        const uint64_t ok = c.ok_frames.TakeDelta();
        const uint64_t null = c.null_frames.TakeDelta();
        std::snprintf(group, sizeof group,
                      " ssrc=%u rp=%" PRIu64 " rb=%" PRIu64 " okFrm=%" PRIu64 " nullFrm=%" PRIu64
                      " rp1=%" PRIu64 " rb1=%" PRIu64 "},",
                      ssrc, rp, rb, ok, null, rp1, rb1);
        text += "{sub=" + track->track_label + group;
        const uint64_t values[6] = {0, ok, null, rp, rb, rp1};
        for (int i = 0; i < 6; ++i) entry.values[i] = static_cast<uint32_t>(values[i]);
        subscribed.push_back(entry);
      }
    }
  }
  NETSDK_LOGI(kRuzMediaTag, "%s", text.c_str());

  // Zeroed first, so stream slots the engine leaves untouched keep SSRC 0 and are skipped below.
  // The query runs after lock_ has been released.
  zidu_status_t status{};
  zidu_status(engine_, &status);
  // Loaded once, so the null check and the call at the end use the same pointer even if the
  // callback is replaced meanwhile.
  QosCallback* const callback = callback_.load();
  // The deltas have been taken and logged by now, so an interval without a callback is not made up
  // for in a later report.
  if (!callback) return;
  auto stats = std::make_unique<NetStats>();
  stats->rtt_ms = status.rtt_ms;
  for (const zidu_status_stream_t& s : status.streams) {
    if (s.ssrc == 0) continue;
    // A stream that the engine reports but that has no track is still included, with an empty
    // track name and url.
    auto name = names.find(s.ssrc);
    const std::string track = name != names.end() ? name->second.first : std::string();
    const std::string url = name != names.end() ? name->second.second : std::string();
    if (s.is_audio) {
      AudioStreamStats a;
      a.track = track;
      a.url = url;
      a.ssrc = s.ssrc;
      a.send_bitrate = s.media_bps;
      a.pbs = s.padding_bps;
      a.rbs = s.retransmission_bps;
      a.tbs = s.total_bps;
      a.nak = s.nack_count;
      a.sent_packets = s.rtp_packets;
      a.lost_packets = s.rtp_lost;
      // A single field for all audio streams, so the last audio stream in the engine's list
      // decides its value.
      stats->sender_delay_ms = s.uplink_delay_ms;
      stats->audio_streams.push_back(a);
    } else {
      VideoStreamStats v;
      v.track = track;
      v.url = url;
      v.ssrc = s.ssrc;
      v.send_bitrate = s.media_bps;
      v.rbs = s.retransmission_bps;
      v.fbs = s.fec_bps;
      v.pbs = s.padding_bps;
      v.tbs = s.total_bps;
      v.nak = s.nack_count;
      v.sent_packets = s.rtp_packets;
      v.lost_packets = s.rtp_lost;
      v.encoder_delay_ms = s.encode_ms;
      // Summed over the video streams: 800000 and 200000 bps give 1000000. Audio is not included.
      stats->video_bitrate += s.total_bps;
      stats->video_streams.push_back(v);
    }
  }
  // The per-track entries, 32 bytes each, as the engine's byte block.
  for (const auto* list : {&published, &subscribed}) {
    for (const TrackRunningStats& e : *list) {
      // The words are copied in the host's byte order, published tracks first, so two published
      // and one subscribed track give 96 bytes.
      const uint32_t words[8] = {e.ssrc,      e.is_published, e.values[0], e.values[1],
                                 e.values[2], e.values[3],    e.values[4], e.values[5]};
      const auto* bytes = reinterpret_cast<const uint8_t*>(words);
      stats->qos_data.insert(stats->qos_data.end(), bytes, bytes + sizeof words);
    }
  }
  // The vectors are moved only after the byte block is built, because the loop above reads them.
  stats->pub_track_stats = std::move(published);
  stats->sub_track_stats = std::move(subscribed);
  callback->OnMediaStats(std::move(stats));
}

// ---- Engine callbacks ----

void RuzuzurQos::AudioStrategyCallback(void* user_data, uint32_t ssrc,
                                       zidu_audio_strategy_t result) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) {
    NETSDK_LOGI(kRuzMediaTag, "zidu codec audio strategy without user_data");
    return;
  }
  NETSDK_LOGI(kRuzMediaTag, "zidu codec Audio return ssrc %u bitrate %u red_count %d", ssrc,
              result.target_bitrate_bps, result.red_count);
  // Read once into a local, so the check and the later call see the same callback.
  QosCallback* callback = self->callback_;
  if (!callback) {
    NETSDK_LOGE(kRuzMediaTag, "qos callback is null.");
    return;
  }
  auto event = std::make_unique<AudioEncodingStrategy>();
  {
    // The lock covers just the lookup and the copy of the track's fields. It is released before
    // the application is called, so the application can call back into the adapter without
    // blocking on lock_. The other strategy callbacks follow the same pattern.
    std::lock_guard<std::mutex> lock(self->lock_);
    auto it = self->tracks_by_ssrc_.find(ssrc);
    // A result for an SSRC that is no longer registered is dropped without a log line.
    if (it == self->tracks_by_ssrc_.end()) return;
    RuzMediaFillEvent(*it->second, event.get());
  }
  event->bitrate = result.target_bitrate_bps;
  event->red_count = result.red_count;
  callback->OnAudioEncodingStrategy(std::move(event));
}

void RuzuzurQos::VideoStatusStrategyCallback(void* user_data, uint32_t ssrc,
                                             const webrtc_qos::UpdateStatusResult* result) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) {
    NETSDK_LOGI(kRuzMediaTag, "zidu codec video status without user_data");
    return;
  }
  if (!result) {
    NETSDK_LOGI(kRuzMediaTag, "zidu codec video status without status_strategy");
    return;
  }
  NETSDK_LOGD(kRuzMediaTag, "zidu codec video status return ");
  QosCallback* callback = self->callback_;
  if (!callback) {
    NETSDK_LOGE(kRuzMediaTag, "qos callback is null.");
    return;
  }
  auto event = std::make_unique<VideoEncodingStatusStrategy>();
  {
    std::lock_guard<std::mutex> lock(self->lock_);
    auto it = self->tracks_by_ssrc_.find(ssrc);
    if (it == self->tracks_by_ssrc_.end()) return;
    RuzMediaFillEvent(*it->second, event.get());
  }
  // result belongs to the engine; its values are copied into the event, so no pointer to it
  // outlives the call.
  event->bitrate = result->bitrate;
  event->fps = result->fps;
  event->width = result->width;
  event->height = result->height;
  // Six values packed as bytes in a fixed order that the reader of event->strategy must share.
  // Changing the order or the count changes what the application sees.
  const uint8_t strategy[] = {result->max_qp,     result->min_qp,    result->same_min_max_qp_svc,
                              result->svc_layers, result->remove_ns, result->fast_qp};
  std::memcpy(event->strategy, strategy, sizeof strategy);
  callback->OnVideoEncodingStatusStrategy(std::move(event));
}

void RuzuzurQos::VideoEventStrategyCallback(void* user_data, uint32_t ssrc,
                                            const webrtc_qos::UpdateEventResult* result) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) {
    NETSDK_LOGI(kRuzMediaTag, "zidu codec video event without user_data");
    return;
  }
  if (!result) {
    NETSDK_LOGI(kRuzMediaTag, "zidu codec video event without status_strategy");
    return;
  }
  QosCallback* callback = self->callback_;
  if (!callback) {
    NETSDK_LOGE(kRuzMediaTag, "qos callback is null.");
    return;
  }
  auto event = std::make_unique<VideoEncodingEventStrategy>();
  {
    std::lock_guard<std::mutex> lock(self->lock_);
    auto it = self->tracks_by_ssrc_.find(ssrc);
    if (it == self->tracks_by_ssrc_.end()) return;
    RuzMediaFillEvent(*it->second, event.get());
  }
  // These come from the engine's result rather than the track, so they are filled in after the
  // lock is released.
  event->drop_frame = result->drop;
  event->key_frame = result->key;
  event->ltr = result->ltr_value;
  callback->OnVideoEncodingEventStrategy(std::move(event));
}

void RuzuzurQos::QosEventCallback(void* user_data, uint32_t ssrc, const network_event_t* event) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) {
    NETSDK_LOGI(kRuzMediaTag, "zidu qos event without user_data");
    return;
  }
  if (!event) {
    NETSDK_LOGI(kRuzMediaTag, "zidu qos event without status_strategy");
    return;
  }
  QosCallback* callback = self->callback_;
  if (!callback) {
    NETSDK_LOGE(kRuzMediaTag, "qos call back is null.");
    return;
  }
  // Guards the table lookup below: type 8 is the last row, first sub audio frame, and type 9 is
  // ignored.
  if (event->event_type >= std::size(kRuzMediaEventRows)) return;
  const RuzMediaEventRow& row = kRuzMediaEventRows[event->event_type];
  NETSDK_LOGI(kRuzMediaTag, "[first_frame] qos event:%s ssrc %d", row.text, static_cast<int>(ssrc));
  auto first = std::make_unique<AVFirstEvent>(row.code);
  {
    std::lock_guard<std::mutex> lock(self->lock_);
    auto it = self->tracks_by_ssrc_.find(ssrc);
    if (it == self->tracks_by_ssrc_.end()) return;
    const QosTrack& track = *it->second;
    RuzMediaFillEvent(track, first.get());
    // Codec and size are read from the track inside the lock; the timings below come from the
    // engine's event and need no lock.
    first->codec = static_cast<int32_t>(track.codec);
    first->vw = static_cast<int32_t>(track.width);
    first->vh = static_cast<int32_t>(track.height);
  }
  first->ct = static_cast<int32_t>(event->time_cost_ms);
  first->pt = event->time_ms;
  first->kpt = event->key_time_ms;
  callback->OnQosEvent(std::move(first));
}

void RuzuzurQos::NotifyAppCallback(void* user_data, int32_t type, uint32_t ssrc, uint8_t need_ack,
                                   notify_event_info info) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) {
    NETSDK_LOGI(kRuzMediaTag, "zidu notify without user_data");
    return;
  }
  QosCallback* callback = self->callback_;
  if (!callback) {
    NETSDK_LOGE(kRuzMediaTag, "qos callback is null.");
    return;
  }
  // Filled by exactly one of the two branches below; any other type returns before param is used,
  // so it is set when the common fields are written.
  rtc::scoped_refptr<QosMsgParamBase> param;
  if (type == kNotifyEventUpstream) {
    const notify_event_info::Upstream& u = info.upstream;
    auto up = rtc::scoped_refptr<QosMsgParamUpStream>(
        new avbase::ReferCountedObject<QosMsgParamUpStream>());
    up->rtt_ms = u.rtt_ms;
    up->loss_rate = u.loss_rate;
    up->audio_bw_kbps = u.audio_bw_kbps;
    up->video_bw_small_kbps = u.video_bw_small_kbps;
    up->video_bw_large_kbps = u.video_bw_large_kbps;
    up->video_bw_super_kbps = u.video_bw_super_kbps;
    up->video_bw_screen_kbps = u.video_bw_screen_kbps;
    up->consumer_id = RuzMediaText(u.consumer_id, sizeof u.consumer_id);
    up->msg_code = u.msg_code;
    // A null array counts as empty, whatever count comes with it. Otherwise at most 64 entries are
    // read, so a count of 100 is cut to 64.
    const uint32_t count = u.stream_info ? std::min(u.stream_info_count, kRuzMediaMaxNotifyEntries) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      QosStreamInfo entry = RuzMediaStreamInfo(u.stream_info[i]);
      // Keyed by SSRC, so if the engine lists an SSRC twice the later entry replaces the earlier
      // one.
      up->streams[entry.ssrc] = std::move(entry);
    }
    param = up;
  } else if (type == kNotifyEventModifyCodec) {
    const notify_event_info::ModifyCodec& m = info.modify_codec;
    auto codec = rtc::scoped_refptr<QosMsgParamModifyCodec>(
        new avbase::ReferCountedObject<QosMsgParamModifyCodec>());
    codec->msid = RuzMediaText(m.msid, sizeof m.msid);
    // Only the values 1 and 2 pass through; anything else, 3 for example, becomes 0. The rcc
    // switch below is likewise reduced to 1 or 0.
    codec->type = m.scc_switch == 1 || m.scc_switch == 2 ? m.scc_switch : 0;
    codec->remove_ns = m.rcc_switch == 1 ? 1 : 0;
    codec->modify_codec_max_qp = static_cast<uint8_t>(m.extra);
    param = codec;
  } else {
    return;
  }
  param->noti_item25 = ssrc;
  param->noti_item20 = need_ack;
  callback->OnNotifySend(param);
}

bool RuzuzurQos::SendRtpCallback(void* user_data, const uint8_t* packet, size_t length,
                                 zidu_send_options_t options, uint16_t packet_id) {
  (void)packet_id;
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self || !packet) return false;
  QosCallback* callback = self->callback_;
  if (!callback) return false;
  // The callback takes the buffer's one reference over.
  if (!callback->OnSendRtp(RuzMediaInlineBytes::Copy(packet, length).release())) return false;

  // Reached only once the application has accepted the packet, so refused packets do not count as
  // sent.
  uint32_t ssrc = options.ssrc;
  uint32_t sequence = options.sequence_number;
  uint32_t payload_type = options.payload_type;
  uint32_t timestamp = options.timestamp;
  // When the engine gives no SSRC, the fields are read from the 12-byte fixed RTP header. The mask
  // strips the marker bit, so 0xEF gives payload type 111, and sequence bytes 01 02 give 258. A
  // shorter packet keeps the values from the options.
  if (ssrc == 0 && length >= 12) {
    payload_type = packet[1] & 0x7F;
    sequence = uint32_t{packet[2]} << 8 | packet[3];
    timestamp = RuzMediaBe32(packet + 4);
    ssrc = RuzMediaBe32(packet + 8);
  }
  std::lock_guard<std::mutex> lock(self->lock_);
  auto it = self->tracks_by_ssrc_.find(ssrc);
  // The packet has already been sent, so a missing track only means there is nothing to count, and
  // the result is still true.
  if (it == self->tracks_by_ssrc_.end()) return true;
  QosTrack& track = *it->second;
  // Sets the reference values from the first packet, so that the checks below compare it with
  // itself and cannot report a step back.
  if (track.counters.sent_packets.total.load(std::memory_order_relaxed) == 0) {
    track.last_rtp_sequence = sequence;
    track.last_rtp_timestamp = timestamp;
    NETSDK_LOGI(kRuzMediaTag, "[first_frame] first pub %s packet, ssrc=%u track=%s seq=%d pt=%d",
                track.track_type == 1 ? "audio" : "video", ssrc, track.track_label.c_str(),
                static_cast<int>(sequence), static_cast<int>(payload_type));
  }
  track.counters.sent_packets.total.fetch_add(1, std::memory_order_relaxed);
  track.counters.sent_bytes.total.fetch_add(length, std::memory_order_relaxed);
  if (static_cast<int32_t>(sequence) < static_cast<int32_t>(track.last_rtp_sequence)) {
    NETSDK_LOGD(kRuzMediaTag, "revert on rtp sn, ssrc=%u, track=%s, last_sn_=%d, now_sn=%d", ssrc,
                track.track_label.c_str(), static_cast<int>(track.last_rtp_sequence),
                static_cast<int>(sequence));
  }
  if (timestamp < track.last_rtp_timestamp) {
    NETSDK_LOGD(kRuzMediaTag, "revert on rtp timestamp, ssrc=%u, track=%s, last_time=%u, now_time=%u",
                ssrc, track.track_label.c_str(), track.last_rtp_timestamp, timestamp);
  }
  // Stored even after a step back, so each packet is compared with the one sent just before it,
  // not with the highest seen.
  track.last_rtp_sequence = sequence;
  track.last_rtp_timestamp = timestamp;
  return true;
}

bool RuzuzurQos::SendRtcpCallback(void* user_data, const uint8_t* packet, size_t length) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self || !packet) return false;
  QosCallback* callback = self->callback_;
  if (!callback) return false;
  // The engine's bytes are copied into a buffer whose one reference passes to the application.
  // Unlike RTP, sent RTCP is not counted, and the application's answer goes straight back to the
  // engine.
  return callback->OnSendRtcp(RuzMediaInlineBytes::Copy(packet, length).release());
}

void RuzuzurQos::AudioDecodeCallback(void* user_data, uint32_t ssrc, const uint8_t* data,
                                     size_t length) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) return;
  if (!data || length == 0) {
    NETSDK_LOGE(kRuzMediaTag, "Invalid pkt! ssrc=%u inpkt=%p outpkt=%p", ssrc,
                static_cast<const void*>(data), static_cast<void*>(nullptr));
    return;
  }
  TrackRef track = self->FindBySsrc(ssrc);
  if (!track) {
    NETSDK_LOGE(kRuzMediaTag, "Invalid ssrc! ssrc is %u.", ssrc);
    return;
  }
  if (!track->audio_decoder) {
    NETSDK_LOGE(kRuzMediaTag, "Without audio decoder, ssrc=%u", ssrc);
    return;
  }
  auto input = MakeRefCounted<AudioPacket>(data, static_cast<uint32_t>(length));
  // The raw bytes carry no format of their own, so codec, sample rate and channel count are taken
  // from the track.
  input->codec = track->codec;
  input->sample_rate = track->sample_rate;
  input->channels = track->channels;
  QosDecodedAudio out;
  // A steady clock, so a change of the system time cannot distort the measured decode time.
  const auto start = std::chrono::steady_clock::now();
  const int32_t ret = track->audio_decoder->Decode(*input, &out);
  const int64_t cost_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  if (cost_ms > kRuzMediaDecodeWarnMs) {
    NETSDK_LOGW(kRuzMediaTag, "audio decode cost %lld ms", static_cast<long long>(cost_ms));
  }
  if (ret != 0) {
    NETSDK_LOGE(kRuzMediaTag, "audio frame failed to decode, ssrc=%u ret=%d", ssrc, ret);
    return;
  }
  if (!out.buffer) NETSDK_LOGE(kRuzMediaTag, "Invalid decoded_frame! ssrc is %u.", ssrc);
}

void RuzuzurQos::NetChangeCallback(void* user_data, int32_t mode) {
  auto* self = static_cast<RuzuzurQos*>(user_data);
  if (!self) {
    NETSDK_LOGI(kRuzMediaTag, "net change cb, user_data=%p, mode=%d", user_data, mode);
    NETSDK_LOGE(kRuzMediaTag, "invalid param");
    return;
  }
  // The static callback only turns user_data back into the adapter; all checks on the mode are in
  // OnNetChange.
  self->OnNetChange(mode);
}

int32_t RuzuzurQos::OnNetChange(int32_t mode) {
  NETSDK_LOGI(kRuzMediaTag, "net change cb, user_data=%p, mode=%d", static_cast<void*>(this), mode);
  QosCallback* const callback = callback_.load();
  // Mode -1 or a missing callback is an error and returns -1, before the configuration is looked
  // at.
  if (mode == -1 || !callback) {
    NETSDK_LOGE(kRuzMediaTag, "invalid param");
    return -1;
  }
  // The notification must be switched on with exactly 1; any other setting refuses the change with
  // -1.
  if (qos_config_.qos_enable_netchange != 1) {
    NETSDK_LOGE(kRuzMediaTag, "config no net change");
    return -1;
  }
  // The cast makes negative modes very large, -2 becoming 4294967294, so one comparison rejects
  // both ends. Modes 0 to 4 reach the application; others are ignored but still return 0.
  if (static_cast<uint32_t>(mode) > 4) return 0;
  callback->OnNetChange(mode);
  return 0;
}

}  // namespace mirel
