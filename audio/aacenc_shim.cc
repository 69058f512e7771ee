/*
 * Turns 16-bit interleaved PCM into AAC-LC access units with libavcodec, behind an open, set
 * parameter, encode, info and close interface. Parameters are only stored when set; the next
 * encode call sees params_changed and rebuilds the codec from them. Input is converted into one
 * 1024-sample planar float frame, each full frame goes to the codec, and finished packets wait in
 * a queue from which an encode call hands out at most one. A flush sends the partial frame, tells
 * the codec the stream has ended, and drains the queue until it reports end of stream. An instance
 * has no locking, so its calls must not overlap.
 */
#include "audio/aacenc_shim.h"

#include <cstring>
#include <deque>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace aacshim {
namespace {

constexpr UINT kMaxChannels = 8;
constexpr int kFrameLength = 1024;
constexpr int kAdtsHeaderBytes = 7;
constexpr int kAotLc = 2;

// The position in this table is the frequency index written into the configuration bytes and the
// ADTS header, so the order is part of the format: 44100 is index 4, 48000 is index 3.
constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

int FrequencyIndex(UINT rate) {
  for (int i = 0; i < static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i)
    if (kSampleRates[i] == static_cast<int>(rate)) return i;
  return -1;
}

// Layouts the encoder codes with a channel configuration (no PCE), in the
// order the input arrives.
bool LayoutOfChannelMode(UINT mode, AVChannelLayout* layout) {
  // For these six modes the mode number is also the channel count, which lets callers compare a
  // mode directly with max_channels.
  switch (mode) {
    case 1: *layout = AV_CHANNEL_LAYOUT_MONO; return true;
    case 2: *layout = AV_CHANNEL_LAYOUT_STEREO; return true;
    case 3: *layout = AV_CHANNEL_LAYOUT_SURROUND; return true;
    case 4: *layout = AV_CHANNEL_LAYOUT_4POINT0; return true;
    case 5: *layout = AV_CHANNEL_LAYOUT_5POINT0_BACK; return true;
    case 6: *layout = AV_CHANNEL_LAYOUT_5POINT1_BACK; return true;
    default: return false;
  }
}

}  // namespace

struct AacEncoderInstance {
  UINT max_channels = 0;
  // Parameters.
  UINT aot = kAotLc;
  UINT bitrate = 0;
  UINT sample_rate = 44100;
  UINT channel_mode = 1;
  UINT transmux = TT_MP4_RAW;
  // Starts true so that an encode call on a fresh instance initialises it even if no parameter was
  // ever set.
  bool params_changed = true;

  // Coding state.
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int channels = 0;
  int held = 0;            // samples per channel in `frame`
  int64_t next_pts = 0;
  bool flushing = false;   // the codec has been told the stream ended
  bool drained = false;    // and has given everything back
  std::deque<std::vector<uint8_t>> units;  // access units not yet handed out
  AACENC_InfoStruct info{};

  // Drops the codec with all stream state but keeps the parameters. The libav free functions
  // accept null and reset the pointer, so this may run repeatedly and on a half-built instance.
  void FreeCodec() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
    held = 0;
    next_pts = 0;
    flushing = false;
    drained = false;
    units.clear();
  }
  ~AacEncoderInstance() { FreeCodec(); }

  AACENC_ERROR Initialise();
  // Moves every packet the codec has ready into `units`; false on a codec error.
  bool Collect();
  // Hands the held samples to the codec (a short last frame is allowed).
  bool SendHeld();
  void WriteAdtsHeader(uint8_t* out, int total) const;
};

// Rebuilds everything from the stored parameters, discarding held samples and queued units. Each
// failure path leaves ctx null and params_changed as it was, so the next encode call tries again
// instead of using a partial codec.
AACENC_ERROR AacEncoderInstance::Initialise() {
  FreeCodec();
  info = AACENC_InfoStruct{};
  const int freq_index = FrequencyIndex(sample_rate);
  AVChannelLayout layout{};
  if (aot != kAotLc || freq_index < 0 || channel_mode > max_channels ||
      !LayoutOfChannelMode(channel_mode, &layout))
    return AACENC_INIT_ERROR;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return AACENC_INIT_AAC_ERROR;
  ctx = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!ctx || !frame || !packet) {
    FreeCodec();
    return AACENC_MEMORY_ERROR;
  }
  // The native encoder takes planar float, which is why the encode call splits the interleaved
  // input into one plane per channel.
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = static_cast<int>(sample_rate);
  if (av_channel_layout_copy(&ctx->ch_layout, &layout) < 0) {
    FreeCodec();
    return AACENC_MEMORY_ERROR;
  }
  ctx->bit_rate = bitrate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  // Asks for the configuration in extradata, where it is checked below, rather than in the stream.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // One tick is one sample, so timestamps are plain sample counts.
  ctx->time_base = AVRational{1, static_cast<int>(sample_rate)};
  // The filling code assumes exactly kFrameLength samples per frame, and two extradata bytes are
  // read below, so anything else is refused here.
  if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != kFrameLength ||
      ctx->extradata_size < 2) {
    FreeCodec();
    return AACENC_INIT_AAC_ERROR;
  }
  channels = ctx->ch_layout.nb_channels;
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = kFrameLength;
  frame->sample_rate = ctx->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
      av_frame_get_buffer(frame, 0) < 0) {
    FreeCodec();
    return AACENC_MEMORY_ERROR;
  }
  // The two-byte LC configuration; the codec's own must begin with it (it may
  // append an explicit "no SBR" extension, which is left out).
  const uint8_t conf0 = static_cast<uint8_t>((kAotLc << 3) | (freq_index >> 1));
  // Five bits of object type, four of frequency index and four of channel configuration, so the
  // index straddles both bytes. For 48000 Hz mono, index 3 gives conf0 = 0x10 | 1 = 0x11 and conf1
  // = 0x80 | 0x08 = 0x88.
  const uint8_t conf1 = static_cast<uint8_t>(((freq_index & 1) << 7) | (channel_mode << 3));
  // Callers describe raw units to decoders with confBuf, so a codec that disagrees with these
  // bytes must not be used.
  if (ctx->extradata[0] != conf0 || ctx->extradata[1] != conf1) {
    FreeCodec();
    return AACENC_INIT_AAC_ERROR;
  }
  // 768 bytes is 6144 bits per channel for one access unit. Stereo with ADTS gives 768 * 2 + 7 =
  // 1543.
  info.maxOutBufBytes = 768u * static_cast<UINT>(channels) +
                        (transmux == TT_MP4_ADTS ? kAdtsHeaderBytes : 0);
  info.inputChannels = static_cast<UINT>(channels);
  info.frameLength = kFrameLength;
  info.nDelay = static_cast<UINT>(ctx->initial_padding);
  info.confBuf[0] = conf0;
  info.confBuf[1] = conf1;
  info.confSize = 2;
  // Cleared only once everything has succeeded, so that a failed attempt is repeated.
  params_changed = false;
  return AACENC_OK;
}

// Needing more input and having reached the end are both normal outcomes; only the second sets
// drained.
bool AacEncoderInstance::Collect() {
  for (;;) {
    const int ret = avcodec_receive_packet(ctx, packet);
    if (ret == AVERROR(EAGAIN)) return true;
    if (ret == AVERROR_EOF) {
      drained = true;
      return true;
    }
    if (ret < 0) return false;
    // The bytes are copied because the same packet is reused for the next receive.
    units.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
  }
}

// Sends `held` samples, then makes the frame ready for refilling. A count below 1024 is meant for
// the last frame of a stream only.
bool AacEncoderInstance::SendHeld() {
  frame->nb_samples = held;
  frame->pts = next_pts;
  next_pts += held;
  const int ret = avcodec_send_frame(ctx, frame);
  // The full length is restored before the frame is made writable, because a reallocation there
  // sizes the new buffers from nb_samples.
  frame->nb_samples = kFrameLength;
  held = 0;
  if (ret < 0) return false;
  // The codec may still reference the frame's buffers.
  if (av_frame_make_writable(frame) < 0) return false;
  return Collect();
}

// Needs parameters that passed Initialise, so that the frequency index is not -1. `total` counts
// the seven header bytes too, and its 13 bits are spread over bytes 3 to 5: for 371 they hold 0,
// 46 (0x2E) and 3, making byte 5 0x60 | 0x1F = 0x7F.
void AacEncoderInstance::WriteAdtsHeader(uint8_t* out, int total) const {
  const int freq_index = FrequencyIndex(sample_rate);
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = static_cast<uint8_t>(((kAotLc - 1) << 6) | (freq_index << 2) |
                                ((channel_mode >> 2) & 1));
  out[3] = static_cast<uint8_t>(((channel_mode & 3) << 6) | ((total >> 11) & 3));
  out[4] = static_cast<uint8_t>((total >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>(((total & 7) << 5) | 0x1F);  // buffer fullness 0x7FF
  out[6] = 0xFC;  // fullness, one raw data block
}

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle, UINT /*encModules*/, UINT maxChannels) {
  if (!handle) return AACENC_INVALID_HANDLE;
  *handle = nullptr;
  // The handle is already null at this point, so a failed open never leaves the caller with a
  // stale pointer.
  if (maxChannels > kMaxChannels) return AACENC_INVALID_CONFIG;
  auto* instance = new (std::nothrow) AacEncoderInstance;
  if (!instance) return AACENC_MEMORY_ERROR;
  // Zero asks for the largest supported count.
  instance->max_channels = maxChannels == 0 ? kMaxChannels : maxChannels;
  *handle = instance;
  return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle) {
  if (!handle) return AACENC_INVALID_HANDLE;
  // Deleting null does nothing, and the handle is nulled afterwards, so closing twice through the
  // same variable is harmless.
  delete *handle;
  *handle = nullptr;
  return AACENC_OK;
}

// Every value that is stored marks the parameters as changed, even if it equals the old one. Set
// in mid-stream, it makes the next encode call start a new stream and lose the held samples and
// queued units.
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER h, AACENC_PARAM param, UINT value) {
  if (!h) return AACENC_INVALID_HANDLE;
  switch (param) {
    case AACENC_AOT:
      // HE-AAC, HE-AAC v2 and ELD are taken here but refused by initialisation.
      if (value != 2 && value != 5 && value != 29 && value != 39)
        return AACENC_UNSUPPORTED_PARAMETER;
      h->aot = value;
      break;
    case AACENC_BITRATE:
      h->bitrate = value;
      break;
    case AACENC_SAMPLERATE:
      h->sample_rate = value;
      break;
    case AACENC_CHANNELMODE:
      if (value < 1 || value > 6 || value > h->max_channels) return AACENC_INVALID_CONFIG;
      h->channel_mode = value;
      break;
    case AACENC_CHANNELORDER:
      if (value != 1) return AACENC_UNSUPPORTED_PARAMETER;  // WAV order only
      // Returns without marking a change, so accepting this does not restart the codec.
      return AACENC_OK;
    case AACENC_TRANSMUX:
      if (value != TT_MP4_RAW && value != TT_MP4_ADTS) return AACENC_UNSUPPORTED_PARAMETER;
      h->transmux = value;
      break;
    case AACENC_SBR_MODE:
    case AACENC_AFTERBURNER:
    case AACENC_SIGNALING_MODE:
      return AACENC_OK;  // no effect on this encoder
    default:
      return AACENC_UNSUPPORTED_PARAMETER;
  }
  h->params_changed = true;
  return AACENC_OK;
}

AACENC_ERROR aacEncInfo(HANDLE_AACENCODER h, AACENC_InfoStruct* info) {
  if (!h || !info) return AACENC_INVALID_HANDLE;
  if (!h->ctx) return AACENC_INIT_ERROR;
  // The other fields are fixed at initialisation; the fill level changes with the input and is
  // refreshed on each query.
  h->info.inBufFillLevel = static_cast<UINT>(h->held);
  *info = h->info;
  return AACENC_OK;
}

namespace {

// The buffer of `desc` with identifier `id`, or -1.
int FindBuffer(const AACENC_BufDesc* desc, INT id) {
  if (!desc || !desc->bufs || !desc->bufferIdentifiers) return -1;
  for (int i = 0; i < desc->numBufs; ++i)
    if (desc->bufferIdentifiers[i] == id) return i;
  return -1;
}

}  // namespace

AACENC_ERROR aacEncEncode(HANDLE_AACENCODER h, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inargs,
                          AACENC_OutArgs* outargs) {
  if (!h) return AACENC_INVALID_HANDLE;
  if (!inBufDesc && !outBufDesc && !inargs && !outargs) return h->Initialise();
  if (!outBufDesc || !inargs || !outargs) return AACENC_ENCODE_ERROR;
  *outargs = AACENC_OutArgs{};
  // Initialising here as well lets a caller skip the explicit all-null call.
  if (h->params_changed || !h->ctx) {
    const AACENC_ERROR err = h->Initialise();
    if (err != AACENC_OK) return err;
  }
  // The output descriptor is checked before any input is consumed.
  const int out_index = FindBuffer(outBufDesc, OUT_BITSTREAM_DATA);
  if (out_index < 0 || !outBufDesc->bufs[out_index] || !outBufDesc->bufSizes)
    return AACENC_ENCODE_ERROR;

  if (inargs->numInSamples == -1) {
    // The end is signalled to the codec once; later flush calls only hand out what is queued.
    if (!h->flushing) {
      if (h->held > 0 && !h->SendHeld()) return AACENC_ENCODE_ERROR;
      if (avcodec_send_frame(h->ctx, nullptr) < 0) return AACENC_ENCODE_ERROR;
      h->flushing = true;
    }
    if (!h->drained && !h->Collect()) return AACENC_ENCODE_ERROR;
  } else if (inargs->numInSamples > 0) {
    // The codec takes no frames after the end signal, so new input needs a re-initialisation
    // first.
    if (h->flushing) return AACENC_ENCODE_ERROR;
    const int in_index = FindBuffer(inBufDesc, IN_AUDIO_DATA);
    // numInSamples counts values over all channels and bufSizes counts bytes, hence the division
    // by two. A count that is not a multiple of the channels would shift the interleaving.
    if (in_index < 0 || !inBufDesc->bufs[in_index] || !inBufDesc->bufElSizes ||
        inBufDesc->bufElSizes[in_index] != 2 || !inBufDesc->bufSizes ||
        inargs->numInSamples % h->channels != 0 ||
        inargs->numInSamples > inBufDesc->bufSizes[in_index] / 2)
      return AACENC_ENCODE_ERROR;
    const auto* pcm = static_cast<const int16_t*>(inBufDesc->bufs[in_index]);
    const int per_channel = inargs->numInSamples / h->channels;
    for (int i = 0; i < per_channel; ++i) {
      // Splits the channels into planes and scales to [-1, 1): -32768 becomes -1.0 and 16384
      // becomes 0.5.
      for (int c = 0; c < h->channels; ++c)
        reinterpret_cast<float*>(h->frame->extended_data[c])[h->held] =
            pcm[i * h->channels + c] / 32768.0f;
      // One call may complete several frames. Their units queue up and leave one per call.
      if (++h->held == kFrameLength && !h->SendHeld()) return AACENC_ENCODE_ERROR;
    }
    outargs->numInSamples = inargs->numInSamples;
  }

  // No unit is a normal result while the codec is still filling: the call succeeds with
  // numOutBytes at 0.
  if (h->units.empty()) {
    if (h->flushing && h->drained) return AACENC_ENCODE_EOF;
    return AACENC_OK;
  }
  const std::vector<uint8_t>& unit = h->units.front();
  const int header = h->transmux == TT_MP4_ADTS ? kAdtsHeaderBytes : 0;
  const int total = header + static_cast<int>(unit.size());
  // The ADTS length field has 13 bits, so 8191 is the largest total; the limit is applied to raw
  // units too.
  if (total > outBufDesc->bufSizes[out_index] || total >= (1 << 13)) return AACENC_ENCODE_ERROR;
  auto* out = static_cast<uint8_t*>(outBufDesc->bufs[out_index]);
  if (header) h->WriteAdtsHeader(out, total);
  std::memcpy(out + header, unit.data(), unit.size());
  outargs->numOutBytes = total;
  // `unit` refers to the front element, so it is removed only after its bytes have been copied.
  h->units.pop_front();
  return AACENC_OK;
}

}  // namespace aacshim
