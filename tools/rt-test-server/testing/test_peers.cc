/*
 * Gives tests a loopback UDP peer, a capture file writer, and media files made and inspected with
 * command-line tools. The media helpers build a shell command, run it through RunCommand and parse
 * its output or the file it leaves. Paths go into those commands inside single quotes, so a path
 * must not contain one. The fixture makers fold standard error into the output, which is how the
 * tool's message reaches `error`.
 */
#include "tools/rt-test-server/testing/test_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "publish/testing/rtmp_server_helper.h"
#include "tools/rt-test-server/h264_depacketizer.h"

namespace rtts {
namespace testing {

using avcore::testing::RunCommand;

// Asks the shell with `command -v`, whose exit status is non-zero for an unknown tool. Each
// missing tool adds one entry ending in "; ", so several can be reported together.
std::string MissingPeers() {
  std::string missing;
  for (const char* tool : {"ffmpeg", "ffprobe", "tshark"}) {
    int st = 0;
    RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &st);
    if (st != 0) missing += std::string(tool) + " is not installed (run tools/install-deps); ";
  }
  return missing;
}

// EXPECT_TRUE records the failure but does not stop the test, so the caller still gets the bytes
// decoded before the bad digit.
Bytes Hex(const std::string& text) {
  Bytes b;
  EXPECT_TRUE(FromHex(text, &b)) << "bad hex: " << text;
  return b;
}

// Binds to port 0 on loopback, so the kernel picks a free port and parallel tests do not collide;
// getsockname then reads the chosen port back.
UdpClient::UdpClient() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Asks for 4 MiB, so a burst can queue while the test is not reading. The kernel may grant less.
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpClient::~UdpClient() {
  if (fd_ >= 0) close(fd_);
}

// True means the kernel took the whole datagram, not that anyone received it.
bool UdpClient::Send(const Bytes& b, int to_port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(to_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(b.size());
}

std::optional<Bytes> UdpClient::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so nothing is cut. An empty
  // datagram gives an empty Bytes, which differs from nullopt.
  Bytes b(65536);
  ssize_t n = recv(fd_, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

std::vector<Bytes> UdpClient::ReceiveFor(std::chrono::milliseconds window) {
  std::vector<Bytes> out;
  auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    // The remaining time is computed afresh each round, so steady traffic cannot stretch the
    // window. A remainder under 1 ms rounds down to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto b = Receive(left);
    if (b) out.push_back(std::move(*b));
  }
  return out;
}

// Wraps each payload in a made-up IPv4 and UDP header, so capture tools can dissect it without a
// real capture. A payload must stay within 65507 bytes, or the 16-bit total length no longer holds
// it.
bool WritePcap(const std::string& path, const std::vector<PcapRecord>& records) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };  // little-endian host order
  auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
  // Readers learn the file's byte order from this number, so it must be written the same way as
  // the other fields.
  u32(0xA1B2C3D4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  uint32_t t = 0;
  for (const PcapRecord& r : records) {
    Bytes pkt;
    // 20 bytes of IP header and 8 of UDP: a 172-byte payload gives 200.
    size_t total = 20 + 8 + r.payload.size();
    Put8(&pkt, 0x45);
    Put8(&pkt, 0);
    Put16(&pkt, static_cast<uint32_t>(total));
    Put16(&pkt, 0);
    Put16(&pkt, 0x4000);
    Put8(&pkt, 64);
    Put8(&pkt, 17);
    Put16(&pkt, 0);  // checksum below
    Put32(&pkt, 0x7F000001);
    Put32(&pkt, 0x7F000001);
    // The IPv4 checksum adds the ten header words while its own field is still 0, folds the
    // carries back in and stores the complement. For a 200-byte packet the sum 0x1C3DB folds to
    // 0xC3DC and 0x3C23 is stored.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Set16(&pkt, 10, ~sum & 0xFFFF);
    Put16(&pkt, static_cast<uint32_t>(r.src_port));
    Put16(&pkt, static_cast<uint32_t>(r.dst_port));
    Put16(&pkt, static_cast<uint32_t>(8 + r.payload.size()));
    Put16(&pkt, 0);  // no UDP checksum
    pkt.insert(pkt.end(), r.payload.begin(), r.payload.end());
    // Records get artificial times one second apart, starting at 1. They keep the order of
    // `records` but say nothing of real timing.
    ++t;
    u32(t);
    u32(0);
    u32(static_cast<uint32_t>(pkt.size()));
    u32(static_cast<uint32_t>(pkt.size()));
    fwrite(pkt.data(), 1, pkt.size(), f);
  }
  return fclose(f) == 0;
}

// The file name carries the parameters, so fixtures with different settings can share a directory,
// while -y lets a repeated call overwrite its own file. Returns the path, or "" on failure;
// `error` may be null.
std::string MakeH264Fixture(const std::string& dir, double seconds, int width, int height, int fps, int gop,
                            std::string* error) {
  std::ostringstream name;
  name << dir << "/h264_" << width << "x" << height << "_" << fps << "_" << gop << "_" << seconds << ".mkv";
  std::ostringstream cmd;
  cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << width << "x" << height << ":rate=" << fps
      << " -t " << seconds << " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g " << gop
      << " -keyint_min " << gop << " -pix_fmt yuv420p -x264-params repeat-headers=1 '" << name.str()
      << "' 2>&1";
  int st = 0;
  std::string out = RunCommand(cmd.str(), &st);
  if (st != 0) {
    if (error) *error = "ffmpeg failed: " + out;
    return "";
  }
  return name.str();
}

// Encodes a 440 Hz tone as ADTS, the framing ReadAdts can split. Naming, overwriting and errors
// work as in MakeH264Fixture.
std::string MakeAacFixture(const std::string& dir, double seconds, int rate, int channels, std::string* error) {
  std::ostringstream name;
  name << dir << "/aac_" << rate << "_" << channels << "_" << seconds << ".aac";
  std::ostringstream cmd;
  cmd << "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" << rate << " -t " << seconds
      << " -ac " << channels << " -c:a aac -b:a 64k -f adts '" << name.str() << "' 2>&1";
  int st = 0;
  std::string out = RunCommand(cmd.str(), &st);
  if (st != 0) {
    if (error) *error = "ffmpeg failed: " + out;
    return "";
  }
  return name.str();
}

// Hops from header to header by the length in each. A malformed header returns false and leaves
// *out alone. An unreadable file yields no data, hence no frames and false. Fewer than 7 bytes at
// the end are ignored.
bool ReadAdts(const std::string& path, AdtsFile* out) {
  std::ifstream in(path, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  size_t at = 0;
  AdtsFile f;
  while (at + 7 <= data.size()) {
    const uint8_t* h = data.data() + at;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
    bool no_crc = h[1] & 1;
    // The header stores the profile minus one, so a stored 1 means 2, AAC-LC.
    int profile = (h[2] >> 6) + 1;
    int index = (h[2] >> 2) & 15;
    int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
    // A 13-bit length, header included, spread over three bytes. With the low bits of h[3] at 0,
    // h[4] = 0x2E and h[5] = 0x7F it is 368 + 3 = 371.
    size_t len = static_cast<size_t>((h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5);
    size_t header = no_crc ? 7 : 9;
    // Refusing a length below the header size also keeps the loop moving, since a length of 0
    // would never advance. Indexes above 12 have no entry in kRates.
    if (len < header || at + len > data.size() || index > 12) return false;
    // The first frame sets the format for the whole file. The config packs 5 bits of profile, 4 of
    // rate index and 4 of channels: profile 2, index 3 (48000 Hz) and 2 channels give 0x11 0x90.
    if (f.config.empty()) {
      f.sample_rate = kRates[index];
      f.channels = channels;
      f.config = {static_cast<uint8_t>(profile << 3 | index >> 1),
                  static_cast<uint8_t>((index & 1) << 7 | channels << 3)};
    }
    f.frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + header),
                          data.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  *out = std::move(f);
  return !out->frames.empty();
}

// The delimiters serve as separators and are not part of the returned units. The intermediate copy
// stays on disk beside the input.
std::vector<Bytes> ReadH264AccessUnits(const std::string& path, std::string* error) {
  // An Annex B copy, then access units cut at each access unit delimiter
  // that ffmpeg inserts.
  std::string annexb = path + ".aud.h264";
  int st = 0;
  std::string out = RunCommand("ffmpeg -nostdin -v error -y -i '" + path +
                                   "' -map 0:v -c:v copy -bsf:v h264_mp4toannexb,h264_metadata=aud=insert -f h264 '" +
                                   annexb + "' 2>&1",
                               &st);
  if (st != 0) {
    if (error) *error = out;
    return {};
  }
  std::ifstream in(annexb, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Bytes> units;
  Bytes cur;
  for (const auto& [p, n] : SplitAnnexB(data.data(), data.size())) {
    if (n == 0) continue;
    // The low five bits are the NAL unit type; 9 is the access unit delimiter. The first one finds
    // `cur` empty and adds no unit.
    if ((p[0] & 31) == 9) {
      if (!cur.empty()) units.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // Restores the 00 00 00 01 start code that splitting removed.
    Put32(&cur, 1);
    PutBytes(&cur, p, n);
  }
  // No delimiter follows the last unit, so it is added here.
  if (!cur.empty()) units.push_back(std::move(cur));
  return units;
}

// Parses the key=value lines of ffprobe into a map. Values stay text, and lines without "=" are
// skipped.
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& kind) {
  std::string out = RunCommand("ffprobe -v error -select_streams " + kind +
                               ":0 -count_frames -show_entries "
                               "stream=codec_name,width,height,sample_rate,channels,nb_read_frames "
                               "-of default=nw=1 '" +
                               path + "' 2>&1");
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // The first value for a key wins.
    if (eq != std::string::npos && !m.count(line.substr(0, eq))) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Passthrough timing keeps ffmpeg from repeating or dropping frames to hold a constant rate, so
// hashes can be compared frame by frame. Error text is discarded, so a file that cannot be decoded
// gives an empty list.
std::vector<std::string> FrameHashes(const std::string& path) {
  std::string out = RunCommand("ffmpeg -nostdin -v error -i '" + path +
                               "' -map 0:v -fps_mode passthrough -f framemd5 - 2>/dev/null");
  std::vector<std::string> hashes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash follows the last comma, padded with blanks: "0, 0, 0, 1, 345600, ab12" gives
    // "ab12".
    size_t comma = line.rfind(',');
    std::string h = line.substr(comma == std::string::npos ? 0 : comma + 1);
    size_t first = h.find_first_not_of(' ');
    hashes.push_back(first == std::string::npos ? h : h.substr(first));
  }
  return hashes;
}

}  // namespace testing
}  // namespace rtts
