/*
 * Muxes H.264 and AAC frames into one Matroska file, whose tracks must be known before its header
 * is written. When video is wanted, audio waits in a queue until an IDR frame with SPS and PPS
 * opens the file, the queue is full, or Finish is called. WriteHeader creates the tracks and
 * empties the queue; later frames go straight to WriteVideo and WriteAudio. The first error stays
 * in error_ and makes AddVideo and AddAudio ignore what follows, while Finish still closes and
 * frees everything.
 */
#include "tools/rt-test-server/recording.h"

#include <errno.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace rtts {
namespace {

// At 1024 samples a frame, 3000 frames at 48 kHz last 64 seconds.
constexpr size_t kMaxPendingAudio = 3000;  // about a minute at 48 kHz
constexpr size_t kMaxPendingAudioBytes = 16 << 20;

// The parameters own this buffer and libavformat frees it, so it must come from av_mallocz. The
// zeroed padding is there because libavcodec's readers may run past the end, and extradata_size
// leaves it out.
bool SetExtradata(AVCodecParameters* par, const Bytes& b) {
  par->extradata = static_cast<uint8_t*>(av_mallocz(b.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  std::copy(b.begin(), b.end(), par->extradata);
  par->extradata_size = static_cast<int>(b.size());
  return true;
}

// Width and height from the parameter sets, through libavcodec's parser.
void ProbeSize(const Bytes& annexb, int* w, int* h) {
  // If neither the parser nor the context learns a size, *w and *h keep the values they had.
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (parser && ctx) {
    Bytes buf(annexb);
    // The parser may read beyond the size it is given, so it works on a padded copy and is told
    // the unpadded size.
    buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser, ctx, &out, &out_size, buf.data(), static_cast<int>(annexb.size()),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // A call without data marks the end of input; until then the parser holds the frame back,
    // waiting for the start of the next one.
    av_parser_parse2(parser, ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (parser->width > 0 && parser->height > 0) {
      *w = parser->width;
      *h = parser->height;
    } else if (ctx->width > 0 && ctx->height > 0) {
      *w = ctx->width;
      *h = ctx->height;
    }
  }
  if (parser) av_parser_close(parser);
  avcodec_free_context(&ctx);
}

}  // namespace

// Creates each prefix that ends before a slash, then the whole path: "/a/b" makes "/a" and "/a/b",
// the empty prefix before the first slash being skipped. EEXIST counts as success, so repeated
// calls and doubled slashes do no harm.
bool MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) cur += path[i];
  }
  return true;
}

Recording::Recording(RecordingConfig config) : config_(std::move(config)) {}

// An error met here can no longer be read; a caller that wants it calls Finish first and then
// looks at error().
Recording::~Recording() { Finish(); }

// Keeps only the first error, since later ones tend to follow from it. An err of 0 means there is
// no libav code to spell out.
void Recording::Fail(const std::string& what, int err) {
  if (!error_.empty()) return;
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (err) av_strerror(err, buf, sizeof buf);
  error_ = what + (err ? std::string(": ") + buf : std::string());
}

// A null key makes a file without a video track. On failure oc_ may stay allocated with
// header_written_ still false; Finish then frees it without writing a trailer.
bool Recording::WriteHeader(const H264Frame* key) {
  size_t slash = config_.path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(config_.path.substr(0, slash)))
    return Fail("cannot make the directory of " + config_.path, 0), false;
  int err = avformat_alloc_output_context2(&oc_, nullptr, "matroska", config_.path.c_str());
  if (err < 0 || !oc_) {
    Fail("cannot make the output context", err);
    return false;
  }
  if (key) {
    vst_ = avformat_new_stream(oc_, nullptr);
    if (!vst_) return Fail("no video stream", 0), false;
    AVCodecParameters* par = vst_->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    ProbeSize(key->annexb, &par->width, &par->height);
    // Both parameter sets go in with four-byte start codes, the same Annex B form as the frames in
    // WriteVideo; Put32 of 1 writes the second start code.
    Bytes extradata = {0, 0, 0, 1};
    PutBytes(&extradata, key->sps.data(), key->sps.size());
    Put32(&extradata, 1);
    PutBytes(&extradata, key->pps.data(), key->pps.size());
    if (!SetExtradata(par, extradata)) return Fail("out of memory", 0), false;
    vst_->time_base = AVRational{1, 90000};
  }
  if (config_.audio && config_.audio_rate > 0) {
    ast_ = avformat_new_stream(oc_, nullptr);
    if (!ast_) return Fail("no audio stream", 0), false;
    AVCodecParameters* par = ast_->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = config_.audio_rate;
    av_channel_layout_default(&par->ch_layout, config_.audio_channels > 0 ? config_.audio_channels : 1);
    par->frame_size = 1024;
    if (!config_.audio_config.empty() && !SetExtradata(par, config_.audio_config))
      return Fail("out of memory", 0), false;
    ast_->time_base = AVRational{1, config_.audio_rate};
  }
  if (!vst_ && !ast_) return Fail("no stream to record", 0), false;
  err = avio_open(&oc_->pb, config_.path.c_str(), AVIO_FLAG_WRITE);
  if (err < 0) return Fail("cannot open " + config_.path, err), false;
  err = avformat_write_header(oc_, nullptr);
  if (err < 0) return Fail("cannot write the header", err), false;
  if (!config_.annexb_path.empty() && vst_) {
    annexb_ = fopen(config_.annexb_path.c_str(), "wb");
    if (!annexb_) Fail("cannot open " + config_.annexb_path, 0);
  }
  header_written_ = true;
  // The queue is older than any audio still to come, so it goes out first. The vst_ and ast_ time
  // bases are final only after avformat_write_header, which is why nothing could be written
  // earlier.
  for (auto& [bytes, ts] : pending_audio_) WriteAudio(bytes.data(), bytes.size(), ts);
  pending_audio_.clear();
  pending_audio_bytes_ = 0;
  return true;
}

void Recording::AddVideo(const H264Frame& frame, int64_t ts90k) {
  if (finished_ || failed() || !config_.video) return;
  if (!header_written_) {
    // Decoding can only start at an IDR frame, and WriteHeader needs both parameter sets for the
    // track, so anything else before the header is skipped.
    if (frame.sps.empty() || frame.pps.empty() || !frame.idr) {
      ++skipped_video_;
      return;
    }
    if (!WriteHeader(&frame)) return;
  }
  if (!vst_) {
    ++skipped_video_;  // the file started without video
    return;
  }
  WriteVideo(frame, ts90k);
}

void Recording::AddAudio(const uint8_t* p, size_t n, int64_t ts) {
  // A frame in ADTS (as the real-time path's encoder makes them) is recorded
  // without its header: the track's configuration already says what it says.
  if (n >= 7 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
    // Bit 0 of the second byte set means no CRC, hence 7 bytes of header rather than 9. The frame
    // length is 13 bits spread over three bytes: low bits 0 in p[3], p[4] = 0x20 and p[5] = 0x1F
    // give 256.
    const size_t header = (p[1] & 1) ? 7 : 9;
    const size_t frame = (static_cast<size_t>(p[3] & 3) << 11) | (static_cast<size_t>(p[4]) << 3) | (p[5] >> 5);
    // Raw AAC can begin with the same bits by chance, so the header is cut only if its length
    // field matches the whole input and some payload is left.
    if (frame == n && n > header) {
      p += header;
      n -= header;
    }
  }
  if (finished_ || failed() || !config_.audio || n == 0) return;
  if (!header_written_) {
    if (config_.video) {
      // The frame that would break a limit is not queued: WriteHeader writes out the queue, then
      // this frame follows through WriteAudio below, so order is kept.
      if (pending_audio_.size() >= kMaxPendingAudio || pending_audio_bytes_ + n > kMaxPendingAudioBytes) {
        // No video key frame in all that time: start without video.
        config_.video = false;
        if (!WriteHeader(nullptr)) return;
      } else {
        pending_audio_.push_back({Bytes(p, p + n), ts});
        pending_audio_bytes_ += n;
        return;
      }
    } else if (!WriteHeader(nullptr)) {
      return;
    }
  }
  WriteAudio(p, n, ts);
}

void Recording::WriteVideo(const H264Frame& frame, int64_t ts90k) {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return Fail("out of memory", 0);
  if (av_new_packet(pkt, static_cast<int>(frame.annexb.size())) < 0) {
    av_packet_free(&pkt);
    return Fail("out of memory", 0);
  }
  std::copy(frame.annexb.begin(), frame.annexb.end(), pkt->data);
  // The muxer may have replaced the 1/90000 base asked for; Matroska counts in milliseconds, so
  // 3000 ticks become 33.
  int64_t t = av_rescale_q(ts90k, AVRational{1, 90000}, vst_->time_base);
  // Times must rise strictly, yet rounding can make two equal and a source can step back. Such a
  // frame is moved to one tick after the last; INT64_MIN means there was none.
  if (last_video_dts_ != INT64_MIN && t <= last_video_dts_) t = last_video_dts_ + 1;
  last_video_dts_ = t;
  pkt->pts = pkt->dts = t;
  pkt->stream_index = vst_->index;
  if (frame.idr) pkt->flags |= AV_PKT_FLAG_KEY;
  // This call takes over the packet's data even when it fails, so only the emptied packet itself
  // is left to free.
  int err = av_interleaved_write_frame(oc_, pkt);
  av_packet_free(&pkt);
  if (err < 0) return Fail("cannot write a video frame", err);
  if (annexb_ && fwrite(frame.annexb.data(), 1, frame.annexb.size(), annexb_) != frame.annexb.size())
    Fail("cannot write the Annex B dump", 0);
  ++video_frames_;
}

void Recording::WriteAudio(const uint8_t* p, size_t n, int64_t ts) {
  if (!ast_) return;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return Fail("out of memory", 0);
  if (av_new_packet(pkt, static_cast<int>(n)) < 0) {
    av_packet_free(&pkt);
    return Fail("out of memory", 0);
  }
  std::copy(p, p + n, pkt->data);
  int64_t t = av_rescale_q(ts, AVRational{1, config_.audio_rate}, ast_->time_base);
  if (last_audio_dts_ != INT64_MIN && t <= last_audio_dts_) t = last_audio_dts_ + 1;
  last_audio_dts_ = t;
  pkt->pts = pkt->dts = t;
  // One AAC frame is 1024 samples, which at 48 kHz is about 21 ms.
  pkt->duration = av_rescale_q(1024, AVRational{1, config_.audio_rate}, ast_->time_base);
  pkt->stream_index = ast_->index;
  pkt->flags |= AV_PKT_FLAG_KEY;
  int err = av_interleaved_write_frame(oc_, pkt);
  av_packet_free(&pkt);
  if (err < 0) return Fail("cannot write an audio frame", err);
  ++audio_frames_;
}

void Recording::Finish() {
  if (finished_) return;
  // Audio still waiting for a key frame would be lost here, so the file is started without video
  // and WriteHeader writes the queue.
  if (!header_written_ && !pending_audio_.empty() && !failed()) {
    config_.video = false;
    WriteHeader(nullptr);
  }
  finished_ = true;
  if (oc_) {
    // The trailer also flushes packets held for interleaving, and libavformat allows it only after
    // a successful header. It needs oc_->pb open, so closing comes after.
    if (header_written_) {
      int err = av_write_trailer(oc_);
      if (err < 0) Fail("cannot write the trailer", err);
    }
    if (oc_->pb) avio_closep(&oc_->pb);
    avformat_free_context(oc_);
    oc_ = nullptr;
  }
  if (annexb_) {
    if (fclose(annexb_) != 0) Fail("cannot close the Annex B dump", 0);
    annexb_ = nullptr;
  }
}

}  // namespace rtts
