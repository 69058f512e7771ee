/*
 * Checks the text store through its public calls: conversions between types, the device-state
 * digest, the split between the two dictionaries, and use from several threads. Most tests build a
 * local PropertyDatabase so that they start empty. The thread test uses the process-wide instance,
 * whose keys outlive it.
 */
#include "foundation/rtc_base/property_database.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

namespace rtc {
namespace {

// Puts the flags in declaration order, so that a test can name a flag by its index: 0 is mic_open
// and 6 is accompany_playing.
std::array<bool, 7> Flags(const MediaDeviceState& s) {
  return {s.mic_open,       s.mic_interrupted, s.cam_open,         s.audio_disabled,
          s.video_disabled, s.app_background,  s.accompany_playing};
}

// Each value is written through one setter and read back through all three getters, which shows
// how text of one type looks to the others.
TEST(PropertyDatabaseTest, TextConversions) {
  PropertyDatabase db;
  db.SetInt(true, "int.zero", 0);
  db.SetInt(true, "int.negative", -42);
  db.SetBool(true, "bool.true", true);
  db.SetBool(true, "bool.false", false);
  db.SetString(true, "s.prefix", "12abc");
  db.SetString(true, "s.letters", "abc");
  db.SetString(true, "s.space", "  7");
  db.SetString(true, "s.empty", "");
  db.SetString(true, "s.one", "1");

  const struct {
    const char* key;
    int as_int;
    bool as_bool;
    const char* as_string;
  } cases[] = {
      {"int.zero", 0, true, "0"},  // only "false" reads as false
      {"int.negative", -42, true, "-42"},
      {"bool.true", 0, true, "true"},
      {"bool.false", 0, false, "false"},
      {"s.prefix", 12, true, "12abc"},
      {"s.letters", 0, true, "abc"},
      {"s.space", 7, true, "  7"},
      {"s.empty", 0, true, ""},
      {"s.one", 1, true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The default 99 is no row's expected value, so a 0 here proves that the text was found and
    // parsed as 0.
    EXPECT_EQ(db.GetInt(true, c.key, 99), c.as_int);
    // The default is false, so the rows that expect true can pass only if the stored text was
    // read.
    EXPECT_EQ(db.GetBool(true, c.key, false), c.as_bool);
    EXPECT_EQ(db.GetString(true, c.key, "default"), c.as_string);
  }
  // Absent keys give the caller's default.
  EXPECT_EQ(db.GetInt(true, "missing", 99), 99);
  EXPECT_TRUE(db.GetBool(true, "missing", true));
  EXPECT_EQ(db.GetString(true, "missing", "default"), "default");
  // Overwriting keeps the last value.
  db.SetInt(true, "int.zero", 5);
  EXPECT_EQ(db.GetInt(true, "int.zero", 0), 5);
}

TEST(PropertyDatabaseTest, MediaDeviceStateDigest) {
  PropertyDatabase db;
  MediaDeviceState state;
  // Fills the struct with ones first, so the all-false result below shows that the call overwrites
  // old contents.
  memset(&state, 0xFF, sizeof(state));
  db.GetMediaDeviceState(&state);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(Flags(state)[i]) << i;

  db.SetBool(true, "mic.bInterrupt", true);
  db.GetMediaDeviceState(&state);
  // Index 1 is mic_interrupted; the other six flags must not react to its key.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Flags(state)[i], i == 1) << i;

  // Lists the remaining six keys with the value that raises each flag. The two enable keys need
  // false, because their flags are inverted.
  const struct {
    const char* key;
    bool value;
    int flag;
  } cases[] = {
      {"mic.bOpen", true, 0},      {"cam.bOpen", true, 2},
      {"audio.bEnable", false, 3}, {"video.bEnable", false, 4},
      {"app.bBackground", true, 5}, {"audio.bAccompanyPlaying", true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A new database for each row keeps a flag raised by an earlier row from showing up in this
    // one.
    PropertyDatabase fresh;
    fresh.SetBool(true, c.key, c.value);
    fresh.GetMediaDeviceState(&state);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Flags(state)[i], i == c.flag) << i;
  }
}

TEST(PropertyDatabaseTest, SecondDictionaryIsSeparate) {
  PropertyDatabase db;
  // Writes go to the second dictionary with values that differ from the defaults used below, so a
  // leak into the first would be seen.
  db.SetBool(false, "app.bBackground", true);
  db.SetInt(false, "mic.iErrorCode", 6);
  db.SetString(false, "mic.sPortName", "headset");
  EXPECT_FALSE(db.GetBool(true, "app.bBackground", false));
  EXPECT_EQ(db.GetInt(true, "mic.iErrorCode", 0), 0);
  EXPECT_EQ(db.GetString(true, "mic.sPortName", ""), "");
  MediaDeviceState state;
  // The digest reads the first dictionary alone, so app_background stays false.
  db.GetMediaDeviceState(&state);
  EXPECT_FALSE(state.app_background);
  EXPECT_TRUE(db.GetBool(false, "app.bBackground", false));
  EXPECT_EQ(db.GetInt(false, "mic.iErrorCode", 0), 6);
}

TEST(PropertyDatabaseTest, InstanceIsSharedAndUsableFromManyThreads) {
  PropertyDatabase* db = PropertyDatabase::Instance();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db, PropertyDatabase::Instance());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([db, t] {
      std::string key = "thread." + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        db->SetInt(true, key, i);
        db->SetString(true, "shared", key);
        // Each thread has its own key, so it must read back exactly what it just wrote, whatever
        // the others do.
        EXPECT_EQ(db->GetInt(true, key, -1), i);
        // The result is not checked, since another thread may have replaced the shared value in
        // between.
        db->GetString(true, "shared", "");
      }
    });
  }
  // Joining first makes the last write of thread 3, i = 1999, visible to the check below.
  for (auto& th : threads) th.join();
  EXPECT_EQ(db->GetInt(true, "thread.3", -1), 1999);
}

}  // namespace
}  // namespace rtc
