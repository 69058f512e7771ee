/*
 * Tests the report parameters, the device facts behind them and the time texts against injected
 * platform facts, clocks and zones. ReportParamsTest overrides the device and the application;
 * DeviceIdTest starts each test with an empty private home to follow the stored device id. The
 * shared parameters and the cached facts outlive a test, so the fixtures reset them or rebuild the
 * common dictionary. A helper process shows what changes between processes and what stays.
 */
#include "diagnostics/report/zeno_live_event_report_common_params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "diagnostics/report/report_clock.h"
#include "diagnostics/report/testing/report_test_env.h"
#include "diagnostics/report/zeno_live_event_report_hardware_info.h"
#include "diagnostics/report/zeno_live_event_report_info_utils.h"
#include "diagnostics/report/zeno_live_event_report_string_tools.h"
#include "platform/defaults/defaults.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"
#include "platform/keychain/keychain.h"

namespace diagnostics {
namespace {

using testing::ScopedHome;
using testing::ScopedTimeZone;
using Info = ZenoLiveEventReportInfoUtils;
using Params = ZenoLiveEventReportCommonParams;

// 2024-03-05 13:05:09.042 UTC.
constexpr int64_t kAfternoonUtc = 1709643909042000;

// A missing key, or a value that is not text, yields a marker with the key's name, so a failed
// comparison says which key it was and no null is dereferenced.
std::string TextOf(const ReportDict& dict, const std::string& key) {
  const ReportValue* value = dict.Find(key);
  return value && value->string() ? *value->string() : "<missing " + key + ">";
}

// Runs the second-process helper and returns what it printed, by name.
std::map<std::string, std::string> RunChild(const std::string& bundle_id) {
  std::map<std::string, std::string> out;
  // The helper inherits the environment, including the private HOME, so it sees the same stored
  // data as the test. The quotes keep the shell from splitting the bundle id.
  const std::string command = std::string(LUMEN_REPORT_CHILD) + " '" + bundle_id + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return out;
  char line[512];
  while (fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Splits at the first '=', so "sesid=AB" is stored as "AB" under "sesid" and a value may
    // itself contain '='. Lines without one are skipped.
    const size_t eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // pclose() waits for the helper to end; 0 means it exited normally with status 0.
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

// Device facts injected through the platform overrides, undone afterwards.
class ReportParamsTest : public ::testing::Test {
 protected:
  // home_ is constructed before this runs and has set an application identity of its own, which
  // SetAppInfo() replaces here.
  void SetUp() override {
    plat::OverrideMachineName("iPhone14,2");
    plat::OverrideMobileOSVersion("17.1");
    plat::SetDeviceModelName("iPhone");
    plat::AppInfo app;
    app.bundle_id = "com.example.params";
    app.display_name = "Example";
    app.version = "42";
    app.short_version = "1.2";
    plat::SetAppInfo(app);
    // The brand is cached for the process, so without this the model name of an earlier test would
    // still be reported.
    ZenoLiveEventReportInfoUtils::resetForTesting();
  }
  void TearDown() override {
    plat::OverrideMachineName(std::nullopt);
    plat::OverrideMobileOSVersion(std::nullopt);
    plat::SetDeviceModelName(std::nullopt);
    plat::SetBatteryMonitoringEnabled(false);
    plat::SetBatteryLevel(std::nullopt);
    // Repeated here for a test that ends before it puts the real clock back.
    SetReportWallClockForTesting(nullptr);
    ZenoLiveEventReportInfoUtils::resetForTesting();
    // Comes after the overrides are gone, so the cached dictionary does not carry the injected
    // device into the next test. home_ is destroyed only later, so the device id is still read
    // from the private home.
    Params::shared().setupCommonParamDic();
  }
  ScopedHome home_{"com.example.params"};
};

TEST_F(ReportParamsTest, CommonKeysInOrderAndAbsentFactsLeftOut) {
  Params& params = Params::shared();
  // A dictionary kept from an earlier test would only get a new time, so the injected facts need
  // an explicit build.
  params.setupCommonParamDic();
  const ReportDict common = params.getCommonParamsDic();
  EXPECT_EQ(common.Keys(),
            (std::vector<std::string>{"livesdkv", "lv", "tt", "den", "osn", "osv", "duuid", "app_id",
                                      "app_n", "sesid", "zone", "module", "time"}));
  // Pins the SDK version as text; a new kLumenSdkVersion has to be entered here too.
  EXPECT_EQ(TextOf(common, "livesdkv"), "4.4.8");
  EXPECT_EQ(TextOf(common, "lv"), "1.0.0");
  EXPECT_EQ(TextOf(common, "tt"), "phone");
  EXPECT_EQ(TextOf(common, "den"), "iPhone14,2");
  EXPECT_EQ(TextOf(common, "osn"), "iOS");
  EXPECT_EQ(TextOf(common, "osv"), "17.1");
  EXPECT_EQ(TextOf(common, "duuid"), Info::getPhoneUUID());
  EXPECT_EQ(TextOf(common, "app_id"), "com.example.params");
  EXPECT_EQ(TextOf(common, "app_n"), "Example");
  EXPECT_TRUE(std::regex_match(TextOf(common, "sesid"),
                               std::regex("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")));
  // Compared with zone() and not with fixed text, because the zone was taken from the machine when
  // the shared instance was made.
  EXPECT_EQ(TextOf(common, "zone"), params.zone());
  EXPECT_EQ(TextOf(common, "module"), "ZenoLiveSDK");

  // No bundle id: no "app_id"; no device model: no "den".
  plat::SetAppInfo(plat::AppInfo{});
  plat::OverrideMachineName("");
  // The changed facts show only after a rebuild. Of the 13 keys "den" and "app_id" go, while
  // "app_n" stays although the name is now empty, because it is set unconditionally.
  params.setupCommonParamDic();
  EXPECT_EQ(params.getCommonParamsDic().Keys(),
            (std::vector<std::string>{"livesdkv", "lv", "tt", "osn", "osv", "duuid", "app_n", "sesid",
                                      "zone", "module", "time"}));
}

TEST_F(ReportParamsTest, SessionIsPerProcessAndTimeIsWrittenAtEachCall) {
  int64_t now = kAfternoonUtc;
  // Captures by reference, so adding to `now` moves the clock the parameters read.
  SetReportWallClockForTesting([&now] { return now; });
  ScopedTimeZone zone("UTC0");
  Params& params = Params::shared();
  const ReportDict first = params.getCommonParamsDic();
  // 42000 + 1500 = 43500 microseconds past the second, and the text shows .043: this format drops
  // the half millisecond and does not round it.
  now += 1500;  // 1.5 ms later
  const ReportDict second = params.getCommonParamsDic();
  EXPECT_EQ(TextOf(first, "sesid"), TextOf(second, "sesid"));
  EXPECT_EQ(TextOf(first, "time"), "2024-03-05 13:05:09.042");
  EXPECT_EQ(TextOf(second, "time"), "2024-03-05 13:05:09.043");
  // On the real clock only the shape of the text can be checked.
  SetReportWallClockForTesting(nullptr);
  const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)");
  EXPECT_TRUE(std::regex_match(TextOf(params.getCommonParamsDic(), "time"), form));

  // Another process of the same application: a new session, the same device.
  const auto child = RunChild("com.example.params");
  // An assertion, because at() below would throw if the helper printed no session.
  ASSERT_EQ(child.count("sesid"), 1u);
  EXPECT_NE(child.at("sesid"), params.sessionId());
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(child.at("sesid").size(), 36u);
  EXPECT_EQ(child.at("duuid"), Info::getPhoneUUID());
}

TEST_F(ReportParamsTest, OnceParameters) {
  // The once dictionary is built at the first request and no fixture rebuilds it. This is the one
  // test in the file that asks for it, so it holds the facts set in SetUp().
  const ReportDict once = Params::shared().getCommonOnceParamDic();
  EXPECT_EQ(once.Keys(), (std::vector<std::string>{"cp", "ci", "gi", "gl_v", "db", "dma"}));
#if defined(__x86_64__)
  // The processor name is chosen at compile time, so the expected text depends on the build.
  EXPECT_EQ(TextOf(once, "cp"), "x86_64");
#endif
  EXPECT_EQ(TextOf(once, "ci"), "unSupport");
  EXPECT_EQ(TextOf(once, "gi"), "unSupport");
  // Mesa's surfaceless platform makes ES 3 contexts.
  EXPECT_EQ(TextOf(once, "gl_v"), "3");
  EXPECT_EQ(Info::getOpenGLVersion(), "3");
  EXPECT_EQ(TextOf(once, "db"), "iPhone");
  EXPECT_EQ(TextOf(once, "dma"), "Apple");
}

TEST_F(ReportParamsTest, CyclistValuesInFixedForm) {
  // Admits no minus sign, so CPU and memory must not be negative; the battery value is compared
  // separately because -1 stands for an unknown level.
  const std::regex fixed(R"(^\d+\.\d{6}$)");
  ReportDict cyclist = Params::shared().getCommonCyclistParamDic();
  EXPECT_EQ(cyclist.Keys(), (std::vector<std::string>{"cpu", "mem", "ele"}));
  EXPECT_TRUE(std::regex_match(TextOf(cyclist, "cpu"), fixed)) << TextOf(cyclist, "cpu");
  EXPECT_TRUE(std::regex_match(TextOf(cyclist, "mem"), fixed)) << TextOf(cyclist, "mem");
  EXPECT_GT(std::stod(TextOf(cyclist, "mem")), 0.0);
  EXPECT_EQ(TextOf(cyclist, "ele"), "-1.000000");

  plat::SetBatteryLevel(1.0f);
  // A known level alone is not enough: monitoring is still off, so the reading stays at -1.
  EXPECT_EQ(TextOf(Params::shared().getCommonCyclistParamDic(), "ele"), "-1.000000");
  plat::SetBatteryMonitoringEnabled(true);
  EXPECT_EQ(TextOf(Params::shared().getCommonCyclistParamDic(), "ele"), "1.000000");
  plat::SetBatteryLevel(0.5f);
  EXPECT_EQ(ZenoLiveEventReportHardwareInfo::getCurrentElectric(), 0.5f);
}

TEST_F(ReportParamsTest, PropertiesHaveNineKeysAndAFreshUniqueId) {
  const ReportDict first = Info::getCommomProperties();
  const ReportDict second = Info::getCommomProperties();
  EXPECT_EQ(first.Keys(), (std::vector<std::string>{"unique_id", "device_id", "app_id", "app_n",
                                                    "app_v", "osn", "osv", "brand", "den"}));
  // Upper case, unlike the device id: the unique id only loses its hyphens and keeps its letters
  // as they came.
  const std::regex hex32("^[0-9A-F]{32}$");
  EXPECT_TRUE(std::regex_match(TextOf(first, "unique_id"), hex32)) << TextOf(first, "unique_id");
  EXPECT_NE(TextOf(first, "unique_id"), TextOf(second, "unique_id"));
  EXPECT_EQ(TextOf(first, "device_id"), Info::getPhoneUUID());
  EXPECT_EQ(TextOf(first, "app_id"), "com.example.params");
  EXPECT_EQ(TextOf(first, "app_n"), "Example");
  // The short version "1.2" is preferred to the version "42" from SetUp().
  EXPECT_EQ(TextOf(first, "app_v"), "1.2");
  EXPECT_EQ(TextOf(first, "osn"), "iOS");
  EXPECT_EQ(TextOf(first, "osv"), "17.1");
  EXPECT_EQ(TextOf(first, "brand"), "iPhone");
  EXPECT_EQ(TextOf(first, "den"), "iPhone14,2");
}

TEST_F(ReportParamsTest, ShortKeysAndEventIds) {
  // The texts are repeated as literals, so a changed key or event id fails here.
  const std::pair<std::string, std::string> keys[] = {
      {Params::getSDKVersionkey(), "av"},     {Params::getSubModuleNamekey(), "md"},
      {Params::getSessionIdkey(), "ri"},      {Params::getTraceIdkey(), "ti"},
      {Params::getRequestIdkey(), "reqid"},   {Params::getUserIdkey(), "uid"},
      {Params::getRoomIdkey(), "rid"},        {Params::getVideoUrlkey(), "vu"},
      {Params::getVideoTypekey(), "vt"},      {Params::getEnvironmentTypeKey(), "se"},
      {Params::getCorvanAppIdKey(), "zeno_app_id"}, {Params::getRoleKey(), "role"},
  };
  for (const auto& [got, want] : keys) EXPECT_EQ(got, want);
  EXPECT_EQ(Params::getOnceEventId(), 6001);
  EXPECT_EQ(Params::getCyclistEventId(), 6002);
  EXPECT_EQ(Params::getCrashEventId(), 6005);
  EXPECT_EQ(Params::shared().getCommonParamsString(), std::nullopt);
}

TEST_F(ReportParamsTest, DisplayNameAndVersionFallBackToEmpty) {
  // Four inputs, then the expected display name and version.
  struct Case {
    const char* display_name;
    const char* bundle_name;
    const char* short_version;
    const char* version;
    const char* name;
    const char* app_v;
  };
  // The first row has both candidates and takes the preferred one, the second has only the
  // fallback, the third has neither and gives empty text.
  const Case cases[] = {{"Shown", "Bundle", "1.2", "42", "Shown", "1.2"},
                        {"", "Bundle", "", "42", "Bundle", "42"},
                        {"", "", "", "", "", ""}};
  for (const Case& c : cases) {
    plat::AppInfo app;
    app.bundle_id = "com.example.params";
    app.display_name = c.display_name;
    app.bundle_name = c.bundle_name;
    app.short_version = c.short_version;
    app.version = c.version;
    plat::SetAppInfo(app);
    // No reset is needed between rows, since the application's identity is read at each call.
    EXPECT_EQ(Info::getAppDisplayName(), c.name);
    EXPECT_EQ(Info::getAppVersion(), c.app_v);
  }
}

TEST_F(ReportParamsTest, TerminalTypeAndBrandReadOncePerProcess) {
  // "iPad mini iPhone" contains both words and gives "phone" because that one is looked for first.
  // A name with neither word also gives "phone".
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone", "phone"}, {"iPad", "pad"}, {"iPad mini iPhone", "phone"},
      {"Linux", "phone"},  {"", "phone"},
  };
  for (const auto& [model, type] : cases) {
    EXPECT_EQ(Info::terminalTypeForModel(model), type) << model;
  }
  plat::SetDeviceModelName("iPad");
  // Drops the brand cached so far, so that the next read sees "iPad".
  Info::resetForTesting();
  EXPECT_EQ(Info::getDeviceBrand(), "iPad");
  EXPECT_EQ(Info::getTerminalType(), "pad");
  plat::SetDeviceModelName("iPhone");
  EXPECT_EQ(Info::getDeviceBrand(), "iPad");  // kept from the first read
  // The platform's default model name gives "phone".
  plat::SetDeviceModelName(std::nullopt);
  Info::resetForTesting();
  EXPECT_EQ(Info::getDeviceBrand(), "Linux");
  EXPECT_EQ(Info::getTerminalType(), "phone");
}

TEST(ReportTimeZoneTest, FullOffsetFromTheLocalZone) {
  // POSIX zone texts count westward, so the sign turns round: "XST-8" lies 8 hours east and gives
  // "UTC+8", while "NST+3:30" gives "UTC-3:30".
  const std::pair<const char*, const char*> cases[] = {
      {"XST-8", "UTC+8"},     {"EST+5", "UTC-5"},     {"IST-5:30", "UTC+5:30"},
      {"XST-11", "UTC+11"},   {"UTC0", "UTC+0"},      {"NST+3:30", "UTC-3:30"},
      {"XST-5:45", "UTC+5:45"},
  };
  for (const auto& [tz, text] : cases) {
    ScopedTimeZone zone(tz);
    // Asks for the zone afresh; zone() would return the one kept since the instance was made.
    EXPECT_EQ(Params::shared().getTimeZone(), text) << tz;
  }
}

TEST(ReportTimeFormatTest, TwentyFourHourClockAndMilliseconds) {
  ScopedTimeZone zone("UTC0");
  SetReportWallClockForTesting([] { return kAfternoonUtc; });
  // This format puts a space before the milliseconds, where timeStamp() puts a dot.
  EXPECT_EQ(ZenoLiveEventReportStringTools::getCurrentTimeFormat(), "2024-03-05 13:05:09 042");
  EXPECT_EQ(ZenoLiveEventReportStringTools::getCurrentzTimeStamp(), "1709643909042");
  EXPECT_EQ(Params::shared().timeStamp(), "2024-03-05 13:05:09.042");
  // 42600 microseconds past the second become 43 ms here, whereas timeStamp() cuts the fraction
  // off.
  SetReportWallClockForTesting([] { return kAfternoonUtc + 600; });  // rounded to the nearest
  EXPECT_EQ(ZenoLiveEventReportStringTools::getCurrentzTimeStamp(), "1709643909043");
  SetReportWallClockForTesting(nullptr);
}

class DeviceIdTest : public ::testing::Test {
 protected:
  // The setting belongs to the process, so a test that turned the vendor identifier off must not
  // leave it off for the next.
  void TearDown() override { plat::SetVendorIdentifierAvailable(true); }
  ScopedHome home_{"com.example.deviceid"};
};

TEST_F(DeviceIdTest, StableAcrossCallsAndProcesses) {
  const std::string id = Info::getPhoneUUID();
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
  // The first call stored the id, so this one is answered from the defaults.
  EXPECT_EQ(Info::getPhoneUUID(), id);
  // The vendor identifier it came from, without hyphens and lower-cased.
  std::string vendor = plat::VendorIdentifier().value_or("");
  std::string compact;
  // Applies the rule independently of the code under test: "AB-1C" becomes "ab1c". The cast keeps
  // a negative char away from tolower().
  for (char c : vendor) {
    if (c != '-') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(id, compact);
  EXPECT_EQ(plat::DefaultsString(kDeviceIdDefaultsKey), id);
  EXPECT_EQ(plat::KeychainRead(kDeviceIdKeychainService, kDeviceIdKeychainAccount), id);
  // The helper has the same home and bundle id, so it finds the stored id and does not make one.
  EXPECT_EQ(RunChild("com.example.deviceid").at("duuid"), id);

  struct stat st{};
  ASSERT_EQ(stat(plat::KeychainFilePath().c_str(), &st), 0);
  // The mask removes the file type bits; what remains must let the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeviceIdTest, KeychainRestoresTheDefaultsEntry) {
  // Without a vendor identifier the id is random, so getting the same one back below proves that
  // it came from the keychain.
  plat::SetVendorIdentifierAvailable(false);
  const std::string id = Info::getPhoneUUID();
  ASSERT_TRUE(plat::RemoveDefaultsValue(kDeviceIdDefaultsKey));
  EXPECT_EQ(Info::getPhoneUUID(), id);
  // The lookup also writes the id back, so later calls find it in the defaults again.
  EXPECT_EQ(plat::DefaultsString(kDeviceIdDefaultsKey), id);
}

TEST_F(DeviceIdTest, WithoutVendorIdARandomIdIsKept) {
  plat::SetVendorIdentifierAvailable(false);
  const std::string id = Info::getPhoneUUID();
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
  EXPECT_EQ(Info::getPhoneUUID(), id);
  EXPECT_EQ(plat::KeychainRead(kDeviceIdKeychainService, kDeviceIdKeychainAccount), id);
  plat::SetVendorIdentifierAvailable(true);
  // The vendor identifier is consulted only when neither store has an id.
  EXPECT_EQ(Info::getPhoneUUID(), id);  // kept, not replaced by the vendor's
  // A new installation without a vendor id gets another random one.
  ScopedHome other("com.example.deviceid");
  // Needed again, because the identifier was made available a few steps above.
  plat::SetVendorIdentifierAvailable(false);
  EXPECT_NE(Info::getPhoneUUID(), id);
}

TEST_F(DeviceIdTest, AFailedKeychainWriteLeavesTheIdInTheDefaults) {
  // No directory can be created under /proc, even by root, so the keychain write is sure to fail.
  plat::SetKeychainDirectory("/proc/lumen-no-such-dir/keychains");
  const std::string id = Info::getPhoneUUID();
  EXPECT_EQ(Info::getPhoneUUID(), id);
  EXPECT_EQ(plat::DefaultsString(kDeviceIdDefaultsKey), id);
  EXPECT_EQ(plat::KeychainRead(kDeviceIdKeychainService, kDeviceIdKeychainAccount), std::nullopt);
  plat::SetKeychainDirectory("");
}

}  // namespace
}  // namespace diagnostics
