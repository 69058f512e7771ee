/*
 * Swaps the process-wide HOME variable in the constructor and puts the old value back in the
 * destructor, resetting the platform file system after each change. The environment is shared by
 * the whole process, so instances that overlap must be destroyed in reverse order.
 */
#pragma once
// Points HOME and the platform directories at a fresh temporary directory
// while it lives.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/fs/fs.h"

namespace api_testing {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/lumen_api_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    const char* old = getenv("HOME");
    // Kept apart from the string so that a HOME that was unset is unset again, not left empty.
    had_home_ = old != nullptr;
    if (old) old_home_ = old;
    setenv("HOME", path_.c_str(), 1);
    plat::ResetFileSystemForTesting();
  }
  ~TempHome() {
    if (had_home_) setenv("HOME", old_home_.c_str(), 1);
    else unsetenv("HOME");
    plat::ResetFileSystemForTesting();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_home_;
  bool had_home_ = false;
};

}  // namespace api_testing
