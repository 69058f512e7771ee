// Writes the speech/music analysis features of a 16 kHz mono WAV file: 25
// little-endian float32 values per 20 ms analysis frame, exactly as the
// engine computes them, for training its networks.
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "apm/denoise/speech_music.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.wav OUTPUT.f32\n", argv[0]);
    return 2;
  }
  SF_INFO info{};
  SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
  if (in == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  if (info.samplerate != 16000 || info.channels != 1) {
    std::fprintf(stderr, "%s: need 16000 Hz mono, got %d Hz, %d channels\n", argv[1],
                 info.samplerate, info.channels);
    sf_close(in);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    sf_close(in);
    return 1;
  }
  SpeechMusicState state;
  if (speechmusic_init(&state, 16000, 0) != 0) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  int16_t frame[160];
  float features[kSmFeatures];
  long frames = 0;
  int status = 0;
  for (;;) {
    const sf_count_t n = sf_readf_short(in, frame, 160);
    if (n < 160) break;  // a partial last frame is dropped
    SpeechMusicResult result{};
    if (speech_music::ProcWithFeatures(&state, frame, 160, 160, 16000, &result, features)) {
      if (std::fwrite(features, sizeof(float), kSmFeatures, out) != kSmFeatures) {
        std::perror(argv[2]);
        status = 1;
        break;
      }
      ++frames;
    }
  }
  speechmusic_free(&state);
  sf_close(in);
  if (std::fclose(out) != 0) status = 1;
  if (status == 0) std::fprintf(stderr, "%ld analysis frames\n", frames);
  return status;
}
