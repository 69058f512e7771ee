// The encoder's pre-processor: which methods it asks for, on which pictures
// and rectangles, with a recording interface and with the real frame work;
// its source pictures and their rotation.
#include "codec/h264/preprocess/encoder_preprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/preprocess/downsample.h"

namespace VaroEnc {
namespace {

using VaroVP::EVpResult;
using VaroVP::SPixelMap;

// One call into the interface.
struct Call {
  // The lifecycle calls are stored as "init", "uninit", "flush" and "special" with method 0, so
  // they would show up in Ops() as well and break an exact comparison of the sequence.
  std::string op;  // "set", "process", "get"
  int32_t method;
  // Only addresses are kept. They tell which source picture was passed, not what it held at the
  // time of the call.
  const uint8_t* src = nullptr;  // luma planes of Process
  const uint8_t* second = nullptr;
  bool srcChroma = false, secondChroma = false;
  int32_t srcW = 0, srcH = 0, secondW = 0, secondH = 0;
  // Copied at the time of Set, so the values stay readable after the caller's parameter is gone.
  // Pointers inside, such as pResult, still lead into the encoder's own record.
  VaroVP::SVaaCalcParam vaa{};       // Set of method 6
  VaroVP::SVpComplexityParam cx{};  // Set of method 9
};

// Records every call and answers as told (0 by default).
class RecordingVp : public VaroVP::IVaroVP {
 public:
  EVpResult Init(int32_t, void*) override { return Note("init"); }
  EVpResult Uninit(int32_t) override { return Note("uninit"); }
  EVpResult Flush(int32_t) override { return Note("flush"); }
  EVpResult SpecialFeature(int32_t, void*, void*) override { return Note("special"); }
  // The call is noted before the answer is looked up, so a method told to fail still appears in
  // the sequence. The format, sample depth and rectangle origin are checked here for every first
  // picture, whichever test is running.
  EVpResult Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pSecond) override {
    Call c;
    c.op = "process";
    c.method = iType;
    if (pSrc != nullptr) {
      c.src = pSrc->pPlane[0];
      c.srcChroma = pSrc->pPlane[1] != nullptr;
      c.srcW = pSrc->iRectWidth;
      c.srcH = pSrc->iRectHeight;
      EXPECT_EQ(pSrc->eFormat, 23);
      EXPECT_EQ(pSrc->iBitsPerSample, 8);
      EXPECT_EQ(pSrc->iRectTop, 0);
      EXPECT_EQ(pSrc->iRectLeft, 0);
    }
    if (pSecond != nullptr) {
      c.second = pSecond->pPlane[0];
      c.secondChroma = pSecond->pPlane[1] != nullptr;
      c.secondW = pSecond->iRectWidth;
      c.secondH = pSecond->iRectHeight;
    }
    calls.push_back(c);
    auto it = processAnswer.find(iType);
    return it != processAnswer.end() ? it->second : VaroVP::VP_RESULT_SUCCESS;
  }
  EVpResult Get(int32_t iType, void* pParam) override {
    calls.push_back(Call{"get", iType});
    // The scene change level is the one result handed back. For the other methods the caller's
    // parameter stays as it was, so values seen in those records do not come from this interface.
    if (iType == VaroVP::VP_METHOD_SCENE_CHANGE_VIDEO) {
      static_cast<VaroVP::SVpSceneChangeParam*>(pParam)->iSceneChangeLevel = sceneChangeLevel;
    }
    return VaroVP::VP_RESULT_SUCCESS;
  }
  EVpResult Set(int32_t iType, void* pParam) override {
    Call c{"set", iType};
    // The type behind pParam depends on the method, so the cast is made only after iType has been
    // compared.
    if (iType == VaroVP::VP_METHOD_VAA) c.vaa = *static_cast<VaroVP::SVaaCalcParam*>(pParam);
    if (iType == VaroVP::VP_METHOD_COMPLEXITY) c.cx = *static_cast<VaroVP::SVpComplexityParam*>(pParam);
    calls.push_back(c);
    return VaroVP::VP_RESULT_SUCCESS;
  }

  // "set 6", "process 6", ... in order.
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const Call& c : calls) ops.push_back(c.op + " " + std::to_string(c.method));
    return ops;
  }
  // Returns the first match, so tests clear calls before each picture they examine. The reference
  // points into calls and is dead once that vector is cleared or grows.
  const Call& Find(const std::string& op, int32_t method) const {
    for (const Call& c : calls) {
      if (c.op == op && c.method == method) return c;
    }
    // Static, so that the returned reference stays valid. A missing call is a non-fatal failure
    // and the test continues on these empty values.
    static const Call kNone{};
    ADD_FAILURE() << "no " << op << " " << method;
    return kNone;
  }

  std::vector<Call> calls;
  std::map<int32_t, EVpResult> processAnswer;
  int32_t sceneChangeLevel = 0;
  int created = 0, destroyed = 0;

 private:
  EVpResult Note(const char* kpOp) {
    calls.push_back(Call{kpOp, 0});
    return VaroVP::VP_RESULT_SUCCESS;
  }
};

// The factory types are plain function pointers without user data, so the recorder reaches them
// through this global. One Encoder at a time can own it.
RecordingVp* g_pVp = nullptr;
bool g_bCreateFails = false;

// The failing case reports success and leaves *ppCtx untouched, so the pre-processor has to notice
// the failure from the pointer and not from the status.
EVpResult CreateRecording(void** ppCtx, int32_t iVersion) {
  EXPECT_EQ(iVersion, 33025);
  if (g_bCreateFails) return VaroVP::VP_RESULT_SUCCESS;  // yields nothing
  ++g_pVp->created;
  *ppCtx = static_cast<VaroVP::IVaroVP*>(g_pVp);
  return VaroVP::VP_RESULT_SUCCESS;
}

// Counts without deleting, because the recorder is a member of Encoder and not a heap object.
EVpResult DestroyRecording(void* pCtx, int32_t iVersion) {
  EXPECT_EQ(iVersion, 33025);
  if (pCtx != nullptr) ++g_pVp->destroyed;
  return VaroVP::VP_RESULT_SUCCESS;
}

// The hook runs after the defaults and before ParamTranscode, so a test's changes go through the
// same conversion as ordinary parameters. A test with a layer smaller than the input changes the
// layer size here.
SVaroSvcCodingParam Param(int32_t iWidth, int32_t iHeight, const std::function<void(SEncParamExt&)>& set = nullptr) {
  SEncParamExt ext;
  FillDefaultParams(&ext);
  ext.iPicWidth = iWidth;
  ext.iPicHeight = iHeight;
  ext.iTargetBitrate = 1000000;
  ext.iRCMode = RC_OFF_MODE;
  ext.fMaxFrameRate = 30.0f;
  ext.iNumRefFrame = 1;
  ext.sSpatialLayers[0].iVideoWidth = iWidth;
  ext.sSpatialLayers[0].iVideoHeight = iHeight;
  ext.sSpatialLayers[0].fFrameRate = 30.0f;
  ext.sSpatialLayers[0].iDLayerQp = 30;
  if (set) set(ext);
  SVaroSvcCodingParam p;
  p.FillDefault();
  ParamTranscode(&p, &ext);
  return p;
}

// An I420 picture with a known pattern.
struct Input {
  // Chroma u stays within 60 to 109 and v within 160 to 209, so swapped planes would be noticed
  // and neither can be taken for the padding value 128. Chroma sizes are halved with truncation,
  // so w and h should be even.
  Input(int w, int h, int seed = 1) : width(w), height(h), y(w * h), u((w / 2) * (h / 2)), v((w / 2) * (h / 2)) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>((i * 7 + seed * 13) % 251);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(60 + (i + seed) % 50);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(160 + (i * 3 + seed) % 50);
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    // These pointers lead into this object's vectors. A copied Input would still point at the
    // samples of the one it was copied from.
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
  }
  int width, height;
  std::vector<uint8_t> y, u, v;
  SSourcePicture pic{};
};

// A context whose pre-processor talks to the recording interface (or to the
// real frame work).
struct Encoder {
  // The factory can be replaced after initialisation because the interface is not created until
  // the first picture arrives.
  explicit Encoder(SVaroSvcCodingParam param, bool bRecording = true) : p(param) {
    g_pVp = &vp;
    result = VaroInitEncoderExt(&ctx, &p, log.Ctx(), nullptr);
    if (ctx != nullptr && bRecording) ctx->pVpp->SetVpFactoryForTesting(CreateRecording, DestroyRecording);
  }
  ~Encoder() {
    // Must come before g_pVp is cleared, since DestroyRecording counts through that pointer while
    // the encoder is torn down.
    VaroUninitEncoderExt(&ctx);
    g_pVp = nullptr;
  }
  int32_t Encode(Input& in) {
    SFrameBSInfo info{};
    return VaroEncoderEncodeExt(ctx, &info, &in.pic);
  }
  CVaroPreProcess* Vpp() { return ctx->pVpp; }
  // Looks the slot up afresh. Coding a picture rotates the slots, so the same index may give
  // another buffer afterwards; tests that follow a picture take its address beforehand.
  const uint8_t* Luma(int32_t d, int32_t i) { return Vpp()->SourcePicture(d, i)->pData[0]; }

  RecordingVp vp;
  SVaroSvcCodingParam p;
  LogCapture log;
  sVaroEncCtx* ctx = nullptr;
  int32_t result = -1;
};

TEST(PreProcessTest, CameraMethodSequence) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) {
    x.bEnableDenoise = true;
    x.bEnableMemRed = false;
  }));
  ASSERT_EQ(e.result, 0);
  // With three slots the input arrives in slot 2, the last one, and slots 0 and 1 hold earlier
  // pictures.
  EXPECT_EQ(e.Vpp()->WindowPicNum(0), 3);
  Input in(96, 64);
  // The IDR picture.
  const uint8_t* kCur = e.Luma(0, 2);
  const uint8_t* kPrev = e.Luma(0, 1);
  const uint8_t* kSlot0 = e.Luma(0, 0);
  ASSERT_EQ(e.Encode(in), 0);
  EXPECT_EQ(e.vp.created, 1);
  // Denoising comes first because the later analyses read the picture it changes. The IDR picture
  // has no scene change step, as methods 3 and 4 are absent.
  EXPECT_EQ(e.vp.Ops(), (std::vector<std::string>{"process 2", "set 6", "process 6", "set 8", "process 8", "get 8"}));
  const Call& denoise = e.vp.Find("process", 2);
  EXPECT_EQ(denoise.src, kCur);
  EXPECT_TRUE(denoise.srcChroma);
  EXPECT_EQ(denoise.srcW, 96);
  EXPECT_EQ(denoise.srcH, 64);
  // Without a second picture the denoising works in place on the source picture.
  EXPECT_EQ(denoise.second, nullptr);
  const Call& vaaSet = e.vp.Find("set", 6);
  EXPECT_EQ(vaaSet.vaa.iCalcVariance, 1);  // adaptive quantisation
  EXPECT_EQ(vaaSet.vaa.iCalcBackground, 0);  // an I slice
  EXPECT_EQ(vaaSet.vaa.iCalcSsd, 0);         // the reference is not the previous picture
  EXPECT_EQ(vaaSet.vaa.pResult, &e.ctx->pVaa->sVaaCalcInfo);
  const Call& vaa = e.vp.Find("process", 6);
  EXPECT_EQ(vaa.src, kCur);
  EXPECT_FALSE(vaa.srcChroma);
  EXPECT_EQ(vaa.second, kSlot0);
  EXPECT_FALSE(vaa.secondChroma);
  EXPECT_EQ(vaa.srcW, 96);
  EXPECT_EQ(vaa.secondH, 64);
  const Call& aq = e.vp.Find("process", 8);
  EXPECT_EQ(aq.src, kCur);
  // The two analyses use different partners here: the statistics compare with window slot 0,
  // adaptive quantisation with the previous picture in slot 1.
  EXPECT_EQ(aq.second, kPrev);
  EXPECT_EQ(e.ctx->pVaa->sAdaptiveQuantParam.pVaaInfo, &e.ctx->pVaa->sVaaCalcInfo);
  // The coded picture took slot 0 of the window (temporal level 0).
  EXPECT_EQ(e.Luma(0, 0), kCur);
  // The slots exchange pointers and no samples are copied. The buffer that was in slot 0 is now in
  // slot 2 and receives the next input.
  EXPECT_EQ(e.Luma(0, 2), kSlot0);

  // A P picture: scene change against the previous picture, statistics with
  // the background flag and SSD against it; the previous picture is its
  // reference.
  e.vp.calls.clear();
  // A refused Process must suppress the Get that would follow, which is why "get 8" is absent from
  // the sequence expected below.
  e.vp.processAnswer[VaroVP::VP_METHOD_ADAPTIVE_QUANT] = VaroVP::VP_RESULT_NOT_SUPPORTED;
  const uint8_t* kNext = e.Luma(0, 2);
  ASSERT_EQ(e.Encode(in), 0);
  EXPECT_EQ(e.vp.Ops(), (std::vector<std::string>{"process 2", "process 3", "get 3", "set 6", "process 6", "set 8",
                                                  "process 8"}));
  const Call& scene = e.vp.Find("process", 3);
  EXPECT_EQ(scene.src, kNext);
  // kCur was taken before the first picture was coded. It is now the previous picture and also
  // window slot 0, so the reference equals the previous picture and SSD is asked for.
  EXPECT_EQ(scene.second, kCur);
  EXPECT_FALSE(scene.srcChroma);
  const Call& vaaP = e.vp.Find("set", 6);
  EXPECT_EQ(vaaP.vaa.iCalcBackground, 1);
  EXPECT_EQ(vaaP.vaa.iCalcSsd, 1);
  EXPECT_EQ(e.vp.Find("process", 6).second, kCur);
  EXPECT_EQ(e.log.Count("VaroBuildRefList failed for P frames"), 0);
}

TEST(PreProcessTest, ScreenMethodSequence) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) { x.iUsageType = SCREEN_CONTENT_REAL_TIME; }));
  ASSERT_EQ(e.result, 0);
  // Screen content keeps one slot for the input, so the current picture is slot 0 and the
  // references start at slot 1, unlike the camera window where the input takes the last slot.
  EXPECT_EQ(e.Vpp()->WindowPicNum(0), 1);
  Input in(96, 64);
  const uint8_t* kCur = e.Luma(0, 0);
  ASSERT_EQ(e.Encode(in), 0);
  EXPECT_EQ(e.vp.Ops(), (std::vector<std::string>{"set 6", "process 6", "set 8", "process 8", "get 8"}));
  EXPECT_EQ(e.vp.Find("process", 6).src, kCur);
  EXPECT_EQ(e.vp.Find("process", 6).second, kCur);  // no reference chosen yet
  // The recorder writes no statistics, so this value was put into the record by the encoder
  // itself.
  EXPECT_FLOAT_EQ(e.ctx->pVaa->sVaaCalcInfo.fMbtreeStrength, 0.2f);
  // The coded picture became the window's only reference.
  EXPECT_EQ(e.Luma(0, 1), kCur);

  // The next picture is compared with it: scroll detection, then the screen
  // scene change, and it codes as a P picture against it.
  e.vp.calls.clear();
  SFrameBSInfo info{};
  // Called directly because Encode() discards the frame information, and the frame type is needed
  // here.
  ASSERT_EQ(VaroEncoderEncodeExt(e.ctx, &info, &in.pic), 0);
  EXPECT_EQ(info.eFrameType, VIDEO_FRAME_TYPE_P);
  const std::vector<std::string> kOps = e.vp.Ops();
  // Guards the range of six taken next. Calls after the sixth are left open on purpose of this
  // check, which concerns only the detection steps.
  ASSERT_GE(kOps.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(kOps.begin(), kOps.begin() + 6),
            (std::vector<std::string>{"set 12", "process 12", "get 12", "set 4", "process 4", "get 4"}));
  EXPECT_EQ(e.vp.Find("process", 4).second, kCur);
  EXPECT_FALSE(e.ctx->pVaa->bSceneChangeFlag);
  EXPECT_EQ(e.log.Count("SceneChangeDetect() iAvailableRefNum=0 but not I."), 0);
}

TEST(PreProcessTest, OddSizeInputLandsInTheLayerPicture) {
  Encoder e(Param(1281, 721, [](SEncParamExt& x) {
    x.sSpatialLayers[0].iVideoWidth = 1280;
    x.sSpatialLayers[0].iVideoHeight = 720;
  }));
  ASSERT_EQ(e.result, 0);
  // The buffer is made one sample larger each way to get even strides, then the picture is
  // declared as 1281x721. The encoder must crop that to 1280x720, which equals the layer, so no
  // scaling and no full-size picture are needed.
  Input in(1282, 722);
  in.pic.iPicWidth = 1281;
  in.pic.iPicHeight = 721;
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  EXPECT_EQ(e.Vpp()->FullSizePicture(), nullptr);
  EXPECT_EQ(e.p.sInputRect.iWidth, 1280);
  EXPECT_EQ(e.ctx->pSvcParam->sInputRect.iHeight, 720);
  SPicture* pPic = e.Vpp()->GetCurrentSourcePic(0);
  EXPECT_EQ(e.ctx->sSpatialIndexMap[0].pSrc, pPic);
  for (int y = 0; y < 720; y += 37) {
    for (int x = 0; x < 1280; x += 41) ASSERT_EQ(pPic->pData[0][y * pPic->iLineSize[0] + x], in.y[y * 1282 + x]);
  }
  // The last chroma sample of the layer: row 720/2 - 1 = 359, column 1280/2 - 1 = 639. The input's
  // chroma stride is 1282/2 = 641.
  EXPECT_EQ(pPic->pData[1][359 * pPic->iLineSize[1] + 639], in.u[359 * 641 + 639]);
  for (const Call& c : e.vp.calls) EXPECT_NE(c.method, VaroVP::VP_METHOD_DOWNSAMPLE);
}

TEST(PreProcessTest, LargerInputIsScaledIntoTheTopLayer) {
  struct Case {
    int inW, inH, scaledH;
  };
  // The aspect ratio is kept. 1080 * 1280 / 1920 is exactly 720 and fills the layer, while 800 *
  // 1280 / 1920 is 533.3, truncated to 533, and leaves rows to pad.
  for (const Case& c : {Case{1920, 1080, 720}, Case{1920, 800, 533}}) {
    SCOPED_TRACE(c.inH);
    Encoder e(Param(c.inW, c.inH, [](SEncParamExt& x) {
      x.sSpatialLayers[0].iVideoWidth = 1280;
      x.sSpatialLayers[0].iVideoHeight = 720;
    }));
    ASSERT_EQ(e.result, 0);
    Input in(c.inW, c.inH);
    // A refused downsampling does not fail the picture: the list still holds one layer and the
    // padding is still written, which the checks below rely on.
    e.vp.processAnswer[VaroVP::VP_METHOD_DOWNSAMPLE] = VaroVP::VP_RESULT_NOT_SUPPORTED;
    ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
    SPicture* pFull = e.Vpp()->FullSizePicture();
    ASSERT_NE(pFull, nullptr);
    EXPECT_EQ(pFull->iWidthInPixel, c.inW);
    EXPECT_EQ(pFull->iHeightInPixel, c.inH);
    // The bottom right sample shows that the whole input was copied at full size before scaling.
    EXPECT_EQ(pFull->pData[0][(c.inH - 1) * pFull->iLineSize[0] + c.inW - 1], in.y.back());
    EXPECT_EQ(pFull->pData[0][5 * pFull->iLineSize[0] + c.inW], 0);  // zero right of the width
    EXPECT_EQ(e.Vpp()->ScaledWidth(0), 1280);
    EXPECT_EQ(e.Vpp()->ScaledHeight(0), c.scaledH);
    SPicture* pTop = e.Vpp()->GetCurrentSourcePic(0);
    const Call& down = e.vp.Find("process", VaroVP::VP_METHOD_DOWNSAMPLE);
    EXPECT_EQ(down.src, pFull->pData[0]);
    EXPECT_TRUE(down.srcChroma);
    EXPECT_EQ(down.srcW, c.inW);
    EXPECT_EQ(down.srcH, c.inH);
    EXPECT_EQ(down.second, pTop->pData[0]);
    EXPECT_TRUE(down.secondChroma);
    EXPECT_EQ(down.secondW, 1280);
    EXPECT_EQ(down.secondH, c.scaledH);
    // Below the scaled picture: luma 0, chroma 128.
    for (int y = c.scaledH; y < 720; ++y) {
      for (int x = 0; x < 1280; x += 97) ASSERT_EQ(pTop->pData[0][y * pTop->iLineSize[0] + x], 0) << y;
    }
    // For height 533 this starts at row 267. For 720 it starts at 360 and the loop is empty, as
    // nothing is padded.
    for (int y = (c.scaledH + 1) / 2; y < 360; ++y) {
      ASSERT_EQ(pTop->pData[1][y * pTop->iLineSize[1] + 17], 128) << y;
      ASSERT_EQ(pTop->pData[2][y * pTop->iLineSize[2] + 600], 128) << y;
    }
  }
}

TEST(PreProcessTest, CameraWindowWithMemoryReduction) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) {
    x.iTemporalLayerNum = 3;  // GOP 4
    x.bEnableMemRed = true;
    x.bEnableLongTermReference = true;
    x.iLTRRefNum = 2;
    x.iNumRefFrame = 4;
  }));
  ASSERT_EQ(e.result, 0);
  EXPECT_EQ(e.p.uiGopSize, 4u);
  EXPECT_EQ(e.Vpp()->WindowPicNum(0), 3);
  // Three window slots plus the two long-term pictures. The long-term ones follow the window, in
  // slots 3 and 4.
  EXPECT_EQ(e.Vpp()->AllocPicNum(0), 5);
  EXPECT_TRUE(e.log.Has(VARO_LOG_WARNING, "bEnableMemRed=1"));
  Input in(96, 64);
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  SPicture* pCoded = e.Vpp()->GetCurrentSourcePic(0);
  SPicture* pSlot1 = e.Vpp()->SourcePicture(0, 1);
  ASSERT_EQ(e.Vpp()->UpdateSpatialPictures(e.ctx, e.ctx->pSvcParam, 1, 0), 0);
  EXPECT_EQ(e.Vpp()->SourcePicture(0, 1), pCoded);
  // The picture coded at level 1 changed places with slot 1, so that slot's old buffer is now the
  // one to be filled.
  EXPECT_EQ(e.Vpp()->GetCurrentSourcePic(0), pSlot1);
  EXPECT_EQ(e.Vpp()->LastPicture(0, 0), pCoded);
  // A picture of the highest level is not kept.
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  SPicture* pTop = e.Vpp()->GetCurrentSourcePic(0);
  ASSERT_EQ(e.Vpp()->UpdateSpatialPictures(e.ctx, e.ctx->pSvcParam, 2, 0), 0);
  // No later picture is compared with it through the window, so its buffer stays current and the
  // next input overwrites it.
  EXPECT_EQ(e.Vpp()->GetCurrentSourcePic(0), pTop);
  // The analysis reference follows the coding index: index 3 of a GOP of
  // four is compared with window slot 1.
  e.ctx->pSvcParam->sDependencyLayers[0].iCodingIndex = 3;
  e.ctx->eSliceType = P_SLICE;
  e.ctx->pSvcParam->bSkipVaaAnalysis = false;
  e.vp.calls.clear();
  e.Vpp()->AnalyzeSpatialPic(e.ctx, 0);
  EXPECT_EQ(e.vp.Find("process", 6).second, e.Luma(0, 1));
  // A window without room for a long-term picture is an inconsistency.
  e.ctx->bRefOfCurTidIsLtr[0][0] = true;
  // The long-term slot is the window size plus this index: 3 + 2 = 5 lies beyond the five
  // allocated slots 0 to 4, whereas index 1 gives slot 4 and fits.
  e.ctx->pVaa->uiMarkLtrSrcIdx = 2;
  EXPECT_EQ(e.Vpp()->UpdateSpatialPictures(e.ctx, e.ctx->pSvcParam, 0, 0), 1);
  e.ctx->pVaa->uiMarkLtrSrcIdx = 1;
  // Both addresses are read just before the accepted call, because the rotation below moves them.
  SPicture* pLtrSlot = e.Vpp()->SourcePicture(0, 4);
  SPicture* pLevel0 = e.Vpp()->SourcePicture(0, 0);
  EXPECT_EQ(e.Vpp()->UpdateSpatialPictures(e.ctx, e.ctx->pSvcParam, 0, 0), 0);
  EXPECT_EQ(e.Vpp()->SourcePicture(0, 4), pLevel0);  // the long-term source is kept
  EXPECT_FALSE(e.ctx->bRefOfCurTidIsLtr[0][0]);
  // The old slot 0 went to the long-term slot, and the buffer it displaced there becomes the next
  // input picture. No buffer is lost or held twice.
  EXPECT_EQ(e.Vpp()->GetCurrentSourcePic(0), pLtrSlot);
}

TEST(PreProcessTest, LayersNotCodedAtThisIndexGiveZero) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) {
    x.iTemporalLayerNum = 2;
    x.uiIntraPeriod = 2;
    // Half of the 30 pictures per second of the input, so the layer is coded at every second
    // coding index and index 1 has nothing to code.
    x.sSpatialLayers[0].fFrameRate = 15.0f;
  }));
  ASSERT_EQ(e.result, 0);
  Input in(96, 64);
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  e.ctx->pSvcParam->sDependencyLayers[0].iCodingIndex = 1;
  EXPECT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 0);
}

TEST(PreProcessTest, BackgroundFlagsOfIntraSlicesAreCleared) {
  Encoder e(Param(96, 64));
  ASSERT_EQ(e.result, 0);
  Input in(96, 64);
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  uint8_t* pMap = e.ctx->pVaa->pVaaBackgroundMbFlag;
  // 96x64 has 6 * 4 = 24 macroblocks. Setting the flags first makes a clearing visible.
  std::fill(pMap, pMap + 24, 1);
  e.ctx->eSliceType = I_SLICE;
  e.vp.calls.clear();
  e.Vpp()->AnalyzeSpatialPic(e.ctx, 0);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(pMap[i], 0) << i;
  for (const Call& c : e.vp.calls) EXPECT_NE(c.method, VaroVP::VP_METHOD_BACKGROUND);
  // A P slice against a P reference runs the detection on three planes.
  std::fill(pMap, pMap + 24, 1);
  e.ctx->eSliceType = P_SLICE;
  // Nothing has been coded yet, so the reference's picture type is set by hand to let the
  // detection run.
  e.Vpp()->SourcePicture(0, 0)->iPictureType = P_SLICE;
  e.vp.calls.clear();
  e.Vpp()->AnalyzeSpatialPic(e.ctx, 0);
  const Call& bgd = e.vp.Find("process", VaroVP::VP_METHOD_BACKGROUND);
  EXPECT_TRUE(bgd.srcChroma);
  EXPECT_TRUE(bgd.secondChroma);
  EXPECT_EQ(bgd.second, e.Luma(0, 0));
  EXPECT_EQ(e.ctx->pVaa->pRefPlanes[0], e.Luma(0, 0));
  // The recorder leaves the map alone, so a flag that is still 1 shows that the pre-processor does
  // not clear it for P slices.
  EXPECT_EQ(pMap[0], 1);  // left to the detection
}

TEST(PreProcessTest, NothingToAnalyseWithEveryAnalysisOff) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) {
    x.bEnableBackgroundDetection = false;
    x.bEnableAdaptiveQuant = false;
  }));
  ASSERT_EQ(e.result, 0);
  e.ctx->pSvcParam->bSkipVaaAnalysis = true;  // what the parameter check leaves when nothing needs analysis
  Input in(96, 64);
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  for (int32_t type : {I_SLICE, P_SLICE}) {
    e.ctx->eSliceType = type;
    e.vp.calls.clear();
    e.Vpp()->AnalyzeSpatialPic(e.ctx, 0);
    // The slice type and the rate control mode are varied together, since the complexity analysis
    // depends on both. One check after the loop covers all of these calls.
    for (int32_t rc : {RC_OFF_MODE, RC_QUALITY_MODE, RC_BITRATE_MODE}) {
      e.ctx->pSvcParam->iRCMode = rc;
      e.Vpp()->AnalyzePictureComplexity(e.ctx, e.Vpp()->GetCurrentSourcePic(0), nullptr, 0, false);
    }
    EXPECT_TRUE(e.vp.calls.empty()) << type;
  }
}

TEST(PreProcessTest, ComplexityModesByRateControlAndSliceType) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) { x.bSkipVaaAnalysis = false; }));
  ASSERT_EQ(e.result, 0);
  Input in(96, 64);
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  struct Case {
    int32_t rc, slice;
    int mode;  // 99: no call
  };
  const Case kCases[] = {{RC_BITRATE_MODE, P_SLICE, -1}, {RC_TIMESTAMP_MODE, P_SLICE, -1},
                         {RC_BITRATE_MODE, I_SLICE, -2}, {RC_TIMESTAMP_MODE, I_SLICE, -2},
                         {RC_QUALITY_MODE, P_SLICE, 0},  {RC_QUALITY_MODE, I_SLICE, 99},
                         {RC_OFF_MODE, P_SLICE, 99},     {RC_BUFFERBASED_MODE, P_SLICE, 99}};
  SPicture* pCur = e.Vpp()->GetCurrentSourcePic(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "rc " << c.rc << " slice " << c.slice);
    e.ctx->pSvcParam->iRCMode = c.rc;
    e.ctx->eSliceType = c.slice;
    e.vp.calls.clear();
    // The last argument asks for the background to be left out, which is expected below as
    // bSkipBackground. The null reference must reach Process as no second picture.
    e.Vpp()->AnalyzePictureComplexity(e.ctx, pCur, nullptr, 0, true);
    if (c.mode == 99) {
      EXPECT_TRUE(e.vp.calls.empty());
      continue;
    }
    EXPECT_EQ(e.vp.Ops(), (std::vector<std::string>{"set 9", "process 9", "get 9"}));
    const Call& set = e.vp.Find("set", 9);
    EXPECT_EQ(set.cx.iCostMode, c.mode);
    EXPECT_EQ(set.cx.bSkipBackground, 1);
    EXPECT_EQ(set.cx.pVaaInfo, &e.ctx->pVaa->sVaaCalcInfo);
    EXPECT_EQ(e.vp.Find("process", 9).second, nullptr);
  }
}

TEST(PreProcessTest, CreationAndAllocationFailures) {
  // Too many source pictures for a layer (a long-term count that the
  // parameter check did not bound): window 2 and 16 long-term ones.
  {
    Encoder e(Param(96, 64));
    ASSERT_EQ(e.result, 0);
    SVaroSvcCodingParam p = *e.ctx->pSvcParam;
    // With a window of 2, 16 long-term pictures make 18 and exceed the limit, 15 make exactly 17
    // and fit, and a negative count is refused. A refusal leaves the allocated count at 0.
    for (int32_t iLtr : {16, 15, -1}) {
      SCOPED_TRACE(iLtr);
      p.iLTRRefNum = iLtr;
      // A separate pre-processor on the same context, so that the encoder's own source pictures
      // are not disturbed.
      CVaroPreProcess* pVpp = CVaroPreProcess::CreatePreProcess(e.ctx);
      ASSERT_NE(pVpp, nullptr);
      e.log.Clear();
      EXPECT_EQ(pVpp->AllocSpatialPictures(e.ctx, &p), iLtr == 15 ? 0 : 1);
      EXPECT_EQ(pVpp->AllocPicNum(0), iLtr == 15 ? 17 : 0);
      if (iLtr == 16) {
        EXPECT_EQ(e.log.Count("18 source pictures of layer 0"), 1);
      }
      pVpp->FreeSpatialPictures(e.ctx);
      delete pVpp;
    }
  }
  // The pre-processor itself cannot be made.
  {
    VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
    SVaroSvcCodingParam p = Param(96, 64);
    {
      Encoder ok(p);
      ASSERT_EQ(ok.result, 0);
    }
    // One complete encoder was built and released with no failure set, so this count bounds the
    // search below.
    const uint64_t kuiCount = VaroCommon::CMemoryAlign::CountedAllocationsForTesting();
    bool bSeen = false;
    // Fails the first allocation, then the second and so on, until the failing one carries the
    // pre-processor's tag. The test thus does not depend on its position in the initialisation.
    for (uint64_t n = 1; n <= kuiCount && !bSeen; ++n) {
      SVaroSvcCodingParam q = p;
      LogCapture log;
      // Starts as an arbitrary non-null address that the test never reads through. Finding null
      // afterwards proves that the failed initialisation reset it.
      sVaroEncCtx* pCtx = reinterpret_cast<sVaroEncCtx*>(&q);
      VaroCommon::CMemoryAlign::FailAllocationForTesting(n);
      const int32_t kiResult = VaroInitEncoderExt(&pCtx, &q, log.Ctx(), nullptr);
      const std::string kTag = VaroCommon::CMemoryAlign::FailedTagForTesting();
      VaroCommon::CMemoryAlign::FailAllocationForTesting(0);
      if (kTag != "CVaroPreProcess") continue;
      bSeen = true;
      EXPECT_EQ(kiResult, 1);
      EXPECT_EQ(pCtx, nullptr);
      EXPECT_EQ(log.Count("VaroInitEncoderExt(), pOut of memory in case new CVaroPreProcess()."), 1);
    }
    // Without this the test would pass silently if no allocation carried the tag.
    EXPECT_TRUE(bSeen);
  }
  // The interface cannot be made on the first picture.
  {
    Encoder e(Param(96, 64));
    ASSERT_EQ(e.result, 0);
    g_bCreateFails = true;
    Input in(96, 64);
    EXPECT_EQ(e.Encode(in), 1);
    // The flag is global and would make the encoders of later tests fail too.
    g_bCreateFails = false;
    EXPECT_EQ(e.log.Count("Failed in allocating memory in BuildSpatialPicList"), 1);
    EXPECT_EQ(e.vp.created, 0);
  }
  // Created once, destroyed with the encoder.
  {
    Encoder e(Param(96, 64, [](SEncParamExt& x) { x.uiIntraPeriod = 1; }));
    Input in(96, 64);
    ASSERT_EQ(e.Encode(in), 0);
    ASSERT_EQ(e.Encode(in), 0);
    EXPECT_EQ(e.vp.created, 1);
    EXPECT_EQ(e.vp.destroyed, 0);
    // Released explicitly because the recorder and its counter belong to e and could not be read
    // after its destructor.
    VaroUninitEncoderExt(&e.ctx);
    EXPECT_EQ(e.vp.destroyed, 1);
  }
}

// With the real frame work the statistics land in the context's record.
TEST(PreProcessTest, RealFrameWorkFillsTheStatistics) {
  Encoder e(Param(96, 64, [](SEncParamExt& x) {
    x.bEnableMbtree = 1;
    x.iMbtreeBlockSize = 16;
    x.uiIntraPeriod = 1;
  }), false);
  ASSERT_EQ(e.result, 0);
  // Going from seed 1 to 2 moves each luma sample by 13, or by 238 where the modulo 251 wraps, so
  // the difference between the pictures cannot be zero.
  Input first(96, 64, 1), second(96, 64, 2);
  ASSERT_EQ(e.Encode(first), 0);
  ASSERT_EQ(e.Encode(second), 0);
  ASSERT_NE(e.Vpp()->VpInterface(), nullptr);
  const SVaaCalcResult& r = e.ctx->pVaa->sVaaCalcInfo;
  ASSERT_NE(r.pCurY, nullptr);
  ASSERT_NE(r.pRefY, nullptr);
  const int32_t kiStride = e.Vpp()->SourcePicture(0, 0)->iLineSize[0];
  int32_t iSad = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) iSad += std::abs(r.pCurY[y * kiStride + x] - r.pRefY[y * kiStride + x]);
  }
  EXPECT_GT(iSad, 0);
  // The frame total must equal a plain sum over the same two luma planes, which ties the
  // statistics to the pictures the record points at.
  EXPECT_EQ(r.iFrameSad, iSad);
  EXPECT_FLOAT_EQ(r.fMbtreeStrength, e.p.fMbtreeStrength);
  EXPECT_EQ(r.pIntraSad16x16[0], 0);  // row 0
  // The entries run row by row with 96 / 16 = 6 blocks in each, so index 6 is the first block of
  // the second row.
  EXPECT_GT(r.pIntraSad16x16[6], 0);  // row 1, column 0
}

TEST(PreProcessTest, RealDownsamplingOfAWiderInputIsPaddedBelow) {
  // 1920x800 into a 1280x720 layer: 1280x533 scaled, the rows below the
  // even part padded with luma 0 and chroma 128.
  Encoder e(Param(1920, 800, [](SEncParamExt& x) {
    x.sSpatialLayers[0].iVideoWidth = 1280;
    x.sSpatialLayers[0].iVideoHeight = 720;
  }), false);
  ASSERT_EQ(e.result, 0);
  Input in(1920, 800);
  ASSERT_EQ(e.Vpp()->BuildSpatialPicList(e.ctx, &in.pic), 1);
  ASSERT_EQ(e.Vpp()->ScaledHeight(0), 533);
  SPicture* pFull = e.Vpp()->FullSizePicture();
  SPicture* pTop = e.Vpp()->GetCurrentSourcePic(0);
  // The same scaling straight from the strategy.
  const int32_t kiStride[3] = {pTop->iLineSize[0], pTop->iLineSize[1], pTop->iLineSize[2]};
  // The planes use the layer picture's line sizes, so one row offset serves both sides of the
  // comparison.
  std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(static_cast<size_t>(kiStride[0]) * 720),
                                    std::vector<uint8_t>(static_cast<size_t>(kiStride[1]) * 360),
                                    std::vector<uint8_t>(static_cast<size_t>(kiStride[2]) * 360)};
  VaroVP::SPixelMap sSrc = PixelMapOf(pFull, 1920, 800, false);
  VaroVP::SPixelMap sDst{{planes[0].data(), planes[1].data(), planes[2].data()}, 8,
                         {kiStride[0], kiStride[1], kiStride[2]}, 0, 0, 1280, 533, VaroVP::VP_FORMAT_I420};
  // Scales the same source to the full 533 rows, giving an expected result that does not pass
  // through the pre-processor.
  VaroVP::CDownsampling ds(0);
  ASSERT_EQ(ds.Process(0, &sSrc, &sDst), VaroVP::VP_RESULT_SUCCESS);
  for (int32_t k = 0; k < 3; ++k) {
    // 533 is rounded down to the even 532, and chroma has half of that, 266. Scaled luma row 532
    // is therefore overwritten by padding and must read 0.
    const int32_t kiW = k == 0 ? 1280 : 640, kiRows = k == 0 ? 532 : 266, kiAll = k == 0 ? 720 : 360;
    for (int32_t y = 0; y < kiAll; ++y) {
      const uint8_t* kpRow = pTop->pData[k] + static_cast<int64_t>(y) * kiStride[k];
      if (y < kiRows) {
        // Only the visible width is compared. The bytes up to the line size are not part of the
        // result.
        ASSERT_EQ(std::memcmp(kpRow, planes[k].data() + static_cast<size_t>(y) * kiStride[k], kiW), 0) << k << " " << y;
      } else {
        for (int32_t x = 0; x < kiW; ++x) ASSERT_EQ(kpRow[x], k == 0 ? 0 : 128) << k << " " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace VaroEnc
