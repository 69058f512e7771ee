#pragma once
// The crash record: what a crash handler writes, with raw write(2), to
// "<crashDir>/.crash_record_<pid>", and the next start reads back.
//
// Layout (integers little-endian): "LCRECORD", u32 version, the body, then
// "END!", u32 body length and u32 FNV-1a of the body. Texts and byte strings
// are a u32 length and the bytes; lists a u32 count and the items.
// Body: context blob, i32 crash type, crash module, i32 exception type,
// i64 code, i64 subcode, i64 seconds, i64 nanoseconds (CLOCK_REALTIME),
// u8 application active, application text, frames (u64 each), threads
// (i32 tid, name, error, frames), u32 crashed-thread index, log lines.
//
// The context blob (built before any crash): u32 version, filter modules,
// business information (pairs), ten identity texts, crash directory,
// u8 upload, i32 maximum upload count, launch time, facts (pairs), bundle
// key, images (u64 start, u64 end, name, path, u8 64-bit, build id, arch).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/crash/tova_crash_sdk_defines.h"
#include "diagnostics/crash/tova_darwin_crash_info.h"

namespace avbase::crash {

inline constexpr char kCrashRecordMagic[8] = {'L', 'C', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr char kCrashRecordEnd[4] = {'E', 'N', 'D', '!'};
inline constexpr uint32_t kCrashRecordVersion = 1;
inline constexpr uint32_t kCrashContextVersion = 1;
inline constexpr char kCrashRecordPrefix[] = ".crash_record_";

// Bounds the reader accepts.
inline constexpr size_t kMaxRecordBytes = 64u << 20;
inline constexpr uint32_t kMaxRecordText = 1u << 20;
inline constexpr uint32_t kMaxRecordFrames = 4096;
inline constexpr uint32_t kMaxRecordThreads = 65536;
inline constexpr uint32_t kMaxRecordListItems = 65536;

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct CrashContext {
  std::vector<std::string> filterModules;
  TextPairs businessInfo;
  CrashSDKInfo sdkInfo;
  CrashSDKConfig config;
  std::string launchTime;
  TextPairs facts;
  std::string bundleKey;
  std::vector<DarwinCrashInfo::BinaryImageInfo> images;
};

std::string SerializeCrashContext(const CrashContext& context);
// False for a truncated or inconsistent blob.
bool ParseCrashContext(const std::string& blob, CrashContext* out);
bool operator==(const CrashContext& a, const CrashContext& b);

struct CrashRecordThread {
  int32_t tid = 0;
  std::string name;
  std::string error;
  std::vector<uint64_t> frames;
};

struct CrashRecord {
  std::string contextBlob;
  CrashContext context;  // parsed from contextBlob
  int32_t crashType = -1;
  std::string crashModule;
  int32_t exceptionType = 0;
  int64_t exceptionCode = 0;
  int64_t exceptionSubcode = 0;
  int64_t crashTimeSeconds = 0;
  int64_t crashTimeNanos = 0;
  bool applicationActive = false;
  std::string applicationText;
  std::vector<uint64_t> frames;
  std::vector<CrashRecordThread> threads;
  uint32_t crashedIndex = 0;
  std::vector<std::string> logLines;
};

// Encodes a record (normal context; tests and tools).
std::string EncodeCrashRecord(const CrashRecord& record);
// False, leaving `out` unspecified, for a truncated, oversized or
// inconsistent record.
bool ParseCrashRecord(const uint8_t* data, size_t size, CrashRecord* out);
bool ReadCrashRecordFile(const std::string& path, CrashRecord* out);

// Appends record pieces to a caller's buffer and hands full buffers to a
// flush function (write(2) in the crash handler). Keeps the running
// checksum and length. Signal-safe.
class RecordStream {
 public:
  using Flush = bool (*)(void* target, const uint8_t* data, size_t size);
  RecordStream(uint8_t* buffer, size_t capacity, Flush flush, void* target)
      : buf_(buffer), cap_(capacity), flush_(flush), target_(target) {}

  void Raw(const void* data, size_t size);
  void U8(uint8_t v) { Raw(&v, 1); }
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void U64(uint64_t v);
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void Text(const char* data, size_t size);
  void Text(const std::string& s) { Text(s.data(), s.size()); }

  // Starts the body: magic and version are not counted.
  void BeginBody();
  // Writes the trailer and flushes; false when any flush failed.
  bool Finish();

 private:
  void Put(const void* data, size_t size);
  void FlushBuffer();

  uint8_t* buf_;
  size_t cap_;
  size_t used_ = 0;
  Flush flush_;
  void* target_;
  bool counting_ = false;
  uint32_t bodyLength_ = 0;
  uint32_t hash_ = 2166136261u;
  bool failed_ = false;
};

// Image files larger than this are not read for symbols.
inline constexpr uint64_t kMaxElfFileBytes = 512ull << 20;

// Function symbols of an ELF file: .symtab, else .dynsym.
class ElfSymbols {
 public:
  // False for a file that is not a readable 64-bit ELF.
  bool Load(const std::string& path);
  bool LoadFromMemory(std::string bytes);
  // The symbol holding file address `address` and the offset into it.
  bool Lookup(uint64_t address, std::string* name, uint64_t* offset) const;
  // Virtual address of the first executable load segment.
  uint64_t TextAddress() const { return textAddress_; }

 private:
  struct Symbol {
    uint64_t start;
    uint64_t size;
    std::string name;
  };
  std::vector<Symbol> symbols_;  // by start
  uint64_t textAddress_ = 0;
};

// Symbol lines of the record's addresses (the same form as the live ones),
// from the image files named in the record's context.
// Loaded symbol tables by image path; passing one across calls reads each
// image file once.
using ElfSymbolCache = std::map<std::string, std::unique_ptr<ElfSymbols>>;
std::vector<std::string> SymbolizeRecordAddresses(const CrashContext& context,
                                                  const std::vector<uint64_t>& addresses,
                                                  ElfSymbolCache* cache = nullptr);

}  // namespace avbase::crash
