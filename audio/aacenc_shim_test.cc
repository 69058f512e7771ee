/*
 * Drives the encoder through its public calls and checks what comes out at several levels. The
 * Encoder helper opens and configures an instance, sends all input and flushing through one Call
 * method, and gathers the returned units. The unit tests compare configuration bytes, refusals and
 * the number of units after each step. The integration tests write the units to an ADTS or .m4a
 * file, inspect it with ffprobe, and in the tone tests decode it and fit a sine to the result.
 * These need the ffprobe program at run time.
 */
#include "audio/aacenc_shim.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/testing/aac_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace aacshim {
namespace {

using audio_test::ProbeValue;
using audio_test::RunCommand;

// The tests fill this by position, so the field order matters: object type, rate, channels, bit
// rate, transport.
struct Params {
  UINT aot = 2;
  UINT rate = 44100;
  UINT channels = 2;
  UINT bitrate = 128000;
  UINT transmux = TT_MP4_RAW;
};

// One encoder instance driven the way the AAC encoder drives it.
class Encoder {
 public:
  // Close accepts a null instance, so this also holds when Open failed or was never called.
  ~Encoder() { aacEncClose(&handle_); }

  // The first failing call's result, or AACENC_OK after initialisation.
  AACENC_ERROR Open(const Params& p) {
    // The channel count serves as the limit given at open and, further down, as the channel mode;
    // the two agree for one to six channels.
    AACENC_ERROR err = aacEncOpen(&handle_, 0, p.channels);
    if (err != AACENC_OK) return err;
    const std::pair<AACENC_PARAM, UINT> settings[] = {
        {AACENC_BITRATE, p.bitrate},   {AACENC_SAMPLERATE, p.rate},
        {AACENC_AOT, p.aot},           {AACENC_TRANSMUX, p.transmux},
        {AACENC_SIGNALING_MODE, 2},    {AACENC_CHANNELMODE, p.channels},
        {AACENC_CHANNELORDER, 1},      {AACENC_AFTERBURNER, 1}};
    for (const auto& [param, value] : settings)
      if ((err = aacEncoder_SetParam(handle_, param, value)) != AACENC_OK) return err;
    // Initialises now, so that a bad combination of parameters is reported by Open and not by the
    // first Feed.
    if ((err = aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr)) != AACENC_OK) return err;
    return aacEncInfo(handle_, &info_);
  }

  // Feeds `pcm` in calls of at most `chunk` samples per channel; collects units.
  AACENC_ERROR Feed(const std::vector<int16_t>& pcm, int chunk) {
    // The channel count comes from the info that Open fetched, so Feed needs a successful Open;
    // with zero channels the loop would not advance.
    const int channels = static_cast<int>(info_.inputChannels);
    for (size_t at = 0; at < pcm.size();) {
      // Sizes are in values over all channels: a chunk of 441 in stereo passes 882 values per
      // call, and the last call takes whatever remains.
      const size_t n = std::min(pcm.size() - at, static_cast<size_t>(chunk * channels));
      const AACENC_ERROR err = Call(pcm.data() + at, static_cast<INT>(n));
      if (err != AACENC_OK) return err;
      at += n;
    }
    return AACENC_OK;
  }

  // Flushes until end of stream; returns the final result.
  AACENC_ERROR Flush() {
    // Each successful call returns at most one unit. The limit turns a flush that never ends into
    // a failure instead of a hang; normally the loop leaves with AACENC_ENCODE_EOF.
    for (int i = 0; i < 100; ++i) {
      const AACENC_ERROR err = Call(nullptr, -1);
      if (err != AACENC_OK) return err;
    }
    return AACENC_ENCODE_ERROR;
  }

  // Makes one encode call with a single input and a single output buffer, and keeps the unit if
  // there is one. A sample count of -1 with null input flushes.
  AACENC_ERROR Call(const int16_t* pcm, INT samples) {
    // The descriptor holds non-const pointers, but the encoder only reads the input.
    void* in_ptr = const_cast<int16_t*>(pcm);
    INT in_id = IN_AUDIO_DATA, in_size = samples > 0 ? samples * 2 : 0, in_el = 2;
    AACENC_BufDesc in{1, &in_ptr, &in_id, &in_size, &in_el};
    void* out_ptr = out_;
    INT out_id = OUT_BITSTREAM_DATA, out_size = sizeof(out_), out_el = 1;
    AACENC_BufDesc out{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_InArgs in_args{samples, 0};
    AACENC_OutArgs out_args{};
    const AACENC_ERROR err = aacEncEncode(handle_, &in, &out, &in_args, &out_args);
    // An accepted call must take the whole input, since Feed advances by the full chunk without
    // looking at the count.
    if (err == AACENC_OK && samples > 0) {
      EXPECT_EQ(out_args.numInSamples, samples);
    }
    // Success without bytes means the codec is still gathering input, so units_ holds only real
    // units.
    if (err == AACENC_OK && out_args.numOutBytes > 0)
      units_.emplace_back(out_, out_ + out_args.numOutBytes);
    return err;
  }

  std::vector<uint8_t> Joined() const {
    std::vector<uint8_t> all;
    for (const auto& u : units_) all.insert(all.end(), u.begin(), u.end());
    return all;
  }

  HANDLE_AACENCODER handle_ = nullptr;
  AACENC_InfoStruct info_{};
  std::vector<std::vector<uint8_t>> units_;
  // Larger than the 8191 bytes that the encoder allows for one unit, so the output size is never
  // the limit here.
  uint8_t out_[20480];
};

// Opens the codec directly to get a delay to compare with, so the test does not depend on a fixed
// number. It returns -1 if the codec does not open, which the reported delay cannot match as the
// test also wants it above zero.
int CodecInitialPadding(int rate, int channels) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = 64000;
  int padding = -1;
  if (avcodec_open2(ctx, codec, nullptr) == 0) padding = ctx->initial_padding;
  avcodec_free_context(&ctx);
  return padding;
}

// The decoded tone must be 1 kHz within 1 Hz with a residual 30 dB below it.
void ExpectTone(const std::vector<int16_t>& decoded, int channels, int rate, int expect_samples) {
  // Being fatal, this check also protects the slice below, which reads 4096 + rate / 2 samples per
  // channel: 26146 at 44100 Hz.
  ASSERT_GE(static_cast<int>(decoded.size()) / channels, expect_samples);
  // Each channel is fitted on its own, so a silent or damaged channel cannot hide behind a good
  // one.
  for (int c = 0; c < channels; ++c) {
    std::vector<double> x = audio_test::Channel(decoded, channels, c);
    // Leave out the codec's start-up and the end of the stream.
    x = std::vector<double>(x.begin() + 4096, x.begin() + 4096 + rate / 2);
    const audio_test::SineFit fit = audio_test::FitSine(x, rate);
    EXPECT_NEAR(fit.frequency, 1000.0, 1.0) << "channel " << c;
    EXPECT_GE(fit.signal_db - fit.residual_db, 30.0) << "channel " << c;
  }
}

TEST(AacEncShimTest, ConfigurationFrameLengthAndDelay) {
  // The rates cover odd and even frequency indices, because the lowest index bit lands in the
  // second byte. 32000 Hz is index 5, so stereo gives 0x10 | 2 = 0x12 and 0x80 | 0x10 = 0x90;
  // 16000 Hz is index 8, so mono gives 0x14 and 0x08.
  struct Case {
    UINT rate, channels;
    uint8_t conf0, conf1;
  } cases[] = {{44100, 2, 0x12, 0x10}, {48000, 1, 0x11, 0x88}, {32000, 2, 0x12, 0x90},
               {16000, 1, 0x14, 0x08}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    Encoder enc;
    ASSERT_EQ(enc.Open({2, c.rate, c.channels, 64000, TT_MP4_RAW}), AACENC_OK);
    EXPECT_EQ(enc.info_.confSize, 2u);
    EXPECT_EQ(enc.info_.confBuf[0], c.conf0);
    EXPECT_EQ(enc.info_.confBuf[1], c.conf1);
    EXPECT_EQ(enc.info_.frameLength, 1024u);
    EXPECT_EQ(enc.info_.inputChannels, c.channels);
    EXPECT_EQ(static_cast<int>(enc.info_.nDelay),
              CodecInitialPadding(static_cast<int>(c.rate), static_cast<int>(c.channels)));
    EXPECT_GT(enc.info_.nDelay, 0u);
    // Only a lower bound, as the ADTS transport adds its header size to this figure.
    EXPECT_GE(enc.info_.maxOutBufBytes, 768u * c.channels);
  }
}

// Refusals happen at two stages: the setter rejects values it can judge alone, and initialisation
// rejects object types and rates that the setter has let through.
TEST(AacEncShimTest, RefusedParametersAndConfigurations) {
  HANDLE_AACENCODER h = nullptr;
  EXPECT_NE(aacEncOpen(&h, 0, 9), AACENC_OK);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(aacEncOpen(&h, 0, 8), AACENC_OK);
  EXPECT_NE(aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_MP4_LATM_MCP1), AACENC_OK);
  EXPECT_NE(aacEncoder_SetParam(h, AACENC_CHANNELMODE, 7), AACENC_OK);
  // As an unsigned value this is the largest UINT, so it is the upper bound that rejects it.
  EXPECT_NE(aacEncoder_SetParam(h, AACENC_CHANNELMODE, static_cast<UINT>(-1)), AACENC_OK);
  EXPECT_NE(aacEncoder_SetParam(h, AACENC_AOT, 1), AACENC_OK);
  for (UINT aot : {2u, 5u, 29u, 39u}) EXPECT_EQ(aacEncoder_SetParam(h, AACENC_AOT, aot), AACENC_OK);
  EXPECT_EQ(aacEncoder_SetParam(h, AACENC_SBR_MODE, 1), AACENC_OK);
  aacEncClose(&h);
  EXPECT_EQ(h, nullptr);

  // Only AAC-LC initialises; so do only rates of the AAC table.
  for (UINT aot : {5u, 29u, 39u}) {
    Encoder enc;
    EXPECT_NE(enc.Open({aot, 44100, 2, 64000, TT_MP4_RAW}), AACENC_OK) << aot;
  }
  // The setter stores any rate. Initialisation fails because none of these is in the frequency
  // table, not even 192000, which is a multiple of one that is.
  for (UINT rate : {12345u, 0u, 192000u}) {
    Encoder enc;
    EXPECT_NE(enc.Open({2, rate, 2, 64000, TT_MP4_RAW}), AACENC_OK) << rate;
  }
  Encoder enc;
  EXPECT_EQ(enc.Open({2, 8000, 1, 16000, TT_MP4_RAW}), AACENC_OK);
}

TEST(AacEncShimIntegrationTest, AdtsToneReadsBackAsLcStereo) {
  const int rate = 44100, channels = 2, seconds = 2;
  Encoder enc;
  ASSERT_EQ(enc.Open({2, rate, channels, 128000, TT_MP4_ADTS}), AACENC_OK);
  const std::vector<int16_t> pcm = audio_test::Tone(rate, channels, rate * seconds);
  // 441 does not divide 1024, so frames are completed in the middle of calls and samples carry
  // over from one call to the next.
  ASSERT_EQ(enc.Feed(pcm, 441), AACENC_OK);
  ASSERT_EQ(enc.Flush(), AACENC_ENCODE_EOF);
  // Every input sample and the codec's delay are covered.
  EXPECT_GE(enc.units_.size() * 1024, static_cast<size_t>(rate * seconds + enc.info_.nDelay));
  // Leaves room for padding at the end. With a delay of 1024, 89224 samples must be covered: 87
  // units hold 89088, too few, while 88 and 89 units both fit under the limit of 91272.
  EXPECT_LE(enc.units_.size() * 1024, static_cast<size_t>(rate * seconds + enc.info_.nDelay + 2048));

  for (const auto& unit : enc.units_) {
    ASSERT_GE(unit.size(), 7u);
    const audio_test::AdtsHeader h = audio_test::ParseAdts(unit.data());
    EXPECT_TRUE(h.sync);
    EXPECT_TRUE(h.protection_absent);
    EXPECT_EQ(h.profile, 1);  // LC
    // 44100 Hz is the fifth entry of the frequency table, counted from zero.
    EXPECT_EQ(h.frequency_index, 4);
    EXPECT_EQ(h.channel_config, 2);
    // The length includes the header, which lets a reader step from one unit to the next in the
    // joined file.
    EXPECT_EQ(h.frame_length, static_cast<int>(unit.size()));
    EXPECT_EQ(h.buffer_fullness, 0x7FF);
    EXPECT_EQ(h.raw_blocks, 0);
  }

  audio_test::TempDir dir;
  const std::string file = dir.File("tone.aac");
  audio_test::WriteFile(file, enc.Joined());
  // The demuxer is forced, so the stream must parse as ADTS without any guessing from the name or
  // content.
  const std::string probe = RunCommand(
      "ffprobe -v error -f aac -show_entries stream=codec_name,profile,sample_rate,channels -of "
      "default=nw=1 " + file);
  EXPECT_EQ(ProbeValue(probe, "codec_name"), "aac") << probe;
  EXPECT_EQ(ProbeValue(probe, "profile"), "LC") << probe;
  EXPECT_EQ(ProbeValue(probe, "sample_rate"), "44100") << probe;
  EXPECT_EQ(ProbeValue(probe, "channels"), "2") << probe;
  ExpectTone(audio_test::Decode("-f aac -i " + file), channels, rate, rate * seconds);
}

// Writes the raw units into an .m4a with the configuration as extradata.
bool MuxM4a(const std::string& path, const Encoder& enc, int rate, int channels) {
  AVFormatContext* fmt = nullptr;
  if (avformat_alloc_output_context2(&fmt, nullptr, nullptr, path.c_str()) < 0) return false;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->time_base = AVRational{1, rate};
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_AAC;
  st->codecpar->sample_rate = rate;
  av_channel_layout_default(&st->codecpar->ch_layout, channels);
  st->codecpar->frame_size = 1024;
  st->codecpar->initial_padding = static_cast<int>(enc.info_.nDelay);
  // libav wants zeroed padding after the extradata, and the block must come from its own allocator
  // because freeing the format context frees it.
  st->codecpar->extradata =
      static_cast<uint8_t*>(av_mallocz(enc.info_.confSize + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy_n(enc.info_.confBuf, enc.info_.confSize, st->codecpar->extradata);
  st->codecpar->extradata_size = static_cast<int>(enc.info_.confSize);
  bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(fmt, nullptr) >= 0;
  // The first nDelay samples are the codec's start-up, so starting below zero puts the first input
  // sample at time 0. With a delay of 1024 the units are stamped -1024, 0, 1024 and so on.
  int64_t pts = -static_cast<int64_t>(enc.info_.nDelay);
  for (const auto& unit : enc.units_) {
    if (!ok) break;
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), pkt->data);
    // Writing the header may change the stream's time base, so the timestamps are converted from
    // samples here and not assumed to match.
    pkt->pts = pkt->dts = av_rescale_q(pts, AVRational{1, rate}, st->time_base);
    pkt->duration = av_rescale_q(1024, AVRational{1, rate}, st->time_base);
    pkt->stream_index = st->index;
    ok = av_interleaved_write_frame(fmt, pkt) >= 0;
    av_packet_free(&pkt);
    pts += 1024;
  }
  if (ok) ok = av_write_trailer(fmt) >= 0;
  // Freeing the format context does not close the file, so it is closed first, also after a failed
  // write.
  if (fmt->pb) avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return ok;
}

// Raw units do not describe themselves, so decoding them tests the configuration bytes and the
// reported delay along with the audio.
TEST(AacEncShimIntegrationTest, RawUnitsWithConfigurationDecodeFromM4a) {
  const int rate = 44100, channels = 2, seconds = 2;
  Encoder enc;
  ASSERT_EQ(enc.Open({2, rate, channels, 128000, TT_MP4_RAW}), AACENC_OK);
  ASSERT_EQ(enc.Feed(audio_test::Tone(rate, channels, rate * seconds), 1000), AACENC_OK);
  ASSERT_EQ(enc.Flush(), AACENC_ENCODE_EOF);
  // Raw units carry no ADTS sync word.
  for (const auto& unit : enc.units_)
    EXPECT_FALSE(unit.size() >= 2 && unit[0] == 0xFF && (unit[1] & 0xF0) == 0xF0);

  audio_test::TempDir dir;
  const std::string file = dir.File("tone.m4a");
  ASSERT_TRUE(MuxM4a(file, enc, rate, channels));
  const std::string probe = RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of "
      "default=nw=1 " + file);
  EXPECT_EQ(ProbeValue(probe, "profile"), "LC") << probe;
  EXPECT_EQ(ProbeValue(probe, "sample_rate"), "44100") << probe;
  EXPECT_EQ(ProbeValue(probe, "channels"), "2") << probe;
  // Accepts up to one frame less than was fed in.
  ExpectTone(audio_test::Decode("-i " + file), channels, rate, rate * seconds - 1024);
}

TEST(AacEncShimIntegrationTest, ThreeChannelsAreLayoutThreePointZero) {
  const int rate = 48000, channels = 3;
  Encoder enc;
  ASSERT_EQ(enc.Open({2, rate, channels, 160000, TT_MP4_ADTS}), AACENC_OK);
  // The channel configuration occupies bits 3 to 6. At 48000 Hz the byte is 0x98, and the mask
  // removes the frequency index bit above it: 0x13 & 0xF = 3.
  EXPECT_EQ((enc.info_.confBuf[1] >> 3) & 0xF, 3);
  ASSERT_EQ(enc.Feed(audio_test::Tone(rate, channels, rate), 480), AACENC_OK);
  ASSERT_EQ(enc.Flush(), AACENC_ENCODE_EOF);
  audio_test::TempDir dir;
  const std::string file = dir.File("three.aac");
  audio_test::WriteFile(file, enc.Joined());
  const std::string probe = RunCommand(
      "ffprobe -v error -f aac -show_entries stream=channels,channel_layout -of default=nw=1 " +
      file);
  EXPECT_EQ(ProbeValue(probe, "channels"), "3") << probe;
  EXPECT_EQ(ProbeValue(probe, "channel_layout"), "3.0") << probe;
}

TEST(AacEncShimTest, UnitsComeOutOnceAFrameAndTheLookAheadHaveGathered) {
  Encoder enc;
  ASSERT_EQ(enc.Open({2, 44100, 1, 64000, TT_MP4_RAW}), AACENC_OK);
  const std::vector<int16_t> pcm = audio_test::Tone(44100, 1, 1024 * 4 + 100);
  AACENC_InfoStruct info{};
  // Less than a frame: accepted, nothing out.
  ASSERT_EQ(enc.Feed(std::vector<int16_t>(pcm.begin(), pcm.begin() + 1000), 1000), AACENC_OK);
  // 1000 samples do not fill a frame, so nothing has reached the codec yet.
  EXPECT_TRUE(enc.units_.empty());
  ASSERT_EQ(aacEncInfo(enc.handle_, &info), AACENC_OK);
  EXPECT_EQ(info.inBufFillLevel, 1000u);
  // One frame plus the codec's delay give the first unit.
  ASSERT_EQ(enc.Feed(std::vector<int16_t>(pcm.begin() + 1000, pcm.begin() + 2048), 2048), AACENC_OK);
  // The 1048 new samples complete two frames within one call. The codec keeps one frame of
  // look-ahead, so two frames in give one unit out.
  EXPECT_EQ(enc.units_.size(), 1u);
  // The remaining 2148 samples go in as 1024, 1024 and 100. The two full frames release one unit
  // each, and the last 100 samples stay held.
  ASSERT_EQ(enc.Feed(std::vector<int16_t>(pcm.begin() + 2048, pcm.end()), 1024), AACENC_OK);
  EXPECT_EQ(enc.units_.size(), 3u);
  // The partial frame and the look-ahead come out on flush, then end of stream.
  ASSERT_EQ(enc.Flush(), AACENC_ENCODE_EOF);
  EXPECT_EQ(enc.units_.size(), 6u);  // 4196 samples + 1024 delay -> 6 frames
  // End of stream is a lasting state: flushing again repeats the same result.
  EXPECT_EQ(enc.Call(nullptr, -1), AACENC_ENCODE_EOF);
  // Input after the end of stream is refused.
  EXPECT_NE(enc.Call(pcm.data(), 100), AACENC_OK);
}

}  // namespace
}  // namespace aacshim
