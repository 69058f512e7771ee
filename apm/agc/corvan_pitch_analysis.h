#pragma once
// Three-stage pitch search on a whitened frame: normalised correlation at
// 4 kHz over lags of 2 to 18 ms picks candidates; each is refined at 8 kHz
// on a lightly smoothed copy, between grid lags by band-limited
// interpolation of the correlation sequence, and scored with short-lag,
// previous-lag biases; the unsmoothed correlation at the winning lag
// decides voicing; last, the lag of every 5 ms subframe is chosen at the
// input rate from a small set of contours around it, flat ones preferred.
#include <cstdint>

constexpr int kPitchMaxSubframes = 4;
constexpr int kPitchMinLagMs = 2;
constexpr int kPitchMaxLagMs = 18;
// Normaliser bias of the first stage, per target sample.
constexpr float kPitchNormaliserBias = 4000.0f;

// `frame` holds (20 + 5 subframes) ms at `fs_khz` (8, 12 or 16) kHz; the
// last `subframes` (2 or 4) subframes of 5 ms are analysed against the
// samples before them. `prev_lag` is the previous frame's last subframe lag
// at fs_khz (0 when it was unvoiced); `corr` brings the previous frame's
// correlation and takes this frame's. `thres1` (0..1) prunes the first-stage
// candidates relative to the best one; the frame is voiced when its best
// normalised correlation at 8 kHz reaches `thres2` (0..1). Returns 0 for a
// voiced frame (lags per subframe, lag index from the minimum lag, contour
// index), 1 for an unvoiced one (lags 0). Rate, complexity (0..2) and
// threshold outside their ranges are fatal checks.
int CorvanApm_silk_pitch_analysis_core_FLP(const float* frame, int* pitch_out, int16_t* lag_index,
                                           int8_t* contour_index, float* corr, int prev_lag,
                                           int fs_khz, int complexity, int subframes,
                                           float thres1, float thres2);

namespace corvan_pitch {

// 2:1 decimation of floats on the 16-bit scale (n even), from a cleared
// two-value state.
void Decimate2(const float* in, int n, float* out);

// The contour table: per contour and subframe, the lag offset from the
// contour's centre lag.
int ContourCount(int subframes, int complexity);
const int8_t* Contour(int subframes, int index);

}  // namespace corvan_pitch
