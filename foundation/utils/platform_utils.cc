/*
 * Finds the cache root from the user's home, locates the module containing this code, and hashes
 * text to hexadecimal.
 */
#include "foundation/utils/platform_utils.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string HomeDirectory() {
  // An empty HOME counts as unset and falls back to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd pw;
  passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &result) == 0 && result && result->pw_dir) {
    // pw_dir points into `buf`, so it must become a string before returning.
    return result->pw_dir;
  }
  return std::string();
}

}  // namespace

// Without a home directory this yields "/Library/Caches".
std::string RootCacheDirt() { return HomeDirectory() + "/Library/Caches"; }

std::string BundlePath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&BundlePath), &info) == 0 || !info.dli_fname) {
    return std::string();
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a/b.so" gives "/a", while "/b.so" keeps its root slash.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string MD5String(const char* text) {
  if (!text) return std::string();
  return MD5String(std::string(text));
}

std::string MD5String(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  std::string hex;
  // Two digits plus the terminator snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}
