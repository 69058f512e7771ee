#pragma once
// MD5 (RFC 1321) and its lower-case hexadecimal text.
#include <cstddef>
#include <string>

namespace avbase::crash {

// The 16 raw digest bytes.
std::string md5Digest(const void* data, size_t size);
std::string toHexString(const void* data, size_t size);
// 32 lower-case hexadecimal digits of the text's bytes.
std::string md5Hex(const std::string& text);

}  // namespace avbase::crash
