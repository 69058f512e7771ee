#pragma once
// Test helpers for sending encoded streams over loopback RTP to ffmpeg: temp
// folders, framemd5 hashes, access-unit splitting, free ports, the receive
// queue of a UDP port, and child processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "realtime/call/h264_common.h"
#include "realtime/rtp_rtcp/rtp_format.h"
#include "testing/command.h"
#include "testing/peer_process.h"

namespace webrtc_qos {
namespace decode_test {

using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;
using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumen_rtp_decode_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() { RunCommand("rm -rf " + ShellQuoted(path_)); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Per-frame hashes: the last field of each non-comment framemd5 line.
inline std::vector<std::string> FrameHashes(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    std::string hash = line.substr(comma + 1);
    while (!hash.empty() && hash.front() == ' ') hash.erase(hash.begin());
    out.push_back(hash);
  }
  return out;
}

struct AccessUnit {
  Bytes bytes;  // NAL units without start codes, back to back
  RTPFragmentationHeader fragmentation;
};

// Splits an Annex B stream into access units: a unit ends before a
// parameter set, SEI or delimiter that follows a slice, and before a slice
// that starts a new picture.
inline std::vector<AccessUnit> SplitAccessUnits(const Bytes& stream, bool hevc) {
  std::vector<AccessUnit> units;
  std::vector<std::pair<size_t, size_t>> nals;  // offset, size in `stream`
  bool has_vcl = false;
  auto close = [&]() {
    if (nals.empty()) return;
    AccessUnit unit;
    unit.fragmentation.VerifyAndAllocateFragmentationHeader(nals.size());
    for (size_t i = 0; i < nals.size(); ++i) {
      unit.fragmentation.fragmentationOffset[i] = unit.bytes.size();
      unit.fragmentation.fragmentationLength[i] = nals[i].second;
      unit.bytes.insert(unit.bytes.end(), stream.begin() + nals[i].first,
                        stream.begin() + nals[i].first + nals[i].second);
    }
    units.push_back(std::move(unit));
    nals.clear();
    has_vcl = false;
  };
  for (const auto& index : H264::FindNaluIndices(stream.data(), stream.size())) {
    const uint8_t* nal = stream.data() + index.payload_start_offset;
    if (index.payload_size < 3) continue;
    bool vcl;
    bool first_slice;
    if (hevc) {
      const int type = (nal[0] >> 1) & 63;
      vcl = type < 32;
      first_slice = vcl && (nal[2] & 0x80);
    } else {
      const int type = nal[0] & 31;
      vcl = type == 1 || type == 5;
      first_slice = vcl && (nal[1] & 0x80);  // first_mb_in_slice == 0
    }
    if (has_vcl && (!vcl || first_slice)) close();
    nals.emplace_back(index.payload_start_offset, index.payload_size);
    has_vcl = has_vcl || vcl;
  }
  close();
  return units;
}

// An even UDP port free on loopback at the time of the call.
inline int FreeEvenPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    const int port = ntohs(addr.sin_port);
    if (port % 2 == 0 && port < 65000) return port;
  }
  return 0;
}

// The receive queue of the socket bound to the UDP port: -1 when none is
// bound (ffmpeg has not opened it yet), else the bytes not yet read.
inline long UdpReceiveQueue(int port) {
  std::ifstream in("/proc/net/udp");
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) {
      const size_t colon = queues.find(':');
      return colon == std::string::npos ? 0 : std::stol(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return -1;
}

// Runs `command` through the shell as a peer that ends with the test process.
inline pid_t Spawn(const std::string& command) {
  const std::string exec_command = "exec " + command;
  const char* argv[] = {"/bin/sh", "-c", exec_command.c_str(), nullptr};
  const pid_t test_pid = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    test_support::EndWithTestProcess(test_pid);
    execv("/bin/sh", const_cast<char**>(argv));
    _exit(127);
  }
  return pid;
}

// Waits up to `seconds` for the child; false when it has not ended.
inline bool WaitExit(pid_t pid, int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace decode_test
}  // namespace webrtc_qos
