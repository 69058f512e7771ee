/*
 * Compares a probed recording with the fixture that was fed and gathers the differences in one
 * string. Except for a probe error, which ends the check at once, a failure does not stop the
 * later checks, so one run can report several problems.
 */
#include "publish/testing/probe.h"

#include <cstdlib>
#include <sstream>

namespace avcore {
namespace testing {

std::string CheckRecording(const std::string& path, const Fixture& fx, bool hevc, bool check_sizes) {
  std::ostringstream err;
  const ProbedRecording r = ProbeRecording(path);
  if (!r.error.empty()) return r.error;
  if (r.video.codec != (hevc ? "hevc" : "h264")) err << "video codec " << r.video.codec << "; ";
  // The expected size, sample rate and channel count are fixed here, so they must change together
  // with the fixture's media.
  if (r.video.width != 640 || r.video.height != 360) err << "size " << r.video.width << "x" << r.video.height << "; ";
  if (r.audio.codec != "aac") err << "audio codec " << r.audio.codec << "; ";
  if (r.audio.sample_rate != 48000) err << "sample rate " << r.audio.sample_rate << "; ";
  if (r.audio.channels != 2) err << "channels " << r.audio.channels << "; ";
  const auto& vp = r.video.packets;
  const auto& ap = r.audio.packets;
  if (static_cast<int>(vp.size()) != fx.video_frames)
    err << "video packets " << vp.size() << " vs " << fx.video_frames << "; ";
  if (static_cast<int>(ap.size()) != fx.audio_frames)
    err << "audio packets " << ap.size() << " vs " << fx.audio_frames << "; ";
  if (check_sizes) {
    // Stops at the shorter list, since a count mismatch is already reported above, and names just
    // the first wrong size because one lost packet would shift all that follow.
    for (size_t i = 0; i < vp.size() && i < fx.video_sizes.size(); ++i) {
      if (vp[i].size != fx.video_sizes[i]) {
        err << "video size " << i << ": " << vp[i].size << " vs " << fx.video_sizes[i] << "; ";
        break;
      }
    }
  }
  // Compares steps between neighbours, not absolute times, so a constant offset in the recording
  // does not matter. A difference of 1 is allowed for rounding: fed times 0, 33, 67 give steps 33
  // and 34, and a recorded step of 33 for the second still passes, while 32 fails.
  auto deltas = [&](const std::vector<ProbePacket>& got, const std::vector<int64_t>& fed, const char* what) {
    for (size_t i = 1; i < got.size() && i < fed.size(); ++i) {
      const int64_t dg = got[i].dts - got[i - 1].dts;
      const int64_t df = fed[i] - fed[i - 1];
      if (std::llabs(dg - df) > 1) {
        err << what << " dts delta " << i << ": " << dg << " vs " << df << "; ";
        return;
      }
    }
  };
  deltas(vp, fx.video_dts_ms, "video");
  deltas(ap, fx.audio_dts_ms, "audio");
  err << CheckDecoding(r);
  return err.str();
}

}  // namespace testing
}  // namespace avcore
