#pragma once
// One recording: a Matroska file (H.264 and AAC) written with libavformat,
// and optionally a raw Annex B dump of the video. Time stamps are the RTP
// time stamps relative to each stream's first frame.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/rt-test-server/bytes.h"
#include "tools/rt-test-server/h264_depacketizer.h"

struct AVFormatContext;
struct AVStream;

namespace rtts {

// mkdir -p.
bool MakeDirs(const std::string& path);

struct RecordingConfig {
  std::string path;          // .mkv
  std::string annexb_path;   // empty: no dump
  bool video = false;
  bool audio = false;
  int audio_rate = 0;
  int audio_channels = 0;
  Bytes audio_config;        // AudioSpecificConfig
};

class Recording {
 public:
  explicit Recording(RecordingConfig config);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // A complete video frame; `ts90k` relative to the stream's first frame.
  // Frames before the first one with SPS and PPS cannot be written and are
  // counted as skipped.
  void AddVideo(const H264Frame& frame, int64_t ts90k);
  // One raw AAC frame; `ts` in samples relative to the first frame.
  void AddAudio(const uint8_t* p, size_t n, int64_t ts);
  // Writes the trailer and closes; the file is complete afterwards.
  void Finish();

  const std::string& path() const { return config_.path; }
  bool started() const { return header_written_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  int video_frames() const { return video_frames_; }
  int audio_frames() const { return audio_frames_; }
  int skipped_video() const { return skipped_video_; }

 private:
  bool WriteHeader(const H264Frame* first_key);
  void WriteVideo(const H264Frame& frame, int64_t ts90k);
  void WriteAudio(const uint8_t* p, size_t n, int64_t ts);
  void Fail(const std::string& what, int err);

  RecordingConfig config_;
  AVFormatContext* oc_ = nullptr;
  AVStream* vst_ = nullptr;
  AVStream* ast_ = nullptr;
  FILE* annexb_ = nullptr;
  bool header_written_ = false;
  bool finished_ = false;
  std::string error_;
  std::vector<std::pair<Bytes, int64_t>> pending_audio_;
  size_t pending_audio_bytes_ = 0;
  int64_t last_video_dts_ = INT64_MIN;
  int64_t last_audio_dts_ = INT64_MIN;
  int video_frames_ = 0;
  int audio_frames_ = 0;
  int skipped_video_ = 0;
};

}  // namespace rtts
