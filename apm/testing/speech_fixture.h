#pragma once
// Test signals of the processing engine: the espeak-ng speech fixture made
// by tools/make-test-speech (found through LUMEN_APM_SPEECH_DIR), speech
// activity, coloured noise and a small music generator.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace apm_test {

// The fixture speech at `rate` (16000, 32000 or 48000); empty, with a test
// failure that says how to make it, when it is missing.
std::vector<int16_t> LoadSpeech(int rate);
// The second talker of the fixture (another voice, other text).
std::vector<int16_t> LoadSecondTalker(int rate);

// Per frame of `frame` samples, 1 where the speech is active: frame energy
// within 35 dB of the loudest frame and above -70 dBFS.
std::vector<int> SpeechActivity(const std::vector<int16_t>& speech, int frame);

// Unit-RMS noise from a fixed seed: white, or pink (-3 dB per octave).
std::vector<double> WhiteNoise(size_t n, uint32_t seed);
std::vector<double> PinkNoise(size_t n, uint32_t seed);

// Synthetic music at `rate`: frequency-modulated electric-piano chords, a
// triangle-wave lead and, with `beat`, a kick and a hi-hat; peak 0.5 of full
// scale.
std::vector<int16_t> TestMusic(int rate, double seconds, uint32_t seed, bool beat);

// Per frame, 1 where the speech is active in the sense of an active speech
// level: frame energy above the level of the active frames less 15.9 dB,
// found by iteration.
std::vector<int> ActiveSpeechFrames(const std::vector<int16_t>& speech, int frame);

// `speech` scaled so that its active speech level is `dbfs`.
std::vector<int16_t> ScaleToActiveLevel(const std::vector<int16_t>& speech, int frame, double dbfs);

// RMS of the active frames of `clean` (frame samples each).
double ActiveRms(const std::vector<int16_t>& clean, const std::vector<int>& active, int frame);

// clean + noise scaled to `snr_db` below the active speech level
// (ActiveSpeechFrames), clamped.
std::vector<int16_t> MixAtSnr(const std::vector<int16_t>& clean, const std::vector<double>& noise,
                              double snr_db, int frame);

}  // namespace apm_test
