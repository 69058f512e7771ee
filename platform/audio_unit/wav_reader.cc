/*
 * Turns a RIFF/WAVE stream of 16-bit PCM into native samples. Open and OpenMemory each wrap their
 * source in an istream and hand it to Start, which has ParseHeader walk the chunks and then
 * compares the format found with the one asked for. A failure at any of these steps leaves the
 * reader closed, so it is either fully set up or empty. Read works from the data bounds and byte
 * position that the header pass left behind, and seeks again before each read.
 */
#include "platform/audio_unit/wav_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace plat {
namespace {

// Reads a caller's bytes in place.
class MemoryBuf : public std::streambuf {
 public:
  // setg takes char*, hence the cast. No put area is set up, so the caller's bytes are only read.
  MemoryBuf(const uint8_t* data, size_t size) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    // The end itself is a valid position, and reading there gives end of file. The -1 makes the
    // stream's seekg set its fail bit.
    if (pos < 0 || pos > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + static_cast<off_type>(pos), egptr());
    return pos;
  }
};

uint32_t Le32(const uint8_t* p) {
  // The top byte is widened before the shift, because as an int a value of 0x80 or more would run
  // into the sign bit. Bytes 40 1F 00 00 give 0x1F40, or 8000.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool ReadBytes(std::istream& in, uint8_t* out, size_t n) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n)));
}

}  // namespace

WavReader::~WavReader() { Close(); }

void WavReader::Close() {
  // The stream goes first, since it holds a raw pointer to the buffer in memory_.
  in_.reset();
  memory_.reset();
  data_start_ = data_size_ = position_ = 0;
  rate_ = channels_ = 0;
}

bool WavReader::Open(const std::string& path, int rate, int channels, std::string* error) {
  Close();
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary | std::ios::ate);
  if (!*file) {
    if (error) *error = "cannot open the file";
    return false;
  }
  // The file was opened at its end, so this position is its size. A failed tellg gives -1, which
  // is passed on as 0 and refused by ParseHeader.
  const std::streamoff size = file->tellg();
  file->seekg(0);
  return Start(std::move(file), size > 0 ? static_cast<uint64_t>(size) : 0, rate, channels, error);
}

bool WavReader::OpenMemory(const uint8_t* data, size_t size, int rate, int channels,
                           std::string* error) {
  Close();
  // Null data counts as an empty file. The static byte gives the buffer a non-null address, and
  // size 0 fails the header check.
  if (!data) size = 0;
  static const uint8_t kNothing = 0;
  memory_ = std::make_unique<MemoryBuf>(data ? data : &kNothing, size);
  return Start(std::make_unique<std::istream>(memory_.get()), size, rate, channels, error);
}

bool WavReader::Start(std::unique_ptr<std::istream> in, uint64_t size, int rate, int channels,
                      std::string* error) {
  in_ = std::move(in);
  std::string why;
  if (!ParseHeader(size, &why)) {
    if (error) *error = why;
    Close();
    return false;
  }
  if ((rate && rate != rate_) || (channels && channels != channels_)) {
    if (error) *error = "format mismatch";
    Close();
    return false;
  }
  return true;
}

bool WavReader::ParseHeader(uint64_t size, std::string* error) {
  uint8_t riff[12];
  if (size < 12 || !ReadBytes(*in_, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    *error = "not a RIFF/WAVE file";
    return false;
  }
  uint64_t at = 12;
  bool have_format = false;
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    uint8_t head[8];
    // `at` stays at or below size throughout the loop, so the unsigned subtraction cannot wrap.
    if (size - at < 8 || !ReadBytes(*in_, head, 8)) break;
    at += 8;
    const uint64_t length = Le32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      // Without a format the frame size is unknown, so the data cannot be measured.
      if (!have_format) break;
      // A streamed file may announce more (or nothing); what is there counts.
      uint64_t bytes = length <= size - at && length != 0 ? length : size - at;
      const uint64_t frame = static_cast<uint64_t>(channels_) * 2;
      data_start_ = at;
      // A partial last frame is cut off: 1003 bytes of stereo, at 4 bytes a frame, become 1000.
      data_size_ = bytes / frame * frame;
      position_ = 0;
      return true;
    }
    if (length > size - at) break;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      uint8_t f[40] = {};
      // At most 40 bytes are read, and a shorter chunk leaves the rest of f zero. The seek below
      // skips whatever remains.
      if (length < 16 || !ReadBytes(*in_, f, length < 40 ? length : 40)) break;
      const uint16_t tag = Le16(f);
      const int channels = Le16(f + 2);
      const uint32_t rate = Le32(f + 4);
      const int align = Le16(f + 12);
      const int bits = Le16(f + 14);
      // PCM, or the extensible form whose sub-format is PCM.
      const bool pcm = tag == 1 || (tag == 0xFFFE && length >= 40 && Le16(f + 24) == 1);
      if (!pcm || bits != 16 || channels < 1 || channels > kMaxChannels || rate == 0 ||
          rate > 768000 || align != channels * 2) {
        *error = "need 16-bit PCM with 1 to 8 channels";
        return false;
      }
      channels_ = channels;
      rate_ = static_cast<int>(rate);
      have_format = true;
    }
    // Chunks are padded to an even length.
    const uint64_t next = at + length + (length & 1);
    if (next > size) break;
    in_->seekg(static_cast<std::streamoff>(next));
    if (!*in_) break;
    at = next;
  }
  *error = have_format ? "no data chunk" : "no format chunk";
  return false;
}

size_t WavReader::Read(int16_t* out, size_t frames, bool loop) {
  if (!in_ || channels_ == 0) return 0;
  const size_t frame_bytes = static_cast<size_t>(channels_) * 2;
  std::vector<uint8_t> bytes(frames * frame_bytes);
  size_t done = 0;
  int empty_reads = 0;
  while (done < frames) {
    const uint64_t left = (data_size_ - position_) / frame_bytes;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, frames - done));
    if (want > 0) {
      // A read that ran into the end leaves the fail bit set, and seekg would then do nothing.
      in_->clear();
      in_->seekg(static_cast<std::streamoff>(data_start_ + position_));
      in_->read(reinterpret_cast<char*>(bytes.data() + done * frame_bytes),
                static_cast<std::streamsize>(want * frame_bytes));
      // Only whole frames count: 10 bytes at 4 a frame advance by 8, and the next pass reads the
      // rest again.
      const size_t got = static_cast<size_t>(in_->gcount()) / frame_bytes;
      position_ += got * frame_bytes;
      done += got;
      if (got > 0) {
        empty_reads = 0;
        continue;
      }
      data_size_ = position_;  // the file is shorter than it said
    }
    // The first end rewinds and a second one with no frame in between stops, so empty data cannot
    // spin here. With 5 frames of data, a request for 8 reads 5, rewinds and reads 3.
    if (!loop || ++empty_reads > 1) break;
    position_ = 0;
  }
  for (size_t i = 0; i < done * channels_; ++i)
    out[i] = static_cast<int16_t>(Le16(bytes.data() + 2 * i));
  return done;
}

}  // namespace plat
