/*
 * Loads recorded speech and builds the noise, music and level-controlled mixes used as test
 * signals. Samples are 16-bit mono values, while noise stays in double with unit RMS until it is
 * mixed. The level functions build on one another: frame energies give the active frames, these
 * give the active RMS, and that sets the gain for scaling or mixing. The random signals depend
 * only on their arguments, so a test sees the same input on each run.
 */
#include "apm/testing/speech_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace apm_test {

namespace {

std::vector<int16_t> LoadFixture(const std::string& name, int rate) {
  const char* dir = std::getenv("LUMEN_APM_SPEECH_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "LUMEN_APM_SPEECH_DIR is not set: run the tests through ctest, or make "
                     "the fixture with tools/make-test-speech DIR and set it to DIR";
    return {};
  }
  const std::string path = std::string(dir) + "/" + name + "_" + std::to_string(rate) + ".raw";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << path << " is missing: make it with tools/make-test-speech " << dir;
    return {};
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped, as it makes no full sample.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Bytes are joined low byte first, whatever the byte order of the host. The uint8_t casts keep
    // a negative char from spreading its sign into the upper bits.
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i + 1]))
                                       << 8));
  }
  return samples;
}

}  // namespace

std::vector<int16_t> LoadSpeech(int rate) { return LoadFixture("speech", rate); }

std::vector<int16_t> LoadSecondTalker(int rate) { return LoadFixture("talker2", rate); }

std::vector<int> SpeechActivity(const std::vector<int16_t>& speech, int frame) {
  // Samples after the last full frame are ignored, so the result covers whole frames only.
  const size_t frames = speech.size() / static_cast<size_t>(frame);
  std::vector<double> db(frames);
  double top = -200.0;
  for (size_t f = 0; f < frames; ++f) {
    double e = 0.0;
    for (int i = 0; i < frame; ++i) {
      const double x = speech[f * frame + i] / 32768.0;
      e += x * x;
    }
    // The small offset keeps the logarithm finite: a frame of zeros gives -200 dB, the value `top`
    // starts from.
    db[f] = 10.0 * std::log10(e / frame + 1e-20);
    top = std::max(top, db[f]);
  }
  std::vector<int> active(frames);
  // With the loudest frame at -20 dB the limit is -55 dB. With it at -40 dB the relative limit
  // would be -75 dB, so the fixed -70 dB floor decides.
  for (size_t f = 0; f < frames; ++f) active[f] = (db[f] > top - 35.0 && db[f] > -70.0) ? 1 : 0;
  return active;
}

namespace {

std::vector<double> FrameEnergies(const std::vector<int16_t>& speech, int frame) {
  const size_t frames = speech.size() / static_cast<size_t>(frame);
  std::vector<double> e(frames);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int i = 0; i < frame; ++i) {
      const double x = speech[f * frame + i];
      sum += x * x;
    }
    e[f] = sum / frame;
  }
  return e;
}

}  // namespace

std::vector<int> ActiveSpeechFrames(const std::vector<int16_t>& speech, int frame) {
  const auto e = FrameEnergies(speech, frame);
  double top = 0.0;
  for (double v : e) top = std::max(top, v);
  // Starts 40 dB below the loudest frame, low enough to take in quiet speech before the loop
  // tightens the limit.
  double threshold = top * 1e-4;
  for (int iteration = 0; iteration < 10; ++iteration) {
    double sum = 0.0;
    size_t n = 0;
    for (double v : e) {
      if (v > threshold) {
        sum += v;
        ++n;
      }
    }
    // The factor is 15.9 dB as a power ratio, about 0.0257, so a mean energy of 1000000 sets the
    // threshold near 25700. For silent input no frame exceeds 0, the threshold stays 0 and no
    // frame is marked active.
    threshold = (n > 0 ? sum / static_cast<double>(n) : 0.0) * std::pow(10.0, -1.59);
  }
  std::vector<int> active(e.size());
  for (size_t f = 0; f < e.size(); ++f) active[f] = e[f] > threshold ? 1 : 0;
  return active;
}

std::vector<int16_t> ScaleToActiveLevel(const std::vector<int16_t>& speech, int frame,
                                        double dbfs) {
  const double rms = ActiveRms(speech, ActiveSpeechFrames(speech, frame), frame);
  // For -20 dBFS the target RMS is 3276.8, so speech with an active RMS of 1000 gets a gain of
  // 3.2768. The speech needs at least one active frame, as its RMS is the divisor.
  const double gain = 32768.0 * std::pow(10.0, dbfs / 20.0) / rms;
  std::vector<int16_t> out(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) {
    // Clamping comes before the cast because a value outside the 16-bit range would not survive
    // it; loud peaks saturate instead.
    out[i] = static_cast<int16_t>(std::lround(std::clamp(speech[i] * gain, -32768.0, 32767.0)));
  }
  return out;
}

std::vector<double> WhiteNoise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // The standard fixes the output of mt19937 but not the method of normal_distribution, so another
  // standard library may give other values for the same seed.
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) v = g(rng);
  return x;
}

std::vector<double> PinkNoise(size_t n, uint32_t seed) {
  // Sum of first-order low-passes of white noise, octave-spaced: flat to
  // within 1 dB of -3 dB per octave over the audio band.
  const auto w = WhiteNoise(n, seed);
  const double poles[] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000, -0.7616};
  const double gains[] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522, -0.0168980};
  double s[6] = {};
  std::vector<double> x(n);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double y = 0.5362 * w[i];
    for (int k = 0; k < 6; ++k) {
      s[k] = poles[k] * s[k] + gains[k] * w[i];
      y += s[k];
    }
    x[i] = y;
    sum += y * y;
  }
  // Normalizes by the RMS measured over this very signal, so the filter gains need not add up to
  // one. `n` must be above 0.
  const double rms = std::sqrt(sum / static_cast<double>(n));
  for (double& v : x) v /= rms;
  return x;
}

namespace {

// Frequency-modulated tone with modulator at the carrier frequency and a
// decaying index: an electric-piano-like timbre.
void AddFmNote(std::vector<double>* out, int rate, size_t start, double freq, double seconds,
               double amp) {
  const size_t n = static_cast<size_t>(seconds * rate);
  for (size_t i = 0; i < n && start + i < out->size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The modulation index falls from 2.5 to about 0.92 after 0.25 s, so the tone starts bright
    // and mellows as it fades.
    const double index = 2.5 * std::exp(-4.0 * t);
    // The second factor ramps up over the first 5 ms to avoid a click.
    const double env = std::exp(-2.5 * t) * std::min(1.0, t * 200.0);
    (*out)[start + i] +=
        amp * env * std::sin(2 * M_PI * freq * t + index * std::sin(2 * M_PI * freq * t));
  }
}

void AddTriangleNote(std::vector<double>* out, int rate, size_t start, double freq,
                     double seconds, double amp) {
  const size_t n = static_cast<size_t>(seconds * rate);
  for (size_t i = 0; i < n && start + i < out->size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = std::fmod(freq * t, 1.0);
    // Maps the phase to a triangle between 1 and -1: phase 0 gives 1, 0.25 gives 0 and 0.5 gives
    // -1.
    const double tri = 4.0 * std::fabs(phase - 0.5) - 1.0;
    // Fades in over 20 ms and out over the last 33 ms, so the note begins and ends near zero.
    const double env = std::min(1.0, t * 50.0) * std::min(1.0, (seconds - t) * 30.0);
    (*out)[start + i] += amp * env * tri;
  }
}

}  // namespace

std::vector<int16_t> TestMusic(int rate, double seconds, uint32_t seed, bool beat) {
  std::mt19937 rng(seed);
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<double> x(n, 0.0);
  const int minor[] = {0, 2, 3, 5, 7, 8, 10};
  // This generator is drawn from for the root, the tempo, the chords and the melody in turn.
  // Adding, removing or reordering a draw changes the music of every seed.
  const double root = 220.0 * std::pow(2.0, static_cast<double>(rng() % 12) / 12.0);
  // The tempo is 90 to 139 beats per minute; at 120, a bar of four beats lasts 2 s.
  const double bar = 4.0 * 60.0 / (90.0 + static_cast<double>(rng() % 50));
  auto note = [&](int degree, int octave) {
    // Wraps negative degrees into the scale as well. Degree -1 gives d = 6 and an octave one
    // lower, which is the note just below the root.
    const int d = ((degree % 7) + 7) % 7;
    const int o = octave + (degree - d) / 7;
    return root * std::pow(2.0, o + minor[d] / 12.0);
  };
  for (double t = 0.0; t < seconds; t += bar) {
    const int chord = static_cast<int>(rng() % 7);
    for (int k : {0, 2, 4}) {
      AddFmNote(&x, rate, static_cast<size_t>(t * rate), note(chord + k, -1), bar, 0.25);
      AddFmNote(&x, rate, static_cast<size_t>((t + bar / 2) * rate), note(chord + k, -1), bar / 2,
                0.2);
    }
    int degree = chord + 7;
    for (int q = 0; q < 8; ++q) {
      const double start = t + q * bar / 8;
      // About one eighth note in five is a rest, but the melody still takes its step of -2 to 2
      // degrees afterwards.
      if (rng() % 5 != 0) {
        AddTriangleNote(&x, rate, static_cast<size_t>(start * rate), note(degree, 0), bar / 8 * 0.9,
                        0.3);
      }
      degree += static_cast<int>(rng() % 5) - 2;
    }
    if (beat) {
      for (int q = 0; q < 8; ++q) {
        const size_t s = static_cast<size_t>((t + q * bar / 8) * rate);
        // The hi-hat has its own generator, so switching `beat` on leaves the chords and the
        // melody as they were. Its seed depends only on `q`, which repeats the same eight noise
        // bursts in each bar.
        std::mt19937 hat(seed + static_cast<uint32_t>(q));
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        double previous = 0.0;
        for (size_t i = 0; i < static_cast<size_t>(rate / 25) && s + i < n; ++i) {
          const double white = u(hat);
          // Taking the difference of neighbouring noise samples weakens the low frequencies and
          // leaves a bright hiss.
          x[s + i] += 0.15 * (white - previous) * std::exp(-60.0 * i / rate);
          previous = white;
        }
        if (q % 4 == 0) {
          double phase = 0.0;
          for (size_t i = 0; i < static_cast<size_t>(rate / 5) && s + i < n; ++i) {
            const double tt = static_cast<double>(i) / rate;
            // The pitch drops from 140 Hz towards 50 Hz, so the phase is summed step by step;
            // multiplying the current frequency by the time would give a wrong sweep.
            phase += 2 * M_PI * (50.0 + 90.0 * std::exp(-30.0 * tt)) / rate;
            x[s + i] += 0.6 * std::sin(phase) * std::exp(-15.0 * tt);
          }
        }
      }
    }
  }
  // Starting above 0 avoids a division by zero when the signal is silent.
  double peak = 1e-9;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(x[i] / peak * 16384.0));
  return out;
}

// `active` must come from the same frame size and hold no more frames than `clean` does. Without
// an active frame the result is 0.
double ActiveRms(const std::vector<int16_t>& clean, const std::vector<int>& active, int frame) {
  double sum = 0.0;
  size_t count = 0;
  for (size_t f = 0; f < active.size(); ++f) {
    if (!active[f]) continue;
    for (int i = 0; i < frame; ++i) {
      const double x = clean[f * frame + i];
      sum += x * x;
    }
    count += static_cast<size_t>(frame);
  }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

std::vector<int16_t> MixAtSnr(const std::vector<int16_t>& clean, const std::vector<double>& noise,
                              double snr_db, int frame) {
  const double level = ActiveRms(clean, ActiveSpeechFrames(clean, frame), frame);
  // The gain assumes noise of unit RMS: an active level of 1000 at 20 dB gives noise with an RMS
  // of 100.
  const double gain = level * std::pow(10.0, -snr_db / 20.0);
  std::vector<int16_t> out(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    // Noise shorter than the speech is repeated from its start; it must not be empty.
    const double v = clean[i] + gain * noise[i % noise.size()];
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

}  // namespace apm_test
