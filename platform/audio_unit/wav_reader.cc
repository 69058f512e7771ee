#include "platform/audio_unit/wav_reader.h"

#include <cstring>

namespace plat {
WavReader::~WavReader() { Close(); }

void WavReader::Close() {
  if (file_) sf_close(file_);
  file_ = nullptr;
  rate_ = channels_ = 0;
}

bool WavReader::Check(const SF_INFO& info, int rate, int channels, std::string* error) {
  const bool ok = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info.channels > 0 &&
            info.channels <= kMaxChannels && info.samplerate > 0 &&
            (rate == 0 || info.samplerate == rate) && (channels == 0 || info.channels == channels);
  if (!ok) {
    if (error) *error = "format mismatch";
    Close();
    return false;
  }
  rate_ = info.samplerate;
  channels_ = info.channels;
  return true;
}

bool WavReader::Open(const std::string& path, int rate, int channels, std::string* error) {
  Close();
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (!file_) {
    if (error) *error = sf_strerror(nullptr);
    return false;
  }
  return Check(info, rate, channels, error);
}

bool WavReader::OpenMemory(const uint8_t* data, size_t size, int rate, int channels,
                           std::string* error) {
  Close();
  memory_ = Memory{data, static_cast<sf_count_t>(size), 0};
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) { return static_cast<Memory*>(user)->size; };
  io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->pos + offset : m->size + offset;
    if (to < 0 || to > m->size) return -1;
    m->pos = to;
    return to;
  };
  io.read = [](void* ptr, sf_count_t count, void* user) -> sf_count_t {
    auto* m = static_cast<Memory*>(user);
    if (count < 0) return 0;
    const sf_count_t n = count < m->size - m->pos ? count : m->size - m->pos;
    if (n > 0) std::memcpy(ptr, m->data + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
  };
  io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.tell = [](void* user) { return static_cast<Memory*>(user)->pos; };
  SF_INFO info{};
  file_ = sf_open_virtual(&io, SFM_READ, &info, &memory_);
  if (!file_) {
    if (error) *error = sf_strerror(nullptr);
    return false;
  }
  return Check(info, rate, channels, error);
}

size_t WavReader::Read(int16_t* out, size_t frames, bool loop) {
  if (!file_) return 0;
  size_t done = 0;
  int empty_reads = 0;
  while (done < frames) {
    const sf_count_t got = sf_readf_short(file_, out + done * static_cast<size_t>(channels_),
                                          static_cast<sf_count_t>(frames - done));
    if (got > 0) {
      done += static_cast<size_t>(got);
      empty_reads = 0;
      continue;
    }
    if (!loop || ++empty_reads > 1 || sf_seek(file_, 0, SEEK_SET) < 0) break;
  }
  return done;
}

}  // namespace plat
