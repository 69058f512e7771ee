#pragma once
// The application's private keychain: generic items found by service and
// account, whose data is text. Kept as one JSON file of mode 0600 in a
// directory of mode 0700:
//   "$XDG_DATA_HOME/lumen/keychains/<bundle id>.json"
// ($XDG_DATA_HOME defaults to "$HOME/.local/share"). Unlike the user defaults
// it lives outside the application's data directory. Thread-safe.
#include <optional>
#include <string>

namespace plat {

// The item's data; std::nullopt when there is no item or it cannot be read.
std::optional<std::string> KeychainRead(const std::string& service, const std::string& account);
// Adds the item or replaces its data. False when it could not be stored.
bool KeychainWrite(const std::string& service, const std::string& account,
                   const std::string& data);
// Removes the item. False when the store could not be written.
bool KeychainDelete(const std::string& service, const std::string& account);

// The file of this application's items.
std::string KeychainFilePath();
// The directory holding the files; empty text restores the default.
void SetKeychainDirectory(const std::string& path);
std::string KeychainDirectory();

}  // namespace plat
