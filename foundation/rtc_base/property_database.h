// Process-wide text key/value store of device state (microphone, speaker,
// audio session, application). Values are stored as text and converted on
// access; keys are never removed.
#ifndef FOUNDATION_RTC_BASE_PROPERTY_DATABASE_H_
#define FOUNDATION_RTC_BASE_PROPERTY_DATABASE_H_

#include <map>
#include <mutex>
#include <string>

namespace rtc {

// Digest of the device-state keys, in this order.
struct MediaDeviceState {
  bool mic_open;           // "mic.bOpen"
  bool mic_interrupted;    // "mic.bInterrupt"
  bool cam_open;           // "cam.bOpen"
  bool audio_disabled;     // not "audio.bEnable"
  bool video_disabled;     // not "video.bEnable"
  bool app_background;     // "app.bBackground"
  bool accompany_playing;  // "audio.bAccompanyPlaying"
};

// One ordered dictionary, without locking.
class DataDiction {
 public:
  DataDiction();
  virtual ~DataDiction();

  int SetInt(const std::string& key, int value);
  int SetBool(const std::string& key, bool value);
  int SetString(const std::string& key, const std::string& value);
  // Longest decimal prefix after white space; 0 when there is none.
  int GetInt(const std::string& key, int default_value) const;
  // True unless the stored text is exactly "false".
  bool GetBool(const std::string& key, bool default_value) const;
  std::string GetString(const std::string& key, const std::string& default_value) const;

 private:
  std::map<std::string, std::string> values_;
};

// Two dictionaries, each with its own mutex held for one call. `first`
// selects the first one; every user of the system passes true.
class PropertyDatabase {
 public:
  static PropertyDatabase* Instance();

  PropertyDatabase();
  virtual ~PropertyDatabase();
  PropertyDatabase(const PropertyDatabase&) = delete;
  PropertyDatabase& operator=(const PropertyDatabase&) = delete;

  int SetInt(bool first, const std::string& key, int value);
  int SetBool(bool first, const std::string& key, bool value);
  int SetString(bool first, const std::string& key, const std::string& value);
  int GetInt(bool first, const std::string& key, int default_value);
  bool GetBool(bool first, const std::string& key, bool default_value);
  std::string GetString(bool first, const std::string& key, const std::string& default_value);

  // Zeroes *state, then reads the seven flags from the first dictionary, each
  // under the lock separately (not a consistent snapshot).
  void GetMediaDeviceState(MediaDeviceState* state);

 private:
  DataDiction first_;
  std::mutex first_mutex_;
  DataDiction second_;
  std::mutex second_mutex_;
};

}  // namespace rtc

#endif  // FOUNDATION_RTC_BASE_PROPERTY_DATABASE_H_
