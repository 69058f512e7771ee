#pragma once
// The engine's record of every stream it publishes or subscribes: stream ids,
// statuses, the SSRC of each track and the RTP header extensions asked for.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/netsdk_records.h"
#include "realtime/sdk/common/stream_param.h"
#include "realtime/sdk/common/unique_random.h"

namespace mirel {

enum StreamService : int32_t { kServiceSubscribe = 1, kServicePublish = 2 };

enum StreamStatus : uint32_t {
  kStreamCreated = 1,
  kStreamDnsFailed = 2,
  kStreamRequested = 3,
  kStreamUpdating = 4,
  kStreamFailed = 5,
  kStreamWorking = 6,
  kStreamStopped = 7,
};

// Made as avbase::ReferCountedObject<StreamInfo>; held through scoped_refptr.
class StreamInfo : public avbase::ReferCountInterface {
 public:
  StreamInfo() = default;
  StreamInfo(const StreamInfo&) = delete;
  StreamInfo& operator=(const StreamInfo&) = delete;

  void SetStatus(uint32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
  }
  bool IsStatus(uint32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    return status_ == status;
  }
  uint32_t GetStatus() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

  int32_t service = 0;
  StreamParam param;
  std::string trace_tag;
  std::string full_url;
  SignalCommonStatus signal_status;
  std::set<std::string> track_ids;
  std::vector<RtpHeaderExtensionPair> audio_ext_request;
  std::vector<RtpHeaderExtension> audio_exts;
  std::vector<RtpHeaderExtensionPair> video_ext_request;
  std::vector<RtpHeaderExtension> video_exts;

 protected:
  ~StreamInfo() override = default;

 private:
  std::mutex mu_;
  uint32_t status_ = kStreamCreated;
};

using StreamInfoRef = rtc::scoped_refptr<StreamInfo>;

// The three (type, id) pairs a request asks for, by lynx-mode flag and service.
std::vector<RtpHeaderExtensionPair> RequestHeaderExtensionPairs(uint8_t lynx_flag, int32_t service);

class StreamInfoManager {
 public:
  StreamInfoManager() = default;
  StreamInfoManager(const StreamInfoManager&) = delete;
  StreamInfoManager& operator=(const StreamInfoManager&) = delete;

  // The record of a new or redone request, complete before any lookup can
  // see it; null when the URL's stream may not be requested now.
  StreamInfoRef GenStreamInfoRef(uint8_t lynx_flag, int32_t service, const std::string& url_key,
                                 const StreamParam& param, const std::string& tag);
  // The id for a request on `url`: a new one, the old one for a redo
  // (statuses 2, 5, 7), or -1 for a repeat.
  int32_t CreateNewStreamId(const std::string& url, int32_t service);

  StreamInfoRef FindStreamInfoByUrl(const std::string& url);
  StreamInfoRef FindStreamInfoById(int32_t id);
  int32_t FindStreamIdByUrl(const std::string& url);
  int32_t RemoveStoppedStream(const std::string& url);
  void GetStreamsByStatus(const std::vector<uint32_t>& statuses, std::vector<StreamInfoRef>* out);
  int32_t GetStreamIdBySsrc(uint32_t ssrc);
  void OnUpdateSsrcToTrackList(const StreamParam& param);
  void Clear();
  size_t GetStreamCount();
  size_t GetSsrcCount();
  std::string GetFirstUrl();
  std::string GetFirstTraceTag();

 private:
  // Caller holds stream_mu_.
  int32_t FindStreamIdLocked(const std::string& url);
  void GenTracks(StreamParam* param, bool generate);
  void GenNewTrack(TrackParam* track, int32_t stream_id, int32_t mode, bool audio, bool generate);

  std::mutex stream_mu_;
  std::map<int32_t, StreamInfoRef> streams_;
  int32_t next_id_ = 0;
  bool first_ = true;
  std::string first_url_;
  std::string first_tag_;

  std::mutex ssrc_mu_;
  std::map<uint32_t, int32_t> ssrcs_;

  UniqueRandom ssrc_generator_;
};

}  // namespace mirel
