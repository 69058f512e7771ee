#pragma once
// The loaded ELF images of the process, sorted by address, and the frames of
// backtraces attached to them.
#include <cstdint>
#include <memory>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

namespace avbase::crash {

// One frame line: frame number in 4 columns, image name in 35, a blank,
// "0x%016llx", then " symbol + offset".
std::string FormatSymbolLine(int index, const std::string& imageName, uint64_t address,
                             const std::string& symbol, uint64_t offset);

class DarwinCrashInfo {
 public:
  struct BinaryImageInfo {
    uint64_t startAddress = 0;  // first byte of the executable segment
    uint64_t endAddress = 0;    // its last byte, inclusive
    std::string name;           // last path component
    std::string path;
    bool is64Bit = false;
    std::string uuid;           // GNU build-id, upper-case hex; empty without one
    std::string arch;           // from the ELF header: "x86_64", "arm64", ...

    std::string ToString() const;
    const std::string& GetName() const { return name; }
  };

  struct BacktraceInfo {
    explicit BacktraceInfo(const std::string& line);

    void SetBinaryImage(const std::shared_ptr<BinaryImageInfo>& image);
    bool ImageNameContains(const std::string& text) const;
    std::string ToString() const;
    // True without an image, or when the image's path lacks the bundle key
    // (the bundle path's last "/" and what follows).
    bool IsOutsideAppBundle() const;
    // The same against a given bundle key (a recorded one); an empty key
    // puts every frame with an image inside.
    bool IsOutsideAppBundle(const std::string& bundleKey) const;
    uint64_t GetAddress() const { return address; }
    const std::string& GetImageName() const { return imageName; }
    const std::shared_ptr<BinaryImageInfo>& GetImage() const { return image; }

    std::string symbol;
    std::shared_ptr<BinaryImageInfo> image;
    std::string imageName;
    uint64_t address = 0;
  };

  struct ThreadInfo {
    void AttachBinaryImages(const DarwinCrashInfo& info);
    std::string FindFilterModule(const std::vector<std::string>& modules) const;
    std::string BacktraceToString(const std::set<std::shared_ptr<BinaryImageInfo>>& images) const;
    uint32_t GetIndex() const { return index; }
    const std::string& GetName() const { return name; }
    bool IsCrashed() const { return crashed; }
    const std::vector<std::shared_ptr<BacktraceInfo>>& GetBacktraces() const { return backtraces; }

    bool crashed = false;
    uint32_t index = 0;
    std::string name;
    std::string error;
    std::vector<std::shared_ptr<BacktraceInfo>> backtraces;
  };

  // Snapshot of the loaded images (dl_iterate_phdr); the vDSO and the
  // dynamic loader are left out.
  static DarwinCrashInfo Create();
  static std::shared_ptr<ThreadInfo> CreateThreadInfoFromSymbols(
      const std::vector<std::string>& lines);

  // Thread and backtrace collection, usable live and, through the platform
  // layer's signal-safe calls, in the crash handler.
  //
  // Symbol lines of the calling thread, leaving out this call's own frame
  // and `skip` more; at most 128 frames are taken.
  static std::vector<std::string> GetCurrentBacktrace(uint64_t skip);
  // Symbol lines of a signal's context (ucontext_t); the calling thread's
  // own backtrace when the context is null or cannot be walked.
  static std::vector<std::string> GetSignalBacktrace(const void* context, uint64_t skip);
  // Frame-pointer walk of a ucontext_t: the instruction pointer and at most
  // 50 return addresses; empty with "Fail to get frame pointer" in `error`.
  static std::vector<uint64_t> WalkFramePointers(const void* context, std::string& error);
  // One line per address (dladdr), in the frame line format.
  static std::vector<std::string> SymbolizeAddresses(const std::vector<uint64_t>& addresses);
  // Every thread of the process with its name and frames; the calling
  // thread is marked crashed and its position stored in `crashedIndex`.
  static std::vector<std::shared_ptr<ThreadInfo>> GetAllThreads(uint64_t* crashedIndex);
  static std::shared_ptr<ThreadInfo> CreateThreadInfo(pid_t tid, uint32_t index);
  // The full name the thread gave itself, else the kernel's 15 bytes.
  static std::string GetThreadName(pid_t tid);
  static std::vector<uint64_t> GetThreadBacktrace(pid_t tid, std::string& error);
  // "Exception Type", its value, "Exception Codes", its value.
  static std::vector<std::string> GetExceptionDescription(uint32_t type, uint64_t code,
                                                          uint64_t subcode);

  // Sorts a copy of `images` by end address.
  explicit DarwinCrashInfo(std::vector<std::shared_ptr<BinaryImageInfo>> images);

  const std::vector<std::shared_ptr<BinaryImageInfo>>& GetBinaryImages() const { return images_; }
  // The image whose range holds `address` (both ends inclusive), or null.
  std::shared_ptr<BinaryImageInfo> FindBinaryImage(uint64_t address) const;
  std::string BinaryImagesToString() const;

 private:
  std::vector<std::shared_ptr<BinaryImageInfo>> images_;
};

}  // namespace avbase::crash
