/*
 * Works out the directories and the identity the application uses, and offers small file
 * operations on top of POSIX calls. Values set at run time come first; otherwise a path is derived
 * from the environment or from the location of the executable. The chosen directories and the
 * application info share one lock, while the app group root has its own. Failures come back as
 * false or as an empty string, and the readers fill their output only on success.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace plat {
namespace {

struct FsState {
  std::mutex lock;
  std::string caches;
  std::string documents;
  std::string data;
  bool app_set = false;
  AppInfo app;
};

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit.
FsState& State() {
  static FsState* state = new FsState();
  return *state;
}

std::string Home() {
  const char* home = getenv("HOME");
  return home ? home : "";
}

std::string ExecutablePath() {
  char buf[4096];
  // readlink adds no terminator; the byte held back leaves room for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

AppInfo DefaultAppInfo() {
  AppInfo info;
  const std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  // "/opt/app/bin/tool" gives "tool".
  info.bundle_id = slash == std::string::npos ? exe : exe.substr(slash + 1);
  return info;
}

std::string DefaultResourceDirectory() {
  const char* env = getenv("LUMEN_RESOURCE_DIR");
  if (env && *env) return env;
  const std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

AppInfo CurrentAppInfo() {
  std::lock_guard<std::mutex> l(State().lock);
  // The flag, not an empty field, tells whether info was set, so info with an empty identifier is
  // kept. DefaultAppInfo() may run under the lock because it does not take it.
  if (!State().app_set) {
    State().app = DefaultAppInfo();
    State().app_set = true;
  }
  return State().app;
}

// Returns the field that the member pointer selects, or `fallback` while it is empty. Setting a
// directory to "" therefore brings its default back.
std::string Chosen(std::string FsState::*field, const std::string& fallback) {
  std::string path;
  {
    std::lock_guard<std::mutex> l(State().lock);
    path = State().*field;
  }
  return path.empty() ? fallback : path;
}

}  // namespace

// Only names the directory; unlike the two functions below, it does not create it.
std::string CachesDirectory() { return Chosen(&FsState::caches, Home() + "/Library/Caches"); }

std::string DocumentsDirectory() {
  const std::string path = Chosen(&FsState::documents, Home() + "/Documents");
  CreateDirectories(path);
  return path;
}

std::string DataDirectory() {
  // Built before Chosen() locks, since CurrentAppInfo() takes the same non-recursive mutex.
  const std::string fallback =
      Home() + "/Library/Application Support/" + CurrentAppInfo().bundle_id;
  const std::string path = Chosen(&FsState::data, fallback);
  CreateDirectories(path);
  return path;
}

void SetCachesDirectory(const std::string& path) {
  std::lock_guard<std::mutex> l(State().lock);
  State().caches = path;
}
void SetDocumentsDirectory(const std::string& path) {
  std::lock_guard<std::mutex> l(State().lock);
  State().documents = path;
}
void SetDataDirectory(const std::string& path) {
  std::lock_guard<std::mutex> l(State().lock);
  State().data = path;
}

AppInfo GetAppInfo() {
  // The gaps are filled in a copy and never stored, so a later call sees a changed environment.
  AppInfo info = CurrentAppInfo();
  if (info.resource_directory.empty()) info.resource_directory = DefaultResourceDirectory();
  if (info.executable_name.empty()) {
    const std::string exe = ExecutablePath();
    const size_t slash = exe.rfind('/');
    info.executable_name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  }
  return info;
}

void SetAppInfo(const AppInfo& info) {
  std::lock_guard<std::mutex> l(State().lock);
  State().app = info;
  State().app_set = true;
}

void ResetFileSystemForTesting() {
  std::lock_guard<std::mutex> l(State().lock);
  State().caches.clear();
  State().documents.clear();
  State().data.clear();
  State().app_set = false;
  State().app = AppInfo();
}

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as one.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  // Starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      // EEXIST is accepted because another process may have made the component meanwhile; the
      // final check catches a plain file at the end of the path.
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return DirectoryExists(path);
}

// Writes a temporary file beside the target and renames it over the target, so readers find either
// the old contents or the new, never a part. On failure before the rename the old file is left as
// it was.
bool WriteFileAtomically(const std::string& path, const std::string& contents, unsigned mode) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that a file directly under the root gives "/", not an empty name.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp makes the file with mode 0600; fchmod sets the requested mode without regard to the
  // umask.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t done = 0;
  while (ok && done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the new name does not stand for data that
  // never reached the disk.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression, so it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The rename itself survives a crash once the directory is flushed.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a failed directory flush does not change the result.
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buffer[4096];
  // Reads up to end of file instead of asking for a size, which also suits files that report none,
  // such as those in /proc.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  *contents = std::move(data);
  return true;
}

}  // namespace plat

namespace plat {
namespace {
std::mutex g_group_lock;
// No value means no override; an empty string would be one.
std::optional<std::string> g_group_root;

// Makes every missing component of `path` with mode 0700; the last one must
// end up a directory.
bool MakePrivateDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    // The empty text before a leading slash is skipped. Components that already exist keep the
    // mode they have.
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool CreatePrivateDirectories(const std::string& path) { return MakePrivateDirectories(path); }

// The override wins, then the first variable that is set and not empty. With only
// XDG_RUNTIME_DIR=/run/user/1000 the root is "/run/user/1000/lumen-appgroups".
std::string AppGroupRoot() {
  {
    std::lock_guard<std::mutex> l(g_group_lock);
    if (g_group_root) return *g_group_root;
  }
  if (const char* shared = std::getenv("LUMEN_SHARED_ROOT"); shared && *shared) return shared;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/lumen-appgroups";
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/lumen-appgroups";
}

void SetAppGroupRootForTesting(const std::optional<std::string>& root) {
  std::lock_guard<std::mutex> l(g_group_lock);
  g_group_root = root;
}

std::string ContainerPathForAppGroup(const std::string& group) {
  // The group must be a single path component, or the result could lie outside the root. The
  // explicit length 2 puts the null character in the set; one inside the name would cut the path
  // short in the system calls.
  if (group.empty() || group == "." || group == ".." ||
      group.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return std::string();
  }
  const std::string path = AppGroupRoot() + "/" + group;
  return MakePrivateDirectories(path) ? path : std::string();
}

bool ReadFileAtMost(const std::string& path, size_t max_bytes, std::string* contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Type and size come from the open descriptor, so they describe the very file that is read. A
  // file of exactly `max_bytes` passes.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > max_bytes) {
    close(fd);
    return false;
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero means the file ended early, which is accepted; a negative count is an error.
      ok = n == 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A file that grew after fstat is read only up to its old size; one that
  // shrank is what was read.
  close(fd);
  if (!ok) return false;
  // If 10 bytes were expected and 6 came, the 4 unused ones are cut off.
  data.resize(done);
  *contents = std::move(data);
  return true;
}

}  // namespace plat
