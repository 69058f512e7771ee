/*
 * Builds one line of comma-separated key:value text from a LivePusherInfo. Put appends the decimal
 * pairs, while the encoder name and the optional texts are appended directly. The fixed pairs come
 * out in the same order on each call, so a reader can go by position; the optional texts come
 * last, so leaving one out moves none of the fixed pairs.
 */
#include "api/live_push_stats_text.h"

#include <cstdint>

namespace api {
namespace {

// The key brings its own colon and, after the first pair, its leading comma, since nothing is
// added here. The int64_t parameter turns a flag into 0 or 1: Put(s, ",lrtt:", 35) appends
// ",lrtt:35".
void Put(std::string& out, const char* key, int64_t value) {
  out += key;
  out += std::to_string(value);
}

}  // namespace

std::string MakeLivePushStatsText(const avcore::LivePusherInfo& i) {
  std::string s;
  // This only sets a starting capacity to save reallocations; a longer text still grows the
  // string.
  s.reserve(640 + i.videoUploadFpsHistory.size() + i.videoQueueHistory.size() +
            i.audioQueueHistory.size() + i.queueStatistics.size());
  Put(s, "lisp:", i.pushing);
  Put(s, ",lpause:", i.paused);
  Put(s, ",lvsr:", i.videoUploadBitrate);
  Put(s, ",lvbr:", i.videoEncodedBitrate);
  Put(s, ",lvcfps:", i.videoCaptureFps);
  Put(s, ",lrps:", i.videoRenderFps);
  Put(s, ",lvfps:", i.videoEncodedFps);
  Put(s, ",lvps:", i.videoUploadFps);
  Put(s, ",lvw:", i.videoWidth);
  Put(s, ",lvh:", i.videoHeight);
  Put(s, ",lasr:", i.audioUploadBitrate);
  Put(s, ",labr:", i.audioEncodedBitrate);
  Put(s, ",laspr:", i.audioEncodedFps);
  Put(s, ",lach:", i.channel);
  Put(s, ",laprf:", i.audioProfile);
  Put(s, ",ldvf:", i.totalDurationOfDropingVideoFrames);
  Put(s, ",ldaf:", i.totalDurationOfDropingAudioFrames);
  Put(s, ",luvf:", i.totalFramesOfUploadedVideo);
  Put(s, ",luaf:", i.totalFramesOfUploadedAudio);
  Put(s, ",llvf:", i.lostVideoFrames);
  Put(s, ",llaf:", i.lostAudioFrames);
  Put(s, ",ltgop:", i.totalTimesOfDropingVideoFrames);
  Put(s, ",lcrtr:", i.totalTimesOfReconnect);
  Put(s, ",ldisc:", i.totalTimesOfDisconnect);
  Put(s, ",lvfq:", i.videoPacketsInUploadBuffer);
  Put(s, ",lafq:", i.audioPacketsInUploadBuffer);
  Put(s, ",lmxvp:", i.maxSizeOfVideoPacketsInBuffer);
  Put(s, ",lmxap:", i.maxSizeOfAudioPacketsInBuffer);
  Put(s, ",lvcud:", i.videoDurationFromCaptureToUpload);
  Put(s, ",lacud:", i.audioDurationFromCaptureToUpload);
  Put(s, ",lvupts:", i.currentlyUploadedVideoFramePts);
  Put(s, ",laupts:", i.currentlyUploadedAudioFramePts);
  Put(s, ",laps:", i.audioUploadFps);
  Put(s, ",lttus:", i.totalTimeOfUploading);
  Put(s, ",ltsus:", i.totalSizeOfUploadedPackets);
  Put(s, ",lvaint:", i.audioVideoPtsDiff);
  Put(s, ",lkpts:", i.previousVideoKeyframePts);
  Put(s, ",lvgs:", i.videoGop);
  Put(s, ",lvqp:", i.videoQp);
  Put(s, ",lvpt:", 0);
  Put(s, ",lvet:", i.totalTimeOfEncodedVideo);
  // Software mode is tested first, so mode 1 gives h264_soft even when hardwareH265 is 1. In other
  // modes hardwareH265 alone decides.
  if (i.videoEncoderMode == 1) {
    s += ",lvect:h264_soft";
  } else if (i.hardwareH265 == 1) {
    s += ",lvect:h265_hard";
  } else {
    s += ",lvect:h264_hard";
  }
  Put(s, ",lvebn:", i.bFrames);
  Put(s, ",laect:", 0);
  Put(s, ",lrtt:", i.rtt);
  Put(s, ",lvls:", i.videoLostRate);
  Put(s, ",lals:", i.audioLostRate);
  Put(s, ",lvrsr:", i.videoReSendBitRate);
  Put(s, ",larsr:", i.audioReSendBitRate);
  Put(s, ",lacv:", i.audioCaptureVolume);
  Put(s, ",lamv:", i.audioMixVolume);
  // The delays are signed figures, as every other value of the text.
  Put(s, ",lcapdelay:", static_cast<int32_t>(i.latency[0]));
  // The cast must come before Put widens the value: an unsigned 32-bit 4294967295 then prints as
  // -1 instead of 4294967295.
  Put(s, ",lencdelay:", static_cast<int32_t>(i.latency[1]));
  Put(s, ",lsenddelay:", static_cast<int32_t>(i.latency[2]));
  Put(s, ",ltotaldelay:", static_cast<int32_t>(i.latency[3]));
  if (!i.videoUploadFpsHistory.empty()) s += ",lvsfs:" + i.videoUploadFpsHistory;
  if (!i.audioQueueHistory.empty()) s += ",lafqs:" + i.audioQueueHistory;
  if (!i.videoQueueHistory.empty()) s += ",lvfqs:" + i.videoQueueHistory;
  // Appended without a key or comma, so the text has to carry its own separator; an empty one adds
  // nothing.
  s += i.queueStatistics;
  return s;
}

}  // namespace api
