/*
 * Checks the base class behaviour through a fake device, comparing both the results and the
 * captured log text. The expected lines contain the device's address, which ties each message to
 * the object that logged it. A change to the log wording or prefix has to be made here as well.
 */
#include "audio/device/audio_device_generic.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "foundation/rtc_base/testing/log_capture.h"
#include "audio/device/fake_audio_device_for_test.h"

namespace webrtc {
namespace {

// Streams the pointer as const void*, so the expected text follows the standard library's own
// pointer format instead of a fixed one.
std::string Address(const void* p) {
  std::ostringstream ss;
  ss << p;
  return ss.str();
}

// The eleven "Not supported" defaults: result and one error line each.
TEST(AudioDeviceGenericTest, DefaultsAreNotSupported) {
  // An int result lets one table cover all return types: false becomes 0, and the void method's
  // lambda returns 0 itself, so for that case only the log checks mean anything.
  struct Case {
    const char* name;
    std::function<int(AudioDeviceGeneric&)> call;
    int expected;
  };
  const Case cases[] = {
      {"SetRecordingSampleRate", [](AudioDeviceGeneric& d) { return d.SetRecordingSampleRate(48000); }, -1},
      {"SetPlayoutSampleRate", [](AudioDeviceGeneric& d) { return d.SetPlayoutSampleRate(48000); }, -1},
      {"SoundDeviceControl", [](AudioDeviceGeneric& d) { return d.SoundDeviceControl(1, 2, 3, 4); }, -1},
      {"BuiltInAGCIsAvailable", [](AudioDeviceGeneric& d) { return int{d.BuiltInAGCIsAvailable()}; }, 0},
      {"BuiltInNSIsAvailable", [](AudioDeviceGeneric& d) { return int{d.BuiltInNSIsAvailable()}; }, 0},
      {"IsHardwareEarbackSupported", [](AudioDeviceGeneric& d) { return int{d.IsHardwareEarbackSupported()}; }, 0},
      {"EnableHardwareEarback", [](AudioDeviceGeneric& d) { return d.EnableHardwareEarback(true); }, -1},
      {"SetHardwareEarbackVolume", [](AudioDeviceGeneric& d) { return d.SetHardwareEarbackVolume(50); }, -1},
      {"SetBackgroundState", [](AudioDeviceGeneric& d) { d.SetBackgroundState(true); return 0; }, 0},
      {"EnableBuiltInAGC", [](AudioDeviceGeneric& d) { return d.EnableBuiltInAGC(true); }, -1},
      {"EnableBuiltInNS", [](AudioDeviceGeneric& d) { return d.EnableBuiltInNS(true); }, -1},
  };
  FakeAudioDevice device;
  for (const Case& c : cases) {
    // Created anew for each case and before the call, so the counts cover that call alone.
    rtc::LogCapture log;
    EXPECT_EQ(c.call(device), c.expected) << c.name;
    const std::string line = "<A><DM> [" + Address(&device) + "] [Func:" + c.name +
                             "] Not supported on this platform";
    // Counting the bare message also catches an extra line logged under another method name, which
    // the full-line count would miss.
    EXPECT_EQ(log.Count("Not supported on this platform"), 1u) << c.name;
    // ASSERT rather than EXPECT, because the next statement indexes element 0 and needs a match to
    // exist.
    ASSERT_EQ(log.Count(line), 1u) << c.name;
    EXPECT_NE(log.Matching(line)[0].find("[E] "), std::string::npos) << log.Matching(line)[0];
  }
}

// The overrides are empty because only the object's address matters to the test.
class NullListener : public IAudioDeviceEventListener {
 public:
  void OnAudioDeviceChanged(int32_t) override {}
  void OnAudioDeviceInterrupted(bool) override {}
  void OnAudioSourceChanged() override {}
  void OnAudioDeviceReserved1(int32_t) override {}
  void OnAudioDeviceReserved2(int32_t) override {}
  void IOSAudioRouteChangeCallback(int32_t) override {}
};

TEST(AudioDeviceGenericTest, EventListenerIsStoredLoggedAndCleared) {
  FakeAudioDevice device;
  NullListener listener;
  rtc::LogCapture log;
  device.SetAudioDeviceEventListener(&listener);
  EXPECT_EQ(device.Listener(), &listener);
  const std::string line = "<A><DM> [" + Address(&device) +
                           "] [Func:SetAudioDeviceEventListener] AudioDeviceEventListener: " +
                           Address(&listener);
  EXPECT_EQ(log.Count(line), 1u);
  device.SetAudioDeviceEventListener(nullptr);
  EXPECT_EQ(device.Listener(), nullptr);
  // One capture spans both calls, so a count of 2 shows that clearing with null is logged as well.
  EXPECT_EQ(log.Count("AudioDeviceEventListener: "), 2u);
}

}  // namespace
}  // namespace webrtc
