#include "testing/recording_check.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "testing/command.h"

namespace avcore {
namespace testing {
namespace {

using Fields = std::map<std::string, std::string>;

// "section|key=value|key=value" of ffprobe's compact output.
std::string ParseCompactLine(const std::string& line, Fields* fields) {
  std::istringstream in(line);
  std::string section;
  std::getline(in, section, '|');
  std::string field;
  while (std::getline(in, field, '|')) {
    const size_t eq = field.find('=');
    if (eq != std::string::npos) (*fields)[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return section;
}

int64_t Int(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::atoll(it->second.c_str());
}

// A time ffprobe printed; false for N/A (or none).
bool Time(const Fields& f, const char* key, int64_t* out) {
  auto it = f.find(key);
  if (it == f.end() || it->second.empty() || it->second == "N/A") return false;
  *out = std::atoll(it->second.c_str());
  return true;
}

std::string FormatOption(const std::string& input_format) {
  return input_format.empty() ? std::string() : "-f " + input_format + " ";
}

}  // namespace

ProbedRecording ProbeRecording(const std::string& path, const std::string& input_format) {
  ProbedRecording r;
  r.path = path;
  r.input_format = input_format;
  int status = -1;
  const std::string out = RunCommand(
      "ffprobe -v error " + FormatOption(input_format) +
          "-count_frames -count_packets -show_entries "
          "stream=index,codec_type,codec_name,profile,width,height,sample_rate,channels,nb_read_frames,"
          "nb_read_packets:packet=stream_index,pts,dts,size,flags:format=duration -of compact " +
          ShellQuoted(path) + " 2>&1",
      &status);
  if (status != 0) {
    r.error = "ffprobe exited with " + std::to_string(status) + ": " + out.substr(0, 300);
    return r;
  }
  // Packets come before the streams they belong to: sort them afterwards.
  std::vector<std::pair<int64_t, ProbePacket>> packets;
  std::map<int64_t, ProbedStream*> by_index;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Fields f;
    const std::string section = ParseCompactLine(line, &f);
    if (section == "packet") {
      ProbePacket p;
      p.has_pts = Time(f, "pts", &p.pts);
      p.has_dts = Time(f, "dts", &p.dts);
      p.size = Int(f, "size");
      p.key = f["flags"].find('K') != std::string::npos;
      packets.emplace_back(Int(f, "stream_index"), p);
    } else if (section == "stream") {
      ProbedStream* s = f["codec_type"] == "video"   ? &r.video
                        : f["codec_type"] == "audio" ? &r.audio
                                                     : nullptr;
      if (!s || ++s->count > 1) continue;
      s->codec = f["codec_name"];
      s->profile = f["profile"];
      s->width = static_cast<int>(Int(f, "width"));
      s->height = static_cast<int>(Int(f, "height"));
      s->sample_rate = static_cast<int>(Int(f, "sample_rate"));
      s->channels = static_cast<int>(Int(f, "channels"));
      s->frames = Int(f, "nb_read_frames");
      s->packet_count = Int(f, "nb_read_packets");
      by_index[Int(f, "index")] = s;
    } else if (section == "format") {
      r.duration_s = std::atof(f["duration"].c_str());
    }
  }
  for (const auto& [index, p] : packets) {
    auto it = by_index.find(index);
    if (it != by_index.end()) it->second->packets.push_back(p);
  }
  return r;
}

std::string DecodeErrors(const std::string& path, const std::string& input_format) {
  return RunCommand("ffmpeg -nostdin -v error " + FormatOption(input_format) + "-i " + ShellQuoted(path) +
                    " -map 0:v? -map 0:a? -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
}

std::string CheckDecoding(const ProbedRecording& r) {
  if (!r.error.empty()) return r.error;
  std::ostringstream err;
  if (r.video.count == 0 && r.audio.count == 0) err << "no audio or video stream; ";
  for (const auto* s : {&r.video, &r.audio}) {
    if (s->count == 0) continue;
    const char* what = s == &r.video ? "video" : "audio";
    if (s->frames != s->packet_count) {
      err << what << ": " << s->frames << " frames decoded from " << s->packet_count << " packets; ";
    }
    if (!r.input_format.empty()) continue;  // an elementary stream has no time stamps
    const ProbePacket* last = nullptr;  // with a decode time
    for (size_t i = 0; i < s->packets.size(); ++i) {
      const ProbePacket& p = s->packets[i];
      if (!p.has_dts) continue;
      if (last && p.dts <= last->dts) {
        err << what << " packet " << i << ": decode time " << p.dts << " after " << last->dts << "; ";
        break;
      }
      last = &p;
    }
    if (!s->packets.empty() && !last) err << what << ": no packet has a decode time; ";
  }
  const std::string decode = DecodeErrors(r.path, r.input_format);
  if (!decode.empty()) err << "decoding: " << decode.substr(0, 600);
  return err.str();
}

FrameSpacing MeasureFrameSpacing(const std::vector<ProbePacket>& video, double interval_ms,
                                 double tolerance_ms) {
  std::vector<int64_t> pts;
  for (const auto& p : video) pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  FrameSpacing s;
  for (size_t i = 1; i < pts.size(); ++i) {
    const int64_t d = pts[i] - pts[i - 1];
    const double n = std::max(1.0, std::round(static_cast<double>(d) / interval_ms));
    const double deviation = std::abs(static_cast<double>(d) - n * interval_ms);
    if (deviation <= tolerance_ms) ++s.on_grid;
    s.deviations_ms.push_back(deviation);
    s.dropped += static_cast<int64_t>(n) - 1;
    s.shortest_ms = s.spacings == 0 ? d : std::min(s.shortest_ms, d);
    s.longest_ms = s.spacings == 0 ? d : std::max(s.longest_ms, d);
    ++s.spacings;
  }
  std::sort(s.deviations_ms.begin(), s.deviations_ms.end());
  return s;
}

double FrameSpacing::Deviation(double share) const {
  if (deviations_ms.empty()) return 0;
  const double at = std::clamp(share, 0.0, 1.0) * static_cast<double>(deviations_ms.size() - 1);
  return deviations_ms[static_cast<size_t>(std::ceil(at))];
}

int64_t WidestGapMs(const ProbedStream& stream) {
  std::vector<int64_t> pts;
  for (const auto& p : stream.packets)
    if (p.has_pts) pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  int64_t widest = 0;
  for (size_t i = 1; i < pts.size(); ++i) widest = std::max(widest, pts[i] - pts[i - 1]);
  return widest;
}

namespace {

// The first and last presentation time of a stream's packets; false when
// none has one.
bool Span(const ProbedStream& s, int64_t* first, int64_t* last) {
  bool any = false;
  for (const auto& p : s.packets) {
    if (!p.has_pts) continue;
    *first = any ? std::min(*first, p.pts) : p.pts;
    *last = any ? std::max(*last, p.pts) : p.pts;
    any = true;
  }
  return any;
}

}  // namespace

std::string CheckWidestGaps(const ProbedRecording& r, int64_t video_ms, int64_t audio_ms,
                            const VideoPause* pause) {
  if (!r.error.empty()) return r.error;
  // The recording's span: from the first packet of any stream to the last.
  int64_t begin = 0, end = 0;
  bool any = false;
  for (const auto* s : {&r.video, &r.audio}) {
    int64_t first, last;
    if (s->count == 0 || !Span(*s, &first, &last)) continue;
    begin = any ? std::min(begin, first) : first;
    end = any ? std::max(end, last) : last;
    any = true;
  }
  std::ostringstream err;
  for (const auto* s : {&r.video, &r.audio}) {
    if (s->count == 0) continue;
    const bool video = s == &r.video;
    const char* what = video ? "video" : "audio";
    const int64_t bound = video ? video_ms : audio_ms;
    if (video && pause) {
      std::vector<int64_t> pts;
      for (const auto& p : s->packets)
        if (p.has_pts) pts.push_back(p.pts);
      std::sort(pts.begin(), pts.end());
      const int64_t across = pause->to_ms - pause->from_ms + bound;
      for (size_t i = 1; i < pts.size(); ++i) {
        const int64_t gap = pts[i] - pts[i - 1];
        const bool into_pause = pts[i] >= pause->from_ms && pts[i - 1] <= pause->to_ms;
        if (gap > (into_pause ? across : bound)) {
          err << what << ": a gap of " << gap << " ms from " << pts[i - 1] << " ms, over "
              << (into_pause ? across : bound) << " ms; ";
          break;
        }
      }
    } else if (const int64_t widest = WidestGapMs(*s); widest > bound) {
      err << what << ": a gap of " << widest << " ms between packets, over " << bound << " ms; ";
    }
    int64_t first, last;
    if (!Span(*s, &first, &last)) continue;
    if (first - begin > bound) {
      err << what << ": begins " << first - begin << " ms after the recording, over " << bound << " ms; ";
    }
    if (end - last > bound) {
      err << what << ": ends " << end - last << " ms before the recording, over " << bound << " ms; ";
    }
  }
  return err.str();
}

std::string MissingPeers() {
  std::string missing;
  for (const char* tool : {"ffmpeg", "ffprobe", "nginx"}) {
    int status = 0;
    RunCommand(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + tool + " >/dev/null 2>&1",
               &status);
    if (status != 0) missing += std::string(tool) + " is not installed (tools/install-deps); ";
  }
  return missing;
}

}  // namespace testing
}  // namespace avcore
