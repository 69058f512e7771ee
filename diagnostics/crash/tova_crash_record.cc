/*
 * Turns crash details into one checksummed byte record and back, and names the functions behind
 * its addresses. RecordStream sends pieces through a fixed buffer while hashing the body; Reader
 * takes them back in the same order and turns bad input into one lasting failure. The context is
 * serialized on its own and travels inside the record as a text, so a record parse checks the
 * envelope, then the fields, then the context. Symbolizing needs a context with its images and
 * reads symbols from the files they name.
 */
#include "diagnostics/crash/tova_crash_record.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace avbase::crash {
namespace {

bool AppendToString(void* target, const uint8_t* data, size_t size) {
  static_cast<std::string*>(target)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

// The order of the calls is the format: ParseCrashContext reads the same fields in the same order,
// with no tags between them. A field added, dropped or moved here must change there too, including
// the ten unnamed identity texts.
void WriteContext(RecordStream& s, const CrashContext& c) {
  s.U32(kCrashContextVersion);
  s.U32(static_cast<uint32_t>(c.filterModules.size()));
  for (const auto& m : c.filterModules) s.Text(m);
  s.U32(static_cast<uint32_t>(c.businessInfo.size()));
  for (const auto& [k, v] : c.businessInfo) {
    s.Text(k);
    s.Text(v);
  }
  const CrashSDKInfo& i = c.sdkInfo;
  for (const std::string* t : {&i.appId, &i.sdkVersion, &i.sdkSubVer, &i.sdkBuildId,
                               &i.sdkBuildTime, &i.sdkType, &i.appPkgName, &i.appVersion, &i.uid,
                               &i.uploadVersion})
    s.Text(*t);
  s.Text(c.config.crashDir);
  s.U8(c.config.uploadCrash ? 1 : 0);
  s.I32(c.config.maxUploadCount);
  s.Text(c.launchTime);
  s.U32(static_cast<uint32_t>(c.facts.size()));
  for (const auto& [k, v] : c.facts) {
    s.Text(k);
    s.Text(v);
  }
  s.Text(c.bundleKey);
  s.U32(static_cast<uint32_t>(c.images.size()));
  for (const auto& image : c.images) {
    s.U64(image.startAddress);
    s.U64(image.endAddress);
    s.Text(image.name);
    s.Text(image.path);
    s.U8(image.is64Bit ? 1 : 0);
    s.Text(image.uuid);
    s.Text(image.arch);
  }
}

// Bounds-checked reading of the little-endian pieces.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool Raw(void* out, size_t n) {
    // Failure sticks: after one short read, later reads fail too and leave `out` alone, so callers
    // can read many fields and test ok() once at the end.
    if (!ok_ || left() < n) return ok_ = false;
    memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  uint8_t U8() {
    uint8_t v = 0;
    Raw(&v, 1);
    return v;
  }
  uint32_t U32() {
    // Zeroed first, so a failed read yields 0. Building the value by shifts makes it independent
    // of the host's byte order: bytes 01 02 00 00 give 0x0201 = 513.
    uint8_t b[4] = {};
    Raw(b, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() {
    const uint64_t lo = U32();
    const uint64_t hi = U32();
    return lo | hi << 32;
  }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  std::string Text() {
    const uint32_t n = U32();
    // The length is checked against the bytes left before the string is built, so a false length
    // cannot cause a large allocation or a read past the end.
    if (!ok_ || n > kMaxRecordText || n > left()) {
      ok_ = false;
      return std::string();
    }
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // A count of items each at least `minItemBytes` long.
  uint32_t Count(uint32_t limit, size_t minItemBytes) {
    const uint32_t n = U32();
    // Dividing the bytes left avoids the overflow that n * minItemBytes could have, and bounds
    // what callers reserve. With 80 bytes left and 8-byte items, a count of 10 passes and 11
    // fails.
    if (!ok_ || n > limit || (minItemBytes && n > left() / minItemBytes)) {
      ok_ = false;
      return 0;
    }
    return n;
  }
  std::vector<uint64_t> Frames() {
    const uint32_t n = Count(kMaxRecordFrames, 8);
    std::vector<uint64_t> frames;
    frames.reserve(n);
    for (uint32_t i = 0; i < n && ok_; ++i) frames.push_back(U64());
    return frames;
  }
  TextPairs Pairs() {
    const uint32_t n = Count(kMaxRecordListItems, 8);
    TextPairs pairs;
    for (uint32_t i = 0; i < n && ok_; ++i) {
      std::string k = Text();
      std::string v = Text();
      pairs.emplace_back(std::move(k), std::move(v));
    }
    return pairs;
  }
  void Fail() { ok_ = false; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Must give the same result as the running hash in RecordStream::Raw: same start value, same
// multiplier, xor before multiply.
uint32_t Fnv1a(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// ---- RecordStream -------------------------------------------------------------

void RecordStream::FlushBuffer() {
  if (used_ == 0) return;
  // A failed flush is only remembered, and the buffer is emptied anyway, because Put needs the
  // room to go on. Finish reports the failure.
  if (!flush_(target_, buf_, used_)) failed_ = true;
  used_ = 0;
}

void RecordStream::Put(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With a capacity of 1024 and 1000 bytes used, 100 bytes go in as 24, a flush, then 76. A full
  // buffer waits for the next byte or for Finish. The capacity must be above zero, or the loop
  // would make no progress.
  while (size > 0) {
    if (used_ == cap_) FlushBuffer();
    const size_t n = std::min(size, cap_ - used_);
    memcpy(buf_ + used_, bytes, n);
    used_ += n;
    bytes += n;
    size -= n;
  }
}

void RecordStream::Raw(const void* data, size_t size) {
  if (counting_) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      hash_ ^= bytes[i];
      hash_ *= 16777619u;
    }
    bodyLength_ += static_cast<uint32_t>(size);
  }
  Put(data, size);
}

void RecordStream::U32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  Raw(b, 4);
}

void RecordStream::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v));
  U32(static_cast<uint32_t>(v >> 32));
}

void RecordStream::Text(const char* data, size_t size) {
  // Cuts to the length that Reader::Text accepts, before the length word is written, so that word
  // and the bytes after it agree.
  if (size > kMaxRecordText) size = kMaxRecordText;
  U32(static_cast<uint32_t>(size));
  Raw(data, size);
}

void RecordStream::BeginBody() {
  // Counting starts only after magic and version, since ParseCrashRecord hashes just the bytes
  // between header and trailer.
  counting_ = false;
  Raw(kCrashRecordMagic, sizeof(kCrashRecordMagic));
  U32(kCrashRecordVersion);
  counting_ = true;
}

bool RecordStream::Finish() {
  counting_ = false;
  const uint32_t length = bodyLength_;
  const uint32_t hash = hash_;
  Raw(kCrashRecordEnd, sizeof(kCrashRecordEnd));
  U32(length);
  U32(hash);
  FlushBuffer();
  return !failed_;
}

// ---- Context ----------------------------------------------------------------------

std::string SerializeCrashContext(const CrashContext& context) {
  std::string out;
  uint8_t buffer[1024];
  RecordStream s(buffer, sizeof(buffer), &AppendToString, &out);
  WriteContext(s, context);
  // Needed for its flush: without it the last bytes would stay in `buffer`. As BeginBody was not
  // called, the blob has no magic in front.
  s.Finish();
  // Finish appended a trailer meant for records: drop it.
  out.resize(out.size() - sizeof(kCrashRecordEnd) - 8);
  return out;
}

bool ParseCrashContext(const std::string& blob, CrashContext* out) {
  Reader r(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  if (r.U32() != kCrashContextVersion) return false;
  // Fills a local and moves it out at the end, so a failed parse leaves `out` unchanged.
  CrashContext c;
  const uint32_t modules = r.Count(kMaxRecordListItems, 4);
  for (uint32_t i = 0; i < modules && r.ok(); ++i) c.filterModules.push_back(r.Text());
  c.businessInfo = r.Pairs();
  CrashSDKInfo& i = c.sdkInfo;
  for (std::string* t : {&i.appId, &i.sdkVersion, &i.sdkSubVer, &i.sdkBuildId, &i.sdkBuildTime,
                         &i.sdkType, &i.appPkgName, &i.appVersion, &i.uid, &i.uploadVersion})
    *t = r.Text();
  c.config.crashDir = r.Text();
  c.config.uploadCrash = r.U8() != 0;
  c.config.maxUploadCount = r.I32();
  c.launchTime = r.Text();
  c.facts = r.Pairs();
  c.bundleKey = r.Text();
  const uint32_t images = r.Count(kMaxRecordListItems, 16);
  for (uint32_t n = 0; n < images && r.ok(); ++n) {
    DarwinCrashInfo::BinaryImageInfo image;
    image.startAddress = r.U64();
    image.endAddress = r.U64();
    image.name = r.Text();
    image.path = r.Text();
    image.is64Bit = r.U8() != 0;
    image.uuid = r.Text();
    image.arch = r.Text();
    c.images.push_back(std::move(image));
  }
  // Bytes left over mean that writer and reader disagree on the layout, so they count as a
  // failure.
  if (!r.ok() || r.left() != 0) return false;
  *out = std::move(c);
  return true;
}

// Compares serialized bytes, so it covers just the fields WriteContext writes, and the order of
// list items matters.
bool operator==(const CrashContext& a, const CrashContext& b) {
  return SerializeCrashContext(a) == SerializeCrashContext(b);
}

// ---- Record ------------------------------------------------------------------------

std::string EncodeCrashRecord(const CrashRecord& record) {
  std::string out;
  uint8_t buffer[1024];
  RecordStream s(buffer, sizeof(buffer), &AppendToString, &out);
  s.BeginBody();
  // Writes the ready blob and not record.context: a caller that changes the context must serialize
  // it into contextBlob again.
  s.Text(record.contextBlob);
  s.I32(record.crashType);
  s.Text(record.crashModule);
  s.I32(record.exceptionType);
  s.I64(record.exceptionCode);
  s.I64(record.exceptionSubcode);
  s.I64(record.crashTimeSeconds);
  s.I64(record.crashTimeNanos);
  s.U8(record.applicationActive ? 1 : 0);
  s.Text(record.applicationText);
  s.U32(static_cast<uint32_t>(record.frames.size()));
  for (uint64_t f : record.frames) s.U64(f);
  s.U32(static_cast<uint32_t>(record.threads.size()));
  for (const auto& t : record.threads) {
    s.I32(t.tid);
    s.Text(t.name);
    s.Text(t.error);
    s.U32(static_cast<uint32_t>(t.frames.size()));
    for (uint64_t f : t.frames) s.U64(f);
  }
  s.U32(record.crashedIndex);
  s.U32(static_cast<uint32_t>(record.logLines.size()));
  for (const auto& line : record.logLines) s.Text(line);
  s.Finish();
  return out;
}

bool ParseCrashRecord(const uint8_t* data, size_t size, CrashRecord* out) {
  const size_t head = sizeof(kCrashRecordMagic) + 4;
  const size_t tail = sizeof(kCrashRecordEnd) + 8;
  // The envelope takes 24 bytes, 12 in front and 12 behind. This test must come first: it keeps
  // the pointer arithmetic below inside `data` and rejects a null pointer of size 0 before memcmp.
  if (size < head + tail || size > kMaxRecordBytes) return false;
  if (memcmp(data, kCrashRecordMagic, sizeof(kCrashRecordMagic)) != 0) return false;
  Reader header(data + sizeof(kCrashRecordMagic), 4);
  if (header.U32() != kCrashRecordVersion) return false;
  const uint8_t* trailer = data + size - tail;
  if (memcmp(trailer, kCrashRecordEnd, sizeof(kCrashRecordEnd)) != 0) return false;
  Reader t(trailer + sizeof(kCrashRecordEnd), 8);
  const uint32_t length = t.U32();
  const uint32_t hash = t.U32();
  const uint8_t* body = data + head;
  const size_t bodySize = size - head - tail;
  // Length and hash are settled before any body field is read. The field checks below still
  // matter, as bad values can sit under a correct hash.
  if (length != bodySize || Fnv1a(body, bodySize) != hash) return false;

  Reader r(body, bodySize);
  CrashRecord rec;
  rec.contextBlob = r.Text();
  rec.crashType = r.I32();
  rec.crashModule = r.Text();
  rec.exceptionType = r.I32();
  rec.exceptionCode = r.I64();
  rec.exceptionSubcode = r.I64();
  rec.crashTimeSeconds = r.I64();
  rec.crashTimeNanos = r.I64();
  rec.applicationActive = r.U8() != 0;
  rec.applicationText = r.Text();
  rec.frames = r.Frames();
  // Sixteen is exactly the least a thread takes: tid, two empty texts and a frame count of zero, 4
  // bytes each.
  const uint32_t threads = r.Count(kMaxRecordThreads, 16);
  for (uint32_t i = 0; i < threads && r.ok(); ++i) {
    CrashRecordThread thread;
    thread.tid = r.I32();
    thread.name = r.Text();
    thread.error = r.Text();
    thread.frames = r.Frames();
    rec.threads.push_back(std::move(thread));
  }
  rec.crashedIndex = r.U32();
  const uint32_t lines = r.Count(kMaxRecordListItems, 4);
  for (uint32_t i = 0; i < lines && r.ok(); ++i) rec.logLines.push_back(r.Text());
  if (!r.ok() || r.left() != 0) return false;
  if (rec.crashTimeNanos < 0 || rec.crashTimeNanos >= 1000000000) return false;
  // With two threads the index may be 0 or 1. With no threads it refers to nothing and is accepted
  // as it is.
  if (!rec.threads.empty() && rec.crashedIndex >= rec.threads.size()) return false;
  if (!ParseCrashContext(rec.contextBlob, &rec.context)) return false;
  *out = std::move(rec);
  return true;
}

bool ReadCrashRecordFile(const std::string& path, CrashRecord* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A failed tellg gives -1, which the first test also catches. The upper bound is tested before
  // memory is taken.
  if (size <= 0 || static_cast<size_t>(size) > kMaxRecordBytes) return false;
  in.seekg(0);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) return false;
  return ParseCrashRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

// ---- ELF symbols --------------------------------------------------------------------

bool ElfSymbols::Load(const std::string& path) {
  // The path comes from a record: read only a regular file of bounded size.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxElfFileBytes)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file may have shrunk since stat: keep what was read and let the range checks of
  // LoadFromMemory judge it.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return LoadFromMemory(std::move(bytes));
}

bool ElfSymbols::LoadFromMemory(std::string bytes) {
  symbols_.clear();
  textAddress_ = 0;
  // Subtracting after the first test avoids the wrap that offset + size could have with values
  // from the file.
  const auto in_range = [&](uint64_t offset, uint64_t size) {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  };
  if (!in_range(0, sizeof(Elf64_Ehdr))) return false;
  Elf64_Ehdr eh;
  memcpy(&eh, bytes.data(), sizeof(eh));
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return false;
  // Program headers only supply the text address; without usable ones it stays 0 and the symbols
  // are still loaded.
  if (eh.e_phentsize == sizeof(Elf64_Phdr) &&
      in_range(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr))) {
    for (uint16_t i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      memcpy(&ph, bytes.data() + eh.e_phoff + uint64_t{i} * sizeof(ph), sizeof(ph));
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
        textAddress_ = ph.p_vaddr;
        break;
      }
    }
  }
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !in_range(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (eh.e_shnum) memcpy(sections.data(), bytes.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr* table = nullptr;
  // The full table comes first because it also holds local functions; .dynsym has only the dynamic
  // ones but survives stripping.
  for (uint32_t want : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
    for (const auto& sh : sections) {
      if (sh.sh_type == want && sh.sh_size > 0) {
        table = &sh;
        break;
      }
    }
    if (table) break;
  }
  if (!table || table->sh_link >= sections.size()) return false;
  const Elf64_Shdr& strings = sections[table->sh_link];
  if (!in_range(table->sh_offset, table->sh_size) || !in_range(strings.sh_offset, strings.sh_size))
    return false;
  const size_t count = table->sh_size / sizeof(Elf64_Sym);
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    memcpy(&sym, bytes.data() + table->sh_offset + i * sizeof(sym), sizeof(sym));
    // Functions imported from other files normally have value 0 and no code here to match an
    // address.
    if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
    if (sym.st_name >= strings.sh_size) continue;
    const char* name = bytes.data() + strings.sh_offset + sym.st_name;
    // Bounds the name by the end of the string table, in case no terminator comes before it.
    const size_t room = strings.sh_size - sym.st_name;
    symbols_.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, room))});
  }
  std::sort(symbols_.begin(), symbols_.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  return true;
}

bool ElfSymbols::Lookup(uint64_t address, std::string* name, uint64_t* offset) const {
  // Finds the first symbol that starts after the address; the one before it is the candidate. With
  // symbols at 0x100 (size 0x20) and 0x200, address 0x118 gives the first at offset 0x18, while
  // 0x130 falls in the gap and fails.
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                             [](uint64_t a, const Symbol& s) { return a < s.start; });
  if (it == symbols_.begin()) return false;
  --it;
  // A sized symbol must hold the address; unsized ones reach to the next.
  if (it->size != 0 && address >= it->start + it->size) return false;
  *name = it->name;
  *offset = address - it->start;
  return true;
}

std::vector<std::string> SymbolizeRecordAddresses(const CrashContext& context,
                                                  const std::vector<uint64_t>& addresses,
                                                  ElfSymbolCache* cache) {
  ElfSymbolCache own;
  ElfSymbolCache& loaded = cache ? *cache : own;
  std::vector<std::string> lines;
  int index = 0;
  for (uint64_t address : addresses) {
    const DarwinCrashInfo::BinaryImageInfo* image = nullptr;
    for (const auto& candidate : context.images) {
      if (candidate.startAddress <= address && address <= candidate.endAddress) {
        image = &candidate;
        break;
      }
    }
    std::string symbol = "???";
    uint64_t offset = 0;
    std::string imageName = "???";
    if (image) {
      imageName = image->name;
      auto& symbols = loaded[image->path];
      // The entry stays even when the file fails to load, so it is not read again for the next
      // address. The empty load clears a text address left by a file without a symbol table.
      if (!symbols) {
        symbols = std::make_unique<ElfSymbols>();
        if (!symbols->Load(image->path)) symbols->LoadFromMemory(std::string());
      }
      // Load bias: where the text segment sits against its file address.
      const uint64_t fileAddress = address - (image->startAddress - symbols->TextAddress());
      // For an image at 0x7f0000001000 with text address 0x1000, address 0x7f0000001050 becomes
      // file address 0x1050.
      std::string name;
      uint64_t within = 0;
      // A return address points after its call, past the end of a function
      // that ends in a call that does not return: look up the byte before
      // it first.
      bool found = false;
      for (const uint64_t probe : {fileAddress - 1, fileAddress}) {
        if (symbols->Lookup(probe, &name, &within)) {
          symbol = name;
          // probe - within is the function's start, so the offset counts from the address itself,
          // not from the byte before. For a function at 0x1000 of size 0x50 and file address
          // 0x1050, probe 0x104f gives within 0x4f and the offset becomes 0x50.
          offset = fileAddress - (probe - within);
          found = true;
          break;
        }
      }
      if (!found) {
        // No function found: the line gives the image's start and the distance from it, so the
        // place can still be worked out.
        char base[32];
        snprintf(base, sizeof(base), "0x%llx", static_cast<unsigned long long>(image->startAddress));
        symbol = base;
        offset = address - image->startAddress;
      }
    }
    lines.push_back(FormatSymbolLine(index, imageName, address, symbol, offset));
    ++index;
  }
  return lines;
}

}  // namespace avbase::crash
