#pragma once
// Test helpers for AAC output: tones, a temporary directory, commands run in
// a shell, ADTS header parsing and a sine fit of decoded audio.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace audio_test {

// A directory removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lumen_audio_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Standard output of `cmd` (standard error discarded).
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Value of "key=value" in ffprobe's default output, or empty.
inline std::string ProbeValue(const std::string& probe, const std::string& key) {
  const std::string needle = "\n" + key + "=";
  const size_t at = ("\n" + probe).find(needle);
  if (at == std::string::npos) return std::string();
  const size_t begin = at + needle.size() - 1;
  return probe.substr(begin, probe.find('\n', begin) - begin);
}

// Interleaved 16-bit sine of `frequency` Hz at `dbfs`, same on every channel.
inline std::vector<int16_t> Tone(int rate, int channels, int samples_per_channel,
                                 double frequency = 1000.0, double dbfs = -10.0) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples_per_channel) * channels);
  const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
  for (int i = 0; i < samples_per_channel; ++i) {
    const auto v = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * M_PI * frequency * i / rate)));
    for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i) * channels + c] = v;
  }
  return pcm;
}

// Channel `channel` of interleaved 16-bit audio as doubles.
inline std::vector<double> Channel(const std::vector<int16_t>& pcm, int channels, int channel) {
  std::vector<double> out;
  for (size_t i = channel; i < pcm.size(); i += channels) out.push_back(pcm[i]);
  return out;
}

// The decoded audio of `input` (ffmpeg arguments) as interleaved 16-bit samples.
inline std::vector<int16_t> Decode(const std::string& input_args) {
  const std::string raw =
      RunCommand("ffmpeg -hide_banner -nostdin -loglevel error " + input_args + " -f s16le -");
  std::vector<int16_t> pcm(raw.size() / 2);
  std::copy_n(raw.data(), pcm.size() * 2, reinterpret_cast<char*>(pcm.data()));
  return pcm;
}

struct SineFit {
  double frequency = 0;
  double signal_db = 0;     // power of the fitted sine
  double residual_db = 0;   // power of what remains
};

// Least-squares sine at `f` Hz: fills `fit` and returns the fitted power.
inline double FitAt(const std::vector<double>& x, int rate, double f, SineFit* fit) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double s = std::sin(2 * M_PI * f * n / rate), c = std::cos(2 * M_PI * f * n / rate);
    ss += s * s, cc += c * c, sc += s * c, xs += x[n] * s, xc += x[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  const double power = a * xs + b * xc;
  if (fit) {
    double residual = 0;
    for (size_t n = 0; n < x.size(); ++n) {
      const double e =
          x[n] - a * std::sin(2 * M_PI * f * n / rate) - b * std::cos(2 * M_PI * f * n / rate);
      residual += e * e;
    }
    fit->frequency = f;
    fit->signal_db = 10 * std::log10(power / x.size() + 1e-12);
    fit->residual_db = 10 * std::log10(residual / x.size() + 1e-12);
  }
  return power;
}

// The sine that fits `x` best, searched around `around` Hz (1 Hz steps, then
// 0.02 Hz); its fitted phase takes up any delay.
inline SineFit FitSine(const std::vector<double>& x, int rate, double around = 1000.0) {
  double best_f = around, best = -1;
  for (double f = around - 20; f <= around + 20; f += 1.0) {
    const double p = FitAt(x, rate, f, nullptr);
    if (p > best) best = p, best_f = f;
  }
  const double center = best_f;
  for (double f = center - 1; f <= center + 1; f += 0.02) {
    const double p = FitAt(x, rate, f, nullptr);
    if (p > best) best = p, best_f = f;
  }
  SineFit fit;
  FitAt(x, rate, best_f, &fit);
  return fit;
}

struct AdtsHeader {
  bool sync = false;
  bool protection_absent = false;
  int profile = -1;  // audio object type - 1
  int frequency_index = -1;
  int channel_config = -1;
  int frame_length = 0;
  int buffer_fullness = 0;
  int raw_blocks = -1;
};

inline AdtsHeader ParseAdts(const uint8_t* p) {
  AdtsHeader h;
  h.sync = p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;  // sync word, layer 0
  h.protection_absent = p[1] & 1;
  h.profile = p[2] >> 6;
  h.frequency_index = (p[2] >> 2) & 0xF;
  h.channel_config = ((p[2] & 1) << 2) | (p[3] >> 6);
  h.frame_length = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
  h.buffer_fullness = ((p[5] & 0x1F) << 6) | (p[6] >> 2);
  h.raw_blocks = p[6] & 3;
  return h;
}

}  // namespace audio_test
