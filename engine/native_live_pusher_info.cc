// Live information and the trace id, on the caller's thread. Every plugin
// slot is read once, through its atomic copy.
#include <algorithm>
#include <string>

#include "engine/extern_video_packet_info.h"
#include "engine/native_live_pusher.h"
#include "foundation/rtc_base/logging.h"

namespace engine {
namespace {

// Keys of the statistics columns; the last two only when above 0.
constexpr const char* kStatKeys[NativeLivePusher::kQueueStatCount] = {
    "arem:", "vrem:", "acon:", "vcon:", "apro:", "vpro:", "cmd:", "if:"};
// An index into kStatKeys: 6 is "cmd:" and 7 is "if:". Reordering the keys means adjusting this
// number too.
constexpr int kFirstPositiveOnlyStat = 6;

// Raises negative values to zero and leaves others alone, so -1 gives 0 and 5 gives 5. Naming T in
// the call to max lets the literal 0 convert to wider types.
template <typename T>
T NotNegative(T value) {
  return std::max<T>(value, 0);
}

}  // namespace

// Points one active slot at the matching pusher and empties the other. The clearing comes first,
// so a reader on another thread may briefly find no publisher, but this call does not make both
// visible at once. An empty pusher slot leaves the active one empty as well.
void NativeLivePusher::SetActivePublisher(bool real_time) {
  if (real_time) {
    active_rtmp_.Set(nullptr);
    active_bolt_.Set(bolt_pusher_.Get());
  } else {
    active_bolt_.Set(nullptr);
    active_rtmp_.Set(rtmp_pusher_.Get());
  }
}

void NativeLivePusher::ClearActivePublisher() {
  active_rtmp_.Set(nullptr);
  active_bolt_.Set(nullptr);
}

// Acts only while the bolt publisher is the active one; in other cases there is nothing to abort
// here and the call has no effect.
void NativeLivePusher::SignalPushStop() {
  if (auto bolt = active_bolt_.Get()) bolt->AbortReconnect();
}

// Keeps the size twice: as plain configuration fields, and packed into one atomic value from which
// EncodingSize can read a matching pair on another thread.
void NativeLivePusher::SetEncodingSize(int32_t width, int32_t height) {
  config_->videoEncodingWidht = width;
  config_->videoEncodingHeight = height;
  // Width fills the low 32 bits and height the high ones, so 368x640 is stored as 640 * 2^32 +
  // 368. Going through uint32_t first stops the sign bits of a negative width from spilling into
  // the height.
  encoding_size_.store(static_cast<uint64_t>(static_cast<uint32_t>(width)) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32));
}

void NativeLivePusher::KeepPushSizeEven(const char* caller) {
  const int32_t width = EvenPushSide(config_->width);
  const int32_t height = EvenPushSide(config_->height);
  // Sizes that need no change leave early, with neither a log line nor a write to the
  // configuration.
  if (width == config_->width && height == config_->height) return;
  // Logged before the assignments below, because the message needs the old size.
  RTC_LOG(LS_INFO) << caller << " push size " << config_->width << "x" << config_->height
                   << " rounded down to " << width << "x" << height;
  config_->width = width;
  config_->height = height;
}

std::pair<int32_t, int32_t> NativeLivePusher::EncodingSize() const {
  // Loaded once, so both halves stem from the same SetEncodingSize call; two loads could mix an
  // old width with a new height.
  const uint64_t packed = encoding_size_.load();
  return {static_cast<int32_t>(static_cast<uint32_t>(packed & 0xFFFFFFFFu)),
          static_cast<int32_t>(static_cast<uint32_t>(packed >> 32))};
}

// Gives null while screen push is off, which GetLiveInfo takes as the sign to ask the video
// encoder instead.
std::shared_ptr<avcore::ExternVideoPacketInfo> NativeLivePusher::ScreenPushStatistics() const {
  // The flag and the statistics are taken from one record, so they belong together. The slot must
  // hold a record even when screen push is off, as it is dereferenced without a test.
  const auto record = screen_push_.Get();
  return record->on ? record->statistics : nullptr;
}

// Appends one entry per selected figure, each with the full prefix. A plugin whose full name is X
// and whose first figure is 5 yields ",mXarem:5".
std::string NativeLivePusher::QueueStatisticsText() {
  std::string text;
  ForEachPlugin([this, &text](const std::shared_ptr<avcore::PluginInterface>& plugin) {
    if (!plugin) return;
    const uint32_t id = plugin->id();
    // The id indexes both tables below. Being unsigned, it needs only the upper bound checked.
    if (id >= static_cast<uint32_t>(kPluginIdCount)) return;
    const std::string prefix = ",m" + plugin->full_name();
    for (int stat = 0; stat < kQueueStatCount; ++stat) {
      if (!stat_selection_[id][stat]) continue;
      // Relaxed loads suffice because each figure stands on its own; the text is therefore not a
      // picture of one single instant.
      const int64_t value = plugin_stats_[id][stat].load(std::memory_order_relaxed);
      // The first six figures are printed even at 0 or below, which tells an empty queue from one
      // that was not selected.
      if (stat >= kFirstPositiveOnlyStat && value <= 0) continue;
      text += prefix;
      text += kStatKeys[stat];
      text += std::to_string(value);
    }
  });
  return text;
}

// Fills the struct from whichever plugins are present. Outside a running preview it returns -4 and
// leaves the struct untouched. Where a plugin is missing, its fields mostly keep what the caller
// passed in, so a reused struct can carry older values.
int NativeLivePusher::GetLiveInfo(avcore::LivePushInfo& info) {
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_WARNING) << "GetLiveInfo return invalid param";
    return -4;
  }
  const avcore::LivePusherConfig& config = *config_;
  auto figure = [this](int f) { return performance_figures_[f].load(std::memory_order_relaxed); };

  info.pushing = pushing_.load() ? 1 : 0;
  info.paused = paused_.load() ? 1 : 0;
  if (auto device = audio_device_.Get()) info.audioSampleRate = device->capture_sample_rate();
  // Kept in a variable because the capture is asked twice, here for its rate and further down for
  // its last frame time.
  auto capture = capture_.Get();
  if (capture) info.videoCaptureFps = capture->GetCaptureFps();
  if (auto encoder = audio_encoder_.Get()) {
    info.audioEncodedBitrate = NotNegative(encoder->getAudioEncoderInfo(0) / 1000);
    info.audioEncodedFps = NotNegative(encoder->getAudioEncoderInfo(1));
  }
  // Unset values are reported as defaults: a channel count of 0 or less as 1, and on the next line
  // a profile below 1 as 2.
  info.channel = config.audioChannel > 0 ? config.audioChannel : 1;
  info.audioProfile = config.audioEncoderProfile >= 1 ? config.audioEncoderProfile : 2;

  avcore::EncoderRealtimeInfo video;
  bool have_video = false;
  // Statistics of a screen push take precedence over the encoder slot. With neither source,
  // have_video stays false and the encoded-video fields are not written.
  if (auto extern_info = ScreenPushStatistics()) {
    video = extern_info->GetRealtimeInfo();
    have_video = true;
  } else if (auto encoder = video_encoder_.Get()) {
    video = encoder->GetEncoderRealtimeInfo();
    have_video = true;
  }
  if (have_video) {
    // Clamped as a 64-bit value before the cast to 32 bits. A rate of 2500000 is reported as 2500.
    info.videoEncodedBitrate = static_cast<int32_t>(NotNegative<int64_t>(video.bitrate_bps / 1000));
    info.videoEncodedFps = NotNegative(static_cast<int32_t>(video.fps));
    info.videoWidth = NotNegative(static_cast<int32_t>(video.width));
    info.videoHeight = NotNegative(static_cast<int32_t>(video.height));
    info.videoQp = static_cast<int32_t>(video.last_qp);
    info.totalFramesOfEncodedVideo = static_cast<int32_t>(NotNegative<int64_t>(video.total_frames));
    // Integer division truncates towards zero, so -999 to -1 already give 0. From -1000 downwards
    // the quotient would be negative, hence the bound.
    info.totalTimeOfEncodedVideo = video.duration_us < -999 ? 0 : video.duration_us / 1000;
    info.videoEncodeParam = NotNegative(static_cast<int32_t>(video.target_bitrate_kbps));
    info.videoEncoderMode = NotNegative(static_cast<int32_t>(video.is_software));
  }
  info.videoGop = config.videoGOPSize > 0 ? config.videoGOPSize : 2;
  // Needs both conditions: codec 1 alone does not count when encoderMode selects the software
  // encoder.
  info.hardwareH265 = (config.encoderMode == 0 && config.videoHardEncoderCodec == 1) ? 1 : 0;
  info.bFrames = config.bFrames;
  info.audioEncoderMode = NotNegative(config.audioEncoderSwitch);
  info.audioFramesInEncodeBuffer = figure(kAudioEncoderPending);
  info.videoFramesInEncodeBuffer = figure(kVideoEncoderPending);
  if (auto render = render_.Get()) info.videoRenderFps = render->GetRenderFps();
  info.videoFramesInRenderBuffer = figure(kRenderPending);
  info.videoRenderConsumingTimePerFrame = figure(kRenderConsumeFps);
  if (capture) info.currentlyVideoCapturePts = capture->GetLastFrameTimeMs();

  // The running push's publisher; without one these fields stay as given.
  if (auto rtmp = active_rtmp_.Get()) {
    // One copy of the statistics serves all the s. fields, while the values fetched through rtmp's
    // getters are read separately and may be slightly newer.
    const avcore::RtmpPusherStatistics s = rtmp->GetStatistics();
    const int32_t window = config.bandwidthWindowUs;
    info.audioUploadBitrate = rtmp->GetAudioUploadBitrate() / 1000;
    info.videoUploadBitrate = rtmp->GetVideoUploadBitrate() / 1000;
    // Reports one packet less than the queue holds, but not below zero: 5 queued packets give 4,
    // and a single one gives 0.
    info.audioPacketsInUploadBuffer = NotNegative<int64_t>(s.queued_audio_packets - 1);
    info.videoPacketsInUploadBuffer = NotNegative<int64_t>(s.queued_video_packets - 1);
    info.audioUploadFps = s.audio_send_fps;
    info.videoUploadFps = s.video_send_fps;
    info.currentlyUploadedAudioFramePts = s.last_sent_audio_ts;
    info.currentlyUploadedVideoFramePts = s.last_sent_video_ts;
    info.beforeAdjustAudioPts = s.unadjusted_audio_ts / 1000;
    info.beforeAdjustVideoPts = s.unadjusted_video_ts / 1000;
    info.afterAdjustAudioPts = s.adjusted_audio_ts / 1000;
    info.afterAdjustVideoPts = s.adjusted_video_ts / 1000;
    info.previousVideoKeyframePts = s.previous_key_frame_ts;
    info.lastVideoPtsInBuffer = s.last_buffered_video_ts;
    info.lastAudioPtsInBuffer = s.last_buffered_audio_ts;
    info.totalSizeOfUploadedPackets = s.total_send_bytes;
    info.totalTimeOfUploading = s.total_send_time_ms;
    info.totalFramesOfUploadedVideo = s.uploaded_video_frames;
    info.totalFramesOfUploadedAudio = s.uploaded_audio_frames;
    info.totalDurationOfDropingVideoFrames = s.dropped_video_duration_ms;
    info.totalDurationOfDropingAudioFrames = s.dropped_audio_duration_ms;
    info.lostVideoFrames = s.lost_video_frames;
    info.lostAudioFrames = s.lost_audio_frames;
    info.totalTimesOfDropingVideoFrames =
        static_cast<int32_t>(NotNegative<int64_t>(s.dropped_frames));
    info.totalTimesOfDisconnect = s.disconnect_count;
    info.totalTimesOfReconnect = s.reconnect_count;
    info.audioDurationFromCaptureToUpload = rtmp->GetAudioCaptureToUploadDelay() / 1000;
    info.videoDurationFromCaptureToUpload = rtmp->GetVideoCaptureToUploadDelay() / 1000;
    info.currentUploadPacketSize = s.current_packet_size;
    info.audioVideoPtsDiff = s.av_ts_difference;
    info.maxSizeOfAudioPacketsInBuffer = s.max_audio_packets_in_buffer;
    info.maxSizeOfVideoPacketsInBuffer = s.max_video_packets_in_buffer;
    // Both latest bitrates are measured over the same configured window, which keeps them
    // comparable.
    info.latestUploadedVideoBitrate = rtmp->GetLatestVideoBitRate(window) / 1000;
    info.latestUploadedAudioBitrate = rtmp->GetLatestAudioBitRate(window) / 1000;
    info.lastUploadedSendSize = rtmp->GetAvgSendBufferBytes();
    info.lastUploadedSendTime = rtmp->GetAvgSendDurationUs();
    info.videoUploadFpsHistory = rtmp->GetVideoUploadFpsHistory();
    info.videoQueueHistory = rtmp->GetVideoQueueHistory();
    info.audioQueueHistory = rtmp->GetAudioQueueHistory();
    // The four latency figures are written straight into the caller's array.
    rtmp->GetVideoLatencyInfo(&info.latency[0], &info.latency[1], &info.latency[2],
                              &info.latency[3]);
  } else if (auto bolt = active_bolt_.Get()) {
    // Fills fewer fields than the branch above. The disconnect and reconnect counts and the
    // after-adjust timestamps, for instance, keep their incoming values, while round-trip time,
    // loss and resend rates are set only here.
    const avcore::BoltPusherStatistics s = bolt->GetStatistics();
    // Taken over without the division by 1000 that the other publisher's bitrates get; the resend
    // bitrates further down are divided.
    info.audioUploadBitrate = s.audio_send_bitrate;
    info.videoUploadBitrate = s.video_send_bitrate;
    info.audioPacketsInUploadBuffer = s.queued_audio_packets;
    info.videoPacketsInUploadBuffer = s.queued_video_packets;
    info.audioUploadFps = s.audio_send_fps;
    info.videoUploadFps = s.video_send_fps;
    info.currentlyUploadedAudioFramePts = s.last_sent_audio_ts;
    info.currentlyUploadedVideoFramePts = s.last_sent_video_ts;
    info.beforeAdjustAudioPts = s.adjusted_audio_ts / 1000;
    info.beforeAdjustVideoPts = s.adjusted_video_ts / 1000;
    info.totalSizeOfUploadedPackets = s.total_send_bytes;
    info.totalTimeOfUploading = s.total_send_time_ms / 1000;
    info.totalFramesOfUploadedVideo = s.uploaded_video_frames;
    info.totalFramesOfUploadedAudio = s.uploaded_audio_frames;
    info.totalDurationOfDropingVideoFrames = s.dropped_video_duration_ms;
    info.totalDurationOfDropingAudioFrames = s.dropped_audio_duration_ms;
    info.lostVideoFrames = s.lost_video_frames;
    info.lostAudioFrames = s.lost_audio_frames;
    info.totalTimesOfDropingVideoFrames =
        static_cast<int32_t>(NotNegative<int64_t>(s.dropped_frames));
    info.audioDurationFromCaptureToUpload = bolt->GetAudioCaptureToUploadDelay() / 1000;
    info.videoDurationFromCaptureToUpload = bolt->GetVideoCaptureToUploadDelay() / 1000;
    info.audioVideoPtsDiff = s.av_ts_difference;
    info.rtt = s.rtt_ms;
    info.videoLostRate = static_cast<int32_t>(s.video_loss_rate);
    info.audioLostRate = static_cast<int32_t>(s.audio_loss_rate);
    info.videoReSendBitRate = s.video_resend_bitrate / 1000;
    info.audioReSendBitRate = s.audio_resend_bitrate / 1000;
    info.latestUploadedVideoBitrate = s.latest_video_bitrate;
    info.latestUploadedAudioBitrate = s.audio_send_bitrate;
    info.videoUploadFpsHistory = bolt->GetVideoUploadFpsHistory();
    bolt->GetVideoLatencyInfo(&info.latency[0], &info.latency[1], &info.latency[2],
                              &info.latency[3]);
  } else {
    // Latency is the exception among the publisher's fields: with no active publisher it is reset.
    // The loop variable is a reference, so the zeros land in the array itself.
    for (uint32_t& l : info.latency) l = 0;
  }
  if (auto process = audio_process_.Get()) {
    info.audioCaptureVolume = process->capture_volume();
    info.audioMixVolume = process->second_volume();
  }
  // Appended, so text already in the field stays in front, and a struct passed to two calls ends
  // up with both texts.
  info.queueStatistics += QueueStatisticsText();
  return 0;
}

std::string NativeLivePusher::GetTraceId() {
  if (!initialised_.load()) {
    RTC_LOG(LS_ERROR) << "GetTraceId invalid state";
    return std::string();
  }
  // Reads the pusher slot and not the active one, so an id can be had even when this publisher is
  // not the active one. Without such a pusher the result is an empty string, the same as before
  // initialisation.
  auto bolt = bolt_pusher_.Get();
  return bolt ? bolt->GetTraceId() : std::string();
}

}  // namespace engine
