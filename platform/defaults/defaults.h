#pragma once
// The application's user defaults: values by key, kept in one JSON object in
// "<data directory>/defaults.json" (plat/fs), mode 0600. Every change
// rewrites the file atomically; every read reads it, so other processes of the
// same application see each other's changes. An unreadable or malformed file
// reads as empty. Thread-safe.
#include <optional>
#include <string>

namespace plat {

// The string stored under `key`; std::nullopt when there is none (or the
// value is not a string).
std::optional<std::string> DefaultsString(const std::string& key);
// Stores `value` under `key`, replacing any value. False when the file could
// not be written.
bool SetDefaultsString(const std::string& key, const std::string& value);
// Removes the value under `key`. False when the file could not be written.
bool RemoveDefaultsValue(const std::string& key);

// The file the values are kept in.
std::string DefaultsFilePath();

}  // namespace plat
