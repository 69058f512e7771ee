// The echo scene: levels, echo return loss, delay and the double-talk part.
#include "apm/testing/echo_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apm/testing/speech_fixture.h"

namespace {

double Db(double energy_ratio) { return 10.0 * std::log10(energy_ratio); }

double Energy(const std::vector<int16_t>& x, size_t from = 0, size_t to = SIZE_MAX) {
  double e = 0.0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

TEST(EchoSceneTest, DefaultLevelsAndDelay) {
  const apm_test::EchoScene& s = apm_test::DefaultEchoScene();
  ASSERT_EQ(s.far.size(), 20u * 16000u);
  const double far_level = apm_test::ActiveRms(s.far, apm_test::ActiveSpeechFrames(s.far, 160), 160);
  EXPECT_NEAR(20.0 * std::log10(far_level / 32768.0), -20.0, 0.5);
  EXPECT_NEAR(Db(Energy(s.echo) / Energy(s.far)), -10.0, 0.2);
  // Faint white noise on top of the echo.
  double noise = 0.0;
  for (size_t i = 0; i < s.near.size(); ++i) {
    const double d = static_cast<double>(s.near[i]) - s.echo[i];
    noise += d * d;
  }
  EXPECT_NEAR(10.0 * std::log10(noise / s.near.size() / (32768.0 * 32768.0)), -70.0, 1.0);
  // Nothing of the far end reaches the microphone before 40 ms.
  EXPECT_EQ(s.response.size(), 2400u);
  double best = 0.0;
  int lag_at = 0;
  for (int lag = 0; lag < 1200; lag += 8) {
    double c = 0.0;
    for (size_t i = 16000; i < 48000; ++i) c += static_cast<double>(s.far[i]) * s.echo[i + lag];
    if (std::fabs(c) > best) {
      best = std::fabs(c);
      lag_at = lag;
    }
  }
  EXPECT_GE(lag_at, 640);
}

TEST(EchoSceneTest, DoubleTalkAndDelayJump) {
  apm_test::EchoSceneParams p;
  p.seconds = 16.0;
  p.double_talk = true;
  p.jump_ms = 8000;
  p.jump_delay_ms = 100;
  const apm_test::EchoScene s = apm_test::MakeEchoScene(p);
  ASSERT_EQ(s.talker.size(), s.near.size());
  EXPECT_EQ(Energy(s.talker, 0, 160000), 0.0);
  EXPECT_GT(Energy(s.talker, 160000, 240000), 0.0);
  const double talker_level =
      apm_test::ActiveRms(s.talker, apm_test::ActiveSpeechFrames(s.talker, 160), 160);
  const double echo_level =
      apm_test::ActiveRms(s.echo, apm_test::ActiveSpeechFrames(s.echo, 160), 160);
  EXPECT_NEAR(20.0 * std::log10(talker_level / echo_level), 0.0, 1.5);
  // Up to the jump the echo is that of the plain scene (up to the overall
  // scale); after it, the far end arrives 60 ms later.
  apm_test::EchoSceneParams q;
  q.seconds = 16.0;
  const apm_test::EchoScene plain = apm_test::MakeEchoScene(q);
  auto correlation = [&](size_t from, size_t to) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = from; i < to; ++i) {
      ab += static_cast<double>(s.echo[i]) * plain.echo[i];
      aa += static_cast<double>(s.echo[i]) * s.echo[i];
      bb += static_cast<double>(plain.echo[i]) * plain.echo[i];
    }
    return ab / std::sqrt(aa * bb + 1e-30);
  };
  EXPECT_GT(correlation(0, 7 * 16000), 0.999);
  EXPECT_LT(correlation(9 * 16000, 15 * 16000), 0.5);
}

}  // namespace
