#pragma once
// Points HOME at a fresh temporary directory (with Documents/ unless told
// otherwise) while alive, so that the engine's dumps land there.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace apm_test {

class TempHome {
 public:
  explicit TempHome(bool with_documents = true) {
    const char* old = std::getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    char pattern[] = "/tmp/apm_home_XXXXXX";
    dir_ = mkdtemp(pattern);
    if (with_documents) std::filesystem::create_directories(dir_ / "Documents");
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::string Documents(const std::string& name) const { return (dir_ / "Documents" / name).string(); }

  // The file's 16-bit words; empty when it does not exist.
  std::vector<int16_t> Words(const std::string& name) const {
    std::ifstream f(Documents(name), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    std::vector<int16_t> words(bytes.size() / 2);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 2);
    return words;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Documents(name)); }

 private:
  std::filesystem::path dir_;
  bool had_home_ = false;
  std::string old_home_;
};

}  // namespace apm_test
