#pragma once
// Reference transforms and signal measures shared by the engine's tests.
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace apm_test {

// X[k] = sum x[n] e^(-2 pi i nk/N) / N, in double precision.
inline std::vector<std::complex<double>> NaiveDft(const std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const double angle = -2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += x[j] * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum / static_cast<double>(n);
  }
  return out;
}

inline std::vector<float> RandomFloats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline double Rms(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// Least-squares fit of a sin(w n) + b cos(w n) to x (the best-fit sine of
// free amplitude and phase at a known frequency).
struct SineFit {
  double amplitude;
  double residual_rms;
};

inline SineFit FitSine(const std::vector<double>& x, double freq, double rate) {
  const double w = 2.0 * M_PI * freq / rate;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double s = std::sin(w * static_cast<double>(n));
    const double c = std::cos(w * static_cast<double>(n));
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[n] * s;
    xc += x[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  double res = 0.0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double e = x[n] - a * std::sin(w * static_cast<double>(n)) -
                     b * std::cos(w * static_cast<double>(n));
    res += e * e;
  }
  return {std::sqrt(a * a + b * b), std::sqrt(res / static_cast<double>(x.size()))};
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace apm_test
