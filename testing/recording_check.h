#pragma once
// What ffprobe and ffmpeg find in a recording (an FLV file, or an H.264 or
// HEVC elementary stream), and the decoding check every test that pushes
// media applies to what arrived.
#include <cstdint>
#include <string>
#include <vector>

namespace avcore {
namespace testing {

struct ProbePacket {
  int64_t pts = 0;  // in the stream's time base (milliseconds in FLV)
  int64_t dts = 0;
  int64_t size = 0;
  bool key = false;
  // False where ffprobe prints N/A (the time is then 0): in Matroska it
  // cannot tell the decode time of the packets it read while analysing.
  bool has_pts = true;
  bool has_dts = true;
};

struct ProbedStream {
  int count = 0;  // streams of this kind in the file; the fields below are the first one's
  std::string codec;
  std::string profile;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  int64_t frames = 0;         // frames ffprobe decoded
  int64_t packet_count = 0;   // packets ffprobe read
  std::vector<ProbePacket> packets;  // in file order
};

struct ProbedRecording {
  std::string path;
  std::string input_format;  // "" for a container, else "h264" or "hevc"
  std::string error;         // why ffprobe could not read it; empty when it could
  ProbedStream video;
  ProbedStream audio;
  double duration_s = 0;
};

// Reads streams, packets and frame counts; `input_format` forces a demuxer.
ProbedRecording ProbeRecording(const std::string& path, const std::string& input_format = "");

// What `ffmpeg -v error` says while decoding every stream of the file (empty
// when it decodes silently). Frames keep their own time stamps: nothing is
// fitted to a frame-rate grid, so frames that arrive off the grid, or a
// pause in the stream, are not errors.
std::string DecodeErrors(const std::string& path, const std::string& input_format = "");

// The decoding check: every frame of every stream decodes without a message,
// each stream decodes to as many frames as ffprobe counts packets, and in a
// container the decode times of each stream strictly increase (those that
// ffprobe can tell; a stream needs at least one). Returns the failures, empty
// when all hold.
std::string CheckDecoding(const ProbedRecording& recording);

// One picture of a recording's first video stream as the decoder gave it:
// 8-bit 4:2:0 planes, neither scaled nor converted between ranges.
struct DecodedPicture {
  std::string error;  // why it could not be had; empty when it could
  int64_t index = 0;  // of the decoded frames, from 0
  int64_t frames = 0;  // decoded frames in all
  int width = 0;
  int height = 0;
  std::string pix_fmt;  // "yuv420p" or "yuvj420p"
  std::vector<uint8_t> y, u, v;  // rows of width, and of (width + 1) / 2
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  uint8_t Y(int x, int row) const { return y[static_cast<size_t>(row) * width + x]; }
  uint8_t U(int cx, int crow) const { return u[static_cast<size_t>(crow) * chroma_width() + cx]; }
  uint8_t V(int cx, int crow) const { return v[static_cast<size_t>(crow) * chroma_width() + cx]; }
};
// The `index`-th decoded frame; a negative index counts from the end (-1
// the last).
DecodedPicture DecodePicture(const ProbedRecording& recording, int64_t index);

// Spacing of consecutive video frames (by presentation time) against the
// nominal frame interval. A spacing is on the grid when it lies within
// `tolerance_ms` of a whole number n >= 1 of intervals; n - 1 frames are
// then missing there (dropped).
struct FrameSpacing {
  int spacings = 0;
  int on_grid = 0;
  int64_t dropped = 0;
  int64_t shortest_ms = 0;
  int64_t longest_ms = 0;
  // |spacing - n intervals| of every spacing, in ascending order.
  std::vector<double> deviations_ms;
  double OnGridShare() const { return spacings ? static_cast<double>(on_grid) / spacings : 0; }
  // The deviation that `share` (0..1) of the spacings do not exceed.
  double Deviation(double share) const;
};
FrameSpacing MeasureFrameSpacing(const std::vector<ProbePacket>& video, double interval_ms,
                                 double tolerance_ms = 10);

// The widest spacing of consecutive packets of a stream by presentation
// time, in milliseconds (packets whose time ffprobe cannot tell left out); 0
// with fewer than two. A viewer sees it as the picture standing still, or as
// sound stopping.
int64_t WidestGapMs(const ProbedStream& stream);

// A push's recording as a viewer meets it: no video frame follows the one
// before by more than `video_ms`, no audio packet by more than `audio_ms`,
// and neither stream begins or ends that much apart from the recording's
// first and last packet of any stream, a stall at either end (streams the
// file lacks are not judged). Returns the failures, empty when all hold.
// A case's own pause of the video, [from_ms, to_ms] on the recording's
// timeline, lets a gap that reaches into it last as long as the pause and
// `video_ms` more.
inline constexpr int64_t kWidestGapMs = 1500;
struct VideoPause {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
};
std::string CheckWidestGaps(const ProbedRecording& recording, int64_t video_ms = kWidestGapMs,
                            int64_t audio_ms = kWidestGapMs, const VideoPause* pause = nullptr);

// A push's sound against its pictures, as a viewer meets them: the last
// audio packet lies within `end_ms` of the last video frame and the first
// within `start_ms` of the first (by presentation time), and the audio holds
// no more sound than the `fed_s` seconds the application gave the push and
// `slack_s` more (AAC-LC frames of 1024 samples). A file without video is
// judged on the amount alone; one without audio fails. `seen`, when given,
// receives what was found. Returns the failures, empty when all hold.
struct SoundAndPictures {
  int64_t video_first_ms = 0, video_last_ms = 0;
  int64_t audio_first_ms = 0, audio_last_ms = 0;
  double sound_s = 0;  // the audio packets' samples, in seconds
  std::string Text() const;
};
inline constexpr int64_t kSoundStartMs = 600;
inline constexpr int64_t kSoundEndMs = 300;
std::string CheckSoundWithPictures(const ProbedRecording& recording, double fed_s, double slack_s,
                                   int64_t start_ms = kSoundStartMs, int64_t end_ms = kSoundEndMs,
                                   SoundAndPictures* seen = nullptr);

// A stretch of a recording's timeline, [from_ms, to_ms], where a case makes
// silence of its own: a mute, a pause, music that ends with nothing under it.
struct QuietSpan {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
};

// The first audio stream of a recording decoded to 16-bit samples (channels
// interleaved) and laid on the recording's timeline as a listener hears it:
// from its first packet to the last packet of any stream, with silence after
// its last packet and over a stretch its packets skip (0.1 s or more). The
// time before its first packet is the push's start-up, which the gap check
// bounds (CheckWidestGaps).
struct DecodedSound {
  std::string error;  // why it could not be decoded; empty when it could
  int sample_rate = 0;
  int channels = 0;
  int64_t first_ms = 0;  // time of the first sample, the first audio packet's
  std::vector<int16_t> samples;
};
DecodedSound DecodeSound(const ProbedRecording& recording);

// The quietest stretch of `window_ms` of the sound, windows starting every
// 10 ms (and one ending with the sound), those that reach into a quiet span
// left out. Level is the RMS of the window in dBFS (-inf for digital
// silence); `judged` counts the windows weighed, 0 when none fits.
struct SoundWindow {
  int64_t from_ms = 0;
  double dbfs = 0;
  int judged = 0;
};
inline constexpr int64_t kSoundWindowMs = 500;
SoundWindow QuietestWindow(const DecodedSound& sound, const std::vector<QuietSpan>& quiet = {},
                           int64_t window_ms = kSoundWindowMs);

// The sound of a push as a listener meets it: no window of `window_ms`
// outside the case's quiet spans falls below `bound_dbfs`. A dropout of
// the microphone, zeros or no input at all, is silence there however the
// pipeline fills it. A file without audio is not judged; a sound with no
// window to weigh fails. `quietest`, when given, receives what was found.
// Returns the failures, empty when all hold. A window falls under -50 dBFS
// only when nearly all of it is silent: a tone at -20 dBFS in 1 ms of it
// lifts it above; the quietest windows of healthy pushes lie near -20.
inline constexpr double kQuietestWindowDbfs = -50;
std::string CheckSoundThroughout(const ProbedRecording& recording,
                                 const std::vector<QuietSpan>& quiet = {},
                                 double bound_dbfs = kQuietestWindowDbfs,
                                 int64_t window_ms = kSoundWindowMs,
                                 SoundWindow* quietest = nullptr);

// Names the peer programs (ffmpeg, ffprobe, nginx) that are missing; empty
// when all are installed.
std::string MissingPeers();

// Seconds of time the process's stand-in microphone has covered: each input
// cycle captures the unit's I/O duration, and time a unit lost to an overrun
// (more than 100 ms late) a push tops up with silence, keeping the sound in
// time. What a push's audio is judged against.
double MicrophoneSeconds();

}  // namespace testing
}  // namespace avcore
