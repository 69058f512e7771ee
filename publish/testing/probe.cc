#include "publish/testing/probe.h"

#include <cstdlib>
#include <sstream>

#include "publish/testing/rtmp_server_helper.h"

namespace avcore {
namespace testing {

std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& kind) {
  std::string out = RunCommand("ffprobe -v error -select_streams " + kind +
                               " -count_packets -count_frames -show_entries "
                               "stream=codec_name,width,height,sample_rate,channels,nb_read_"
                               "packets,nb_read_frames -of default=nw=1 '" +
                               path + "' 2>&1");
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !m.count(line.substr(0, eq)))
      m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::vector<ProbePacket> ProbePackets(const std::string& path, const std::string& kind) {
  std::string out = RunCommand("ffprobe -v error -select_streams " + kind +
                               " -show_entries packet=dts,pts,size,flags -of csv=p=0 '" + path +
                               "' 2>/dev/null");
  std::vector<ProbePacket> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;  // side data of the packet before
    std::istringstream ls(line);
    std::string pts, dts, size, flags;
    std::getline(ls, pts, ',');
    std::getline(ls, dts, ',');
    std::getline(ls, size, ',');
    std::getline(ls, flags, ',');
    ProbePacket p;
    p.pts = atoll(pts.c_str());
    p.dts = atoll(dts.c_str());
    p.size = atoll(size.c_str());
    p.key = flags.find('K') != std::string::npos;
    v.push_back(p);
  }
  return v;
}

std::string DecodeErrors(const std::string& path, const std::string& input_format) {
  std::string fmt = input_format.empty() ? "" : "-f " + input_format + " ";
  // Frames keep their own time stamps: converted to a guessed 1/30 s base, a
  // pause in the stream (a reconnect) can make two of them collide in the null
  // muxer, which is not a decoding error.
  return RunCommand("ffmpeg -nostdin -v error " + fmt + "-i '" + path +
                    "' -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
}

std::string MissingPeers() {
  std::string missing;
  for (const char* tool : {"ffmpeg", "ffprobe", "nginx"}) {
    int st = 0;
    RunCommand(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + tool + " >/dev/null 2>&1", &st);
    if (st != 0) missing += std::string(tool) + " is not installed (tools/install-deps); ";
  }
  return missing;
}

std::string CheckRecording(const std::string& path, const Fixture& fx, bool hevc,
                           bool check_sizes) {
  std::ostringstream err;
  auto v = ProbeStream(path, "v");
  auto a = ProbeStream(path, "a");
  if (v["codec_name"] != (hevc ? "hevc" : "h264")) err << "video codec " << v["codec_name"] << "; ";
  if (v["width"] != "640" || v["height"] != "360")
    err << "size " << v["width"] << "x" << v["height"] << "; ";
  if (a["codec_name"] != "aac") err << "audio codec " << a["codec_name"] << "; ";
  if (a["sample_rate"] != "48000") err << "sample rate " << a["sample_rate"] << "; ";
  if (a["channels"] != "2") err << "channels " << a["channels"] << "; ";
  auto vp = ProbePackets(path, "v");
  auto ap = ProbePackets(path, "a");
  if (static_cast<int>(vp.size()) != fx.video_frames)
    err << "video packets " << vp.size() << " vs " << fx.video_frames << "; ";
  if (static_cast<int>(ap.size()) != fx.audio_frames)
    err << "audio packets " << ap.size() << " vs " << fx.audio_frames << "; ";
  if (check_sizes) {
    for (size_t i = 0; i < vp.size() && i < fx.video_sizes.size(); ++i) {
      if (vp[i].size != fx.video_sizes[i]) {
        err << "video size " << i << ": " << vp[i].size << " vs " << fx.video_sizes[i] << "; ";
        break;
      }
    }
  }
  auto deltas = [&](const std::vector<ProbePacket>& got, const std::vector<int64_t>& fed,
                    const char* what) {
    for (size_t i = 1; i < got.size() && i < fed.size(); ++i) {
      int64_t dg = got[i].dts - got[i - 1].dts;
      int64_t df = fed[i] - fed[i - 1];
      if (dg < 0) {
        err << what << " dts decreases at " << i << "; ";
        return;
      }
      if (std::llabs(dg - df) > 1) {
        err << what << " dts delta " << i << ": " << dg << " vs " << df << "; ";
        return;
      }
    }
  };
  deltas(vp, fx.video_dts_ms, "video");
  deltas(ap, fx.audio_dts_ms, "audio");
  std::string dec = DecodeErrors(path);
  if (!dec.empty()) err << "decode: " << dec.substr(0, 300);
  return err.str();
}

}  // namespace testing
}  // namespace avcore
