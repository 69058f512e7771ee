// The pre-processing frame work: method selection, picture checks, locking
// and the two creation forms.
#include "codec/h264/preprocess/vp_framework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec/h264/preprocess/vaa_calculation.h"

namespace VaroVP {
namespace {

// Records the calls that reach it; Process answers 0.
class RecordingStrategy : public IStrategy {
 public:
  explicit RecordingStrategy(int32_t iId, std::vector<std::string>* pLog) : IStrategy(iId), m_pLog(pLog) {}
  ~RecordingStrategy() override { Note("delete"); }
  EVpResult Init(int32_t iType, void*) override { return Note("init", iType); }
  EVpResult Uninit(int32_t iType) override { return Note("uninit", iType); }
  EVpResult Process(int32_t iType, SPixelMap*, SPixelMap*) override { return Note("process", iType); }
  EVpResult Get(int32_t iType, void*) override { return Note("get", iType); }
  EVpResult Set(int32_t iType, void*) override { return Note("set", iType); }

 private:
  EVpResult Note(const char* kpWhat, int32_t iType = 0) {
    m_pLog->push_back(std::string(kpWhat) + " " + std::to_string(m_iMethodId) + " type " + std::to_string(iType));
    return VP_RESULT_SUCCESS;
  }
  std::vector<std::string>* m_pLog;
};

std::vector<uint8_t> g_plane(64 * 64);  // read by the analyses that need no record

SPixelMap Picture(int32_t iWidth, int32_t iHeight, int32_t iStride, int32_t eFormat = VP_FORMAT_I420) {
  SPixelMap m{};
  m.pPlane[0] = g_plane.data();
  m.iBitsPerSample = 8;
  m.iStride[0] = iStride;
  m.iRectWidth = iWidth;
  m.iRectHeight = iHeight;
  m.eFormat = eFormat;
  return m;
}

struct FrameWork {
  FrameWork() : fw(1, result) {}
  EVpResult result = VP_RESULT_INVALID_PARAM;
  CVpFrameWork fw;
};

TEST(VpFrameWorkTest, TypeWordsSelectSlots) {
  EXPECT_EQ(CVpFrameWork::MethodIndex(0), 1);
  EXPECT_EQ(CVpFrameWork::MethodIndex(1), 1);
  EXPECT_EQ(CVpFrameWork::MethodIndex(6), 6);
  EXPECT_EQ(CVpFrameWork::MethodIndex(0x106), 6);
  EXPECT_EQ(CVpFrameWork::MethodIndex(0x10C), 12);
  EXPECT_EQ(CVpFrameWork::MethodIndex(13), 12);
  EXPECT_EQ(CVpFrameWork::MethodIndex(255), 12);
  EXPECT_EQ(CVpFrameWork::MethodIndex(0x100), 1);

  std::vector<std::string> log;  // outlives the frame work, which notes deletions
  FrameWork f;
  EXPECT_EQ(f.result, VP_RESULT_SUCCESS);
  f.fw.ReplaceStrategyForTesting(VP_METHOD_SCROLL, new RecordingStrategy(VP_METHOD_SCROLL, &log));
  SPixelMap pic = Picture(64, 64, 64);
  int32_t iRecord = 0;
  // The empty slot: Process -4, Get and Set 0, whatever the picture.
  for (int32_t iType : {0, 1}) {
    EXPECT_EQ(f.fw.Process(iType, &pic, nullptr), VP_RESULT_NOT_SUPPORTED) << iType;
    EXPECT_EQ(f.fw.Get(iType, &iRecord), VP_RESULT_SUCCESS) << iType;
    EXPECT_EQ(f.fw.Set(iType, &iRecord), VP_RESULT_SUCCESS) << iType;
  }
  EXPECT_TRUE(log.empty());
  // Ids above 12 reach scroll detection; the strategy always sees type 0.
  for (int32_t iType : {0x10C, 13, 255}) EXPECT_EQ(f.fw.Process(iType, &pic, &pic), VP_RESULT_SUCCESS);
  EXPECT_EQ(f.fw.Set(0x10C, &iRecord), VP_RESULT_SUCCESS);
  EXPECT_EQ(f.fw.Get(255, &iRecord), VP_RESULT_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"process 12 type 0", "process 12 type 0", "process 12 type 0",
                                           "set 12 type 0", "get 12 type 0"}));
  // A null record is refused before any strategy is asked.
  EXPECT_EQ(f.fw.Get(12, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(f.fw.Set(12, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(log.size(), 5u);
  // Flush and SpecialFeature never reach a strategy.
  EXPECT_EQ(f.fw.Flush(12), VP_RESULT_SUCCESS);
  EXPECT_EQ(f.fw.SpecialFeature(12, nullptr, nullptr), VP_RESULT_SUCCESS);
  EXPECT_EQ(log.size(), 5u);
}

TEST(VpFrameWorkTest, MethodsPresent) {
  FrameWork f;
  // A luma-only picture: the filters that need chroma refuse it, the
  // analyses refuse to run before a Set gives them their record (the screen
  // scene change its static map), rotation never receives an angle, and the
  // empty slots answer -4. Camera scene change and scroll detection need no
  // record. Downsampling would scale the planes and is left out here.
  SPixelMap pic = Picture(64, 64, 64);
  const struct {
    int32_t id;
    EVpResult want;
  } kCases[] = {
      {VP_METHOD_RESERVED, VP_RESULT_NOT_SUPPORTED},
      {VP_METHOD_DENOISE, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_SCENE_CHANGE_VIDEO, VP_RESULT_SUCCESS},
      {VP_METHOD_SCENE_CHANGE_SCREEN, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_VAA, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_BACKGROUND, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_ADAPTIVE_QUANT, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_COMPLEXITY, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_COMPLEXITY_SCREEN, VP_RESULT_INVALID_PARAM},
      {VP_METHOD_IMAGE_ROTATE, VP_RESULT_NOT_SUPPORTED},
      {VP_METHOD_SCROLL, VP_RESULT_SUCCESS},
  };
  for (const auto& c : kCases) EXPECT_EQ(f.fw.Process(c.id, &pic, &pic), c.want) << c.id;
}

TEST(VpFrameWorkTest, PictureChecks) {
  std::vector<std::string> log;
  FrameWork f;
  f.fw.ReplaceStrategyForTesting(VP_METHOD_DENOISE, new RecordingStrategy(VP_METHOD_DENOISE, &log));
  struct Case {
    const char* name;
    int32_t method;
    SPixelMap src;
    bool withSecond;
    SPixelMap second;
    EVpResult want;
  };
  SPixelMap leftAtWidth = Picture(64, 64, 64);
  leftAtWidth.iRectLeft = 64;
  SPixelMap topAtHeight = Picture(64, 64, 64);
  topAtHeight.iRectTop = 64;
  SPixelMap wraps = Picture(65536, 65536, 65536);  // 2^32 samples: 0 in 32 bits
  const Case kCases[] = {
      {"4096x2304", 2, Picture(4096, 2304, 4096), false, {}, VP_RESULT_SUCCESS},
      {"4096x2305", 2, Picture(4096, 2305, 4096), false, {}, VP_RESULT_INVALID_PARAM},
      {"product wrapping to 0", 2, wraps, false, {}, VP_RESULT_INVALID_PARAM},
      {"width above stride", 2, Picture(65, 64, 64), false, {}, VP_RESULT_INVALID_PARAM},
      {"left at width", 2, leftAtWidth, false, {}, VP_RESULT_INVALID_PARAM},
      {"top at height", 2, topAtHeight, false, {}, VP_RESULT_INVALID_PARAM},
      {"width 0", 2, Picture(0, 64, 64), false, {}, VP_RESULT_INVALID_PARAM},
      {"method 1, format 0", 1, Picture(64, 64, 64, 0), false, {}, VP_RESULT_NOT_SUPPORTED},
      {"method 2, format 0", 2, Picture(64, 64, 64, 0), false, {}, VP_RESULT_INVALID_PARAM},
      {"format 24", 2, Picture(64, 64, 64, 24), true, Picture(64, 64, 64, 24), VP_RESULT_SUCCESS},
      {"second 24 against 23", 2, Picture(64, 64, 64), true, Picture(64, 64, 64, 24), VP_RESULT_INVALID_PARAM},
      {"second wider than its stride", 2, Picture(64, 64, 64), true, Picture(64, 64, 32), VP_RESULT_INVALID_PARAM},
      {"absent second", 2, Picture(64, 64, 64), true, SPixelMap{}, VP_RESULT_SUCCESS},
  };
  for (const Case& c : kCases) {
    log.clear();
    SCOPED_TRACE(c.name);
    SPixelMap src = c.src;
    SPixelMap second = c.second;
    EXPECT_EQ(f.fw.Process(c.method, &src, c.withSecond ? &second : nullptr), c.want) << c.name;
    EXPECT_EQ(log.size(), c.want == VP_RESULT_SUCCESS && c.method == 2 ? 1u : 0u) << c.name;
  }
}

TEST(VpFrameWorkTest, InitUninitAndDestruction) {
  std::vector<std::string> log;
  {
    FrameWork f;
    f.fw.ReplaceStrategyForTesting(3, new RecordingStrategy(3, &log));
    f.fw.ReplaceStrategyForTesting(9, new RecordingStrategy(9, &log));
    int32_t iCfg = 0;
    EXPECT_EQ(f.fw.Init(0x103, &iCfg), VP_RESULT_SUCCESS);
    EXPECT_EQ(f.fw.Uninit(9), VP_RESULT_SUCCESS);
    EXPECT_EQ(f.fw.Init(1, &iCfg), VP_RESULT_SUCCESS);  // empty slot
  }
  // Init first uninitialises; destruction uninitialises and deletes every
  // strategy in ascending order.
  EXPECT_EQ(log, (std::vector<std::string>{"uninit 3 type 0", "init 3 type 0", "uninit 9 type 0", "uninit 3 type 0",
                                           "delete 3 type 0", "uninit 9 type 0", "delete 9 type 0"}));
}

TEST(VpFrameWorkTest, CreationForms) {
  void* pCtx = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(VaroCreateVpInterface(&pCtx, 0), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pCtx, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(VaroCreateVpInterface(&pCtx, 0x10000), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(VaroDestroyVpInterface(pCtx, 0), VP_RESULT_INVALID_PARAM);

  for (int32_t iVersion : {0x8000, kVpEncoderVersion}) {
    pCtx = nullptr;
    ASSERT_EQ(VaroCreateVpInterface(&pCtx, iVersion), VP_RESULT_SUCCESS);
    IVaroVP* pVp = static_cast<IVaroVP*>(pCtx);
    ASSERT_NE(dynamic_cast<CVpFrameWork*>(pVp), nullptr) << iVersion;
    SPixelMap pic = Picture(64, 64, 64);
    EXPECT_EQ(pVp->Process(VP_METHOD_RESERVED, &pic, nullptr), VP_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(pVp->Process(VP_METHOD_DENOISE, &pic, nullptr), VP_RESULT_INVALID_PARAM);  // no chroma
    EXPECT_EQ(VaroDestroyVpInterface(pCtx, iVersion), VP_RESULT_SUCCESS);
  }
  EXPECT_EQ(VaroDestroyVpInterface(nullptr, 0x8000), VP_RESULT_SUCCESS);

  pCtx = nullptr;
  ASSERT_EQ(VaroCreateVpInterface(&pCtx, 0x0101), VP_RESULT_SUCCESS);
  SVpFunctionTable* pTable = static_cast<SVpFunctionTable*>(pCtx);
  ASSERT_NE(pTable->pCtx, nullptr);
  SPixelMap pic = Picture(64, 64, 64);
  int32_t iRecord = 0;
  EXPECT_EQ(pTable->pfProcess(pTable->pCtx, VP_METHOD_RESERVED, &pic, nullptr), VP_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(pTable->pfProcess(pTable->pCtx, VP_METHOD_DENOISE, &pic, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfSet(pTable->pCtx, VP_METHOD_VAA, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfGet(pTable->pCtx, VP_METHOD_DENOISE, &iRecord), VP_RESULT_SUCCESS);
  EXPECT_EQ(pTable->pfInit(pTable->pCtx, VP_METHOD_DENOISE, nullptr), VP_RESULT_SUCCESS);
  EXPECT_EQ(pTable->pfUninit(pTable->pCtx, VP_METHOD_DENOISE), VP_RESULT_SUCCESS);
  EXPECT_EQ(pTable->pfFlush(pTable->pCtx, VP_METHOD_DENOISE), VP_RESULT_SUCCESS);
  EXPECT_EQ(pTable->pfSpecialFeature(pTable->pCtx, VP_METHOD_DENOISE, nullptr, nullptr), VP_RESULT_SUCCESS);
  // Every entry refuses a null context.
  EXPECT_EQ(pTable->pfInit(nullptr, 2, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfUninit(nullptr, 2), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfFlush(nullptr, 2), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfProcess(nullptr, 2, &pic, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfGet(nullptr, 2, &iRecord), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfSet(nullptr, 2, &iRecord), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(pTable->pfSpecialFeature(nullptr, 2, nullptr, nullptr), VP_RESULT_INVALID_PARAM);
  EXPECT_EQ(VaroDestroyVpInterface(pCtx, 0x0101), VP_RESULT_SUCCESS);
  EXPECT_EQ(VaroDestroyVpInterface(nullptr, 0x0101), VP_RESULT_SUCCESS);
}

// Notes the most strategies that ever ran at once. Each run lasts
// kRunLength of the test's own clock, whether its thread runs or waits
// meanwhile: a thread that loses its processor inside a run leaves the run
// open for the other thread, which a frame work without its lock lets in.
class OverlapStrategy : public IStrategy {
 public:
  static constexpr std::chrono::microseconds kRunLength{100};
  OverlapStrategy() : IStrategy(VP_METHOD_DENOISE) {}
  EVpResult Process(int32_t, SPixelMap*, SPixelMap*) override {
    const int kInside = ++m_iInside;
    int iMost = m_iMost.load();
    while (kInside > iMost && !m_iMost.compare_exchange_weak(iMost, kInside)) {
    }
    const auto kEnd = std::chrono::steady_clock::now() + kRunLength;
    while (std::chrono::steady_clock::now() < kEnd) {
    }
    ++m_iRuns;
    --m_iInside;
    return VP_RESULT_SUCCESS;
  }
  std::atomic<int> m_iInside{0};
  std::atomic<int> m_iMost{0};
  int m_iRuns = 0;  // written only under the frame work's lock
};

TEST(VpFrameWorkTest, ProcessCallsOfTwoThreadsNeverOverlap) {
  FrameWork f;
  OverlapStrategy* pStrategy = new OverlapStrategy();
  f.fw.ReplaceStrategyForTesting(VP_METHOD_DENOISE, pStrategy);
  auto run = [&f]() {
    SPixelMap pic = Picture(64, 64, 64);
    for (int i = 0; i < 200; ++i) f.fw.Process(VP_METHOD_DENOISE, &pic, nullptr);
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(pStrategy->m_iMost.load(), 1);
  EXPECT_EQ(pStrategy->m_iRuns, 400);
}

// The statistics of two threads on one frame work, each with its own
// result record (kept until both end: a Set of one thread may be followed
// by the other's Process). Under ThreadSanitizer this shows that the shared
// strategy is only touched under the frame work's lock.
TEST(VpFrameWorkTest, StatisticsFromTwoThreads) {
  FrameWork f;
  constexpr int kW = 64, kH = 64;
  std::vector<uint8_t> cur(kW * kH, 10), ref(kW * kH, 13);
  struct Record {
    std::vector<int32_t> sad = std::vector<int32_t>(4 * 16), sum = std::vector<int32_t>(16),
                         sq = std::vector<int32_t>(16);
    SVaaCalcResult result{};
  } records[2];
  auto run = [&](Record* pRecord) {
    pRecord->result.pSad8x8 = pRecord->sad.data();
    pRecord->result.pSum16x16 = pRecord->sum.data();
    pRecord->result.pSumOfSquare16x16 = pRecord->sq.data();
    SVaaCalcParam param{1, 0, 0, &pRecord->result};
    SPixelMap c = Picture(kW, kH, kW), r = Picture(kW, kH, kW);
    c.pPlane[0] = cur.data();
    r.pPlane[0] = ref.data();
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(f.fw.Set(VP_METHOD_VAA, &param), VP_RESULT_SUCCESS);
      EXPECT_EQ(f.fw.Process(VP_METHOD_VAA, &c, &r), VP_RESULT_SUCCESS);
    }
  };
  for (Record& r : records) r.result = SVaaCalcResult{};
  std::thread a(run, &records[0]), b(run, &records[1]);
  a.join();
  b.join();
  // Whichever record the last run wrote holds the statistics of the pair.
  int32_t iWritten = 0;
  for (const Record& r : records) iWritten += r.result.iFrameSad == 3 * kW * kH ? 1 : 0;
  EXPECT_GE(iWritten, 1);
}

}  // namespace
}  // namespace VaroVP
