#pragma once
// Per-macroblock record of the syntax values the CABAC writer coded, for
// tests that read the stream back with their own syntax decoder. Nothing is
// recorded unless a test installs a log.
#include <cstdint>
#include <vector>

namespace VaroEnc {

// One residual block: its category, its index in coding order, the coded
// block flag, the transform-skip flag (-1 when not coded) and the levels in
// coding order up to the last significant one.
struct SBlockSyntax {
  int32_t iCat = 0;
  int32_t iIdx = 0;
  int32_t iCbf = 0;
  int32_t iTransformSkip = -1;
  std::vector<int32_t> vLevels;
  bool operator==(const SBlockSyntax&) const = default;
};

struct SMbSyntax {
  int32_t iMbXY = 0;
  int32_t iSkip = 0;
  // mb_type as coded: with the P binarisation 0..4 inter and 5 + the I
  // value for intra; otherwise the I value. -1 for a skipped macroblock.
  int32_t iMbType = -1;
  int32_t iSubMbType[4] = {-1, -1, -1, -1};
  std::vector<int32_t> vRefIdx;
  std::vector<int32_t> vMvd;  // x, y pairs as coded (whole samples with intra block copy)
  int32_t iTransform8x8 = -1;
  std::vector<int32_t> vIntra4x4;  // -1 for the predicted mode, else the remaining mode
  int32_t iChromaPredMode = -1;
  int32_t iCbp = -1;
  int32_t iQpDelta = 0;
  std::vector<SBlockSyntax> vBlocks;
  bool operator==(const SMbSyntax&) const = default;
};

struct SSyntaxLog {
  std::vector<SMbSyntax> vMbs;
};

// Installs the log the writer appends to (null stops recording). Tests
// only; one encoding thread at a time.
void VaroSetSyntaxLogForTesting(SSyntaxLog* pLog);

}  // namespace VaroEnc
