#pragma once
// Peers for checking video sent over loopback RTP frame for frame: a clip
// encoded by ffmpeg with the per-frame hashes of its decoded frames, and
// ffmpeg receiving the RTP stream a session description names and writing
// the hashes of the frames it decodes.
#include <sys/types.h>

#include <string>
#include <vector>

namespace webrtc_qos {
namespace framemd5_test {

// Encodes `frames` frames of the lavfi `source` (e.g.
// "testsrc2=size=1280x720:rate=30") as yuv420p with `output_options` (codec
// and format) into `path`, then, unless `reference` is null, decodes the
// file to its frame hashes.
// Returns "" or what failed.
std::string EncodeClip(const std::string& source, int frames, const std::string& output_options,
                       const std::string& path, std::vector<std::string>* reference);

// Per-frame hashes of a framemd5 file.
std::vector<std::string> ReadFrameHashes(const std::string& path);

// ffmpeg reading one RTP video stream, payload type 96, on a free even
// loopback port and writing its decoded frames' hashes. Files go to `dir`.
class RtpFramemd5Receiver {
 public:
  explicit RtpFramemd5Receiver(std::string dir);
  ~RtpFramemd5Receiver();  // kills ffmpeg if it still runs
  RtpFramemd5Receiver(const RtpFramemd5Receiver&) = delete;
  RtpFramemd5Receiver& operator=(const RtpFramemd5Receiver&) = delete;

  // Starts ffmpeg for `encoding` ("H264", "H265") with `output_options`
  // before its framemd5 output, and waits until it has opened its port.
  // Returns "" or what failed.
  std::string Start(const std::string& encoding, const std::string& output_options = "");
  int port() const { return port_; }
  const std::string& out_path() const { return out_path_; }

  // Frames whose lines ffmpeg has written whole so far (start it with
  // "-flush_packets 1" to have each written as it is decoded).
  size_t frames_written() const;
  // Waits, up to `seconds`, until no frame has been written for `quiet_ms`.
  // ffmpeg's reader runs ahead of its decoder, so an empty socket does not
  // mean every frame is out, and stopping it drops what it has read but not
  // yet decoded; the last few frames it holds until it stops.
  bool WaitUntilIdle(int quiet_ms, int seconds) const;

  // Stops ffmpeg with SIGINT, after which it writes every frame it holds.
  // Returns "" or what failed (ffmpeg killed).
  std::string Stop();
  std::vector<std::string> hashes() const { return ReadFrameHashes(out_path_); }
  // What ffmpeg wrote to its standard error.
  std::string log() const;

 private:
  const std::string dir_;
  const std::string out_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace framemd5_test
}  // namespace webrtc_qos
