#pragma once
// The application's directories and identity, settable by the host.
//   caches:    $HOME/Library/Caches (the foundation's caches root)
//   documents: $HOME/Documents, created on first use
//   data:      $HOME/Library/Application Support/<bundle id>, created on first use
// A directory set by the host is created on first use as well.
#include <cstddef>
#include <optional>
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
  std::string executable_name{};  // default (empty): the executable's file name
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

// App-group containers: one directory (mode 0700) per group identifier under
// a root shared by the processes of the group. The root is
// $LUMEN_SHARED_ROOT when set, else $XDG_RUNTIME_DIR/lumen-appgroups, else
// $HOME/.cache/lumen-appgroups (made with mode 0700); a root set here wins.
std::string AppGroupRoot();
void SetAppGroupRootForTesting(const std::optional<std::string>& root);
// The container of `group`, made when missing; empty for an identifier that
// is empty, ".", "..", or holds '/' or a NUL, or when it cannot be made.
std::string ContainerPathForAppGroup(const std::string& group);
// Makes every missing directory of `path` with mode 0700.
bool CreatePrivateDirectories(const std::string& path);
// Reads at most `max_bytes`; false when the file is missing, unreadable or
// larger (nothing is read then).
bool ReadFileAtMost(const std::string& path, size_t max_bytes, std::string* contents);

}  // namespace plat
