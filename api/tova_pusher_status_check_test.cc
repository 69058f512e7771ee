/*
 * Checks the status guard exhaustively against tables of expected answers. Each table row pairs a
 * check with the statuses it must admit and the log line a refusal must leave. The loops set a
 * fresh guard to every combination of enum values, run the check and compare both the answer and
 * the captured log. The push test also confirms that neither status was changed by the check.
 */
#include "api/tova_pusher_status_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/testing/log_capture.h"

namespace {

using Check = std::function<bool(const TovaPusherStatusCheck&)>;

// One row of the push table. The check is wrapped in a std::function so that calls with and
// without an argument, such as checkPusherCanStartPush(true), fit the same loop.
struct PushCase {
  const char* name;
  Check check;
  std::set<int64_t> admitted;
  const char* refusal;  // printf format with one %s for the status text; "" for none
};

// Indexed by the push status, 0 to 11. The texts are spelled out here and not taken from
// StatusText, so a changed text there makes a test fail.
const char* kText[] = {"None",  "Initlized", "Preview", "Preview", "Push",    "Push",
                       "Stop",  "Pause",     "Pause",   "Resume",  "Restart", "Error"};

// Builds the expected message by replacing the first %s; a format without one is returned
// unchanged. For status 8, "Current Status:%s" becomes "Current Status:Pause". The status indexes
// kText directly and must lie within 0 to 11.
std::string Expand(const char* format, int64_t status) {
  std::string s = format;
  const size_t at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, kText[status]);
  return s;
}

TEST(TovaPusherStatusCheck, NewGuardAndStatusTexts) {
  TovaPusherStatusCheck guard;
  EXPECT_EQ(guard.pushStatus(), 0);
  EXPECT_EQ(guard.bgmStatus(), 0);
  EXPECT_EQ(guard.getCurrentStatusString(), "None");
  for (int64_t s = 0; s < 12; ++s) {
    guard.setPushStatus(s);
    EXPECT_EQ(guard.getCurrentStatusString(), kText[s]) << s;
  }
  // The setter stores numbers outside the enum unchanged, and only the text falls back to "None".
  for (int64_t s : {int64_t{12}, int64_t{-1}, int64_t{1000}}) {
    guard.setPushStatus(s);
    EXPECT_EQ(guard.pushStatus(), s);
    EXPECT_EQ(guard.getCurrentStatusString(), "None");
  }
}

TEST(TovaPusherStatusCheck, PushChecksOverEveryStatus) {
  const std::set<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Leaves out just 7 and 8, the pausing and paused statuses.
  const std::set<int64_t> not_paused = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11};
  const std::vector<PushCase> cases = {
      {"CanInit", [](auto& g) { return g.checkPusherCanInit(); }, {0, 1},
       "TovaLivePusher Has Already Initialized"},
      {"CanStartPreview", [](auto& g) { return g.checkPusherCanStartPreview(); }, {1, 3},
       "TovaLivePusher Current Status Is Push Or Pause Or Error,Current Status:%s"},
      {"CanStopPreview", [](auto& g) { return g.checkPusherCanStopPreview(); }, {1, 3},
       "TovaLivePusher Current Status Is Push Or Pause Or Error,Current Status:%s"},
      {"CanStartPushNo", [](auto& g) { return g.checkPusherCanStartPush(false); }, {3, 5},
       "TovaLivePusher Current Status Is Not Previewed,Current Status:%s"},
      {"CanStartPushYes", [](auto& g) { return g.checkPusherCanStartPush(true); }, {1, 2, 3}, ""},
      {"CanStopPush", [](auto& g) { return g.checkPusherCanStopPush(); }, {5, 8, 11},
       "TovaLivePusher Current Status Is Not Pushing,Current Status:%s"},
      {"CanReconnect", [](auto& g) { return g.checkPusherCanReconnect(); }, {5, 8, 11},
       "TovaLivePusher Current Status Is Not Push Or Error Or Pause,Current Status:%s"},
      {"CanRestart", [](auto& g) { return g.checkPusherCanRestart(); }, {5, 11},
       "TovaLivePusher Current Status Is Not Push Or Error,Current Status:%s"},
      {"CanPause", [](auto& g) { return g.checkPusherCanPause(); }, {3, 5, 8},
       "TovaLivePusher Current Status Is Not Push Or Preview,Current Status:%s"},
      {"CanResume", [](auto& g) { return g.checkPusherCanResume(); }, {8},
       "TovaLivePusher Current Status Is Not Pause,Current Status:%s"},
      {"CanSendSEI", [](auto& g) { return g.checkPusherCanSendSEI(); }, {5},
       "TovaLivePusher Current Status Is Not Push Or Preview,Current Status:%s"},
      {"CanChangeParam", [](auto& g) { return g.checkPusherCanChangeParam(); },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       "TovaLivePusher Not Init Or Previewd,Current Status:%s"},
      {"CanChangeCamera", [](auto& g) { return g.checkPusherCanChangeCamera(); },
       {3, 4, 5, 6, 7, 8, 9, 10, 11}, "TovaLivePusher Not Init Or Previewd,Current Status:%s"},
      {"NeedPauseInBackground", [](auto& g) { return g.checkPusherNeedPauseInBackground(); },
       not_paused, ""},
      {"NeedResumeInBackground", [](auto& g) { return g.checkPusherNeedResumeInBackground(); },
       not_paused, ""},
      {"IsPausing", [](auto& g) { return g.getPusherIsPausing(); }, {7}, ""},
      {"IsResuming", [](auto& g) { return g.getPusherIsResuming(); }, {9}, ""},
  };
  // One capture serves all rows, which is why it is cleared before each check; otherwise lines
  // from earlier rounds would be compared again.
  api_testing::LogCapture log;
  for (const auto& c : cases) {
    for (int64_t s = 0; s < 12; ++s) {
      // A new guard for each round keeps a failure from carrying over into the next status.
      TovaPusherStatusCheck guard;
      guard.setPushStatus(s);
      // Gives the music status a varying valid value, for example 3 for push status 7, so the
      // comparison after the check would notice a push check that overwrites it.
      guard.setBgmStatus(s % 4);
      log.Clear();
      const bool admitted = c.check(guard);
      const bool expected = c.admitted.count(s) > 0;
      EXPECT_EQ(admitted, expected) << c.name << " status " << s;
      std::vector<std::string> want;
      // An empty refusal text means that the refusal must be silent, as for CanStartPushYes at
      // status 5.
      if (!expected && *c.refusal) want.push_back("E:" + Expand(c.refusal, s));
      // Comparing the whole list also catches an admitted check that logs, or a refusal that logs
      // twice.
      EXPECT_EQ(log.TaggedWithSeverity("TovaPusherStatusCheck"), want) << c.name << " " << s;
      EXPECT_EQ(guard.pushStatus(), s);
      EXPECT_EQ(guard.bgmStatus(), s % 4);
    }
  }
}

// One row of the music table. needs_preview marks checks that must refuse push statuses 0 to 2
// whatever the music status is; the plain getters leave it false.
struct BgmCase {
  const char* name;
  Check check;
  bool needs_preview;
  std::set<int64_t> admitted_bgm;
  const char* refusal;
};

// Runs 7 checks over 12 push and 4 music statuses, 336 combinations in all.
TEST(TovaPusherStatusCheck, BackgroundMusicChecksOverEveryStatusPair) {
  const std::vector<BgmCase> cases = {
      {"CanStart", [](auto& g) { return g.checkBGMCanStart(); }, true, {0, 1, 2, 3}, ""},
      {"CanStop", [](auto& g) { return g.checkBGMCanStop(); }, true, {1, 2, 3},
       "TovaLivePusher BGM Not Start"},
      {"CanPause", [](auto& g) { return g.checkBGMCanPause(); }, true, {1},
       "TovaLivePusher BGM Not Start"},
      {"CanResume", [](auto& g) { return g.checkBGMCanResume(); }, true, {2},
       "TovaLivePusher BGM Not Pause"},
      {"CanChangeParam", [](auto& g) { return g.checkBGMCanChangeParam(); }, true, {0, 1, 2, 3},
       ""},
      {"IsPausing", [](auto& g) { return g.getBGMIsPausing(); }, false, {2}, ""},
      {"IsStoped", [](auto& g) { return g.getBGMIsStoped(); }, false, {0, 3}, ""},
  };
  api_testing::LogCapture log;
  for (const auto& c : cases) {
    for (int64_t s = 0; s < 12; ++s) {
      for (int64_t b = 0; b < 4; ++b) {
        TovaPusherStatusCheck guard;
        guard.setPushStatus(s);
        guard.setBgmStatus(b);
        log.Clear();
        const bool admitted = c.check(guard);
        std::vector<std::string> want;
        bool expected = c.admitted_bgm.count(b) > 0;
        // The preview condition takes precedence: for CanStop at push status 1 and music status 0,
        // only the "Not Init" line is expected and not the row's own refusal.
        if (c.needs_preview && s <= 2) {
          expected = false;
          want.push_back("E:TovaLivePusher Not Init");
        } else if (!expected && *c.refusal) {
          want.push_back(std::string("E:") + c.refusal);
        }
        EXPECT_EQ(admitted, expected) << c.name << " " << s << "/" << b;
        EXPECT_EQ(log.TaggedWithSeverity("TovaPusherStatusCheck"), want)
            << c.name << " " << s << "/" << b;
      }
    }
  }
}

}  // namespace
