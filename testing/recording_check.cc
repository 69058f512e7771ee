/*
 * Judges a recorded media file with the ffprobe and ffmpeg command line tools. ProbeRecording runs
 * first and turns ffprobe's text into a ProbedRecording, the input of nearly everything else: some
 * checks work on its packet times alone, while those on pictures, decoder errors and sound run the
 * tools again on its path. A failed probe travels in its error field, which the functions taking
 * the whole recording hand back before doing any work. The Check functions return their findings
 * as one text, empty when there are none. Time stamps are compared with bounds in milliseconds, so
 * they rely on streams whose time base is 1 ms.
 */
#include "testing/recording_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <map>
#include <sstream>

#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "testing/command.h"

namespace avcore {
namespace testing {
namespace {

using Fields = std::map<std::string, std::string>;

// "section|key=value|key=value" of ffprobe's compact output.
std::string ParseCompactLine(const std::string& line, Fields* fields) {
  // "packet|pts=40|flags=K__" returns "packet" and stores pts and flags. Only the first '=' splits
  // a field, so a value may hold more of them; a piece without one is dropped, and a repeated key
  // keeps its last value.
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

// A missing key and text that is no number, such as "N/A", both give 0. Where 0 must differ from
// none, Time below tells them apart.
int64_t Int(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? 0 : std::atoll(it->second.c_str());
}

// A time ffprobe printed; false for N/A (or none).
bool Time(const Fields& f, const char* key, int64_t* out) {
  // On false *out is left as it was, so the caller must look at the result before using the value.
  auto it = f.find(key);
  if (it == f.end() || it->second.empty() || it->second == "N/A") return false;
  *out = std::atoll(it->second.c_str());
  return true;
}

// The trailing space lets callers put this straight before the next argument; with no format given
// nothing is added, and the tool detects the container itself.
std::string FormatOption(const std::string& input_format) {
  return input_format.empty() ? std::string() : "-f " + input_format + " ";
}

}  // namespace

ProbedRecording ProbeRecording(const std::string& path, const std::string& input_format) {
  ProbedRecording r;
  r.path = path;
  r.input_format = input_format;
  int status = -1;
  // Counting frames makes ffprobe decode the whole file, which is what lets CheckDecoding compare
  // frames with packets. Its messages are merged into the output so that a failure can quote them.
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
  // Points into r itself, so r must stay in place until the packets are handed out. A stream index
  // without an entry here marks packets to drop.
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
      // The lookup by [] adds an empty value when the key is missing, which then simply reads as
      // no key frame.
      p.key = f["flags"].find('K') != std::string::npos;
      packets.emplace_back(Int(f, "stream_index"), p);
    } else if (section == "stream") {
      ProbedStream* s = f["codec_type"] == "video"   ? &r.video
                        : f["codec_type"] == "audio" ? &r.audio
                                                     : nullptr;
      // Only the first stream of each kind is described. A second one raises count to 2 and gets
      // no entry in by_index, so its packets are not mixed with the first one's.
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
  // Packets are appended in the order ffprobe listed them. CheckDecoding needs that order kept, as
  // it tests that decode times rise.
  for (const auto& [index, p] : packets) {
    auto it = by_index.find(index);
    if (it != by_index.end()) it->second->packets.push_back(p);
  }
  return r;
}

std::string DecodeErrors(const std::string& path, const std::string& input_format) {
  // The question marks make each kind of stream optional, so a file with sound alone does not fail
  // for want of video. The passthrough options keep ffmpeg from repeating or dropping frames to
  // suit a rate. At this log level any output is an error message.
  return RunCommand("ffmpeg -nostdin -v error " + FormatOption(input_format) + "-i " + ShellQuoted(path) +
                    " -map 0:v? -map 0:a? -fps_mode passthrough -enc_time_base -1 -f null - 2>&1");
}

// Works in two runs: the first lists the frames, to resolve the index and learn that frame's size
// and format, the second decodes up to it. A negative index counts from the end: with 50 frames,
// -1 gives 49 and -50 gives 0, while -51 is refused.
DecodedPicture DecodePicture(const ProbedRecording& r, int64_t index) {
  DecodedPicture pic;
  if (!r.error.empty()) {
    pic.error = r.error;
    return pic;
  }
  int status = -1;
  const std::string list = RunCommand("ffprobe -v error " + FormatOption(r.input_format) +
                                          "-select_streams v:0 -show_entries frame=width,height,pix_fmt "
                                          "-of compact " +
                                          ShellQuoted(r.path) + " 2>&1",
                                      &status);
  if (status != 0) {
    pic.error = "ffprobe exited with " + std::to_string(status) + ": " + list.substr(0, 300);
    return pic;
  }
  std::vector<Fields> frames;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    Fields f;
    if (ParseCompactLine(line, &f) == "frame") frames.push_back(f);
  }
  pic.frames = static_cast<int64_t>(frames.size());
  pic.index = index < 0 ? pic.frames + index : index;
  if (pic.index < 0 || pic.index >= pic.frames) {
    pic.error = "no frame " + std::to_string(index) + " of " + std::to_string(pic.frames);
    return pic;
  }
  const Fields& f = frames[static_cast<size_t>(pic.index)];
  pic.width = static_cast<int>(Int(f, "width"));
  pic.height = static_cast<int>(Int(f, "height"));
  auto fmt = f.find("pix_fmt");
  pic.pix_fmt = fmt == f.end() ? "" : fmt->second;
  // The plane arithmetic below holds for three planes of one byte a sample. These two formats
  // share that layout and differ only in the range of their values.
  if (pic.width < 1 || pic.height < 1 || (pic.pix_fmt != "yuv420p" && pic.pix_fmt != "yuvj420p")) {
    pic.error = "frame " + std::to_string(pic.index) + " is " + std::to_string(pic.width) + "x" +
                std::to_string(pic.height) + " " + pic.pix_fmt;
    return pic;
  }
  // The decoder's own planes, each picture at its own size (a stream may
  // change size): no scaler, no range conversion. Frames up to the one
  // wanted, one file each.
  const std::string dir = r.path + ".frames";
  // The image2 muxer numbers its files from 1, so frame 0 is in 1.yuv.
  const std::string raw = dir + "/" + std::to_string(pic.index + 1) + ".yuv";
  // Clearing the directory first keeps a picture of an earlier run from being taken for this one.
  // Asking for the format the frame already has avoids a conversion.
  const std::string out = RunCommand(
      "rm -rf " + ShellQuoted(dir) + " && mkdir -p " + ShellQuoted(dir) + " && ffmpeg -nostdin -v error " +
          FormatOption(r.input_format) + "-i " + ShellQuoted(r.path) + " -map 0:v:0 -autoscale 0 -frames:v " +
          std::to_string(pic.index + 1) + " -fps_mode passthrough -c:v rawvideo -pix_fmt " + pic.pix_fmt +
          " -f image2 " + ShellQuoted(dir + "/%d.yuv") + " 2>&1",
      &status);
  if (status != 0) {
    RunCommand("rm -rf " + ShellQuoted(dir));
    pic.error = "ffmpeg exited with " + std::to_string(status) + ": " + out.substr(0, 300);
    return pic;
  }
  const size_t luma = static_cast<size_t>(pic.width) * pic.height;
  const size_t chroma = static_cast<size_t>(pic.chroma_width()) * pic.chroma_height();
  // The extra byte exposes a file that is too long. For 640x360 with 320x180 chroma planes, 345600
  // bytes are expected and up to 345601 read, so a larger file gives a count that fails the
  // comparison below. A file that cannot be opened leaves got at 0 and fails there too.
  std::vector<uint8_t> bytes(luma + 2 * chroma + 1);
  size_t got = 0;
  if (FILE* file = std::fopen(raw.c_str(), "rb")) {
    got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  // Removed before the size is judged, so that the failing return leaves no files behind either.
  RunCommand("rm -rf " + ShellQuoted(dir));
  if (got != luma + 2 * chroma) {
    pic.error = "frame " + std::to_string(pic.index) + " gave " + std::to_string(got) + " bytes, not " +
                std::to_string(luma + 2 * chroma);
    return pic;
  }
  pic.y.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(luma));
  pic.u.assign(bytes.begin() + static_cast<std::ptrdiff_t>(luma),
               bytes.begin() + static_cast<std::ptrdiff_t>(luma + chroma));
  pic.v.assign(bytes.begin() + static_cast<std::ptrdiff_t>(luma + chroma),
               bytes.begin() + static_cast<std::ptrdiff_t>(luma + 2 * chroma));
  return pic;
}

std::string CheckDecoding(const ProbedRecording& r) {
  if (!r.error.empty()) return r.error;
  std::ostringstream err;
  if (r.video.count == 0 && r.audio.count == 0) err << "no audio or video stream; ";
  for (const auto* s : {&r.video, &r.audio}) {
    if (s->count == 0) continue;
    const char* what = s == &r.video ? "video" : "audio";
    // Expects one decoded frame for each packet; a packet the decoder rejected or swallowed shows
    // up as a difference.
    if (s->frames != s->packet_count) {
      err << what << ": " << s->frames << " frames decoded from " << s->packet_count << " packets; ";
    }
    if (!r.input_format.empty()) continue;  // an elementary stream has no time stamps
    const ProbePacket* last = nullptr;  // with a decode time
    for (size_t i = 0; i < s->packets.size(); ++i) {
      const ProbePacket& p = s->packets[i];
      if (!p.has_dts) continue;
      // Decode times must strictly rise, so an equal one fails too. Packets without one are passed
      // over and the next is compared with the last that had one. Only the first fault of a stream
      // is told, as one jump back would often make many.
      if (last && p.dts <= last->dts) {
        err << what << " packet " << i << ": decode time " << p.dts << " after " << last->dts << "; ";
        break;
      }
      last = &p;
    }
    if (!s->packets.empty() && !last) err << what << ": no packet has a decode time; ";
  }
  // Run even when the counts or times already failed, so that the report also carries the
  // decoder's own words, cut to 600 bytes.
  const std::string decode = DecodeErrors(r.path, r.input_format);
  if (!decode.empty()) err << "decoding: " << decode.substr(0, 600);
  return err.str();
}

// Sorts the times first, since packets come in decode order and pictures may be shown in another.
// interval_ms must be above zero, as it divides each spacing.
FrameSpacing MeasureFrameSpacing(const std::vector<ProbePacket>& video, double interval_ms,
                                 double tolerance_ms) {
  std::vector<int64_t> pts;
  for (const auto& p : video) pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  FrameSpacing s;
  for (size_t i = 1; i < pts.size(); ++i) {
    const int64_t d = pts[i] - pts[i - 1];
    // The number of whole intervals the spacing comes closest to. At 33.3 ms, a spacing of 100
    // gives n = 3, a deviation of 0.1 and 2 dropped frames. One of 5 ms would round to 0; held at
    // 1, it deviates by 28.3 and counts no drop.
    const double n = std::max(1.0, std::round(static_cast<double>(d) / interval_ms));
    const double deviation = std::abs(static_cast<double>(d) - n * interval_ms);
    if (deviation <= tolerance_ms) ++s.on_grid;
    s.deviations_ms.push_back(deviation);
    s.dropped += static_cast<int64_t>(n) - 1;
    // The first spacing sets both extremes, recognised by spacings still being 0, so the count
    // must go up after these two lines.
    s.shortest_ms = s.spacings == 0 ? d : std::min(s.shortest_ms, d);
    s.longest_ms = s.spacings == 0 ? d : std::max(s.longest_ms, d);
    ++s.spacings;
  }
  // Deviation picks by position and relies on this order.
  std::sort(s.deviations_ms.begin(), s.deviations_ms.end());
  return s;
}

double FrameSpacing::Deviation(double share) const {
  if (deviations_ms.empty()) return 0;
  // Rounds up to a measured value instead of interpolating: with 4 deviations, a share of 0.5
  // lands at 1.5 and takes index 2, the third smallest. Shares of 0 and 1 give the smallest and
  // the largest.
  const double at = std::clamp(share, 0.0, 1.0) * static_cast<double>(deviations_ms.size() - 1);
  return deviations_ms[static_cast<size_t>(std::ceil(at))];
}

int64_t WidestGapMs(const ProbedStream& stream) {
  std::vector<int64_t> pts;
  for (const auto& p : stream.packets)
    if (p.has_pts) pts.push_back(p.pts);
  // Sorted so that reordered pictures do not give false or negative gaps. Fewer than two timed
  // packets give 0, which passes any bound that is not negative.
  std::sort(pts.begin(), pts.end());
  int64_t widest = 0;
  for (size_t i = 1; i < pts.size(); ++i) widest = std::max(widest, pts[i] - pts[i - 1]);
  return widest;
}

namespace {

// The first and last presentation time of a stream's packets; false when
// none has one.
bool Span(const ProbedStream& s, int64_t* first, int64_t* last) {
  // While any is false the outputs hold nothing usable, so the first timed packet sets them. If
  // there is none they stay untouched.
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
    // A stream without times cannot widen the span; it is also left out of the start and end
    // checks below.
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
      // A pause from 5000 to 8000 ms with a bound of 500 allows 3500 ms. A gap from 4900 to 8200
      // is 3300 ms and passes.
      const int64_t across = pause->to_ms - pause->from_ms + bound;
      for (size_t i = 1; i < pts.size(); ++i) {
        const int64_t gap = pts[i] - pts[i - 1];
        // True for a gap that overlaps or just touches the pause. Gaps elsewhere in the video keep
        // the plain bound, and audio gets no allowance.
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
    // Gaps between packets cannot show a stream that starts late or stops early. Measuring against
    // the span of both streams does, with the same bound.
    if (first - begin > bound) {
      err << what << ": begins " << first - begin << " ms after the recording, over " << bound << " ms; ";
    }
    if (end - last > bound) {
      err << what << ": ends " << end - last << " ms before the recording, over " << bound << " ms; ";
    }
  }
  return err.str();
}

std::string SoundAndPictures::Text() const {
  char text[200];
  // The casts match %lld, as int64_t need not be long long.
  std::snprintf(text, sizeof text, "video %lld..%lld ms, audio %lld..%lld ms, %.3f s of sound",
                static_cast<long long>(video_first_ms), static_cast<long long>(video_last_ms),
                static_cast<long long>(audio_first_ms), static_cast<long long>(audio_last_ms), sound_s);
  return text;
}

std::string CheckSoundWithPictures(const ProbedRecording& r, double fed_s, double slack_s, int64_t start_ms,
                                   int64_t end_ms, SoundAndPictures* seen) {
  if (!r.error.empty()) return r.error;
  SoundAndPictures s;
  std::ostringstream err;
  if (r.audio.count == 0 || !Span(r.audio, &s.audio_first_ms, &s.audio_last_ms)) {
    err << "no audio packet with a time; ";
  } else if (r.audio.sample_rate <= 0) {
    err << "audio without a sample rate; ";
  } else {
    constexpr double kAacFrameSamples = 1024;
    // Length by packet count, not by time stamps, so that sound written twice shows even when the
    // times look right. At 48000 Hz, 469 packets make 10.005 s. Only too much sound is reported
    // here, not too little.
    s.sound_s = static_cast<double>(r.audio.packets.size()) * kAacFrameSamples / r.audio.sample_rate;
    if (s.sound_s > fed_s + slack_s) {
      err << "audio: " << s.sound_s << " s of sound for " << fed_s << " s fed, over " << slack_s << " s more; ";
    }
    if (r.video.count > 0 && Span(r.video, &s.video_first_ms, &s.video_last_ms)) {
      if (std::llabs(s.audio_last_ms - s.video_last_ms) > end_ms) {
        err << "audio ends at " << s.audio_last_ms << " ms, video at " << s.video_last_ms << " ms: over "
            << end_ms << " ms apart; ";
      }
      if (std::llabs(s.audio_first_ms - s.video_first_ms) > start_ms) {
        err << "audio begins at " << s.audio_first_ms << " ms, video at " << s.video_first_ms
            << " ms: over " << start_ms << " ms apart; ";
      }
    }
  }
  // Filled in also when something was found, with whatever was measured up to then, but not after
  // a failed probe.
  if (seen) *seen = s;
  return err.str();
}

DecodedSound DecodeSound(const ProbedRecording& r) {
  DecodedSound s;
  int64_t last = 0;
  if (!r.error.empty()) {
    s.error = r.error;
  } else if (r.audio.count == 0) {
    s.error = "no audio stream";
  } else if (r.audio.sample_rate <= 0 || r.audio.channels <= 0) {
    s.error = "no sample rate or channel count";
  } else if (!Span(r.audio, &s.first_ms, &last)) {
    s.error = "no audio packet has a time";
  }
  if (!s.error.empty()) return s;
  s.sample_rate = r.audio.sample_rate;
  s.channels = r.audio.channels;
  // aresample fills a stretch the time stamps skip with silence (and trims
  // one they run back over); it adds nothing before the first packet.
  int status = -1;
  // The output is raw sample bytes, so messages go to /dev/null instead of being merged in, where
  // they would be read as sound. That leaves only the exit status for the error text.
  const std::string out = RunCommand(
      "ffmpeg -nostdin -v error " + FormatOption(r.input_format) + "-i " + ShellQuoted(r.path) +
          " -map 0:a:0 -af aresample=async=1 -ar " + std::to_string(s.sample_rate) + " -ac " +
          std::to_string(s.channels) + " -f s16le -acodec pcm_s16le - 2>/dev/null",
      &status);
  if (status != 0) {
    s.error = "ffmpeg exited with " + std::to_string(status) + " decoding the audio";
    return s;
  }
  // A listener hears silence where the sound ends before the picture.
  int64_t end = last, first_video, last_video;
  // Takes the later of the two ends, so sound that outlasts the picture adds no silence.
  if (r.video.count > 0 && Span(r.video, &first_video, &last_video)) end = std::max(end, last_video);
  const size_t channels = static_cast<size_t>(s.channels);
  const size_t decoded = out.size() / 2;
  // Where the decoded sound stops on the recording's clock: 96000 samples in 2 channels at 48000
  // Hz are 48000 frames, so 1000 ms after first_ms. If the end lies at 500 ms more, tail is 24000
  // frames, 48000 zero samples.
  const int64_t decoded_end = s.first_ms + static_cast<int64_t>(decoded / channels * 1000) / s.sample_rate;
  const size_t tail =
      end > decoded_end ? static_cast<size_t>((end - decoded_end) * s.sample_rate / 1000) * channels : 0;
  s.samples.assign(decoded + tail, 0);
  // Overwrites the front of the zeros and leaves the tail silent. Copying bytes works as the
  // samples are little-endian, like the host's.
  std::memcpy(s.samples.data(), out.data(), decoded * 2);
  return s;
}

SoundWindow QuietestWindow(const DecodedSound& sound, const std::vector<QuietSpan>& quiet,
                           int64_t window_ms) {
  constexpr int64_t kStepMs = 10;
  SoundWindow quietest;
  // An unusable input returns with judged untouched, which the caller reads as nothing to judge.
  if (sound.sample_rate <= 0 || sound.channels <= 0 || window_ms <= 0) return quietest;
  const size_t channels = static_cast<size_t>(sound.channels);
  const size_t rate = static_cast<size_t>(sound.sample_rate);
  const size_t frames = sound.samples.size() / channels;
  const size_t window = static_cast<size_t>(window_ms) * rate / 1000;
  if (window == 0 || frames < window) return quietest;
  // Energy of the frames before each frame.
  std::vector<double> before(frames + 1, 0);
  // Running sums make the energy of any window one subtraction, before[f + window] - before[f],
  // however much the windows overlap.
  for (size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (size_t c = 0; c < channels; ++c) {
      const double v = sound.samples[f * channels + c];
      e += v * v;
    }
    // Averaged over the channels, so that a sound has the same level in mono as repeated in
    // stereo.
    before[f + 1] = before[f] + e / static_cast<double>(channels);
  }
  std::vector<size_t> starts;
  // 480 frames at 48000 Hz. The floor of 1 keeps the loop moving at rates under 100 Hz.
  const size_t step = std::max<size_t>(1, kStepMs * rate / 1000);
  for (size_t f = 0; f + window <= frames; f += step) starts.push_back(f);
  // Steps may stop short of the end; this adds a window flush with the last frame. starts is never
  // empty here, as at least one window fits.
  if (starts.back() != frames - window) starts.push_back(frames - window);
  for (size_t f : starts) {
    const int64_t from = sound.first_ms + static_cast<int64_t>(f * 1000 / rate);
    const int64_t to = from + window_ms;
    // A window that overlaps a quiet span at all is skipped whole; one that ends exactly where a
    // span begins is still judged.
    const bool in_quiet = std::any_of(quiet.begin(), quiet.end(), [&](const QuietSpan& q) {
      return from < q.to_ms && to > q.from_ms;
    });
    if (in_quiet) continue;
    const double mean = (before[f + window] - before[f]) / static_cast<double>(window);
    // Relative to full scale of 16-bit samples: a steady 16384 is a quarter of the full energy,
    // about -6 dBFS. Pure zeros have no logarithm and become minus infinity, quieter than any
    // other window.
    const double dbfs = mean > 0 ? 10 * std::log10(mean / (32768.0 * 32768.0)) : -INFINITY;
    // The first window judged is taken as it is. Later ones must be strictly quieter, so among
    // equals the earliest is reported.
    if (quietest.judged == 0 || dbfs < quietest.dbfs) {
      quietest.dbfs = dbfs;
      quietest.from_ms = from;
    }
    ++quietest.judged;
  }
  return quietest;
}

std::string CheckSoundThroughout(const ProbedRecording& r, const std::vector<QuietSpan>& quiet,
                                 double bound_dbfs, int64_t window_ms, SoundWindow* quietest) {
  if (!r.error.empty()) return r.error;
  // A recording without an audio stream passes here; CheckSoundWithPictures is the one that
  // objects to that.
  if (r.audio.count == 0) return "";
  const DecodedSound sound = DecodeSound(r);
  if (!sound.error.empty()) return "audio: " + sound.error;
  const SoundWindow w = QuietestWindow(sound, quiet, window_ms);
  if (quietest) *quietest = w;
  std::ostringstream err;
  // Finding nothing to judge is a failure, so that quiet spans covering the whole recording, or
  // one shorter than a window, cannot pass unheard. A level equal to the bound passes.
  if (w.judged == 0) {
    // DecodeSound returned no error, so the channel count and rate are above zero and can divide.
    const size_t frames = sound.samples.size() / static_cast<size_t>(sound.channels);
    err << "audio: no " << window_ms << " ms of sound outside its quiet spans to judge ("
        << frames * 1000 / static_cast<size_t>(sound.sample_rate) << " ms decoded); ";
  } else if (!(w.dbfs >= bound_dbfs)) {
    err << "audio: the " << window_ms << " ms from " << w.from_ms << " ms at " << std::fixed
        << std::setprecision(1) << w.dbfs << " dBFS, under " << bound_dbfs << " dBFS; ";
  }
  return err.str();
}

std::string MissingPeers() {
  std::string missing;
  for (const char* tool : {"ffmpeg", "ffprobe", "nginx"}) {
    int status = 0;
    // The sbin directories are added because nginx is often installed there and an ordinary user's
    // PATH may lack them.
    RunCommand(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + tool + " >/dev/null 2>&1",
               &status);
    if (status != 0) missing += std::string(tool) + " is not installed (tools/install-deps); ";
  }
  return missing;
}

double MicrophoneSeconds() {
  const plat::AudioIo::Stats stats = plat::AudioIo::stats();
  // Counts one buffer for each callback, at the duration the session reports now, so it assumes
  // that duration held throughout. Lost input is added as time that passed: 500 callbacks of 0.01
  // s and 200000 us lost give 5.2 s.
  return static_cast<double>(stats.input_callbacks) * plat::AudioSession::shared().IOBufferDuration() +
         static_cast<double>(stats.input_lost_us) / 1e6;
}

}  // namespace testing
}  // namespace avcore
