#pragma once
// A simulated acoustic feedback loop at 16 kHz: the microphone hears a
// source plus g times the processed output, delayed by 150 ms and passed
// through a resonant band-pass at 1 kHz (Q 5), clipped to 16 bits. g ramps
// from `gain_start` to `gain_end` over `ramp_seconds` and then stays.
#include <cstdint>
#include <functional>
#include <vector>

namespace apm_test {

struct FeedbackLoopOptions {
  double gain_start = 0.5;
  double gain_end = 1.5;
  double ramp_seconds = 4.0;
  double delay_ms = 150.0;
};

struct FeedbackLoopRun {
  // Per 10 ms frame: the loop component's RMS level in dBFS and the
  // processing step's result.
  std::vector<double> loop_db;
  std::vector<int> results;
  // First frame whose loop level exceeds -30 dBFS, or -1.
  int onset_frame = -1;
};

// Runs the loop over `source` (16 kHz) in 160-sample frames; `process`
// changes the frame in place and returns its result.
FeedbackLoopRun RunFeedbackLoop(const std::vector<int16_t>& source,
                                const std::function<int(int16_t* frame)>& process,
                                const FeedbackLoopOptions& options = {});

// Mean of the loop levels (dB of the mean power) over frames [from, to).
double MeanLoopDb(const FeedbackLoopRun& run, int from, int to);

}  // namespace apm_test
