/*
 * Designs second-order filters and runs them over interleaved 16-bit audio. Biquad_Create and
 * Biquad_Set both store the settings through Design, which lets rtcm_biquad_getopts turn them into
 * normalised coefficients and clear the history. Biquad_Process then applies those coefficients
 * channel by channel and keeps the last two inputs and outputs of each channel in the record, so
 * consecutive blocks join without a break. Nothing here locks, so a redesign must not overlap
 * processing of the same record.
 */
#include "audio/effects/biquad.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The width is read as a slope for shelves and as Q for the other types. Channel counts are forced
// into range: 0 becomes 1 and 6 becomes 2.
int Design(Biquad* b, uint32_t sample_rate, uint32_t channels, int32_t type, int32_t frequency,
           float width, float gain) {
  b->sample_rate = static_cast<int32_t>(sample_rate);
  b->channels = channels >= 2 ? 2 : 1;
  b->type = type;
  b->frequency = frequency;
  b->width = width;
  b->gain = gain;
  b->width_kind = (type == kBiquadLowShelf || type == kBiquadHighShelf) ? kBiquadWidthSlope
                                                                         : kBiquadWidthQ;
  return rtcm_biquad_getopts(b);
}

}  // namespace

extern "C" {

Biquad* Biquad_Create(uint32_t sample_rate, uint32_t channels, int32_t type, int32_t frequency,
                      float width, float gain) {
  Biquad* b = static_cast<Biquad*>(std::calloc(1, sizeof(Biquad)));
  if (b == nullptr) {
    std::printf("Biquad_Create:malloc fail");
    return nullptr;
  }
  const int code = Design(b, sample_rate, channels, type, frequency, width, gain);
  // A refused design is freed here, so the caller owns nothing when null is returned.
  if (code != 0) {
    std::printf("Biquad_Create: init fail:%d\n", code);
    std::free(b);
    return nullptr;
  }
  return b;
}

void Biquad_Free(Biquad* biquad) { std::free(biquad); }

int Biquad_Set(Biquad* biquad, uint32_t sample_rate, uint32_t channels, int32_t type,
               int32_t frequency, float width, float gain) {
  if (biquad == nullptr) return -1;
  return Design(biquad, sample_rate, channels, type, frequency, width, gain);
}

int rtcm_biquad_getopts(Biquad* b) {
  const double w0 = 2.0 * M_PI * b->frequency / b->sample_rate;
  // This is 10^(gain/40), the square root of the linear gain: 6 dB gives 1.4125, whose square is
  // 1.995.
  const double a = std::exp(b->gain / 40.0 * std::log(10.0));
  // Tested before the coefficients are touched, so a refusal with 5 keeps the old filter and its
  // history, though Design has already stored the new settings.
  if (w0 > M_PI) {
    std::printf("rtcm_biquad_getopts: w0 > M_PI:%lf\n", w0);
    return 5;
  }
  // From here on a refusal with 1 leaves the feed-forward terms at zero, and the filter gives
  // silence until a design succeeds.
  b->b0 = b->b1 = b->b2 = b->a1 = b->a2 = 0.0;
  b->a0 = 1.0;
  double alpha = 0.0;
  // Zero width keeps alpha at 0 and skips the divisions by width. For 1 kHz at 48000 Hz and Q 2,
  // alpha is 0.1305 / 4 = 0.0326.
  if (b->width != 0.0) {
    switch (b->width_kind) {
      case kBiquadWidthHz:
        alpha = std::sin(w0) * b->width / (2.0 * b->frequency);
        break;
      case 1:
        return 1;
      case kBiquadWidthTangent:
        alpha = std::tan(b->width * M_PI / b->sample_rate);
        break;
      case kBiquadWidthOctaves:
        alpha = std::sin(w0) * std::sinh(std::log(2.0) / 2.0 * b->width * w0 / std::sin(w0));
        break;
      case kBiquadWidthQ:
        alpha = std::sin(w0) / (2.0 * b->width);
        break;
      case kBiquadWidthSlope:
        alpha = std::sin(w0) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / b->width - 1.0) + 2.0);
        break;
      default:
        break;
    }
  }
  const double cs = std::cos(w0);
  const double q = 2.0 * std::sqrt(a) * alpha;
  switch (b->type) {
    case kBiquadLowPass:
      b->b0 = (1.0 - cs) / 2.0;
      b->b1 = 1.0 - cs;
      b->b2 = (1.0 - cs) / 2.0;
      b->a0 = 1.0 + alpha;
      b->a1 = -2.0 * cs;
      b->a2 = 1.0 - alpha;
      break;
    case kBiquadHighPass:
      b->b0 = (1.0 + cs) / 2.0;
      b->b1 = -(1.0 + cs);
      b->b2 = (1.0 + cs) / 2.0;
      b->a0 = 1.0 + alpha;
      b->a1 = -2.0 * cs;
      b->a2 = 1.0 - alpha;
      break;
    case kBiquadPeaking:
      // A gain of 0 dB makes a exactly 1, which is refused.
      if (a == 1.0) {
        std::printf("error:A==1");
        return 1;
      }
      b->b0 = 1.0 + alpha * a;
      b->b1 = -2.0 * cs;
      b->b2 = 1.0 - alpha * a;
      b->a0 = 1.0 + alpha / a;
      b->a1 = -2.0 * cs;
      b->a2 = 1.0 - alpha / a;
      break;
    case kBiquadLowShelf:
      if (a == 1.0) {
        std::printf("error:A==1");
        return 1;
      }
      b->b0 = a * ((a + 1.0) - (a - 1.0) * cs + q);
      b->b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cs);
      b->b2 = a * ((a + 1.0) - (a - 1.0) * cs - q);
      b->a0 = (a + 1.0) + (a - 1.0) * cs + q;
      b->a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cs);
      b->a2 = (a + 1.0) + (a - 1.0) * cs - q;
      break;
    case kBiquadHighShelf:
      // Reached only when the exponential underflows; a 0 dB high shelf is designed and passes the
      // signal unchanged.
      if (a == 0.0) {
        std::printf("error:A==0");
        return 1;
      }
      b->b0 = a * ((a + 1.0) + (a - 1.0) * cs + q);
      b->b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cs);
      b->b2 = a * ((a + 1.0) + (a - 1.0) * cs - q);
      b->a0 = (a + 1.0) - (a - 1.0) * cs + q;
      b->a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cs);
      b->a2 = (a + 1.0) - (a - 1.0) * cs - q;
      break;
    default:
      break;
  }
  // Dividing by a0 lets Biquad_Process leave it out of the sum. a0 itself keeps its undivided
  // value.
  b->b0 /= b->a0;
  b->b1 /= b->a0;
  b->b2 /= b->a0;
  b->a1 /= b->a0;
  b->a2 /= b->a0;
  std::memset(b->y1, 0, sizeof(b->y1));
  std::memset(b->y2, 0, sizeof(b->y2));
  std::memset(b->x1, 0, sizeof(b->x1));
  std::memset(b->x2, 0, sizeof(b->x2));
  return 0;
}

int Biquad_Process(Biquad* biquad, const int16_t* input, int32_t frames, int16_t* output,
                   int32_t* out_count) {
  if (frames < 0) frames = 0;
  if (biquad == nullptr) {
    if (input != output) std::memmove(output, input, static_cast<size_t>(frames) * sizeof(int16_t));
    if (out_count != nullptr) *out_count = frames;
    return 0;
  }
  const int channels = biquad->channels;
  for (int c = 0; c < channels; ++c) {
    double y1 = biquad->y1[c], y2 = biquad->y2[c];
    int32_t x1 = biquad->x1[c], x2 = biquad->x2[c];
    for (int32_t i = 0; i < frames; ++i) {
      // The input is read before the same slot is written, which is what makes in-place filtering
      // work.
      const int32_t x = input[i * channels + c];
      const double y = biquad->b0 * x + biquad->b1 * x1 + biquad->b2 * x2 - biquad->a1 * y1 -
                       biquad->a2 * y2;
      const double clamped = y > 32767.0 ? 32767.0 : (y < -32767.0 ? -32767.0 : y);
      output[i * channels + c] = static_cast<int16_t>(clamped);
      x2 = x1;
      x1 = x;
      y2 = y1;
      // The history keeps the unclamped value, so clipping the output does not disturb the
      // recursion.
      y1 = y;
    }
    biquad->y1[c] = y1;
    biquad->y2[c] = y2;
    biquad->x1[c] = x1;
    biquad->x2[c] = x2;
  }
  if (out_count != nullptr) *out_count = frames;
  return 0;
}

}  // extern "C"
