/*
 * A plain record of capture, encoding, buffering, upload and network figures, copied as a whole
 * and without any lock of its own. A thread that reads it while another fills it needs outside
 * protection or its own copy.
 */
#pragma once
// The pusher's snapshot of its running figures. Filled from the engine's
// statistics record; publishType 1 and videoGop 5 after construction.
#include <cstdint>
#include <string>

struct TovaLivePushStatsInfo {
  float CPUHold = 0;
  float memoryHold = 0;
  int32_t videoWidth = 0;
  // Unlike the width, this is unsigned and 64 bits wide. Comparing it with a negative signed value
  // converts that value to a very large one.
  uint64_t videoHeight = 0;
  int32_t videoCaptureFps = 0;
  // Timestamps are unsigned, so subtracting a later one from an earlier one wraps round instead of
  // going negative.
  uint64_t currentlyVideoCapturePts = 0;
  uint64_t currentlyAudioCapturePts = 0;
  int32_t audioEncodedBitrate = 0;
  int32_t audioEncodedFps = 0;
  int32_t audioFramesInEncodeBuffer = 0;
  int32_t audioEncoderMode = 0;
  int32_t channel = 0;
  int32_t audioSampleRate = 0;
  int32_t audioCaptureVolume = 0;
  int32_t videoRenderFps = 0;
  int32_t videoFramesInRenderBuffer = 0;
  int32_t videoRenderConsumingTimePerFrame = 0;
  int32_t videoEncodedBitrate = 0;
  int32_t videoFramesInEncodeBuffer = 0;
  int32_t videoEncodedFps = 0;
  uint64_t totalFramesOfEncodedVideo = 0;
  uint64_t totalTimeOfEncodedVideo = 0;
  int32_t videoEncodeParam = 0;
  int32_t videoEncoderMode = 0;
  int32_t videoGop = 5;
  int64_t publishType = 1;
  int32_t audioUploadBitrate = 0;
  int32_t videoUploadBitrate = 0;
  int32_t audioPacketsInUploadBuffer = 0;
  int32_t videoPacketsInUploadBuffer = 0;
  int32_t videoUploadFps = 0;
  int32_t audioUploadFps = 0;
  uint64_t currentlyUploadedVideoFramePts = 0;
  uint64_t currentlyUploadedAudioFramePts = 0;
  uint64_t previousVideoKeyframePts = 0;
  uint64_t lastVideoPtsInBuffer = 0;
  uint64_t lastAudioPtsInBuffer = 0;
  uint64_t totalSizeOfUploadedPackets = 0;
  uint64_t totalTimeOfUploading = 0;
  uint64_t totalFramesOfUploadedVideo = 0;
  int32_t totalDurationOfDropingVideoFrames = 0;
  int32_t totalDurationOfDropingAudioFrames = 0;
  int32_t totalTimesOfDropingVideoFrames = 0;
  int32_t totalTimesOfDisconnect = 0;
  int32_t totalTimesOfReconnect = 0;
  uint64_t videoDurationFromCaptureToUpload = 0;
  uint64_t audioDurationFromCaptureToUpload = 0;
  uint64_t currentUploadPacketSize = 0;
  // Unsigned as well, so it cannot show by its sign which stream is ahead.
  uint64_t audioVideoPtsDiff = 0;
  uint64_t beforeAdjustVideoPts = 0;
  uint64_t beforeAdjustAudioPts = 0;
  uint64_t afterAdjustVideoPts = 0;
  uint64_t afterAdjustAudioPts = 0;
  uint64_t maxSizeOfVideoPacketsInBuffer = 0;
  uint64_t maxSizeOfAudioPacketsInBuffer = 0;
  int32_t latestUploadedVideoBitrate = 0;
  int32_t latestUploadedAudioBitrate = 0;
  int32_t lastUploadedSendSize = 0;
  int32_t lastUploadedSendTime = 0;
  int32_t rtt = 0;
  int32_t videoLostRate = 0;
  int32_t audioLostRate = 0;
  int32_t videoReSendBitRate = 0;
  int32_t audioReSendBitRate = 0;
  // Because of this string the record must be copied and reset by assignment, not with memcpy or
  // memset.
  std::string reportSlsStr;
};
