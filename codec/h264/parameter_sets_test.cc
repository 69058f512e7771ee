/*
 * Checks the parameter set functions in two ways: by reading the written bits back one field at a
 * time, and by passing a small stream to the ffmpeg tools to see what an independent parser makes
 * of it. Helpers build a layer, initialise the records from it and serialise them with no id
 * offsets. For the ffmpeg route the SPS and PPS are joined with one grey picture, because the
 * tools need something to decode. Expected values are written out by hand, so a change in level
 * choice, cropping or field order shows up as a mismatch.
 */
#include "codec/h264/parameter_sets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using namespace testing_syntax;
using Bytes = std::vector<uint8_t>;

// Both members are value-initialised, so settings a test does not mention have a defined value
// when VaroInitSps copies them.
struct LayerSetup {
  SSpatialLayerConfig layer{};
  SSpatialLayerInternal internal{};
};

// A layer of a coded size (rounded up to 16) and an actual size.
LayerSetup Layer(int width, int height, float fps, int profile = 66, int level = 0, int bitrate = 0) {
  LayerSetup s;
  // The coded size is a multiple of 16 while the actual size stays exact, and the difference is
  // what becomes cropping: 1080 is coded as 1088, and 1279 as 1280.
  s.layer.iVideoWidth = (width + 15) & ~15;
  s.layer.iVideoHeight = (height + 15) & ~15;
  s.layer.uiProfileIdc = profile;
  s.layer.uiLevelIdc = level;
  s.layer.iSpatialBitrate = bitrate;
  s.internal.iActualWidth = width;
  s.internal.iActualHeight = height;
  s.internal.fOutputFrameRate = fps;
  return s;
}

Bytes SpsRbsp(const SVaroSeqParamSet& sps) {
  OwnedWriter w;
  VaroWriteSpsRbsp(&sps, &w.bs, nullptr);
  return w.Bytes();
}

Bytes PpsRbsp(const SVaroPicParamSet& pps) {
  OwnedWriter w;
  VaroWritePpsRbsp(&pps, &w.bs, nullptr);
  return w.Bytes();
}

// VaroInitPps takes a non-const SPS, hence the copy. The record starts zeroed because the call
// does not set the resolution change fields, which PpsRbsp would otherwise read uninitialised.
SVaroPicParamSet Pps(const SVaroSeqParamSet& sps, bool t8x8 = false, int chromaOffset = 0) {
  SVaroPicParamSet pps{};
  SVaroSeqParamSet copy = sps;
  EXPECT_EQ(VaroInitPps(&pps, &copy, nullptr, 0, true, false, false, t8x8, chromaOffset), 0);
  return pps;
}

// SPS, PPS and a grey IDR picture that a decoder can read.
Bytes DecodableStream(const SVaroSeqParamSet& sps, const SVaroPicParamSet& pps) {
  // The order is fixed: a PPS refers to an SPS and the slice to a PPS, so each must arrive before
  // its user.
  Bytes s;
  Append(&s, PackNal(NAL_UNIT_SPS, 3, SpsRbsp(sps)));
  Append(&s, PackNal(NAL_UNIT_PPS, 3, PpsRbsp(pps)));
  // The slice has to cover the whole picture, 11 * 9 = 99 macroblocks for 176x144. It also needs
  // the PPS deblocking flag, because a slice header carries deblocking fields only when that flag
  // is set.
  Append(&s, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3,
                     GreyIdrSliceRbsp(sps.iMbWidth * sps.iMbHeight, pps.bDeblockingFilterControlPresentFlag)));
  return s;
}

#define REQUIRE_FFMPEG()        \
  LUMEN_REQUIRE_TOOL("ffmpeg"); \
  LUMEN_REQUIRE_TOOL("ffprobe")

// Compares the SPS as ffmpeg traced it with the record it was written from. The function returns
// void because the ASSERT macros leave it with a plain return; the calling test goes on
// afterwards.
void ExpectSpsTraced(const SVaroSeqParamSet& sps, const std::vector<TraceField>& fields) {
  std::map<std::string, int64_t> got;
  // emplace keeps the first value if a name occurs more than once.
  for (const auto& [name, value] : Section(fields, "Sequence Parameter Set")) got.emplace(name, value);
  ASSERT_FALSE(got.empty());
  // The literals are what the writer derives or fixes: 11 is 15 - 4 for the frame number, and 12
  // is 16 - 4 for the picture order count.
  std::map<std::string, int64_t> want = {
      {"profile_idc", sps.uiProfileIdc},
      {"constraint_set0_flag", sps.bConstraintSet0Flag},
      {"constraint_set1_flag", sps.bConstraintSet1Flag},
      {"constraint_set2_flag", sps.bConstraintSet2Flag},
      {"constraint_set3_flag", sps.bConstraintSet3Flag},
      {"level_idc", sps.iLevelIdc},
      {"seq_parameter_set_id", sps.uiSpsId},
      {"log2_max_frame_num_minus4", 11},
      {"pic_order_cnt_type", 0},
      {"log2_max_pic_order_cnt_lsb_minus4", 12},
      {"max_num_ref_frames", sps.iNumRefFrames},
      {"gaps_in_frame_num_allowed_flag", sps.bGapsInFrameNumValueAllowedFlag},
      {"pic_width_in_mbs_minus1", sps.iMbWidth - 1},
      {"pic_height_in_map_units_minus1", sps.iMbHeight - 1},
      {"frame_mbs_only_flag", 1},
      {"direct_8x8_inference_flag", 0},
      {"frame_cropping_flag", sps.bFrameCroppingFlag},
      {"vui_parameters_present_flag", 1},
      {"bitstream_restriction_flag", 1},
      {"log2_max_mv_length_horizontal", 16},
      {"log2_max_mv_length_vertical", 16},
      {"max_dec_frame_buffering", sps.iNumRefFrames},
  };
  // Offsets are in the bits only when the flag is set, so they are expected only then.
  if (sps.bFrameCroppingFlag) {
    want["frame_crop_left_offset"] = sps.iFrameCropLeft;
    want["frame_crop_right_offset"] = sps.iFrameCropRight;
    want["frame_crop_top_offset"] = sps.iFrameCropTop;
    want["frame_crop_bottom_offset"] = sps.iFrameCropBottom;
  }
  for (const auto& [name, value] : want) {
    // Presence is checked first because got[name] would insert a 0 for a missing field, which
    // would pass wherever 0 is expected.
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name], value) << name;
  }
  // Of the profiles used in the cases, 66, 77, 88 and 100, only 100 carries the chroma format
  // fields.
  EXPECT_EQ(got.count("chroma_format_idc") != 0, sps.uiProfileIdc == 100);
}

// The zero and empty defaults remain when ffprobe reports nothing, so the comparisons in the test
// then fail instead of reading garbage.
struct ProbeResult {
  int width = 0, height = 0, level = 0;
  std::string profile;
};

// Reads ffprobe's output as key=value lines and picks out four keys. The exit status is checked at
// the end, with the tool's output as the failure message.
ProbeResult Probe(const Bytes& stream) {
  TempFile file(stream);
  const auto [status, out] = RunCommand("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                                        "stream=width,height,profile,level -of default=nw=1 " +
                                        file.Path());
  ProbeResult r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "width") r.width = std::stoi(value);
    if (key == "height") r.height = std::stoi(value);
    if (key == "level") r.level = std::stoi(value);
    if (key == "profile") r.profile = value;
  }
  EXPECT_EQ(status, 0) << out;
  return r;
}

// One layer with the record it should produce. The level is expected both in the SPS and written
// back to the layer, and a null profile skips the profile name check.
struct SpsCase {
  const char* name;
  LayerSetup setup;
  int refs;
  // Expected.
  int level;
  bool cs3;
  int mbWidth, mbHeight;
  int cropRight, cropBottom;
  const char* profile;
};

TEST(ParameterSetsTest, SpsLevelsSizesAndCroppingReadBackInFfmpeg) {
  REQUIRE_FFMPEG();
  // The sizes sit on or near level limits. 176x144 at 15 fps is 99 macroblocks and 1485 per
  // second, just what level 1 allows; 100000 bit/s exceeds its 64 * 1200 = 76800, so 1b is needed.
  // 720p at 30 fps is 3600 macroblocks and 108000 per second, exactly level 3.1. 1080p has 120 *
  // 68 = 8160 macroblocks and crops 8 rows, an offset of 4. The last case needs 36864 * 120 =
  // 4423680 per second, beyond level 5.2, which is returned all the same.
  const SpsCase cases[] = {
      {"720p30", Layer(1280, 720, 30.f), 1, 31, false, 80, 45, 0, 0, "Constrained Baseline"},
      {"QCIF15 baseline", Layer(176, 144, 15.f), 1, 10, false, 11, 9, 0, 0, "Constrained Baseline"},
      {"QCIF15 1b baseline", Layer(176, 144, 15.f, 66, 0, 100000), 1, 11, true, 11, 9, 0, 0, "Constrained Baseline"},
      {"QCIF15 1b main", Layer(176, 144, 15.f, 77, 0, 100000), 1, 11, true, 11, 9, 0, 0, "Main"},
      {"QCIF15 1b extended", Layer(176, 144, 15.f, 88, 0, 100000), 1, 11, true, 11, 9, 0, 0, nullptr},
      {"QCIF15 1b high", Layer(176, 144, 15.f, 100, 0, 100000), 1, 9, false, 11, 9, 0, 0, "High"},
      {"configured higher kept", Layer(176, 144, 15.f, 66, 30), 1, 30, false, 11, 9, 0, 0, "Constrained Baseline"},
      {"1b under a higher configured level", Layer(176, 144, 15.f, 66, 30, 100000), 1, 30, false, 11, 9, 0, 0,
       "Constrained Baseline"},
      {"configured lower raised", Layer(1280, 720, 30.f, 66, 20), 1, 31, false, 80, 45, 0, 0, "Constrained Baseline"},
      {"1080p cropped", Layer(1920, 1080, 30.f, 77), 2, 40, false, 120, 68, 0, 4, "Main"},
      {"odd width", Layer(1279, 720, 30.f, 100), 1, 31, false, 80, 45, 1, 0, "High"},
      {"no row fits", Layer(4096, 2304, 120.f), 4, 52, false, 256, 144, 0, 0, "Constrained Baseline"},
  };
  for (const SpsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because VaroInitSps writes the chosen level into the layer and the table is const.
    LayerSetup s = c.setup;
    // Left uninitialised, which is enough because VaroInitSps clears the whole record first.
    SVaroSeqParamSet sps;
    ASSERT_EQ(VaroInitSps(&sps, &s.layer, &s.internal, c.refs, 0, true, 1, false), 0);
    EXPECT_EQ(sps.iLevelIdc, c.level);
    EXPECT_EQ(s.layer.uiLevelIdc, c.level);  // written back
    EXPECT_EQ(sps.bConstraintSet3Flag, c.cs3);
    EXPECT_EQ(sps.iMbWidth, c.mbWidth);
    EXPECT_EQ(sps.iMbHeight, c.mbHeight);
    EXPECT_EQ(sps.iFrameCropRight, c.cropRight);
    EXPECT_EQ(sps.iFrameCropBottom, c.cropBottom);
    EXPECT_EQ(sps.bFrameCroppingFlag, c.cropRight > 0 || c.cropBottom > 0);
    // With a single layer the reference count alone decides this flag.
    EXPECT_EQ(sps.bGapsInFrameNumValueAllowedFlag, c.refs != 1);
    // 8160 is the 1080p case, the largest one decoded. The 256x144 macroblock case stops here with
    // only its record checked.
    if (c.mbWidth * c.mbHeight > 8160) continue;  // too large to decode quickly

    const Bytes stream = DecodableStream(sps, Pps(sps));
    ExpectSpsTraced(sps, TraceHeaders(stream));
    const ProbeResult probe = Probe(stream);
    // Cropping works in pairs of luma samples, so a width of 1279 is displayed as 1278.
    EXPECT_EQ(probe.width, s.internal.iActualWidth & ~1);
    EXPECT_EQ(probe.height, s.internal.iActualHeight & ~1);
    EXPECT_EQ(probe.level, c.level);
    if (c.profile) {
      EXPECT_EQ(probe.profile, c.profile);
    }
  }
}

// Covers the flags of an SVC base layer and the optional VUI fields, which the cases above leave
// unset.
TEST(ParameterSetsTest, SpsConstraintFlagsAndVideoSignal) {
  LayerSetup s = Layer(640, 480, 30.f, 77);
  s.layer.bSignalTypePresent = true;
  s.layer.uiVideoFormat = 5;
  s.layer.bFullRange = true;
  s.layer.bColourDescPresent = true;
  s.layer.uiColourPrimaries = 1;
  s.layer.uiTransferChar = 1;
  s.layer.uiMatrixCoeffs = 1;
  s.layer.bAspectRatioPresent = true;
  // 255 makes the writer add the explicit 4:3 sample aspect ratio.
  s.layer.iAspectRatioIdc = 255;
  s.layer.uiSarWidth = 4;
  s.layer.uiSarHeight = 3;
  SVaroSeqParamSet sps;
  // Two layers with the base layer argument true set constraint_set2. The layer count also turns
  // the gaps flag on, although there is only one reference.
  VaroInitSps(&sps, &s.layer, &s.internal, 1, 0, true, 2, true);
  EXPECT_FALSE(sps.bConstraintSet0Flag);
  EXPECT_TRUE(sps.bConstraintSet1Flag);
  EXPECT_TRUE(sps.bConstraintSet2Flag);  // SVC base layer of two
  EXPECT_TRUE(sps.bGapsInFrameNumValueAllowedFlag);
  // The record checks come before this line, so they run whether or not the tool is found.
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const auto fields = TraceHeaders(DecodableStream(sps, Pps(sps)));
  // Absent fields give -1, which differs from every value expected below.
  const auto get = [&](const char* n) {
    const auto v = Values(fields, "Sequence Parameter Set", n);
    return v.empty() ? -1 : v[0];
  };
  EXPECT_EQ(get("aspect_ratio_idc"), 255);
  EXPECT_EQ(get("sar_width"), 4);
  EXPECT_EQ(get("sar_height"), 3);
  EXPECT_EQ(get("video_format"), 5);
  EXPECT_EQ(get("video_full_range_flag"), 1);
  EXPECT_EQ(get("colour_primaries"), 1);
  EXPECT_EQ(get("transfer_characteristics"), 1);
  EXPECT_EQ(get("matrix_coefficients"), 1);
  EXPECT_EQ(get("constraint_set2_flag"), 1);
}

// Reads the fields by position, so chroma fields that were missing for 100 or present for 77 would
// make the final read return something other than 11.
TEST(ParameterSetsTest, ChromaFormatFieldsOnlyForHighProfiles) {
  for (int profile : {100, 77}) {
    SCOPED_TRACE(profile);
    LayerSetup s = Layer(320, 240, 30.f, profile);
    SVaroSeqParamSet sps;
    VaroInitSps(&sps, &s.layer, &s.internal, 1, 0, true, 1, false);
    BitReader r(SpsRbsp(sps));
    EXPECT_EQ(r.U(8), static_cast<uint32_t>(profile));
    r.U(8);                   // constraint flags, reserved
    r.U(8);                   // level
    EXPECT_EQ(r.Ue(), 0u);    // id
    if (profile == 100) {
      EXPECT_EQ(r.Ue(), 1u);  // chroma_format_idc
      EXPECT_EQ(r.Ue(), 0u);
      EXPECT_EQ(r.Ue(), 0u);
      // Two flags at once: the transform bypass and the scaling matrix.
      EXPECT_EQ(r.U(2), 0u);
    }
    EXPECT_EQ(r.Ue(), 11u);  // log2_max_frame_num_minus4
  }
}

// Finds where the subset extension begins by writing the same body alone and measuring its length,
// so the test does not depend on how long the body is.
TEST(ParameterSetsTest, SubsetSpsOfBaselineEndsWithoutExtension) {
  LayerSetup s = Layer(320, 240, 30.f, 66);
  SVaroSubsetSeqParamSet subset;
  VaroInitSubsetSps(&subset, &s.layer, &s.internal, 1, 1, true, 2);
  EXPECT_TRUE(subset.bSliceHeaderRestrictionFlag);
  OwnedWriter plain;
  VaroWriteSpsSyntax(&subset.sSps, &plain.bs, nullptr, false);
  const int bodyBits = BsGetBitsPos(&plain.bs);
  OwnedWriter w;
  VaroWriteSubsetSpsRbsp(&subset, &w.bs, nullptr);
  const Bytes bytes = w.Bytes();
  BitReader r(bytes);
  r.U(bodyBits);
  EXPECT_EQ(r.Bit(), 0u);  // additional_extension2_flag
  EXPECT_EQ(r.Bit(), 1u);  // stop bit
  // The body, one flag and the stop bit, rounded up to whole bytes: a body of 70 bits would give
  // 79 / 8 = 9 bytes.
  EXPECT_EQ(bytes.size(), static_cast<size_t>((bodyBits + 2 + 7) / 8));

  // A scalable profile carries the extension: restriction flag set.
  s.layer.uiProfileIdc = 83;
  VaroInitSubsetSps(&subset, &s.layer, &s.internal, 1, 1, true, 2);
  OwnedWriter plain83;
  VaroWriteSpsSyntax(&subset.sSps, &plain83.bs, nullptr, false);
  OwnedWriter w83;
  VaroWriteSubsetSpsRbsp(&subset, &w83.bs, nullptr);
  BitReader r83(w83.Bytes());
  r83.U(BsGetBitsPos(&plain83.bs));
  EXPECT_EQ(r83.Bit(), 1u);  // inter_layer_deblocking_filter_control_present_flag
  EXPECT_EQ(r83.U(2), 0u);   // extended_spatial_scalability_idc
  EXPECT_EQ(r83.Bit(), 0u);  // chroma_phase_x_plus1_flag
  EXPECT_EQ(r83.U(2), 1u);   // chroma_phase_y_plus1
  EXPECT_EQ(r83.Bit(), 0u);  // seq_tcoeff_level_prediction_flag
  EXPECT_EQ(r83.Bit(), 1u);  // slice_header_restriction_flag
  EXPECT_EQ(r83.Bit(), 0u);  // svc_vui_parameters_present_flag
  EXPECT_EQ(r83.Bit(), 0u);  // additional_extension2_flag
  EXPECT_EQ(r83.Bit(), 1u);
  // A subset SPS has no VUI.
  BitReader body(w83.Bytes());
  // The VUI flag is the last bit of the body, so the reader stops one bit before its end.
  body.U(BsGetBitsPos(&plain83.bs) - 1);
  EXPECT_EQ(body.Bit(), 0u);  // vui_parameters_present_flag
}

// Reads the PPS bit by bit with the 8x8 transform on and off, then has ffmpeg confirm both. The
// negative offset also shows that the sign survives the signed coding.
TEST(ParameterSetsTest, PpsTransform8x8AndChromaOffset) {
  LayerSetup s = Layer(176, 144, 15.f, 100);
  SVaroSeqParamSet sps;
  VaroInitSps(&sps, &s.layer, &s.internal, 1, 0, true, 1, false);

  const SVaroPicParamSet with8x8 = Pps(sps, true, -3);
  EXPECT_EQ(with8x8.iPicInitQp, 26);
  const Bytes a = PpsRbsp(with8x8);
  BitReader r(a);
  // PPS id and SPS id come first, then two flags, slice groups and two reference counts. The three
  // bits after those are the weighted prediction fields, and the two signed zeros are QP and QS as
  // 26 - 26.
  EXPECT_EQ(r.Ue(), 0u);
  EXPECT_EQ(r.Ue(), 0u);
  EXPECT_EQ(r.U(2), 0u);
  EXPECT_EQ(r.Ue(), 0u);
  EXPECT_EQ(r.Ue(), 0u);
  EXPECT_EQ(r.Ue(), 0u);
  EXPECT_EQ(r.U(3), 0u);
  EXPECT_EQ(r.Se(), 0);
  EXPECT_EQ(r.Se(), 0);
  EXPECT_EQ(r.Se(), -3);
  EXPECT_EQ(r.U(3), 4u);  // deblocking control 1, constrained intra 0, redundant 0
  EXPECT_EQ(r.Bit(), 1u);  // transform_8x8_mode_flag
  EXPECT_EQ(r.Bit(), 0u);  // pic_scaling_matrix_present_flag
  EXPECT_EQ(r.Se(), -3);   // second_chroma_qp_index_offset
  EXPECT_EQ(r.Bit(), 1u);  // stop bit

  // With the transform off, the chroma offset is still written once in the standard part, and the
  // optional group disappears.
  const SVaroPicParamSet plain = Pps(sps, false, -3);
  BitReader rb(PpsRbsp(plain));
  rb.Ue();
  rb.Ue();
  rb.U(2);
  rb.Ue();
  rb.Ue();
  rb.Ue();
  rb.U(3);
  rb.Se();
  rb.Se();
  EXPECT_EQ(rb.Se(), -3);
  EXPECT_EQ(rb.U(3), 4u);   // ends with redundant_pic_cnt_present_flag
  EXPECT_EQ(rb.Bit(), 1u);  // stop bit right after it
  // After the stop bit only zero bits up to the byte boundary may remain, so fewer than 8.
  EXPECT_LT(rb.BitsLeft(), 8u);
  EXPECT_EQ(rb.U(static_cast<int>(rb.BitsLeft())), 0u);

  REQUIRE_FFMPEG();
  for (const SVaroPicParamSet& pps : {with8x8, plain}) {
    const auto fields = TraceHeaders(DecodableStream(sps, pps));
    const auto section = Section(fields, "Picture Parameter Set");
    std::map<std::string, int64_t> got(section.begin(), section.end());
    EXPECT_EQ(got["chroma_qp_index_offset"], -3);
    EXPECT_EQ(got["deblocking_filter_control_present_flag"], 1);
    EXPECT_EQ(got["entropy_coding_mode_flag"], 0);
    // The count shows whether the field was written at all; a lookup would give 0 for an absent
    // field and hide the difference.
    EXPECT_EQ(got.count("transform_8x8_mode_flag"), pps.bTransform8x8ModeFlag ? 1u : 0u);
    if (pps.bTransform8x8ModeFlag) {
      EXPECT_EQ(got["second_chroma_qp_index_offset"], -3);
    }
  }
}

TEST(ParameterSetsTest, PpsMissingRecordsAreRefused) {
  SVaroPicParamSet pps{};
  // A marker value: if a refused call wrote to the record, the 9 would be replaced by the id 0
  // passed in.
  pps.iPpsId = 9;
  SVaroSeqParamSet sps{};
  EXPECT_EQ(VaroInitPps(nullptr, &sps, nullptr, 0, true, false, false, false, 0), 1);
  // The subset SPS is selected but null, so the call fails even though a plain SPS is supplied.
  // The last call below is the reverse case.
  EXPECT_EQ(VaroInitPps(&pps, &sps, nullptr, 0, true, true, false, false, 0), 1);
  EXPECT_EQ(pps.iPpsId, 9u);  // untouched
  EXPECT_EQ(VaroInitPps(&pps, nullptr, nullptr, 0, true, false, false, false, 0), 1);
}

// The size-carrying PPS of the resolution change: the size follows the
// standard fields.
TEST(ParameterSetsTest, PpsCarriesTheSizeWhenFlagged) {
  LayerSetup s = Layer(320, 240, 30.f, 66);
  SVaroSeqParamSet sps;
  VaroInitSps(&sps, &s.layer, &s.internal, 1, 0, true, 1, false);
  SVaroPicParamSet pps = Pps(sps);
  const Bytes standard = PpsRbsp(pps);
  // Set after initialisation, since VaroInitPps does not fill these fields. 320x240 is 20 by 15
  // macroblocks.
  pps.bResolutionChangeSize = true;
  pps.uiMbWidth = 20;
  pps.uiMbHeight = 15;
  OwnedWriter body;
  const Bytes flagged = PpsRbsp(pps);
  BitReader r(flagged);
  // The standard part is unchanged up to its stop bit.
  BitReader rs(standard);
  size_t standardBits = standard.size() * 8;
  // Walks back over the zero padding to the last set bit, the stop bit, so standardBits ends as
  // the payload length including it. Bit n is in byte (n - 1) / 8, counted from the most
  // significant end.
  while (standardBits > 0 && ((standard[(standardBits - 1) / 8] >> (7 - (standardBits - 1) % 8)) & 1) == 0) {
    --standardBits;
  }
  // Compares everything before the stop bit. The flagged PPS has the width in that place, so the
  // reader is then positioned on it.
  for (size_t i = 0; i + 1 < standardBits; ++i) ASSERT_EQ(r.Bit(), rs.Bit()) << i;
  EXPECT_EQ(r.Ue(), 20u);
  EXPECT_EQ(r.Ue(), 15u);
  EXPECT_EQ(r.Bit(), 1u);
}

}  // namespace
}  // namespace VaroEnc
