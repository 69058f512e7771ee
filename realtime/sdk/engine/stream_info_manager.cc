/*
 * Keeps two maps: stream id to record, and SSRC to stream id. GenStreamInfoRef starts a request:
 * it gets an id from CreateNewStreamId, fills a record, gives the tracks their SSRCs and registers
 * the record last. Lookups by URL compare StripUrlParams keys, so URLs that differ only in their
 * parameters mean the same stream. Each map has its own mutex and the two are never held together;
 * a record's own status lock may be taken while stream_mu_ is held, so code holding a record's
 * lock must not call back into the manager.
 */
#include "realtime/sdk/engine/stream_info_manager.h"

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/engine/server_list.h"
#include "realtime/signaling/signaling_contents.h"

namespace mirel {
namespace {

constexpr char kTag[] = "stream_info_manager";

const char* ServiceName(int32_t service) {
  return service == kServiceSubscribe ? "sub" : service == kServicePublish ? "pub" : "idle";
}

}  // namespace

// Each pair is {type, id}. With flag 1 both services ask for the same pairs in a different order,
// and GenStreamInfoRef keeps that order in its request lists. A flag other than 0 or 1 asks for
// none.
std::vector<RtpHeaderExtensionPair> RequestHeaderExtensionPairs(uint8_t lynx_flag, int32_t service) {
  if (lynx_flag == 1) {
    if (service == kServiceSubscribe) return {{1, 5}, {2, 12}, {10, 14}};
    return {{1, 5}, {10, 14}, {2, 12}};
  }
  if (lynx_flag == 0) return {{1, 5}, {9, 12}, {7, 13}};
  return {};
}

// Scans in ascending id order and returns the lowest matching id, or -1. Both sides are stripped,
// so neither the argument nor the stored URL has to be a bare key.
int32_t StreamInfoManager::FindStreamIdLocked(const std::string& url) {
  const std::string key = StripUrlParams(url);
  int32_t id = -1;
  for (auto& [stream_id, info] : streams_) {
    if (StripUrlParams(info->param.url) == key) {
      id = stream_id;
      break;
    }
  }
  NETSDK_LOGI(kTag, "stream id=%d, url=%s", id, RedactUrl(url).c_str());
  return id;
}

// Only chooses the id; the map entry is made later by GenStreamInfoRef. A negative result means
// the request is refused.
int32_t StreamInfoManager::CreateNewStreamId(const std::string& url, int32_t service) {
  std::lock_guard<std::mutex> lock(stream_mu_);
  const int32_t found = FindStreamIdLocked(url);
  if (found < 0) {
    // Ids must not be negative, because callers read a negative value as failure.
    if (next_id_ < 0) next_id_ = 0;
    const int32_t id = next_id_++;
    // An id still in use is refused rather than overwritten. The counter has already moved on, so
    // a later call tries the next id.
    if (streams_.count(id) != 0) {
      NETSDK_LOGE(kTag, "Gen duplicate stream id , stream_id=%d, url=%s", id, RedactUrl(url).c_str());
      return -1;
    }
    NETSDK_LOGI(kTag, "Add %s stream, id=%d, url=%s", ServiceName(service), id, RedactUrl(url).c_str());
    return id;
  }
  // The index operator cannot insert an empty entry here, since found came from this map under the
  // same lock.
  const uint32_t status = streams_[found]->GetStatus();
  // Only a stream that failed or stopped may be requested again, and it keeps its id. One that is
  // created, requested, updating or working counts as a repeat.
  if (status == kStreamDnsFailed || status == kStreamFailed || status == kStreamStopped) {
    NETSDK_LOGI(kTag, "redo %s stream, stream_id=%d status=%d url=%s", ServiceName(service), found,
                static_cast<int>(status), RedactUrl(url).c_str());
    return found;
  }
  NETSDK_LOGE(kTag, "Repeat operation %s stream, stream_id=%d status=%d url=%s", ServiceName(service), found,
              static_cast<int>(status), RedactUrl(url).c_str());
  return -1;
}

StreamInfoRef StreamInfoManager::GenStreamInfoRef(uint8_t lynx_flag, int32_t service, const std::string& url_key,
                                                  const StreamParam& param, const std::string& tag) {
  const int32_t id = CreateNewStreamId(url_key, service);
  if (id < 0) {
    NETSDK_LOGE(kTag, "Subscribe fail, stream=%s", RedactUrl(url_key).c_str());
    return nullptr;
  }
  // Filled completely before it is registered, so that a lookup from another
  // thread never sees a half-built record.
  StreamInfoRef info(new avbase::ReferCountedObject<StreamInfo>());
  info->service = service;
  info->trace_tag = tag;
  info->SetStatus(kStreamCreated);
  // The whole parameter set is copied first, because the lines below replace some of its fields.
  // The URL as passed in goes to full_url before param.url becomes the key that lookups compare.
  info->param = param;
  info->full_url = param.url;
  info->param.url = url_key;
  info->param.stream_id = id;
  info->param.stream_mode = lynx_flag;
  // GenTracks reads the stream id and mode from the record's parameters, so both must be set by
  // now. Other flag values leave tracks and extension requests untouched.
  if (lynx_flag == 0 || lynx_flag == 1) {
    // A subscriber gets no new SSRCs; just those its tracks already carry are registered.
    GenTracks(&info->param, service != kServiceSubscribe);
    const std::vector<RtpHeaderExtensionPair> pairs = RequestHeaderExtensionPairs(lynx_flag, service);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const RtpHeaderExtensionPair& p = pairs[i];
      // The two tests are independent, so a type accepted by both would be put in both lists.
      if (IsAudioRtpHeaderExtension(p.type)) {
        NETSDK_LOGI(kTag, "stream, audio rtp ext i=%d, type=%d, id=%d", static_cast<int>(i), p.type, p.id);
        info->audio_ext_request.push_back(p);
      }
      if (IsVideoRtpHeaderExtension(p.type)) {
        NETSDK_LOGI(kTag, "stream, video rtp ext i=%d, type=%d, id=%d", static_cast<int>(i), p.type, p.id);
        info->video_ext_request.push_back(p);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    // Set once for the manager's lifetime: Clear does not reset it, so the first URL and tag stay
    // those of the first stream registered.
    if (first_) {
      first_ = false;
      first_url_ = url_key;
      first_tag_ = tag;
    }
    // For a redo this replaces the old record under the same id. Code still holding a reference to
    // the old one keeps that object alive, but no longer sees changes made to the stream.
    streams_[id] = info;
  }
  NETSDK_LOGI(kTag,
              "[first_frame] Create new stream info, stream_mode=%d type=%d id=%d, audio track count=%d, "
              "video track count=%d, url=%s",
              lynx_flag, service, id, info->param.audio_track_count, info->param.video_track_count,
              RedactUrl(url_key).c_str());
  return info;
}

// Counts above kMaxTracks are cut to it, so a larger count never indexes past that many tracks.
void StreamInfoManager::GenTracks(StreamParam* param, bool generate) {
  for (int i = 0; i < param->audio_track_count && i < kMaxTracks; ++i)
    GenNewTrack(&param->audio_tracks[i], param->stream_id, param->stream_mode, true, generate);
  for (int i = 0; i < param->video_track_count && i < kMaxTracks; ++i)
    GenNewTrack(&param->video_tracks[i], param->stream_id, param->stream_mode, false, generate);
}

// Leaves the track with a single MediaTrackInfo that has only its SSRC set, and maps that SSRC to
// the stream. A track that has infos keeps the SSRC of its first one and loses the rest; one
// without gets a fresh SSRC, or stays empty when generate is false.
void StreamInfoManager::GenNewTrack(TrackParam* track, int32_t stream_id, int32_t mode, bool audio,
                                    bool generate) {
  uint32_t ssrc;
  if (track->media_track_infos.empty()) {
    if (!generate) return;
    ssrc = ssrc_generator_.Next();
  } else {
    // Read before the clear, which destroys the element it comes from.
    ssrc = track->media_track_infos.front().ssrc;
    track->media_track_infos.clear();
  }
  MediaTrackInfo info;
  info.ssrc = ssrc;
  track->media_track_infos.push_back(info);
  NETSDK_LOGI(kTag, audio ? "id=%d mode=%d new audio ssrc=%u" : "id=%d mode=%d new video ssrc=%u", stream_id,
              mode, ssrc);
  std::lock_guard<std::mutex> lock(ssrc_mu_);
  ssrcs_[ssrc] = stream_id;
}

// The returned reference keeps the record alive after the lock is released, even if the stream is
// removed meanwhile.
StreamInfoRef StreamInfoManager::FindStreamInfoByUrl(const std::string& url) {
  const std::string key = StripUrlParams(url);
  std::lock_guard<std::mutex> lock(stream_mu_);
  for (auto& [id, info] : streams_) {
    if (StripUrlParams(info->param.url) == key) return info;
  }
  return nullptr;
}

StreamInfoRef StreamInfoManager::FindStreamInfoById(int32_t id) {
  std::lock_guard<std::mutex> lock(stream_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int32_t StreamInfoManager::FindStreamIdByUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return FindStreamIdLocked(url);
}

int32_t StreamInfoManager::RemoveStoppedStream(const std::string& url) {
  const std::string key = StripUrlParams(url);
  std::lock_guard<std::mutex> lock(stream_mu_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    // A matching stream that is not stopped does not end the search.
    if (StripUrlParams(it->second->param.url) == key && it->second->IsStatus(kStreamStopped)) {
      // The id is copied out first because erase invalidates the iterator.
      const int32_t id = it->first;
      streams_.erase(it);
      return id;
    }
  }
  return -1;
}

// Appends to out without emptying it. The break adds a stream once even if a status is listed
// twice.
void StreamInfoManager::GetStreamsByStatus(const std::vector<uint32_t>& statuses,
                                           std::vector<StreamInfoRef>* out) {
  std::lock_guard<std::mutex> lock(stream_mu_);
  for (auto& [id, info] : streams_) {
    const uint32_t status = info->GetStatus();
    for (uint32_t s : statuses) {
      if (s == status) {
        out->push_back(info);
        break;
      }
    }
  }
}

int32_t StreamInfoManager::GetStreamIdBySsrc(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(ssrc_mu_);
  auto it = ssrcs_.find(ssrc);
  if (it == ssrcs_.end()) {
    NETSDK_LOGE(kTag, "ssrc info is wrong, cannot find stream correct, ssrc=%u", ssrc);
    return -1;
  }
  return it->second;
}

// Rebuilds the stream's SSRC entries from its current tracks. If stream 3 had 100 and 200 and now
// carries 100 and 300, the first loop drops both old entries and the track loops add 100 and 300,
// so 200 no longer leads to it.
void StreamInfoManager::OnUpdateSsrcToTrackList(const StreamParam& param) {
  std::lock_guard<std::mutex> lock(ssrc_mu_);
  for (auto it = ssrcs_.begin(); it != ssrcs_.end();) {
    // Erasing invalidates the current iterator, so the loop goes on from the one erase returns.
    it = it->second == param.stream_id ? ssrcs_.erase(it) : std::next(it);
  }
  for (int i = 0; i < param.audio_track_count && i < kMaxTracks; ++i) {
    const AudioTrackParam& t = param.audio_tracks[i];
    if (t.media_track_infos.empty()) continue;
    // Only the first SSRC of a track is mapped; GetStreamIdBySsrc does not find any further ones
    // through this update.
    ssrcs_[t.media_track_infos.front().ssrc] = param.stream_id;
    NETSDK_LOGI(kTag, "Update audio track, i=%d, msid=%s, ssrc size=%zu, codec=%d, samplerate=%d, channel=%d", i,
                t.track_label.c_str(), t.media_track_infos.size(), t.codec, t.sample_rate, t.channels);
  }
  for (int i = 0; i < param.video_track_count && i < kMaxTracks; ++i) {
    const VideoTrackParam& t = param.video_tracks[i];
    if (t.media_track_infos.empty()) continue;
    ssrcs_[t.media_track_infos.front().ssrc] = param.stream_id;
    NETSDK_LOGI(kTag, "Update video track, i=%d, msid=%s, ssrc size=%zu, codec=%d, sps=[%p:%d], pps=[%p:%d], vps=[%p:%d]",
                i, t.track_label.c_str(), t.media_track_infos.size(), t.codec, static_cast<void*>(t.sps.get()),
                t.sps_len, static_cast<void*>(t.pps.get()), t.pps_len, static_cast<void*>(t.vps.get()), t.vps_len);
  }
  NETSDK_LOGI(kTag, "Update track list, current stream size=%zu", ssrcs_.size());
}

void StreamInfoManager::Clear() {
  // Declared before the locks so that it is destroyed after them: the manager's references are
  // dropped with neither mutex held. The id counter is not reset, so later streams go on with new
  // ids.
  std::map<int32_t, StreamInfoRef> old;
  {
    std::lock_guard<std::mutex> lock(stream_mu_);
    old.swap(streams_);
  }
  std::lock_guard<std::mutex> lock(ssrc_mu_);
  ssrcs_.clear();
}

size_t StreamInfoManager::GetStreamCount() {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return streams_.size();
}

size_t StreamInfoManager::GetSsrcCount() {
  std::lock_guard<std::mutex> lock(ssrc_mu_);
  return ssrcs_.size();
}

// Empty until the first record is registered. A copy is returned, so the caller needs no lock to
// use it.
std::string StreamInfoManager::GetFirstUrl() {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return first_url_;
}

std::string StreamInfoManager::GetFirstTraceTag() {
  std::lock_guard<std::mutex> lock(stream_mu_);
  return first_tag_;
}

}  // namespace mirel
