/*
 * Keeps typed settings as text in two separately locked dictionaries. The PropertyDatabase setters
 * and getters pick a dictionary and its mutex by `first`, then let DataDiction convert between the
 * type and the text. A key has no recorded type, so it can be written as one type and read as
 * another. GetMediaDeviceState builds its digest from the same locked getters.
 */
#include "foundation/rtc_base/property_database.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace rtc {

DataDiction::DataDiction() = default;
DataDiction::~DataDiction() = default;

int DataDiction::SetInt(const std::string& key, int value) {
  // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes are enough.
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  values_[key] = text;
  return 0;
}

int DataDiction::SetBool(const std::string& key, bool value) {
  values_[key] = value ? "true" : "false";
  return 0;
}

int DataDiction::SetString(const std::string& key, const std::string& value) {
  values_[key] = value;
  return 0;
}

int DataDiction::GetInt(const std::string& key, int default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  std::istringstream stream(it->second);
  int value = 0;
  // Text without a leading number, such as "true", leaves 0 here and not default_value, which is
  // for absent keys alone. A number too large for int becomes the nearest int limit.
  stream >> value;
  return value;
}

bool DataDiction::GetBool(const std::string& key, bool default_value) const {
  auto it = values_.find(key);
  if (it == values_.end()) return default_value;
  // A flag stored with SetInt(key, 0) reads back as true, because its text is "0".
  return it->second != "false";
}

std::string DataDiction::GetString(const std::string& key,
                                   const std::string& default_value) const {
  auto it = values_.find(key);
  return it == values_.end() ? default_value : it->second;
}

PropertyDatabase* PropertyDatabase::Instance() {
  // The language runs this initialization once, even when several threads make the first call
  // together.
  static PropertyDatabase instance;
  return &instance;
}

PropertyDatabase::PropertyDatabase() = default;
PropertyDatabase::~PropertyDatabase() = default;

int PropertyDatabase::SetInt(bool first, const std::string& key, int value) {
  // The same `first` must choose both the mutex and the dictionary; a mismatch would touch a map
  // without its lock.
  std::lock_guard<std::mutex> lock(first ? first_mutex_ : second_mutex_);
  return (first ? first_ : second_).SetInt(key, value);
}

int PropertyDatabase::SetBool(bool first, const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(first ? first_mutex_ : second_mutex_);
  return (first ? first_ : second_).SetBool(key, value);
}

int PropertyDatabase::SetString(bool first, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(first ? first_mutex_ : second_mutex_);
  return (first ? first_ : second_).SetString(key, value);
}

int PropertyDatabase::GetInt(bool first, const std::string& key, int default_value) {
  std::lock_guard<std::mutex> lock(first ? first_mutex_ : second_mutex_);
  return (first ? first_ : second_).GetInt(key, default_value);
}

bool PropertyDatabase::GetBool(bool first, const std::string& key, bool default_value) {
  std::lock_guard<std::mutex> lock(first ? first_mutex_ : second_mutex_);
  return (first ? first_ : second_).GetBool(key, default_value);
}

std::string PropertyDatabase::GetString(bool first, const std::string& key,
                                        const std::string& default_value) {
  // The result is returned by value, so the copy is made before the lock is released.
  std::lock_guard<std::mutex> lock(first ? first_mutex_ : second_mutex_);
  return (first ? first_ : second_).GetString(key, default_value);
}

void PropertyDatabase::GetMediaDeviceState(MediaDeviceState* state) {
  if (state == nullptr) return;
  memset(state, 0, sizeof(*state));
  // No lock is held here: GetBool takes first_mutex_ itself, and std::mutex cannot be locked twice
  // by one thread.
  state->mic_open = GetBool(true, "mic.bOpen", false);
  state->mic_interrupted = GetBool(true, "mic.bInterrupt", false);
  state->cam_open = GetBool(true, "cam.bOpen", false);
  // The enable keys default to true and are inverted, so an empty database gives "not disabled"
  // and an all-false digest.
  state->audio_disabled = !GetBool(true, "audio.bEnable", true);
  state->video_disabled = !GetBool(true, "video.bEnable", true);
  state->app_background = GetBool(true, "app.bBackground", false);
  state->accompany_playing = GetBool(true, "audio.bAccompanyPlaying", false);
}

}  // namespace rtc
