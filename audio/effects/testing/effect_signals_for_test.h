#pragma once
// Test signals and measurements for the voice effects.
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace aem_test {

// Sum of the first `harmonics` harmonics of `f0`, each of `amplitude` / k.
inline std::vector<int16_t> HarmonicTone(int rate, int samples, double f0, double amplitude,
                                         int harmonics = 5) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    double v = 0;
    for (int k = 1; k <= harmonics; ++k) v += amplitude / k * std::sin(2 * M_PI * f0 * k * i / rate);
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

// Linear sweep from f1 to f2 Hz.
inline std::vector<int16_t> Sweep(int rate, int samples, double f1, double f2, double amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  const double duration = static_cast<double>(samples) / rate;
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * M_PI * (f1 * t + (f2 - f1) * t * t / (2 * duration));
    out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
  }
  return out;
}

inline std::vector<int16_t> WhiteNoise(int samples, double stddev, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, stddev);
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (auto& s : out) {
    double v = std::round(dist(gen));
    s = static_cast<int16_t>(std::fmax(-32767.0, std::fmin(32767.0, v)));
  }
  return out;
}

// |H(f)| in dB of a biquad with normalised coefficients (a0 = 1).
inline double BiquadResponseDb(double b0, double b1, double b2, double a1, double a2, double f,
                               double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / rate);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2);
  return 20 * std::log10(std::abs(h));
}

// Power gain in dB of `out` against `in` for a sine at `f` Hz (least squares),
// over the samples from `from` on.
inline double SineGainDb(const std::vector<int16_t>& in, const std::vector<int16_t>& out,
                         double f, int rate, size_t from) {
  auto power = [&](const std::vector<int16_t>& x) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t n = from; n < x.size(); ++n) {
      const double s = std::sin(2 * M_PI * f * n / rate), c = std::cos(2 * M_PI * f * n / rate);
      ss += s * s, cc += c * c, sc += s * c, xs += x[n] * s, xc += x[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    return a * xs + b * xc;
  };
  return 10 * std::log10(power(out) / power(in));
}

}  // namespace aem_test
