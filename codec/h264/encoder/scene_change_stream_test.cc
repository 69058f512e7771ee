// Camera streams with scene-change detection: a page switch to unrelated
// content makes an IDR picture once the layer has coded 16 pictures since
// its last IDR, and the stream decodes bit-exact against the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace {

using h264test::FixtureKind;

class H264SceneChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { LUMEN_REQUIRE_TOOL("ffmpeg"); }
};

TEST_F(H264SceneChangeStreamTest, PageSwitchesMakeIdrPictures) {
  constexpr int kW = 320, kH = 192;
  // Switches at 8 (too early), 28 and 48; the last one back to the first page.
  const struct {
    FixtureKind kind;
    int frames;
  } kPages[] = {{FixtureKind::kTestsrc2, 8},
                {FixtureKind::kMandelbrot, 20},
                {FixtureKind::kStripes, 20},
                {FixtureKind::kTestsrc2, 12}};
  std::vector<uint8_t> clip;
  int iTotal = 0;
  for (const auto& p : kPages) {
    const h264test::SFixture f = h264test::MakeFixture(p.kind, kW, kH, p.frames);
    ASSERT_FALSE(f.path.empty());
    const std::vector<uint8_t> kBytes = h264test::ReadFile(f.path);
    clip.insert(clip.end(), kBytes.begin(), kBytes.end());
    iTotal += p.frames;
  }
  const std::string kPath = h264test::ScratchDir() + "/page_switches.yuv";
  ASSERT_TRUE(h264test::WriteFile(kPath, clip));

  for (bool bDetect : {true, false}) {
    h264test::SEncodeSettings s;
    s.intraPeriod = 0;
    s.tweak = [bDetect](SEncParamExt& e) { e.bEnableSceneChangeDetect = bDetect; };
    const h264test::SEncodeResult r =
        h264test::EncodeFile(kPath, kW, kH, s, bDetect ? "page_switches_scd" : "page_switches_off");
    ASSERT_EQ(r.encodeResult, 0);
    ASSERT_EQ(static_cast<int>(r.pictures.size()), iTotal);
    std::vector<int> idr;
    for (int i = 0; i < iTotal; ++i) {
      if (r.pictures[i].eFrameType == VIDEO_FRAME_TYPE_IDR) idr.push_back(i);
    }
    EXPECT_EQ(idr, bDetect ? (std::vector<int>{0, 28, 48}) : (std::vector<int>{0})) << bDetect;
    const h264test::SCompareResult cmp = h264test::DecodeAndCompare(r.stream, r.dump, kW, kH);
    EXPECT_TRUE(cmp.ok) << cmp.message;
    EXPECT_EQ(cmp.pictures, iTotal);
  }
}

}  // namespace
