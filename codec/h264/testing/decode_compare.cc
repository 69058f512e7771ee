/*
 * Decodes an H.264 stream and measures the pictures, either through libavcodec in process or
 * through an ffmpeg child process whose text and files are parsed. In process, a parser cuts the
 * byte stream into packets, each packet is sent to the decoder, and a receive lambda drains the
 * finished frames before the next send. The ffmpeg helpers go through Run, which returns the
 * status and the text together. Both comparison paths check samples in ComparePicture, so a
 * mismatch reads the same from either.
 */
#include "codec/h264/testing/decode_compare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "codec/h264/testing/fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/motion_vector.h>
}

namespace h264test {
namespace {

// Runs the command through the shell with stderr folded into stdout, since ffmpeg logs to stderr
// and the callers parse that log. The first value is what pclose returns, 0 for success, or -1
// when the pipe cannot be opened.
std::pair<int, std::string> Run(const std::string& kCmd) {
  std::string out;
  FILE* pipe = popen((kCmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  return {pclose(pipe), out};
}

// Compares one decoded picture (planes with line sizes) with picture `index`
// of the dump; "" when equal.
std::string ComparePicture(const uint8_t* const kpPlanes[3], const int kLineSize[3], const std::vector<uint8_t>& dump,
                           int index, int width, int height) {
  // I420 holds a full luma plane and two quarter-size chroma planes, so 176x144 takes 25344 + 6336
  // + 6336 = 38016 bytes.
  const size_t kFrameBytes = static_cast<size_t>(width) * height * 3 / 2;
  // The dump must hold index + 1 whole pictures before a pointer into it is formed. This also
  // catches a decoder that outputs more pictures than were dumped.
  if (dump.size() < (index + 1) * kFrameBytes) {
    return "picture " + std::to_string(index) + " is missing from the dump";
  }
  const uint8_t* kpDump = dump.data() + index * kFrameBytes;
  static const char* const kPlaneName[3] = {"Y", "U", "V"};
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : width / 2, h = p == 0 ? height : height / 2;
    // A macroblock covers 16x16 luma but 8x8 chroma samples in 4:2:0, so dividing by this gives
    // the same macroblock address in each plane. Luma x = 35 and chroma x = 17 both lie in column
    // 2.
    const int kMb = p == 0 ? 16 : 8;
    for (int y = 0; y < h; ++y) {
      // Decoder rows may be padded, so they advance by the line size, while dump rows are packed
      // and advance by the plane width. The two can therefore only be compared row by row.
      const uint8_t* kpDec = kpPlanes[p] + static_cast<ptrdiff_t>(y) * kLineSize[p];
      const uint8_t* kpRef = kpDump + static_cast<size_t>(y) * w;
      if (std::memcmp(kpDec, kpRef, static_cast<size_t>(w)) == 0) continue;
      // The memcmp above found a difference in this row, so the scan stops before the row ends.
      int x = 0;
      while (kpDec[x] == kpRef[x]) ++x;
      std::ostringstream s;
      s << "picture " << index << " plane " << kPlaneName[p] << " macroblock (" << x / kMb << ", " << y / kMb
        << ") sample (" << x << ", " << y << "): decoded " << static_cast<int>(kpDec[x]) << ", dump "
        << static_cast<int>(kpRef[x]);
      return s.str();
    }
    // Moves to the next packed plane; the order Y, U, V must match kPlaneName and kpPlanes.
    kpDump += static_cast<size_t>(w) * h;
  }
  return "";
}

}  // namespace

std::string FirstDifference(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& dump, int width,
                            int height) {
  const size_t kFrameBytes = static_cast<size_t>(width) * height * 3 / 2;
  // Unequal sizes are reported as picture counts without looking at samples. Past this check both
  // buffers have the same length, so one loop bound serves both.
  if (decoded.size() != dump.size()) {
    return "decoded " + std::to_string(decoded.size() / kFrameBytes) + " pictures, the dump holds " +
           std::to_string(dump.size() / kFrameBytes);
  }
  for (size_t i = 0; i * kFrameBytes < decoded.size(); ++i) {
    const uint8_t* kpBase = decoded.data() + i * kFrameBytes;
    // U starts after the luma plane and V a quarter of a luma plane later. For 176x144 the offsets
    // are 0, 25344 and 31680.
    const uint8_t* kpPlanes[3] = {kpBase, kpBase + width * height, kpBase + width * height * 5 / 4};
    const int kLineSize[3] = {width, width / 2, width / 2};
    const std::string kDiff = ComparePicture(kpPlanes, kLineSize, dump, static_cast<int>(i), width, height);
    if (!kDiff.empty()) return kDiff;
  }
  return "";
}

SCompareResult DecodeAndCompare(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& dump, int width,
                                int height) {
  SCompareResult r;
  const AVCodec* pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (pCodec == nullptr) {
    r.message = "no H.264 decoder in libavcodec";
    return r;
  }
  AVCodecParserContext* pParser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* pDec = avcodec_alloc_context3(pCodec);
  AVPacket* pPacket = av_packet_alloc();
  AVFrame* pFrame = av_frame_alloc();
  std::string error;
  if (pParser == nullptr || pDec == nullptr || pPacket == nullptr || pFrame == nullptr) {
    error = "cannot set up the decoder";
  } else {
    // With one thread there is no frame threading, which would delay output and report errors at
    // later calls.
    pDec->thread_count = 1;
    // The flags turn on checksum, bitstream and buffer checks, and AV_EF_EXPLODE makes a detected
    // error fail the decode. They are set before avcodec_open2, as codec options have to be.
    pDec->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    if (avcodec_open2(pDec, pCodec, nullptr) < 0) error = "cannot open the decoder";
  }
  // Takes out each frame that is ready and compares it at once, so no decoded picture is kept.
  // EAGAIN (more input needed) and EOF (fully drained) are the normal ends; other exits set error,
  // which also stops the parse loop below.
  auto receive = [&]() {
    for (;;) {
      const int kRet = avcodec_receive_frame(pDec, pFrame);
      if (kRet == AVERROR(EAGAIN) || kRet == AVERROR_EOF) return;
      if (kRet < 0) {
        error = "decoding failed at picture " + std::to_string(r.pictures);
        return;
      }
      // ComparePicture assumes 8-bit 4:2:0 planes of the expected size, so another size or format
      // must be refused before the planes are read.
      if (pFrame->width != width || pFrame->height != height || pFrame->format != AV_PIX_FMT_YUV420P) {
        error = "picture " + std::to_string(r.pictures) + " decoded as " + std::to_string(pFrame->width) + "x" +
                std::to_string(pFrame->height) + " format " + std::to_string(pFrame->format);
        return;
      }
      // A frame can be handed out although errors were met while decoding it, so a successful
      // receive is not enough.
      if (pFrame->decode_error_flags != 0) {
        error = "picture " + std::to_string(r.pictures) + " has decode errors";
        return;
      }
      const uint8_t* const kpPlanes[3] = {pFrame->data[0], pFrame->data[1], pFrame->data[2]};
      const int kLineSize[3] = {pFrame->linesize[0], pFrame->linesize[1], pFrame->linesize[2]};
      const std::string kDiff = ComparePicture(kpPlanes, kLineSize, dump, r.pictures, width, height);
      // The difference text is already a string of its own, so the frame's buffers can be released
      // before it is examined. The picture is counted even when it differs.
      av_frame_unref(pFrame);
      ++r.pictures;
      if (!kDiff.empty()) {
        error = kDiff;
        return;
      }
    }
  };
  if (error.empty()) {
    std::vector<uint8_t> padded(stream);
    // libavcodec may read a little past the end of its input, so the copy gets zeroed padding.
    // iLeft keeps the original size, and the padding is never parsed as stream data.
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* p = padded.data();
    int iLeft = static_cast<int>(stream.size());
    // The last call with no data flushes the parser's last picture.
    for (bool bFlush = false; error.empty();) {
      // The parser returns how many bytes it used and sets the packet only once it has seen where
      // a picture ends. A call may therefore use input and yield a packet of size 0, which just
      // means going round again.
      const int kUsed = av_parser_parse2(pParser, pDec, &pPacket->data, &pPacket->size, bFlush ? nullptr : p,
                                         bFlush ? 0 : iLeft, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (kUsed < 0) {
        error = "the parser failed";
        break;
      }
      p += kUsed;
      iLeft -= kUsed;
      // A packet found while flushing is still sent, and the loop then runs once more. It ends
      // when a flush call yields nothing.
      if (pPacket->size > 0) {
        if (avcodec_send_packet(pDec, pPacket) < 0) {
          error = "the decoder refused the data of picture " + std::to_string(r.pictures);
          break;
        }
        receive();
      } else if (bFlush) {
        break;
      }
      if (iLeft == 0) bFlush = true;
    }
    if (error.empty()) {
      // A null packet puts the decoder in draining mode, which releases the pictures it still
      // holds back for output order.
      avcodec_send_packet(pDec, nullptr);
      receive();
    }
  }
  const size_t kFrameBytes = static_cast<size_t>(width) * height * 3 / 2;
  // Extra pictures already failed in ComparePicture, so this finds a stream that ended early, such
  // as 9 pictures decoded against a dump of 10.
  if (error.empty() && static_cast<size_t>(r.pictures) * kFrameBytes != dump.size()) {
    error = "decoded " + std::to_string(r.pictures) + " pictures, the dump holds " +
            std::to_string(dump.size() / kFrameBytes);
  }
  // Reached on failure too, where some of these may be null; the libavcodec and libavutil free
  // functions used here accept a pointer to null.
  av_frame_free(&pFrame);
  av_packet_free(&pPacket);
  avcodec_free_context(&pDec);
  if (pParser != nullptr) av_parser_close(pParser);
  r.ok = error.empty();
  r.message = error;
  return r;
}

// Uses the same parse, send and drain sequence as DecodeAndCompare, but collects side data instead
// of comparing samples. The outer list is in output order, not coding order.
std::vector<std::vector<SExportedMv>> DecodeMotionVectors(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<SExportedMv>> out;
  const AVCodec* pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (pCodec == nullptr) return out;
  AVCodecParserContext* pParser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* pDec = avcodec_alloc_context3(pCodec);
  AVPacket* pPacket = av_packet_alloc();
  AVFrame* pFrame = av_frame_alloc();
  bool bOk = pParser != nullptr && pDec != nullptr && pPacket != nullptr && pFrame != nullptr;
  if (bOk) {
    pDec->thread_count = 1;
    // Asks the decoder to attach its motion vectors to each frame as side data; this too has to be
    // set before the codec is opened.
    pDec->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
    pDec->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    bOk = avcodec_open2(pDec, pCodec, nullptr) >= 0;
  }
  auto receive = [&]() {
    while (avcodec_receive_frame(pDec, pFrame) >= 0) {
      std::vector<SExportedMv> mvs;
      const AVFrameSideData* pSide = av_frame_get_side_data(pFrame, AV_FRAME_DATA_MOTION_VECTORS);
      if (pSide != nullptr) {
        const AVMotionVector* pMv = reinterpret_cast<const AVMotionVector*>(pSide->data);
        const size_t kCount = pSide->size / sizeof(AVMotionVector);
        for (size_t i = 0; i < kCount; ++i) {
          // motion_x / motion_scale is the vector in whole samples, so four times that is in
          // quarter samples. With motion_x = 3 and motion_scale = 2 the result is 3 * 4 / 2 = 6. A
          // scale of 0 is replaced by 1 to avoid dividing by zero.
          const int kScale = pMv[i].motion_scale != 0 ? pMv[i].motion_scale : 1;
          mvs.push_back(SExportedMv{pMv[i].w, pMv[i].h, pMv[i].dst_x, pMv[i].dst_y, pMv[i].motion_x * 4 / kScale,
                                    pMv[i].motion_y * 4 / kScale});
        }
      }
      // A frame without side data still adds an empty list, so list positions keep matching
      // picture numbers.
      out.push_back(std::move(mvs));
      av_frame_unref(pFrame);
    }
  };
  if (bOk) {
    std::vector<uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* p = padded.data();
    int iLeft = static_cast<int>(stream.size());
    for (bool bFlush = false; bOk;) {
      const int kUsed = av_parser_parse2(pParser, pDec, &pPacket->data, &pPacket->size, bFlush ? nullptr : p,
                                         bFlush ? 0 : iLeft, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (kUsed < 0) {
        bOk = false;
        break;
      }
      p += kUsed;
      iLeft -= kUsed;
      if (pPacket->size > 0) {
        if (avcodec_send_packet(pDec, pPacket) < 0) {
          bOk = false;
          break;
        }
        receive();
      } else if (bFlush) {
        break;
      }
      if (iLeft == 0) bFlush = true;
    }
    if (bOk) {
      avcodec_send_packet(pDec, nullptr);
      receive();
    }
  }
  av_frame_free(&pFrame);
  av_packet_free(&pPacket);
  avcodec_free_context(&pDec);
  if (pParser != nullptr) av_parser_close(pParser);
  // A partial result is dropped when the parser or a send fails, so it can't be taken for a
  // shorter stream.
  if (!bOk) out.clear();
  return out;
}

SCompareResult FfmpegDecodeAndCompare(const std::string& streamPath, const std::string& dumpPath, int width,
                                      int height) {
  SCompareResult r;
  const std::string kDecoded = streamPath + ".dec.yuv";
  const auto [status, out] =
      Run("ffmpeg -nostdin -hide_banner -v error -xerror -err_detect "
          "+crccheck+bitstream+buffer+explode -f h264 -i '" +
          streamPath + "' -f rawvideo -pix_fmt yuv420p -y '" + kDecoded + "'");
  // At log level error a good run prints nothing, so any text counts as a failure even when the
  // exit status is 0.
  if (status != 0 || !out.empty()) {
    r.message = "ffmpeg: " + (out.empty() ? std::string("exit status ") + std::to_string(status) : out);
    std::remove(kDecoded.c_str());
    return r;
  }
  const std::vector<uint8_t> kDec = ReadFile(kDecoded);
  std::remove(kDecoded.c_str());
  r.pictures = static_cast<int>(kDec.size() / (static_cast<size_t>(width) * height * 3 / 2));
  r.message = FirstDifference(kDec, ReadFile(dumpPath), width, height);
  r.ok = r.message.empty();
  return r;
}

// Reads the macroblock type map that the decoder logs, one text row per macroblock row. No log
// level is given here because the "Stream mapping:" line, which marks the start of real decoding,
// is printed at the default level. One thread keeps the rows of different pictures from mixing.
std::vector<std::pair<int, int>> FfmpegIntraMbCounts(const std::string& streamPath) {
  const auto [status, out] =
      Run("ffmpeg -nostdin -hide_banner -threads 1 -debug mb_type -f h264 -i '" + streamPath + "' -f null -");
  std::vector<std::pair<int, int>> counts;
  if (status != 0) return counts;
  std::istringstream in(out);
  std::string line;
  // Pictures decoded while the input is probed come again afterwards.
  bool bDecoding = false;
  while (std::getline(in, line)) {
    if (line.rfind("Stream mapping:", 0) == 0) bDecoding = true;
    if (!bDecoding) continue;
    // Opens a new pair; the rows that follow add to the last one.
    if (line.find("New frame, type:") != std::string::npos) {
      counts.emplace_back(0, 0);
      continue;
    }
    if (counts.empty() || line.rfind("[h264 @", 0) != 0) continue;
    const size_t kBody = line.find("] ");
    if (kBody == std::string::npos) continue;
    // Three characters per macroblock: type, partition, interlacing.
    std::string kRow = line.substr(kBody + 2);
    while (!kRow.empty() && (kRow.back() == ' ' || kRow.back() == '\r')) kRow.pop_back();
    // Trimming can cut the last macroblock to one or two characters, so the row length need not be
    // a multiple of three. "I  i  P  " becomes "I  i  P", is read at 0, 3 and 6, and gives one of
    // each intra kind.
    bool bRow = !kRow.empty();
    int iIntra4x4 = 0, iIntra16x16 = 0;
    for (size_t i = 0; i < kRow.size() && bRow; i += 3) {
      // Other decoder messages share the log prefix, so each group must have a known type and
      // partition character. One bad group rejects the line, and its counts are dropped because
      // they are added only after the whole row passes.
      bRow = std::strchr("iIAPSdDgG<>X", kRow[i]) != nullptr &&
             (i + 1 >= kRow.size() || std::strchr(" +-|=", kRow[i + 1]) != nullptr);
      iIntra4x4 += kRow[i] == 'i';
      iIntra16x16 += kRow[i] == 'I';
    }
    if (!bRow) continue;
    counts.back().first += iIntra4x4;
    counts.back().second += iIntra16x16;
  }
  return counts;
}

double FfmpegPsnrY(const std::string& distortedPath, const std::string& sourcePath, int width, int height) {
  const std::string kSize = std::to_string(width) + "x" + std::to_string(height);
  const auto [status, out] =
      Run("ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s " + kSize + " -i '" + distortedPath +
          "' -f rawvideo -pix_fmt yuv420p -s " + kSize + " -i '" + sourcePath + "' -lavfi psnr -f null -");
  if (status != 0) return -1;
  // Searches from the end to get the final summary line. The 7 skipped is the length of "PSNR y:",
  // and atof stops at the space after the number.
  const size_t kPos = out.rfind("PSNR y:");
  if (kPos == std::string::npos) return -1;
  return std::atof(out.c_str() + kPos + 7);
}

std::vector<std::vector<double>> FfmpegPsnrPerPicture(const std::string& distortedPath, const std::string& sourcePath,
                                                      int width, int height) {
  const std::string kSize = std::to_string(width) + "x" + std::to_string(height);
  const std::string kStats = distortedPath + ".psnr.txt";
  const auto [status, out] =
      Run("ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s " + kSize + " -i '" + distortedPath +
          "' -f rawvideo -pix_fmt yuv420p -s " + kSize + " -i '" + sourcePath + "' -lavfi psnr=stats_file='" + kStats +
          "' -f null -");
  std::vector<std::vector<double>> result;
  if (status != 0) return result;
  FILE* f = std::fopen(kStats.c_str(), "r");
  if (f == nullptr) return result;
  char line[1024];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    const std::string kLine = line;
    std::vector<double> v;
    // A line missing one of the keys leaves v short and is skipped below, so each stored entry
    // holds exactly Y, U and V in that order.
    for (const char* kpKey : {"psnr_y:", "psnr_u:", "psnr_v:"}) {
      const size_t kAt = kLine.find(kpKey);
      if (kAt == std::string::npos) break;
      const std::string kValue = kLine.substr(kAt + std::strlen(kpKey));
      // ffmpeg prints "inf" for identical planes; a large finite number keeps later sums and
      // comparisons finite.
      v.push_back(kValue.rfind("inf", 0) == 0 ? 1e9 : std::atof(kValue.c_str()));
    }
    if (v.size() == 3) result.push_back(v);
  }
  std::fclose(f);
  return result;
}

}  // namespace h264test
