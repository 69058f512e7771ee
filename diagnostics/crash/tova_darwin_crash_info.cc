/*
 * Takes a snapshot of the ELF images mapped into the process and uses it to rewrite textual
 * backtrace lines. Create() has dl_iterate_phdr feed AddImage, and the constructor sorts the
 * result by end address, the order the binary search in FindBinaryImage relies on. Frames start as
 * plain text: BacktraceInfo cuts name and address out of fixed columns, so its offsets have to
 * change together with the widths in FormatSymbolLine. AttachBinaryImages then looks up an image
 * for each parsed address, and BacktraceToString rewrites the frames whose image the caller
 * picked.
 */
#include "diagnostics/crash/tova_darwin_crash_info.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagnostics/crash/tova_crash_darwin_utils.h"

namespace avbase::crash {
namespace {

// Fallback for ToString() when an image has an empty arch; settled at compile time.
const char* OwnArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

const char* ArchitectureOf(uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "i386";
    case EM_ARM: return "armv7";
    default: return "unknown";
  }
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the returned length decides where the string ends.
  return std::string(buf, static_cast<size_t>(n));
}

std::string LastPathComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The GNU build-id of the note segment at `notes`, upper-case hex.
std::string BuildIdOf(const unsigned char* notes, size_t size, size_t align) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Rounds up to a multiple of `align`, which has to be a power of two: with 4, a size of 5 gives
  // (5 + 3) & ~3 = 8.
  const auto round = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
  size_t pos = 0;
  while (pos + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    memcpy(&header, notes + pos, sizeof(header));
    // A note is a 12-byte header, the name, then the descriptor. With alignment 4, a 4-byte name
    // and a 20-byte descriptor, a note at 0 has desc_at 16 and next 36.
    const size_t name_at = pos + sizeof(header);
    const size_t desc_at = name_at + round(header.n_namesz);
    const size_t next = desc_at + round(header.n_descsz);
    // Testing desc_at first keeps size - desc_at from wrapping, and also proves that the name lies
    // inside the segment before memcmp reads it.
    if (desc_at > size || header.n_descsz > size - desc_at) break;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        memcmp(notes + name_at, "GNU", 4) == 0) {
      std::string hex;
      for (size_t i = 0; i < header.n_descsz; ++i) {
        hex += kDigits[notes[desc_at + i] >> 4];
        hex += kDigits[notes[desc_at + i] & 0x0F];
      }
      return hex;
    }
    // A sum that wrapped around could send the walk backwards; pos has to grow on each round for
    // the loop to end.
    if (next <= pos) break;
    pos = next;
  }
  return std::string();
}

// Carried through dl_iterate_phdr's void pointer. `vdso` and `loader` are the ELF header addresses
// of the two images to leave out, so Create() fills them before the iteration starts.
struct SnapshotState {
  std::vector<std::shared_ptr<DarwinCrashInfo::BinaryImageInfo>> images;
  uintptr_t vdso = 0;
  uintptr_t loader = 0;
  bool first = true;
};

int AddImage(struct dl_phdr_info* info, size_t, void* data) {
  auto* state = static_cast<SnapshotState*>(data);
  const bool main_program = state->first;
  // Cleared before the early return below, so that a skipped image still counts as the first one.
  state->first = false;

  const ElfW(Phdr)* text = nullptr;
  uintptr_t header_at = 0;
  bool have_header = false;
  std::string build_id;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // The segment that maps file offset 0 starts with the ELF header, which makes its address
    // comparable with the auxv values and readable further down.
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && !have_header) {
      header_at = info->dlpi_addr + ph.p_vaddr;
      have_header = true;
    }
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && !text) text = &ph;
    if (ph.p_type == PT_NOTE && build_id.empty()) {
      const size_t align = ph.p_align == 8 ? 8 : 4;
      build_id = BuildIdOf(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr),
                           ph.p_filesz, align);
    }
  }
  // Zero tells dl_iterate_phdr to go on; another value would end the snapshot at this image.
  if (have_header && (header_at == state->vdso || header_at == state->loader)) return 0;

  auto image = std::make_shared<DarwinCrashInfo::BinaryImageInfo>();
  // The main program is reported with an empty name, so its path comes from /proc instead.
  image->path = main_program && (!info->dlpi_name || !*info->dlpi_name)
                    ? ExecutablePath()
                    : std::string(info->dlpi_name ? info->dlpi_name : "");
  image->name = LastPathComponent(image->path);
  image->startAddress = info->dlpi_addr + (text ? text->p_vaddr : 0);
  // Inclusive end: a segment of 0x1000 bytes at 0x401000 covers 0x401000 to 0x401fff.
  image->endAddress = image->startAddress + (text ? text->p_memsz : 0) - 1;
  image->uuid = build_id;
  if (have_header) {
    const auto* ident = reinterpret_cast<const unsigned char*>(header_at);
    // Without the ELF magic, arch stays empty and is64Bit false, and ToString() prints the
    // architecture of this build.
    if (memcmp(ident, ELFMAG, SELFMAG) == 0) {
      image->is64Bit = ident[EI_CLASS] == ELFCLASS64;
      uint16_t machine = 0;
      memcpy(&machine, ident + offsetof(ElfW(Ehdr), e_machine), sizeof(machine));
      image->arch = ArchitectureOf(machine);
    }
  }
  state->images.push_back(std::move(image));
  return 0;
}

}  // namespace

// The widths pad but do not cut. The address starts at column 4 + 35 + 1 = 40 as long as the index
// has at most 4 digits and the name at most 35 characters.
std::string FormatSymbolLine(int index, const std::string& imageName, uint64_t address,
                             const std::string& symbol, uint64_t offset) {
  return StringFormat("%-4d%-35s 0x%016llx %s + %llu", index, imageName.c_str(),
                      static_cast<unsigned long long>(address), symbol.c_str(),
                      static_cast<unsigned long long>(offset));
}

DarwinCrashInfo DarwinCrashInfo::Create() {
  SnapshotState state;
  state.vdso = static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR));
  state.loader = static_cast<uintptr_t>(getauxval(AT_BASE));
  dl_iterate_phdr(AddImage, &state);
  return DarwinCrashInfo(std::move(state.images));
}

DarwinCrashInfo::DarwinCrashInfo(std::vector<std::shared_ptr<BinaryImageInfo>> images)
    : images_(std::move(images)) {
  std::sort(images_.begin(), images_.end(),
            [](const std::shared_ptr<BinaryImageInfo>& a,
               const std::shared_ptr<BinaryImageInfo>& b) {
              return a->endAddress < b->endAddress;
            });
}

std::shared_ptr<DarwinCrashInfo::BinaryImageInfo> DarwinCrashInfo::FindBinaryImage(
    uint64_t address) const {
  // Finds the first image that ends at or after the address, then checks its start. With
  // 0x1000-0x1fff and 0x2000-0x3000, 0x2000 passes over the first and hits the second, while
  // 0x3001 reaches the end. One candidate is enough because the ranges are expected not to
  // overlap.
  auto it = std::lower_bound(images_.begin(), images_.end(), address,
                             [](const std::shared_ptr<BinaryImageInfo>& image, uint64_t a) {
                               return image->endAddress < a;
                             });
  if (it != images_.end() && (*it)->startAddress <= address) return *it;
  return nullptr;
}

std::string DarwinCrashInfo::BinaryImagesToString() const {
  std::string text;
  for (const auto& image : images_) text += image->ToString() + "\n";
  return text;
}

std::string DarwinCrashInfo::BinaryImageInfo::ToString() const {
  const char* architecture = arch.empty() ? OwnArchitecture() : arch.c_str();
  // Widths 18 and 10 are "0x" plus 16 or 8 digits, padded with blanks on the left. Both formats
  // must take the same arguments, since one call serves them.
  const char* format = is64Bit ? "%#18llx - %#18llx  %s %s  <%s> %s"
                               : "%#10llx - %#10llx  %s %s  <%s> %s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return StringFormat(format, static_cast<unsigned long long>(startAddress),
                      static_cast<unsigned long long>(endAddress), name.c_str(), architecture,
                      uuid.c_str(), path.c_str());
#pragma GCC diagnostic pop
}

std::shared_ptr<DarwinCrashInfo::ThreadInfo> DarwinCrashInfo::CreateThreadInfoFromSymbols(
    const std::vector<std::string>& lines) {
  auto thread = std::make_shared<ThreadInfo>();
  for (const std::string& line : lines) {
    thread->backtraces.push_back(std::make_shared<BacktraceInfo>(line));
  }
  return thread;
}

DarwinCrashInfo::BacktraceInfo::BacktraceInfo(const std::string& line) : symbol(line) {
  imageName = SafeSubstr(line, 4, 35);
  while (!imageName.empty() && imageName.back() == ' ') imageName.pop_back();
  const std::string slice = SafeSubstr(line, 40, 18);
  // A line cut inside the address yields a shorter slice and leaves address at 0, rather than
  // passing off the remaining digits as a smaller number.
  if (slice.size() == 18) {
    unsigned long long value = 0;
    if (sscanf(slice.c_str(), "0x%016llx", &value) == 1) address = value;
  }
}

void DarwinCrashInfo::BacktraceInfo::SetBinaryImage(
    const std::shared_ptr<BinaryImageInfo>& given) {
  // A null image or one that does not hold the address changes nothing, so an earlier attachment
  // stays in place.
  if (!given || given->startAddress > address || given->endAddress < address) return;
  imageName = given->name;
  image = given;
}

bool DarwinCrashInfo::BacktraceInfo::ImageNameContains(const std::string& text) const {
  return imageName.find(text) != std::string::npos;
}

std::string DarwinCrashInfo::BacktraceInfo::ToString() const {
  if (!image) return symbol;
  std::string head;
  // Such a name breaks the column layout, so the head is rebuilt around it. Otherwise the first 58
  // columns (4 + 35 + 1 + 18) stay as recorded, including the image name written there.
  if (imageName.size() > 35 || imageName.find(' ') != std::string::npos) {
    head = SafeSubstr(symbol, 0, 4) +
           StringFormat("%s 0x%016llx", imageName.c_str(), static_cast<unsigned long long>(address));
  } else {
    head = SafeSubstr(symbol, 0, 58);
  }
  // Replaces symbol and offset by the decimal distance from the image start: 0x11234 in an image
  // at 0x10000 gives 4660.
  return head + " " + std::to_string(address - image->startAddress);
}

bool DarwinCrashInfo::BacktraceInfo::IsOutsideAppBundle() const {
  if (!image) return true;
  const std::string bundle = GetBundlePath();
  const size_t slash = bundle.rfind('/');
  // "/apps/Demo.app" gives the key "/Demo.app", which may occur anywhere in the image path, so the
  // parent directory plays no part.
  return IsOutsideAppBundle(slash == std::string::npos ? bundle : bundle.substr(slash));
}

bool DarwinCrashInfo::BacktraceInfo::IsOutsideAppBundle(const std::string& key) const {
  if (!image) return true;
  if (key.empty()) return false;
  return image->path.find(key) == std::string::npos;
}

void DarwinCrashInfo::ThreadInfo::AttachBinaryImages(const DarwinCrashInfo& info) {
  for (const auto& frame : backtraces) frame->SetBinaryImage(info.FindBinaryImage(frame->address));
}

std::string DarwinCrashInfo::ThreadInfo::FindFilterModule(
    const std::vector<std::string>& modules) const {
  // The order of `modules` decides, not the order of frames. An empty module matches the first
  // frame and returns the same empty string as no match.
  for (const std::string& module : modules) {
    for (const auto& frame : backtraces) {
      if (frame->ImageNameContains(module)) return module;
    }
  }
  return std::string();
}

std::string DarwinCrashInfo::ThreadInfo::BacktraceToString(
    const std::set<std::shared_ptr<BinaryImageInfo>>& images) const {
  if (backtraces.empty()) return error + "\n";
  std::string text;
  for (const auto& frame : backtraces) {
    // Compares pointers, so `images` has to hold the very objects that were attached, not equal
    // copies.
    if (frame->image && images.count(frame->image)) {
      text += frame->ToString();
    } else {
      text += frame->symbol;
    }
    text += "\n";
  }
  return text;
}

}  // namespace avbase::crash
