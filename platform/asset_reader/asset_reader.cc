/*
 * Turns a file, URL or memory buffer into s16 interleaved PCM by driving FFmpeg: the demuxer
 * yields packets, the decoder frames, the resampler blocks at the requested rate and channel
 * count. Open and OpenMemory both go through OpenInput, which builds the whole chain in a fresh
 * Impl and destroys it again on failure. StartReading then positions the chain and reads one
 * packet ahead as a test, and Next pulls blocks through DecodeMore until the decoder and the
 * resampler are drained. The flags in Impl carry the stream's state between those calls; a new
 * start resets them. Blocking input is cut short by Interrupted, which checks the open deadline
 * and the caller's interrupt.
 */
#include "platform/asset_reader/asset_reader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/http/http.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace plat {
namespace {

// Given to libavformat as its whitelist, so it also limits what a demuxer opens by itself, such as
// the entries of a playlist. tcp and tls must be listed because http and https run on top of them.
constexpr char kProtocols[] = "file,http,https,tcp,tls";
constexpr int kIoBufferSize = 32 * 1024;
// Consecutive decoder or demuxer errors after which a stream counts as ended.
constexpr int kMaxErrors = 64;

// `prefix` must be lower case, as only `text` is folded. The cast keeps bytes above 127 from
// reaching tolower as negative values, which is undefined.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A view of the caller's bytes with a read position; it owns nothing. Both callbacks below keep
// `pos` within 0..size, so size - pos cannot wrap.
struct MemorySource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

// Short reads are normal: with 10 bytes left and room for 32 it returns 10, and the next call
// gives AVERROR_EOF. The end must be that code, not 0; an empty source gives it at once.
int ReadMemory(void* opaque, uint8_t* buf, int buf_size) {
  auto* m = static_cast<MemorySource*>(opaque);
  if (m->pos >= m->size) return AVERROR_EOF;
  const size_t n = std::min(static_cast<size_t>(buf_size), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return static_cast<int>(n);
}

int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<MemorySource*>(opaque);
  // A query for the total size, which must leave the position alone.
  if ((whence & AVSEEK_SIZE) != 0) return static_cast<int64_t>(m->size);
  int64_t base = 0;
  // AVSEEK_FORCE may be or'ed into `whence` and has to be masked off before the comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(m->pos); break;
    case SEEK_END: base = static_cast<int64_t>(m->size); break;
    default: return AVERROR(EINVAL);
  }
  // Checked before adding, since signed overflow is undefined. `base` is not negative here, so the
  // sum can only overflow upwards.
  if (offset > INT64_MAX - base) return AVERROR(EINVAL);
  const int64_t target = base + offset;
  // A target equal to the size is valid; the next read then reports the end.
  if (target < 0 || target > static_cast<int64_t>(m->size)) return AVERROR(EINVAL);
  m->pos = static_cast<size_t>(target);
  return target;
}

// Demuxers over caller memory open nothing else.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

// libavformat polls this while it blocks, and a nonzero answer aborts the operation. Outside a
// network open the deadline is time_point::max(), so only the caller's interrupt counts. It gets
// the reader's own address, which therefore must not change while an asset is open.
int AssetReader::Interrupted(void* opaque) {
  const auto* reader = static_cast<const AssetReader*>(opaque);
  if (Clock::now() >= reader->open_deadline_) return 1;
  return reader->interrupt_ && reader->interrupt_() ? 1 : 0;
}

const char* AssetStatusName(AssetStatus status) {
  switch (status) {
    case AssetStatus::kOk: return "ok";
    case AssetStatus::kOpenFailed: return "open failed";
    case AssetStatus::kNoDecoder: return "no decoder";
    case AssetStatus::kDecoderOpenFailed: return "decoder open failed";
    case AssetStatus::kConverterFailed: return "converter setup failed";
    case AssetStatus::kReadFailed: return "read failed";
    case AssetStatus::kConvertFailed: return "convert failed";
    case AssetStatus::kEnd: return "end";
    case AssetStatus::kPending: return "pending";
  }
  return "?";
}

bool IsNetworkUrl(const std::string& text) {
  return StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
}

std::string RedactUrl(const std::string& url) {
  // The query and fragment go first, so that a '/' or '@' inside them cannot confuse the search
  // for the host below.
  const size_t cut = url.find_first_of("?#");
  std::string out = cut == std::string::npos ? url : url.substr(0, cut);
  // A user and password before the host.
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t host = scheme + 3;
    const size_t path = out.find('/', host);
    const size_t at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at != std::string::npos && at >= host) out.replace(host, at + 1 - host, "***@");
  }
  return out;
}

struct AssetReader::Impl {
  // Also runs on a half-built Impl, as the free functions accept null pointers. The demuxer is
  // closed before its custom I/O context, which it leaves to its owner. The buffer is freed
  // through io->buffer because libavformat may have replaced the one first passed in.
  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    swr_free(&swr);
    avcodec_free_context(&decoder);
    if (format != nullptr) avformat_close_input(&format);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  MemorySource memory;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // Input format the converter is set up for.
  int in_rate = 0;
  int in_format = -1;
  AVChannelLayout in_layout{};
  bool input_done = false;    // demuxer exhausted, decoder flushed
  bool read_failed = false;   // the input ended by a read error
  bool decoder_done = false;  // decoder drained
  // Set by Next on kEnd or kReadFailed; later calls answer kEnd until StartReading clears it.
  bool ended = false;
  bool has_pending = false;   // `packet` holds a read-ahead packet
  // Set by the first StartReading. Next uses it to start by itself at 0, StartReading to tell a
  // first start from a rewind.
  bool started = false;
  int64_t out_samples = 0;    // converted samples since the start position
  // The position asked for, which block timestamps count from.
  int64_t start_ms = 0;
};

AssetReader::AssetReader() = default;

AssetReader::~AssetReader() {
  if (impl_) av_channel_layout_uninit(&impl_->in_layout);
}

bool AssetReader::is_open() const { return impl_ != nullptr; }

AssetStatus AssetReader::Open(const std::string& url_or_path, int sample_rate, int channels) {
  if (url_or_path.empty()) return AssetStatus::kOpenFailed;
  // A plain path is always a file, whatever characters it holds.
  const bool network = IsNetworkUrl(url_or_path);
  const std::string target = network ? url_or_path : "file:" + url_or_path;
  // A server that sends a byte now and then keeps each read short of the
  // timeout: the open as a whole has it too.
  if (network) {
    open_deadline_ = Clock::now() + std::chrono::milliseconds(network_timeout_ms_);
  }
  const AssetStatus status = OpenInput(target, false, sample_rate, channels);
  // Without this reset Interrupted would abort reads of the opened asset as soon as the deadline
  // passed.
  open_deadline_ = Clock::time_point::max();
  return status;
}

AssetStatus AssetReader::OpenMemory(const uint8_t* data, size_t size, int sample_rate,
                                    int channels) {
  // The Impl is made here rather than in OpenInput because the I/O callbacks need the memory
  // source in place before the demuxer opens.
  auto impl = std::make_unique<Impl>();
  impl->memory = MemorySource{data, size, 0};
  impl_ = std::move(impl);
  return OpenInput(std::string(), true, sample_rate, channels);
}

AssetStatus AssetReader::OpenInput(const std::string& target, bool memory, int sample_rate,
                                   int channels) {
  if (!memory) impl_ = std::make_unique<Impl>();
  Impl* d = impl_.get();
  // Every failure drops the Impl, so is_open() is false after a failed OpenInput.
  auto fail = [this](AssetStatus status) {
    if (impl_) av_channel_layout_uninit(&impl_->in_layout);
    impl_.reset();
    return status;
  };
  // A positive rate is also what the timestamp division in DecodeMore relies on.
  if (sample_rate < 1000 || sample_rate > 384000 || channels < 1 || channels > 8) {
    return fail(AssetStatus::kConverterFailed);
  }
  sample_rate_ = sample_rate;
  channels_ = channels;

  // Allocated by hand so that the interrupt callback is in place before avformat_open_input starts
  // to block.
  d->format = avformat_alloc_context();
  if (d->format == nullptr) return fail(AssetStatus::kOpenFailed);
  d->format->interrupt_callback.callback = Interrupted;
  d->format->interrupt_callback.opaque = this;
  AVDictionary* options = nullptr;
  if (memory) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return fail(AssetStatus::kOpenFailed);
    // On success the buffer belongs to the I/O context and goes with the Impl; on failure it is
    // still ours to free.
    d->io = avio_alloc_context(buffer, kIoBufferSize, 0, &d->memory, ReadMemory, nullptr,
                               SeekMemory);
    if (d->io == nullptr) {
      av_free(buffer);
      return fail(AssetStatus::kOpenFailed);
    }
    d->format->pb = d->io;
    d->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    d->format->io_open = RefuseNestedOpen;
  } else {
    av_dict_set(&options, "protocol_whitelist", kProtocols, 0);
    // The option is in microseconds: 10000 ms becomes 10000000. The multiplication is done in 64
    // bits because an int would overflow above about 2147 s.
    av_dict_set_int(&options, "rw_timeout", int64_t{network_timeout_ms_} * 1000, 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    const std::string ca = HttpCaFile();
    if (!ca.empty()) av_dict_set(&options, "ca_file", ca.c_str(), 0);
  }
  const int opened =
      avformat_open_input(&d->format, memory ? nullptr : target.c_str(), nullptr, &options);
  // Options that were not consumed remain in the dictionary, so it is freed whether the open
  // worked or not.
  av_dict_free(&options);
  if (opened < 0) {
    d->format = nullptr;  // freed by avformat_open_input
    return fail(AssetStatus::kOpenFailed);
  }
  // Cut short by its deadline, the search may have found part of the stream only.
  if (avformat_find_stream_info(d->format, nullptr) < 0 || Clock::now() >= open_deadline_) {
    return fail(AssetStatus::kOpenFailed);
  }
  // Decides whether there is a usable audio stream at all; the loop below then replaces the choice
  // by the lowest audio index.
  d->stream = av_find_best_stream(d->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d->stream < 0) return fail(AssetStatus::kOpenFailed);
  // Only the first audio stream is read.
  for (unsigned i = 0; i < d->format->nb_streams; ++i) {
    if (d->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      d->stream = static_cast<int>(i);
      break;
    }
  }
  AVStream* stream = d->format->streams[d->stream];
  for (unsigned i = 0; i < d->format->nb_streams; ++i) {
    // Lets the demuxer drop packets of other streams, such as video, early. DecodeMore still
    // checks the index of what arrives.
    if (static_cast<int>(i) != d->stream) d->format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return fail(AssetStatus::kNoDecoder);
  d->decoder = avcodec_alloc_context3(codec);
  if (d->decoder == nullptr ||
      avcodec_parameters_to_context(d->decoder, stream->codecpar) < 0 ||
      avcodec_open2(d->decoder, codec, nullptr) < 0) {
    return fail(AssetStatus::kDecoderOpenFailed);
  }
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (d->packet == nullptr || d->frame == nullptr) return fail(AssetStatus::kDecoderOpenFailed);

  // The converter from the stream's format as the decoder announces it.
  AVChannelLayout in_layout{};
  if (d->decoder->ch_layout.nb_channels > 0 &&
      d->decoder->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_copy(&in_layout, &d->decoder->ch_layout);
  } else {
    // With a channel count but no speaker order, the default layout for that count is assumed, so
    // 2 becomes stereo. A count of 0 fails the check below.
    av_channel_layout_default(&in_layout, d->decoder->ch_layout.nb_channels);
  }
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, channels);
  const bool ok = in_layout.nb_channels > 0 && d->decoder->sample_rate > 0 &&
                  d->decoder->sample_fmt != AV_SAMPLE_FMT_NONE &&
                  swr_alloc_set_opts2(&d->swr, &out_layout, AV_SAMPLE_FMT_S16, sample_rate,
                                      &in_layout, d->decoder->sample_fmt,
                                      d->decoder->sample_rate, 0, nullptr) >= 0 &&
                  swr_init(d->swr) >= 0;
  av_channel_layout_uninit(&out_layout);
  if (!ok) {
    av_channel_layout_uninit(&in_layout);
    return fail(AssetStatus::kConverterFailed);
  }
  // A plain struct copy that hands the layout over to the Impl, so the local one must not be
  // uninitialized here.
  d->in_layout = in_layout;
  d->in_rate = d->decoder->sample_rate;
  d->in_format = d->decoder->sample_fmt;
  return AssetStatus::kOk;
}

double AssetReader::duration_s() const {
  if (!impl_ || impl_->format == nullptr) return 0;
  // The container's duration, in microseconds, is preferred. The stream's own is in its time base:
  // 160000 ticks of 1/16000 s are 10 s.
  if (impl_->format->duration != AV_NOPTS_VALUE && impl_->format->duration > 0) {
    return static_cast<double>(impl_->format->duration) / AV_TIME_BASE;
  }
  const AVStream* stream = impl_->format->streams[impl_->stream];
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  return 0;
}

AssetStatus AssetReader::StartReading(int64_t position_ms) {
  if (!impl_) return AssetStatus::kReadFailed;
  Impl* d = impl_.get();
  if (position_ms < 0) position_ms = 0;
  // A first start at 0 skips the seek, as the demuxer is already there; input that cannot seek can
  // thus still be played once.
  if (d->started || position_ms > 0) {
    const int64_t ts = av_rescale(position_ms, AV_TIME_BASE, 1000);
    // The upper bound equals the target, which asks for a point at or before the position, not
    // after it. 1500 ms is passed as 1500000.
    if (avformat_seek_file(d->format, -1, INT64_MIN, ts, ts, 0) < 0) {
      // Position 0 of a stream that cannot seek: read from the byte start.
      if (position_ms != 0 || d->format->pb == nullptr ||
          avio_seek(d->format->pb, 0, SEEK_SET) < 0) {
        return AssetStatus::kReadFailed;
      }
    }
    // The decoder may hold frames from the old position, or still be draining after an earlier
    // end, when it would refuse new packets.
    avcodec_flush_buffers(d->decoder);
    // Drop what the converter still holds.
    swr_close(d->swr);
    if (swr_init(d->swr) < 0) return AssetStatus::kReadFailed;
  }
  d->started = true;
  d->input_done = false;
  d->read_failed = false;
  d->decoder_done = false;
  d->ended = false;
  d->out_samples = 0;
  d->start_ms = position_ms;
  // A start that no Next followed leaves its test packet behind; it is released before the packet
  // is reused.
  if (d->has_pending) av_packet_unref(d->packet);
  d->has_pending = false;
  // The first read must work; an empty stream simply ends.
  const int read = av_read_frame(d->format, d->packet);
  if (read == AVERROR_EOF) {
    d->input_done = true;
    // A null packet starts the drain, so the following Next finds the decoder finished and ends
    // normally.
    avcodec_send_packet(d->decoder, nullptr);
  } else if (read < 0) {
    return AssetStatus::kReadFailed;
  } else {
    // The test packet is real data: DecodeMore feeds it before reading another, so no audio is
    // lost.
    d->has_pending = true;
  }
  return AssetStatus::kOk;
}

AssetStatus AssetReader::Next(AssetBlock* block) {
  if (!impl_ || impl_->ended) return AssetStatus::kEnd;
  if (!impl_->started) {
    const AssetStatus started = StartReading(0);
    if (started != AssetStatus::kOk) return started;
  }
  const AssetStatus status = DecodeMore(block);
  // A read failure is therefore reported once, and the call after it gets kEnd. kConvertFailed
  // does not end the stream here.
  if (status == AssetStatus::kEnd || status == AssetStatus::kReadFailed) impl_->ended = true;
  return status;
}

// Asks the decoder for a frame first and feeds a packet only when it wants input, looping until a
// block is ready. The error count is local, so each delivered block starts it afresh: 63 bad
// packets followed by a good one still play on.
AssetStatus AssetReader::DecodeMore(AssetBlock* block) {
  Impl* d = impl_.get();
  int errors = 0;
  while (errors < kMaxErrors) {
    if (!d->decoder_done) {
      const int got = avcodec_receive_frame(d->decoder, d->frame);
      if (got == 0) {
        AVFrame* f = d->frame;
        // A stream whose format changes mid-way gets a new converter.
        if (f->sample_rate != d->in_rate || f->format != d->in_format ||
            av_channel_layout_compare(&f->ch_layout, &d->in_layout) != 0) {
          AVChannelLayout out_layout{};
          av_channel_layout_default(&out_layout, channels_);
          swr_free(&d->swr);
          const bool ok = f->sample_rate > 0 && f->ch_layout.nb_channels > 0 &&
                          swr_alloc_set_opts2(&d->swr, &out_layout, AV_SAMPLE_FMT_S16,
                                              sample_rate_, &f->ch_layout,
                                              static_cast<AVSampleFormat>(f->format),
                                              f->sample_rate, 0, nullptr) >= 0 &&
                          swr_init(d->swr) >= 0;
          av_channel_layout_uninit(&out_layout);
          if (!ok) {
            av_frame_unref(f);
            return AssetStatus::kConvertFailed;
          }
          av_channel_layout_uninit(&d->in_layout);
          av_channel_layout_copy(&d->in_layout, &f->ch_layout);
          d->in_rate = f->sample_rate;
          d->in_format = f->format;
        }
        // An upper bound that includes samples the converter still holds from earlier frames.
        const int capacity = swr_get_out_samples(d->swr, f->nb_samples);
        if (capacity < 0) {
          av_frame_unref(f);
          return AssetStatus::kConvertFailed;
        }
        // Two bytes per sample: 1024 samples on 2 channels take 4096 bytes. The block is cut to
        // the converted count below.
        block->data.resize(static_cast<size_t>(capacity) * channels_ * 2);
        uint8_t* out = block->data.data();
        const int converted =
            swr_convert(d->swr, &out, capacity, const_cast<const uint8_t**>(f->extended_data),
                        f->nb_samples);
        av_frame_unref(f);
        if (converted < 0) return AssetStatus::kConvertFailed;
        // The converter may keep all of a short frame for its filter; the loop goes on rather than
        // return an empty block.
        if (converted == 0) continue;
        block->data.resize(static_cast<size_t>(converted) * channels_ * 2);
        // Computed from the running total, so rounding does not add up over blocks. After a start
        // at 1500 ms, 4000 samples at 16000 Hz give 1750. The total is advanced afterwards, as the
        // timestamp is that of the block's first sample.
        block->pts_ms = d->start_ms + d->out_samples * 1000 / sample_rate_;
        d->out_samples += converted;
        return AssetStatus::kOk;
      }
      if (got == AVERROR_EOF) {
        d->decoder_done = true;
        continue;
      }
      if (got != AVERROR(EAGAIN)) {
        ++errors;
        continue;
      }
      if (d->input_done) {
        // The decoder wants input after the flush: nothing more comes.
        d->decoder_done = true;
        continue;
      }
      // Feed one packet of the audio stream.
      int read = 0;
      if (d->has_pending) {
        d->has_pending = false;
      } else {
        read = av_read_frame(d->format, d->packet);
      }
      if (read < 0) {
        // End of input, or an error that ends it. A failed read of the input
        // (not bad data in it) is told apart once the decoder is drained.
        d->input_done = true;
        d->read_failed =
            read != AVERROR_EOF && d->format->pb != nullptr && d->format->pb->error < 0;
        // Starts the drain: frames the decoder still holds come out before it answers AVERROR_EOF.
        avcodec_send_packet(d->decoder, nullptr);
        continue;
      }
      if (d->packet->stream_index == d->stream) {
        const int sent = avcodec_send_packet(d->decoder, d->packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) ++errors;
      }
      av_packet_unref(d->packet);
      continue;
    }
    // Decoder drained: what the converter still holds.
    const AssetStatus last = d->read_failed ? AssetStatus::kReadFailed : AssetStatus::kEnd;
    const int capacity = swr_get_out_samples(d->swr, 0);
    if (capacity <= 0) return last;
    block->data.resize(static_cast<size_t>(capacity) * channels_ * 2);
    uint8_t* out = block->data.data();
    // Null input flushes the converter. A tail is returned as a normal block, and the next call
    // comes back here, as decoder_done stays set, to answer `last`.
    const int converted = swr_convert(d->swr, &out, capacity, nullptr, 0);
    if (converted <= 0) return last;
    block->data.resize(static_cast<size_t>(converted) * channels_ * 2);
    block->pts_ms = d->start_ms + d->out_samples * 1000 / sample_rate_;
    d->out_samples += converted;
    return AssetStatus::kOk;
  }
  // Reached only when the error limit is hit; Next then treats the stream as ended.
  return AssetStatus::kEnd;
}

// Runs a full open, decoder and converter included, so a file with a known length but no decoder
// also gives 0. For a URL it blocks the caller for up to the default network timeout.
double AssetDurationSeconds(const std::string& url_or_path) {
  AssetReader reader;
  // Any output format will do: only the container is looked at.
  if (reader.Open(url_or_path, 48000, 2) != AssetStatus::kOk) return 0;
  return reader.duration_s();
}

}  // namespace plat
