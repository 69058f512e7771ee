#pragma once
// Test support: a raw UDP client, a pcap writer, ffmpeg-made fixtures and
// ffprobe/tshark checks.
#include <netinet/in.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {
namespace testing {

// Names ffmpeg, ffprobe or tshark when one is missing ("" when all exist).
std::string MissingPeers();

// Bytes from spaced hex; fails the calling test on a bad digit.
Bytes Hex(const std::string& text);

class UdpClient {
 public:
  UdpClient();
  ~UdpClient();
  int port() const { return port_; }
  bool Send(const Bytes& b, int to_port);
  // The next datagram, or nothing within the timeout.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout);
  // Every datagram that arrives within the window.
  std::vector<Bytes> ReceiveFor(std::chrono::milliseconds window);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A pcap (raw IPv4) of UDP datagrams between two loopback ports.
struct PcapRecord {
  int src_port = 0;
  int dst_port = 0;
  Bytes payload;
};
bool WritePcap(const std::string& path, const std::vector<PcapRecord>& records);

// An H.264 file (Matroska) from libx264 without B-frames, SPS and PPS in
// every key frame; `gop` frames between key frames.
std::string MakeH264Fixture(const std::string& dir, double seconds, int width, int height, int fps,
                            int gop, std::string* error);
// An ADTS AAC file.
std::string MakeAacFixture(const std::string& dir, double seconds, int rate, int channels, std::string* error);

struct AdtsFile {
  Bytes config;                     // AudioSpecificConfig
  int sample_rate = 0;
  int channels = 0;
  std::vector<Bytes> frames;        // raw frames, headers removed
};
bool ReadAdts(const std::string& path, AdtsFile* out);

// H.264 access units of a file, in decode order, as Annex B (via ffmpeg).
std::vector<Bytes> ReadH264AccessUnits(const std::string& path, std::string* error);

// ffprobe -count_frames of the first stream of a kind ("v", "a").
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& kind);
// The per-frame hashes of the decoded video (framemd5, last field).
std::vector<std::string> FrameHashes(const std::string& path);

}  // namespace testing
}  // namespace rtts
