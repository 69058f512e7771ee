#pragma once
// The application's directories and identity, settable by the host.
//   caches:    $HOME/Library/Caches (the foundation's caches root)
//   documents: $HOME/Documents, created on first use
//   data:      $HOME/Library/Application Support/<bundle id>, created on first use
// A directory set by the host is created on first use as well.
#include <string>

namespace plat {

std::string CachesDirectory();
std::string DocumentsDirectory();
std::string DataDirectory();

// Empty text restores the default.
void SetCachesDirectory(const std::string& path);
void SetDocumentsDirectory(const std::string& path);
void SetDataDirectory(const std::string& path);

struct AppInfo {
  std::string bundle_id;          // default: the executable's file name
  std::string display_name;       // default: ""
  std::string version;            // build version; default: ""
  // Empty: $LUMEN_RESOURCE_DIR when set and not empty, else the executable's
  // directory. A directory given here wins over the variable.
  std::string resource_directory;
  // Added later; initialised so that older four-field initialisers stay valid.
  std::string bundle_name{};      // short name; default: ""
  std::string short_version{};    // release version ("1.2"); default: ""
};

AppInfo GetAppInfo();
void SetAppInfo(const AppInfo& info);
// Back to the defaults above, directories included.
void ResetFileSystemForTesting();

// Creates `path` and its missing parents (mode 0755); true when it is a
// directory afterwards.
bool CreateDirectories(const std::string& path);
bool DirectoryExists(const std::string& path);
bool PathExists(const std::string& path);

// Writes `contents` to `path` through a temporary file beside it that is
// flushed and renamed over `path`, so readers see the old or the new file
// whole. The file gets `mode`. False when any step fails (nothing is left
// behind then).
bool WriteFileAtomically(const std::string& path, const std::string& contents, unsigned mode);
// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* contents);

}  // namespace plat
