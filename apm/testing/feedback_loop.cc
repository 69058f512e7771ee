/*
 * Simulates a loudspeaker feeding back into its microphone around a processing callback. Each
 * frame mixes the source with the band-passed, amplified earlier output, passes it to the
 * callback, which may change it in place, and stores the result for later frames to hear.
 */
#include "apm/testing/feedback_loop.h"

#include <algorithm>
#include <cmath>

namespace apm_test {

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

// Band-pass biquad with unit gain at the centre.
struct BandPass {
  double b0, b2, a1, a2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  BandPass(double hz, double q) {
    const double w = 2 * M_PI * hz / kRate;
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha;
    b0 = alpha / a0;
    b2 = -alpha / a0;
    a1 = -2 * std::cos(w) / a0;
    a2 = (1 - alpha) / a0;
  }
  double Step(double x) {
    // The x1 coefficient of this band-pass is zero, so that term is left out.
    const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

FeedbackLoopRun RunFeedbackLoop(const std::vector<int16_t>& source,
                                const std::function<int(int16_t* frame)>& process,
                                const FeedbackLoopOptions& options) {
  FeedbackLoopRun run;
  const int delay = static_cast<int>(options.delay_ms * kRate / 1000.0);
  // Output is written only after a whole frame, so the delay must be at least 160 samples (10 ms)
  // for each read to find finished data.
  std::vector<double> output(source.size() + delay, 0.0);  // delayed by `delay`
  BandPass filter(1000.0, 5.0);
  const int frames = static_cast<int>(source.size()) / kFrame;
  const double ramp = options.ramp_seconds * kRate;
  int16_t frame[kFrame];
  for (int f = 0; f < frames; ++f) {
    double power = 0.0;
    for (int i = 0; i < kFrame; ++i) {
      const size_t t = static_cast<size_t>(f) * kFrame + i;
      const double g = options.gain_start +
                       (options.gain_end - options.gain_start) * std::min(1.0, t / ramp);
      const double loop = g * filter.Step(output[t]);
      power += loop * loop;
      // Clamping bounds a howl that would otherwise grow without limit.
      const double mic = std::clamp(source[t] + loop, -32768.0, 32767.0);
      frame[i] = static_cast<int16_t>(std::lround(mic));
    }
    const double db = 10.0 * std::log10(power / kFrame / (32768.0 * 32768.0) + 1e-15);
    run.loop_db.push_back(db);
    if (run.onset_frame < 0 && db > -30.0) run.onset_frame = f;
    run.results.push_back(process(frame));
    for (int i = 0; i < kFrame; ++i) output[static_cast<size_t>(f) * kFrame + i + delay] = frame[i];
  }
  return run;
}

double MeanLoopDb(const FeedbackLoopRun& run, int from, int to) {
  double power = 0.0;
  int count = 0;
  for (int f = std::max(from, 0); f < to && f < static_cast<int>(run.loop_db.size()); ++f) {
    // Averages power, not decibels: -20 and -40 dB give about -23. An empty range returns the same
    // -150 dB floor as silence.
    power += std::pow(10.0, run.loop_db[f] / 10.0);
    ++count;
  }
  return count > 0 ? 10.0 * std::log10(power / count + 1e-15) : -150.0;
}

}  // namespace apm_test
