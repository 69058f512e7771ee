/*
 * Runs ffmpeg as a separate process to encode clips and to turn a received RTP stream into a list
 * of frame hashes. The receiver is used in order: Start writes the session description and waits
 * for the port, the test sends, WaitUntilIdle watches the output grow, and Stop ends the process.
 * Object and process share only files in dir_. Functions that report errors return a text, which
 * is empty on success.
 */
#include "realtime/testing/framemd5_peer.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "realtime/rtp_rtcp/rtp_decode_for_test.h"
#include "testing/command.h"

namespace webrtc_qos {
namespace framemd5_test {

using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;

// The path is quoted, but source and output_options go into the command as they are, so options
// may hold several arguments and both must be valid shell text. An existing file is overwritten.
// With a null reference the decoding step is skipped.
std::string EncodeClip(const std::string& source, int frames, const std::string& output_options,
                       const std::string& path, std::vector<std::string>* reference) {
  int status = 0;
  const std::string encode_log =
      RunCommand("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i " + source +
                     " -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " +
                     output_options + " " + ShellQuoted(path) + " 2>&1",
                 &status);
  if (status != 0) return "encoding failed: " + encode_log;
  if (reference == nullptr) return "";
  const std::string ref_path = path + ".md5";
  // The hashes come from decoding the encoded clip, not from the source, so losses of the encoder
  // are already in the reference. Passthrough keeps ffmpeg from repeating or dropping frames to
  // hold a rate.
  const std::string decode_log =
      RunCommand("ffmpeg -hide_banner -nostdin -loglevel error -y -i " + ShellQuoted(path) +
                     " -fps_mode passthrough -f framemd5 " + ShellQuoted(ref_path) + " 2>&1",
                 &status);
  if (status != 0) return "decoding the clip failed: " + decode_log;
  *reference = ReadFrameHashes(ref_path);
  return "";
}

std::vector<std::string> ReadFrameHashes(const std::string& path) {
  return decode_test::FrameHashes(path);
}

RtpFramemd5Receiver::RtpFramemd5Receiver(std::string dir)
    : dir_(std::move(dir)), out_path_(dir_ + "/out.md5") {}

RtpFramemd5Receiver::~RtpFramemd5Receiver() {
  // The check matters because kill with 0 or -1 signals a whole group of processes. waitpid then
  // reaps the child so that no zombie remains.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string RtpFramemd5Receiver::Start(const std::string& encoding,
                                       const std::string& output_options) {
  // RTP by convention takes an even port and leaves the next one to RTCP.
  port_ = decode_test::FreeEvenPort();
  if (port_ == 0) return "no free port";
  const std::string sdp_path = dir_ + "/s.sdp";
  {
    // The block closes the stream, so the description is complete on disk before ffmpeg reads it.
    // Payload type 96 is dynamic and gets its meaning from the rtpmap line; senders must use the
    // same number.
    std::ofstream sdp(sdp_path);
    sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=video " << port_ << " RTP/AVP 96\r\n"
        << "a=rtpmap:96 " << encoding << "/90000\r\n"
        << "a=fmtp:96 packetization-mode=1\r\n";
  }
  pid_ = decode_test::Spawn(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -threads 1 -protocol_whitelist "
      "file,udp,rtp -i " + ShellQuoted(sdp_path) + " -fps_mode passthrough " + output_options +
      " -f framemd5 " + ShellQuoted(out_path_) + " 2>" + ShellQuoted(dir_ + "/ffmpeg.log"));
  if (pid_ <= 0) return "ffmpeg did not start";
  // ffmpeg opens its port once it has read the description.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Packets sent before the port is open would be lost. If ffmpeg exits early, for example over a
  // bad option, this loop still runs for the full ten seconds; log() then holds the reason. pid_
  // stays set, so the destructor cleans up.
  while (decode_test::UdpReceiveQueue(port_) < 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return "ffmpeg did not open port " + std::to_string(port_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Counts lines that end in a newline, are not blank and do not start with '#'. A header line, one
// full frame line and a half-written one give 1. A missing file gives 0.
size_t RtpFramemd5Receiver::frames_written() const {
  std::ifstream in(out_path_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines += nl > start && text[start] != '#';
  }
  return lines;
}

// Each change in the frame count restarts the quiet period: with quiet_ms 500 and a last frame
// seen at 1200 ms, it returns true soon after 1700 ms. A stream without any frames also counts as
// idle after quiet_ms. False means the deadline passed first.
bool RtpFramemd5Receiver::WaitUntilIdle(int quiet_ms, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t last = frames_written();
  auto changed = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - changed < std::chrono::milliseconds(quiet_ms)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = frames_written();
    if (now != last) {
      last = now;
      changed = std::chrono::steady_clock::now();
    }
  }
  return true;
}

std::string RtpFramemd5Receiver::Stop() {
  if (pid_ <= 0) return "ffmpeg is not running";
  // SIGINT lets ffmpeg finish its output, which SIGKILL would cut off, so the latter is only the
  // fallback.
  kill(pid_, SIGINT);
  int exit_status = 0;
  const bool ended = decode_test::WaitExit(pid_, 15, &exit_status);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &exit_status, 0);
  }
  // Keeps the destructor from signalling a process id that the system may have reused, and makes a
  // second Stop report that nothing is running.
  pid_ = -1;
  return ended ? "" : "ffmpeg did not stop";
}

std::string RtpFramemd5Receiver::log() const {
  std::ifstream in(dir_ + "/ffmpeg.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace framemd5_test
}  // namespace webrtc_qos
