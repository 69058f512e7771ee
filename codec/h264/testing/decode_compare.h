#pragma once
// Checks of the encoder's output against a decoder: libavcodec in process
// and the ffmpeg command line, both with strict error detection, compared
// picture by picture with the encoder's reconstruction dump.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace h264test {

struct SCompareResult {
  bool ok = false;
  int pictures = 0;     // pictures decoded
  std::string message;  // the first difference or the failure
};

// Decodes the Annex B stream with libavcodec and compares every picture
// with the dump (width x height I420 pictures back to back). A mismatch
// names the picture, plane, macroblock and sample.
SCompareResult DecodeAndCompare(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& dump, int width,
                                int height);
// The same with `ffmpeg -xerror -err_detect +crccheck+bitstream+buffer+explode`
// decoding the file to raw I420, compared with the dump file.
SCompareResult FfmpegDecodeAndCompare(const std::string& streamPath, const std::string& dumpPath, int width,
                                      int height);
// The first difference between two runs of I420 pictures, or "" when equal.
std::string FirstDifference(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& dump, int width,
                            int height);

// One block's vector as libavcodec exports it: the block's size and centre
// and its vector in quarter samples.
struct SExportedMv {
  int w = 0, h = 0, x = 0, y = 0;
  int mvx = 0, mvy = 0;
};
// The vectors libavcodec exports for every picture of the stream (empty
// lists for intra pictures); empty when decoding fails.
std::vector<std::vector<SExportedMv>> DecodeMotionVectors(const std::vector<uint8_t>& stream);

// Intra4x4 and Intra16x16 macroblocks of each picture as `ffmpeg -debug
// mb_type` reports them.
std::vector<std::pair<int, int>> FfmpegIntraMbCounts(const std::string& streamPath);
// Mean luma PSNR of a decoded or dumped I420 file against its source by
// ffmpeg's psnr filter; negative when ffmpeg fails.
double FfmpegPsnrY(const std::string& distortedPath, const std::string& sourcePath, int width, int height);
// PSNR of Y, U and V of every picture by ffmpeg's psnr filter (its stats
// file); empty when ffmpeg fails. An infinite value reads as 1e9.
std::vector<std::vector<double>> FfmpegPsnrPerPicture(const std::string& distortedPath, const std::string& sourcePath,
                                                      int width, int height);

}  // namespace h264test
