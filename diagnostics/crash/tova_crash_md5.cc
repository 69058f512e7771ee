/*
 * Computes MD5 with OpenSSL's one-shot digest call and turns bytes into hexadecimal text; md5Hex
 * chains the two.
 */
#include "diagnostics/crash/tova_crash_md5.h"

#include <openssl/evp.h>

namespace avbase::crash {

std::string md5Digest(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kNothing = 0;
  // An empty input gets a valid address, so data may be null when size is 0.
  if (EVP_Digest(size ? data : &kNothing, size, digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16) {
    // A failed digest becomes 16 zero bytes, which keeps the result's length.
    return std::string(16, '\0');
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string toHexString(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xA0 gives "a0".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

std::string md5Hex(const std::string& text) {
  const std::string digest = md5Digest(text.data(), text.size());
  return toHexString(digest.data(), digest.size());
}

}  // namespace avbase::crash
