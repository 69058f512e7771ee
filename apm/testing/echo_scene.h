#pragma once
// The echo scene of the echo canceller tests, at 16 kHz mono from fixed
// seeds: the fixture speech as far end, its echo through a pure delay and a
// decaying white-noise room response, and the microphone signal made of that
// echo and faint white noise.
#include <cstdint>
#include <vector>

namespace apm_test {

struct EchoSceneParams {
  double seconds = 20.0;
  int delay_ms = 40;            // pure delay before the room response
  int response_ms = 150;        // length of the room response
  double erl_db = 10.0;         // echo below the far end
  double far_level_dbfs = -20;  // active speech level of the far end
  double noise_dbfs = -70;      // white noise in the microphone
  // From jump_ms on (when >= 0) the pure delay is jump_delay_ms.
  int jump_ms = -1;
  int jump_delay_ms = 0;
  uint32_t seed = 4711;
  // White noise at far_level_dbfs in place of the speech.
  bool white_far = false;
  // Double talk: the second talker, at the echo's active level, is added to
  // the microphone over [talk_from_s, talk_to_s).
  bool double_talk = false;
  double talk_from_s = 10.0;
  double talk_to_s = 15.0;
};

struct EchoScene {
  static constexpr int kRate = 16000;
  std::vector<int16_t> far;
  std::vector<int16_t> echo;
  std::vector<int16_t> near;
  std::vector<int16_t> talker;  // the near-end talker alone (double talk), else empty
  std::vector<float> response;  // the room response after the pure delay
  std::vector<int> far_active;  // per 10 ms frame, 1 where the far end speaks
};

// Empty vectors (with a test failure) when the speech fixture is missing.
EchoScene MakeEchoScene(const EchoSceneParams& params = {});

// The default scene, made once per process.
const EchoScene& DefaultEchoScene();

// 10 log10(sum near^2 / sum out^2) over [from_s, to_s), counting only the
// 10 ms frames where the far end speaks, after aligning out to near by the
// lag of their cross-correlation peak (searched within +-max_lag samples).
double MeasureErle(const EchoScene& scene, const std::vector<int16_t>& out, double from_s,
                   double to_s, int max_lag = 400);

// Mean segmental SNR in dB of out against the near-end talker alone over
// [from_s, to_s): 20 ms segments where the talker is active (within 40 dB
// of its loudest segment), each clamped to [-10, 35] dB, after aligning out
// to the talker by the lag of their cross-correlation peak (0..max_lag
// samples late). 0 without a talker.
double MeasureSegmentalSnr(const EchoScene& scene, const std::vector<int16_t>& out, double from_s,
                           double to_s, int max_lag = 400);

}  // namespace apm_test
