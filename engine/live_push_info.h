#pragma once
// The engine's snapshot of a running preview or push. The caller makes it
// (with the defaults below), the engine's GetLiveInfo fills it.
#include <cstdint>
#include <string>

namespace avcore {

struct LivePushInfo {
  int32_t pushing = 0;
  int32_t paused = 0;
  int32_t audioSampleRate = 0;
  int32_t videoCaptureFps = 0;
  int32_t audioEncodedBitrate = 0;  // kbit/s
  int32_t audioEncodedFps = 0;
  int32_t channel = 1;
  int32_t audioProfile = 2;
  int32_t videoEncodedBitrate = 0;  // kbit/s
  int32_t videoEncodedFps = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  int32_t videoGop = 2;
  int32_t videoQp = 0;
  int32_t totalFramesOfEncodedVideo = 0;
  int64_t totalTimeOfEncodedVideo = 0;  // ms
  int32_t videoEncodeParam = 0;
  int32_t videoEncoderMode = 0;
  int32_t hardwareH265 = 0;
  int32_t bFrames = 0;
  int32_t audioEncoderMode = 1;
  int32_t audioFramesInEncodeBuffer = 0;
  int32_t videoFramesInEncodeBuffer = 0;
  int32_t videoRenderFps = 0;
  int32_t videoFramesInRenderBuffer = 0;
  // Carries the render's consumed frames per second.
  int32_t videoRenderConsumingTimePerFrame = 0;
  int32_t audioUploadBitrate = 0;  // kbit/s
  int32_t videoUploadBitrate = 0;  // kbit/s
  int64_t audioPacketsInUploadBuffer = 0;
  int64_t videoPacketsInUploadBuffer = 0;
  int32_t audioUploadFps = 0;
  int32_t videoUploadFps = 0;
  int64_t currentlyUploadedAudioFramePts = 0;
  int64_t currentlyUploadedVideoFramePts = 0;
  int64_t currentlyAudioCapturePts = 0;
  int64_t currentlyVideoCapturePts = 0;
  int64_t beforeAdjustAudioPts = 0;
  int64_t beforeAdjustVideoPts = 0;
  int64_t afterAdjustAudioPts = 0;
  int64_t afterAdjustVideoPts = 0;
  int64_t previousVideoKeyframePts = 0;
  int64_t lastVideoPtsInBuffer = 0;
  int64_t lastAudioPtsInBuffer = 0;
  int64_t totalSizeOfUploadedPackets = 0;
  int64_t totalTimeOfUploading = 0;  // ms
  int64_t totalFramesOfUploadedVideo = 0;
  int64_t totalFramesOfUploadedAudio = 0;
  int64_t totalDurationOfDropingVideoFrames = 0;
  int64_t totalDurationOfDropingAudioFrames = 0;
  int64_t lostVideoFrames = 0;
  int64_t lostAudioFrames = 0;
  int32_t totalTimesOfDropingVideoFrames = 0;
  int32_t totalTimesOfDisconnect = 0;
  int32_t totalTimesOfReconnect = 0;
  int64_t audioDurationFromCaptureToUpload = 0;  // ms
  int64_t videoDurationFromCaptureToUpload = 0;  // ms
  int32_t currentUploadPacketSize = 0;
  int64_t audioVideoPtsDiff = 0;
  int32_t maxSizeOfAudioPacketsInBuffer = 0;
  int32_t maxSizeOfVideoPacketsInBuffer = 0;
  int32_t rtt = 0;
  int32_t videoLostRate = 0;
  int32_t audioLostRate = 0;
  int32_t videoReSendBitRate = 0;  // kbit/s
  int32_t audioReSendBitRate = 0;  // kbit/s
  int32_t latestUploadedVideoBitrate = 0;  // kbit/s
  int32_t latestUploadedAudioBitrate = 0;  // kbit/s
  int32_t lastUploadedSendSize = 0;
  int32_t lastUploadedSendTime = 0;
  int32_t audioCaptureVolume = 0;
  int32_t audioMixVolume = 0;
  // Capture, encode, send and total delay of the last video frame sent.
  uint32_t latency[4] = {0, 0, 0, 0};
  std::string videoUploadFpsHistory;
  std::string videoQueueHistory;
  std::string audioQueueHistory;
  // Per plugin: ",m", the plugin's full name, a key and its value.
  std::string queueStatistics;
};

// The facade's name for the same record.
using LivePusherInfo = LivePushInfo;

}  // namespace avcore
