// Long-term references in real streams: marking and reordering as ffmpeg
// reads them, and recovery from a confirmed long-term picture after lost
// pictures, decoded bit-exact against the reconstruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/h264/running_encoder_for_test.h"
#include "codec/h264/syntax_test_util.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using testing_syntax::TraceField;

// The frame number the last "mmco 6" line names, or -1.
int32_t LastMarkedFrameNum(const LogCapture& log) {
  int32_t fn = -1;
  for (const auto& [level, line] : log.Lines()) {
    const size_t at = line.find("mmco 6: Mark a cur pic as LTR, ltrIdx=");
    if (at == std::string::npos) continue;
    const size_t cur = line.find("curFn=", at);
    if (cur != std::string::npos) fn = std::atoi(line.c_str() + cur + 6);
  }
  return fn;
}

int CountValue(const std::vector<TraceField>& fields, const std::string& prefix, int64_t value) {
  int n = 0;
  for (const TraceField& f : fields) n += f.name.rfind(prefix, 0) == 0 && f.value == value;
  return n;
}

class LtrStreamIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

// Runs an encoder with long-term references and a dump; the receiver
// confirms every marking two pictures after it arrived.
struct LtrRun {
  LtrRun(int gop, int markPeriod, bool cabac, const std::string& name)
      : e(
            [&](SEncParamExt& p) {
              p.iTemporalLayerNum = gop == 1 ? 1 : gop == 2 ? 2 : gop == 4 ? 3 : 4;
              p.bEnableLongTermReference = true;
              p.iLTRRefNum = 2;
              p.iLtrMarkPeriod = markPeriod;
              p.iEntropyCodingModeFlag = cabac ? 1 : 0;
              p.bDumpRecFrame = true;
              p.bEnableFrameSkip = false;
              // The moving ramp changes every block of every picture: scene
              // changes would add IDR pictures to the long-term pattern.
              p.bEnableSceneChangeDetect = false;
              p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 1500000;
            },
            640, 360) {
    dumpPath = h264test::ScratchDir() + "/" + name + "_rec.yuv";
    std::remove(dumpPath.c_str());
    std::vector<char> file(dumpPath.begin(), dumpPath.end());
    file.push_back('\0');
    SDumpLayer dump{0, file.data()};
    e.pEnc->SetOption(ENCODER_OPTION_DUMP_FILE, &dump);
  }
  // Codes a picture and sends the feedback that is due.
  int32_t Step(bool confirm = true) {
    const int32_t kiRet = e.Encode();
    if (kiRet != 0) return kiRet;
    ++pictures;
    const int32_t kiMarked = LastMarkedFrameNum(e.log);
    if (kiMarked != lastMarked) {
      lastMarked = kiMarked;
      pendingAt = pictures + 2;
    }
    if (confirm && pendingAt == pictures) {
      SLTRMarkingFeedback fb{LTR_MARKING_SUCCESS, static_cast<uint32_t>(e.info.uiIdrPicId), lastMarked, 0};
      e.pEnc->SetOption(ENCODER_LTR_MARKING_FEEDBACK, &fb);
      ++confirmations;
      confirmedFrameNum = lastMarked;
    }
    return 0;
  }

  RunningEncoder e;
  std::string dumpPath;
  int pictures = 0;
  int32_t lastMarked = -1;
  int pendingAt = -1;
  int confirmations = 0;
  int32_t confirmedFrameNum = -1;
};

TEST_F(LtrStreamIntegrationTest, CameraStreamsDecodeAndCarryTheMarking) {
  for (const int kGop : {1, 2, 4, 8}) {
    for (const int kPeriod : {1, 30}) {
      for (const bool kCabac : {false, true}) {
        const std::string kName =
            "ltr_g" + std::to_string(kGop) + "_p" + std::to_string(kPeriod) + (kCabac ? "_cabac" : "_cavlc");
        LtrRun r(kGop, kPeriod, kCabac, kName);
        ASSERT_EQ(r.e.initResult, 0) << kName;
        for (int n = 0; n < 40; ++n) ASSERT_EQ(r.Step(), 0) << kName << " " << n;
        const std::vector<uint8_t> kDump = h264test::ReadFile(r.dumpPath);
        const h264test::SCompareResult kCmp = h264test::DecodeAndCompare(r.e.stream, kDump, 640, 360);
        EXPECT_TRUE(kCmp.ok) << kName << ": " << kCmp.message;
        EXPECT_EQ(kCmp.pictures, 40) << kName;

        // What the encoder wrote is what ffmpeg reads.
        const std::vector<TraceField> kFields = testing_syntax::TraceHeaders(r.e.stream);
        const int kMarks = r.e.log.Count("mmco 6: Mark a cur pic as LTR");
        EXPECT_EQ(CountValue(kFields, "memory_management_control_operation", 6), kMarks) << kName;
        EXPECT_EQ(CountValue(kFields, "memory_management_control_operation", 4), kMarks) << kName;
        EXPECT_EQ(CountValue(kFields, "memory_management_control_operation", 1), kMarks) << kName;
        EXPECT_EQ(CountValue(kFields, "memory_management_control_operation", 3), 0) << kName;
        EXPECT_GT(CountValue(kFields, "modification_of_pic_nums_idc", 2), 0) << kName;
        EXPECT_EQ(CountValue(kFields, "long_term_reference_flag", 1), 1) << kName;  // the IDR picture
        if (kPeriod == 1 && kGop == 1) {
          EXPECT_GT(kMarks, 2) << kName;
          EXPECT_GT(r.confirmations, 1) << kName;
        }
      }
    }
  }
}

// Pictures are lost on the way; the receiver asks for recovery and the
// encoder predicts from the long-term picture it confirmed, without an IDR.
TEST_F(LtrStreamIntegrationTest, RecoveryFromAConfirmedLongTermPicture) {
  LtrRun r(1, 1, false, "ltr_recovery");
  ASSERT_EQ(r.e.initResult, 0);
  for (int n = 0; n < 10; ++n) ASSERT_EQ(r.Step(), 0);
  ASSERT_GE(r.confirmedFrameNum, 1);
  const size_t kKeptBytes = r.e.stream.size();
  // The next three pictures are lost; nothing is confirmed meanwhile.
  for (int n = 0; n < 3; ++n) ASSERT_EQ(r.Step(false), 0);
  r.e.stream.resize(kKeptBytes);

  // Any other pair is logged as invalid and changes nothing.
  SLTRRecoverRequest bad{1, static_cast<uint32_t>(r.e.info.uiIdrPicId), 0, 7, 12, 0, false};
  EXPECT_EQ(r.e.pEnc->SetOption(ENCODER_LTR_RECOVERY_REQUEST, &bad), 0);
  EXPECT_EQ(r.e.log.Count("Receive invalid LTR recovery pRequest"), 1);
  EXPECT_FALSE(r.e.Ctx()->pLtr[0].bReceivedT0LostFlag);

  SLTRRecoverRequest req{1, static_cast<uint32_t>(r.e.info.uiIdrPicId), 0, 1, 0, 0, false};
  ASSERT_EQ(r.e.pEnc->SetOption(ENCODER_LTR_RECOVERY_REQUEST, &req), 0);
  EXPECT_TRUE(r.e.Ctx()->pLtr[0].bReceivedT0LostFlag);
  const int kRecoveredFrom = r.pictures;
  const int kLtrRefsBefore = r.e.log.Count("VaroBuildRefList pRef is LTR!");
  ASSERT_EQ(r.Step(false), 0);
  // The recovery picture refers to the confirmed long-term picture.
  EXPECT_EQ(r.e.log.Count("VaroBuildRefList pRef is LTR!"), kLtrRefsBefore + 1);
  const std::string kRefLine = "VaroBuildRefList pRef is LTR! iLastRecoverFrameNum = " +
                               std::to_string(r.e.Param()->sDependencyLayers[0].iFrameNum) +
                               ", pRef iFrameNum = " + std::to_string(r.confirmedFrameNum) + ",";
  EXPECT_EQ(r.e.log.Count(kRefLine), 1) << kRefLine;
  EXPECT_FALSE(r.e.Ctx()->pLtr[0].bReceivedT0LostFlag);
  for (int n = 0; n < 6; ++n) {
    if (n > 0) {
      ASSERT_EQ(r.Step(false), 0);
    }
    EXPECT_EQ(r.e.info.eFrameType, VIDEO_FRAME_TYPE_P) << n;  // no IDR in between
  }

  // The pictures from the recovery on decode as the encoder reconstructed them.
  testing_syntax::TempFile streamFile(r.e.stream);
  const std::string kOut = h264test::ScratchDir() + "/ltr_recovery_dec.yuv";
  const auto [status, out] = testing_syntax::RunCommand("ffmpeg -hide_banner -nostdin -nostats -v error -y -f h264 -i " +
                                                        streamFile.Path() + " -fps_mode passthrough -f rawvideo " + kOut);
  ASSERT_EQ(status, 0) << out;
  const std::vector<uint8_t> kDecoded = h264test::ReadFile(kOut);
  const std::vector<uint8_t> kDump = h264test::ReadFile(r.dumpPath);
  const size_t kPicture = 640 * 360 * 3 / 2;
  const size_t kTail = static_cast<size_t>(r.pictures - kRecoveredFrom) * kPicture;
  ASSERT_GE(kDecoded.size(), kTail);
  ASSERT_GE(kDump.size(), kTail);
  const std::vector<uint8_t> kDecodedTail(kDecoded.end() - static_cast<long>(kTail), kDecoded.end());
  const std::vector<uint8_t> kDumpTail(kDump.end() - static_cast<long>(kTail), kDump.end());
  EXPECT_EQ(h264test::FirstDifference(kDecodedTail, kDumpTail, 640, 360), "");
}

}  // namespace
}  // namespace VaroEnc
