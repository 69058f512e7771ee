#pragma once
// Small platform helpers: cache root, the library's own directory, MD5 text.
#include <string>

// "$HOME/Library/Caches", the root of the library's caches.
std::string RootCacheDirt();

// Directory of the shared object (or executable) that holds this code.
std::string BundlePath();

// MD5 of the bytes as 32 lower-case hexadecimal digits; empty for null.
std::string MD5String(const char* text);
std::string MD5String(const std::string& text);
