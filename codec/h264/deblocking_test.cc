/*
 * Checks the deblocking filter in two ways: against a plain line-by-line model of the H.264 rules,
 * and against boundary strengths worked out by hand. A Picture owns samples and macroblock
 * records, and Layer hands them to the filter as pointers into the Picture's own arrays, so the
 * Picture must outlive the layer. The random test fills a Picture, copies it, runs RefDeblock on
 * the copy and Deblock on the original, then compares the planes with their margins. The strength
 * tests set up one or two macroblocks and read the strengths before they turn into sample changes.
 */
#include "codec/h264/deblocking.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/common/func_list.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/testing/deblocking_reference.h"

namespace {

using VaroEnc::SDqLayer;
using VaroEnc::SSlice;
using VaroEnc::sVaroEncCtx;

// The deblocking fields of one slice header.
struct SliceParam {
  uint8_t uiDisableDeblockingFilterIdc;  // 0 across slices, 1 off, 2 within slices
  int8_t iFilterOffsetA;                 // doubled
  int8_t iFilterOffsetB;                 // doubled
  int32_t iFirstMbInSlice;
};

// Zeroing comes first so that an entry neither init function fills is a null pointer and not stack
// garbage.
SVaroFuncPtrList Table() {
  SVaroFuncPtrList t;
  std::memset(&t, 0, sizeof(t));
  DeblockingInit(&t.sDeblockingFunc, 0);
  VaroBlockFuncInit(&t.pfNonZeroCountToFlag, 0);
  return t;
}

constexpr int kMargin = 8;  // poison around each plane

// A reconstructed picture with its macroblock records.
struct Picture {
  int mbW, mbH;
  int lumaStride, chromaStride;
  std::vector<uint8_t> planes[3];
  // Each record holds raw pointers into mv, ref and nzc. Copying a Picture copies those pointers
  // unchanged, so the copy has its own samples but shares vectors, references and counts with the
  // source.
  std::vector<SMB> mbs;
  std::vector<SMVUnitXY> mv;
  std::vector<int8_t> ref;
  std::vector<uint8_t> nzc;
  std::vector<SliceParam> slices;
  std::vector<SSlice> sliceRecords;
  std::vector<SSlice*> sliceTable;
  std::vector<uint16_t> map;

  Picture(int w, int h) : mbW(w), mbH(h), lumaStride(16 * w + 2 * kMargin), chromaStride(8 * w + 2 * kMargin) {
    // Margins and picture start as the same 0xEE, so a test that compares whole planes also
    // notices a write outside the picture.
    planes[0].assign(static_cast<size_t>(lumaStride) * (16 * h + 2 * kMargin), 0xEE);
    planes[1].assign(static_cast<size_t>(chromaStride) * (8 * h + 2 * kMargin), 0xEE);
    planes[2] = planes[1];
    mbs.resize(static_cast<size_t>(w * h));
    // Sizes per macroblock: 16 vectors (one per 4x4 block), 4 references (one per 8x8 block) and
    // 24 counts. These vectors must not be resized later, since the records set up below point
    // into them.
    mv.resize(16 * mbs.size());
    ref.resize(4 * mbs.size());
    nzc.resize(24 * mbs.size());
    for (int i = 0; i < w * h; ++i) {
      SMB& m = mbs[i];
      std::memset(&m, 0, sizeof(m));
      m.iMbXY = i;
      m.iMbX = static_cast<int16_t>(i % w);
      m.iMbY = static_cast<int16_t>(i / w);
      m.sMv = &mv[16 * i];
      m.pRefIndex = &ref[4 * i];
      m.pNonZeroCount = &nzc[24 * i];
      m.uiMbType = MB_TYPE_INTRA4x4;
      m.uiLumaQp = m.uiChromaQp = 30;
    }
    // One slice covering the whole picture, with filtering on and zero offsets, is the default for
    // tests that never call SetSlices.
    slices.push_back({0, 0, 0, 0});
  }
  uint8_t* Origin(int p) {
    const int s = p == 0 ? lumaStride : chromaStride;
    // Skips kMargin rows and kMargin columns, so coordinates from -8 up still land inside the
    // plane's storage.
    return planes[p].data() + kMargin * s + kMargin;
  }
  uint8_t& Y(int x, int y) { return Origin(0)[y * lumaStride + x]; }
  uint8_t& C(int p, int x, int y) { return Origin(p)[y * chromaStride + x]; }

  // The coding layer record of the picture, its slices holding the headers.
  SDqLayer Layer() {
    const size_t n = slices.size();
    // A second call refills sliceRecords, sliceTable and map, so a layer from an earlier call
    // should not be used after it.
    sliceRecords.assign(n, SSlice{});
    sliceTable.resize(n);
    map.assign(mbs.size(), 0);
    for (size_t i = 0; i < mbs.size(); ++i) map[i] = mbs[i].uiSliceIdc;
    for (size_t i = 0; i < n; ++i) {
      VaroEnc::SSliceHeader& h = sliceRecords[i].sSliceHeader;
      h.uiDisableDeblockingFilterIdc = slices[i].uiDisableDeblockingFilterIdc;
      h.iSliceAlphaC0Offset = slices[i].iFilterOffsetA;
      h.iSliceBetaOffset = slices[i].iFilterOffsetB;
      h.iFirstMbInSlice = slices[i].iFirstMbInSlice;
      sliceRecords[i].iSliceIdx = static_cast<int32_t>(i);
      // The address stays valid because sliceRecords got its full size before the loop and does
      // not grow here.
      sliceTable[i] = &sliceRecords[i];
    }
    SDqLayer l{};
    l.pMbList = mbs.data();
    l.iMbWidth = static_cast<int16_t>(mbW);
    l.iMbHeight = static_cast<int16_t>(mbH);
    for (int p = 0; p < 3; ++p) l.pCsData[p] = Origin(p);
    l.iCsStride[0] = lumaStride;
    l.iCsStride[1] = l.iCsStride[2] = chromaStride;
    l.ppSliceInLayer = sliceTable.data();
    l.iMaxSliceNum = static_cast<int32_t>(n);
    // The layer carries its own copy of the disable idc, taken from the first slice; Deblock
    // overwrites it afterwards.
    l.iLoopFilterDisableIdc = slices[0].uiDisableDeblockingFilterIdc;
    l.sSliceSeg.uiSliceMode = n > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    l.sSliceSeg.iMbWidth = static_cast<int16_t>(mbW);
    l.sSliceSeg.iMbHeight = static_cast<int16_t>(mbH);
    l.sSliceSeg.iMbNumInFrame = mbW * mbH;
    l.sSliceSeg.iSliceNumInFrame = static_cast<int32_t>(n);
    l.sSliceSeg.pOverallMbMap = map.data();
    return l;
  }

  // Slice s starts at macroblock first[s]; every slice has the same header.
  void SetSlices(const std::vector<int>& first, uint8_t idc, int8_t offA, int8_t offB) {
    slices.clear();
    for (size_t s = 0; s < first.size(); ++s) slices.push_back({idc, offA, offB, first[s]});
    // The last slice whose start is not beyond i wins, so first must be ascending and begin with
    // 0. With {0, 8, 14}, macroblock 7 gets slice 0, 8 gets slice 1 and 14 gets slice 2.
    for (int i = 0; i < mbW * mbH; ++i) {
      uint16_t id = 0;
      for (size_t s = 0; s < first.size(); ++s)
        if (i >= first[s]) id = static_cast<uint16_t>(s);
      mbs[i].uiSliceIdc = id;
    }
  }
};

void FillPlanes(Picture& pic, std::mt19937& rng) {
  // Smooth blocks with small steps so that many edges pass the thresholds.
  std::uniform_int_distribution<int> base(20, 235), step(-12, 12);
  for (int p = 0; p < 3; ++p) {
    const int n = p == 0 ? 16 : 8, w = n * pic.mbW, h = n * pic.mbH;
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4) {
        const int b = base(rng);
        for (int y = by; y < by + 4; ++y)
          for (int x = bx; x < bx + 4; ++x) {
            uint8_t& v = p == 0 ? pic.Y(x, y) : pic.C(p, x, y);
            // The division leaves steps of -3 to 3 around a base of 20 to 235, so values stay
            // within 17 to 238 and the clamp is only a guard.
            v = static_cast<uint8_t>(std::min(255, std::max(0, b + step(rng) / 4)));
          }
      }
  }
}

// Builds records that are consistent with their type: vectors and references vary only where the
// partitioning allows it. Vector components run from -6 to 6, so differences fall on both sides of
// the threshold of 4.
void RandomRecords(Picture& pic, std::mt19937& rng) {
  static const uint32_t kTypes[] = {MB_TYPE_INTRA4x4, MB_TYPE_INTRA16x16, MB_TYPE_16x16, MB_TYPE_16x8,
                                    MB_TYPE_8x16,     MB_TYPE_8x8,        MB_TYPE_SKIP,  MB_TYPE_16x16};
  std::uniform_int_distribution<int> type(0, 7), qp(14, 51), mvd(-6, 6), r(0, 1), count(0, 3), coin(0, 1);
  for (SMB& m : pic.mbs) {
    m.uiMbType = kTypes[type(rng)];
    m.uiLumaQp = static_cast<uint8_t>(qp(rng));
    m.uiChromaQp = static_cast<uint8_t>(qp(rng));
    // The 8x8 transform is drawn only for inter types other than skip. The coin is not thrown for
    // the rest, so reordering these conditions changes every later random value.
    m.bTransformSize8x8 = IS_INTER(m.uiMbType) && m.uiMbType != MB_TYPE_SKIP && coin(rng);
    // These types get a single vector and reference for the whole macroblock, so no inner edge can
    // gain strength from motion.
    const bool one = m.uiMbType == MB_TYPE_16x16 || m.uiMbType == MB_TYPE_SKIP || IS_INTRA(m.uiMbType);
    SMVUnitXY v0{static_cast<int16_t>(mvd(rng)), static_cast<int16_t>(mvd(rng))};
    SMVUnitXY v1{static_cast<int16_t>(mvd(rng)), static_cast<int16_t>(mvd(rng))};
    const int8_t r0 = static_cast<int8_t>(r(rng)), r1 = static_cast<int8_t>(r(rng));
    for (int b = 0; b < 16; ++b) {
      const int x = b & 3, y = b >> 2;
      if (one) {
        m.sMv[b] = v0;
      } else if (m.uiMbType == MB_TYPE_16x8) {
        m.sMv[b] = y < 2 ? v0 : v1;
      } else if (m.uiMbType == MB_TYPE_8x16) {
        m.sMv[b] = x < 2 ? v0 : v1;
      } else {
        m.sMv[b] = {static_cast<int16_t>(mvd(rng)), static_cast<int16_t>(mvd(rng))};
      }
    }
    for (int q = 0; q < 4; ++q) {
      if (one) m.pRefIndex[q] = r0;
      else if (m.uiMbType == MB_TYPE_16x8) m.pRefIndex[q] = q < 2 ? r0 : r1;
      else if (m.uiMbType == MB_TYPE_8x16) m.pRefIndex[q] = (q & 1) ? r1 : r0;
      else m.pRefIndex[q] = static_cast<int8_t>(r(rng));
    }
    // A skipped macroblock has no coefficients. For other types a count is zero with probability
    // 1/2 + 1/8, which leaves enough empty blocks for strengths 0 and 1 to occur.
    for (int i = 0; i < 24; ++i)
      m.pNonZeroCount[i] = m.uiMbType == MB_TYPE_SKIP ? 0 : static_cast<uint8_t>(coin(rng) ? 0 : count(rng));
  }
}

// ---- Reference: the standard's derivation over the whole picture ---------

bool Coeffs(const SMB& m, const std::vector<uint8_t>& nzc, int b) {
  // Reads the counts passed in and not m.pNonZeroCount, because the filter under test rewrites
  // those in place as flags.
  const uint8_t* n = &nzc[24 * m.iMbXY];
  if (!m.bTransformSize8x8) return n[b] != 0;
  // With the 8x8 transform a block counts as coded if any block of its quadrant is. q0 is the
  // quadrant's top-left block in raster order: b = 7 gives 0 + 2 = 2, so blocks 2, 3, 6 and 7 are
  // merged.
  const int q0 = 8 * (b >> 3) + 2 * ((b & 3) >> 1);
  return (n[q0] | n[q0 + 1] | n[q0 + 4] | n[q0 + 5]) != 0;
}

// The tests run from strongest to weakest and the first match decides: intra, then coefficients,
// then reference, then vectors. bp and bq are raster 4x4 indices within their own macroblocks.
int RefStrength(const SMB& p, int bp, const SMB& q, int bq, bool mbEdge, const std::vector<uint8_t>& nzc) {
  if (IS_INTRA(p.uiMbType) || IS_INTRA(q.uiMbType)) return mbEdge ? 4 : 3;
  if (Coeffs(p, nzc, bp) || Coeffs(q, nzc, bq)) return 2;
  // Maps a 4x4 block to its 8x8 quadrant, as references are stored per quadrant: block 6 lies in
  // row 1, column 2, so it gives 0 + 1 = 1.
  const int qp8 = 2 * (bp >> 3) + ((bp & 3) >> 1), qq8 = 2 * (bq >> 3) + ((bq & 3) >> 1);
  if (p.pRefIndex[qp8] != q.pRefIndex[qq8]) return 1;
  // Vectors are in quarter samples, so 4 is one full luma sample. Either component alone is
  // enough.
  if (std::abs(p.sMv[bp].iMvX - q.sMv[bq].iMvX) >= 4 || std::abs(p.sMv[bp].iMvY - q.sMv[bq].iMvY) >= 4) return 1;
  return 0;
}

// Filters in place, macroblocks in raster order, all vertical edges of one before its horizontal
// ones. The order matters because later edges read samples that earlier edges have already
// changed.
void RefDeblock(Picture& pic, const std::vector<uint8_t>& nzc) {
  // One header serves the whole picture, which holds because SetSlices gives each slice the same
  // idc and offsets.
  const SliceParam& hdr = pic.slices[0];
  if (hdr.uiDisableDeblockingFilterIdc == 1) return;
  using h264test::RefClip3;
  for (int i = 0; i < pic.mbW * pic.mbH; ++i) {
    const SMB& q = pic.mbs[i];
    const int mx = q.iMbX, my = q.iMbY;
    for (int dir = 0; dir < 2; ++dir) {
      for (int e = 0; e < 4; ++e) {
        const SMB* pm = &q;
        if (e == 0) {
          // There is no neighbour beyond the picture's left column or top row, so the edge is
          // skipped before pm would index outside mbs.
          if ((dir == 0 ? mx : my) == 0) continue;
          pm = dir == 0 ? &pic.mbs[i - 1] : &pic.mbs[i - pic.mbW];
          if (hdr.uiDisableDeblockingFilterIdc == 2 && pm->uiSliceIdc != q.uiSliceIdc) continue;
        }
        // Edges 1 and 3 run through the inside of an 8x8 transform block and are not luma edges
        // then. Strengths are still computed for edge 2 and edge 0, which chroma uses too.
        const bool lumaEdge = !(q.bTransformSize8x8 && (e == 1 || e == 3));
        const int qpY = (q.uiLumaQp + pm->uiLumaQp + 1) >> 1, qpC = (q.uiChromaQp + pm->uiChromaQp + 1) >> 1;
        int bS[16];
        for (int k = 0; k < 16; ++k) {  // luma line k
          // Block on the current side: for a vertical edge, column e and row k / 4; for a
          // horizontal edge, row e and column k / 4.
          const int bq = dir == 0 ? 4 * (k >> 2) + e : 4 * e + (k >> 2);
          // On edge 0 the other side is the neighbour's last column or last row. Line k = 5 of a
          // left edge pairs block 4 with the neighbour's block 7; k = 9 of a top edge pairs block
          // 2 with block 14.
          const int bp = e == 0 ? (dir == 0 ? bq + 3 : bq + 12) : (dir == 0 ? bq - 1 : bq - 4);
          bS[k] = RefStrength(*pm, bp, q, bq, e == 0, nzc);
        }
        if (lumaEdge) {
          // The offsets can push the averaged QP out of the tables, for example 51 + 12 = 63,
          // which is clipped to 51.
          const int iA = RefClip3(0, 51, qpY + hdr.iFilterOffsetA), iB = RefClip3(0, 51, qpY + hdr.iFilterOffsetB);
          for (int k = 0; k < 16; ++k) {
            int s[8];
            for (int j = 0; j < 8; ++j) {
              // Places the edge between s[3] and s[4]. For e = 0 the first four positions are
              // negative and reach into the neighbouring macroblock.
              const int across = 4 * e + j - 4;
              s[j] = dir == 0 ? pic.Y(16 * mx + across, 16 * my + k) : pic.Y(16 * mx + k, 16 * my + across);
            }
            // The table has columns for strengths 1 to 3 only; strength 4 uses no clipping value,
            // and 0 must not index it with -1.
            const int tc0 = bS[k] > 0 && bS[k] < 4 ? h264test::kRefTc0[iA][bS[k] - 1] : 0;
            h264test::RefFilterLine(s, false, bS[k], h264test::kRefAlpha[iA], h264test::kRefBeta[iB], tc0);
            for (int j = 0; j < 8; ++j) {
              const int across = 4 * e + j - 4;
              (dir == 0 ? pic.Y(16 * mx + across, 16 * my + k) : pic.Y(16 * mx + k, 16 * my + across)) =
                  static_cast<uint8_t>(s[j]);
            }
          }
        }
        if (e == 1 || e == 3) continue;  // chroma edges at 0 and 4 only
        const int iA = RefClip3(0, 51, qpC + hdr.iFilterOffsetA), iB = RefClip3(0, 51, qpC + hdr.iFilterOffsetB);
        const int ce = e == 0 ? 0 : 4;
        for (int p = 1; p < 3; ++p)
          for (int k = 0; k < 8; ++k) {
            const int b = bS[2 * k];
            int s[8] = {};
            // Only two chroma samples on each side are loaded and stored back. The outer entries
            // of s stay zero.
            for (int j = 2; j < 6; ++j) {
              const int across = ce + j - 4;
              s[j] = dir == 0 ? pic.C(p, 8 * mx + across, 8 * my + k) : pic.C(p, 8 * mx + k, 8 * my + across);
            }
            const int tc0 = b > 0 && b < 4 ? h264test::kRefTc0[iA][b - 1] : 0;
            h264test::RefFilterLine(s, true, b, h264test::kRefAlpha[iA], h264test::kRefBeta[iB], tc0);
            for (int j = 2; j < 6; ++j) {
              const int across = ce + j - 4;
              (dir == 0 ? pic.C(p, 8 * mx + across, 8 * my + k) : pic.C(p, 8 * mx + k, 8 * my + across)) =
                  static_cast<uint8_t>(s[j]);
            }
          }
      }
    }
  }
}

// The picture deblocked as the encoder does after coding it, the layer's
// disable idc being idc.
void Deblock(Picture& pic, int idc) {
  SVaroFuncPtrList t = Table();
  SDqLayer layer = pic.Layer();
  // Overrides the value Layer copied from the first slice, so a caller can set the layer's idc
  // apart from the headers.
  layer.iLoopFilterDisableIdc = static_cast<uint8_t>(idc);
  sVaroEncCtx ctx{};
  ctx.pCurDqLayer = &layer;
  ctx.pFuncList = &t;
  PerformDeblockingFilter(&ctx);
}

TEST(Deblocking, RandomPicturesMatchTheStandard) {
  std::mt19937 rng(31);
  int filtered = 0;
  for (int rep = 0; rep < 60; ++rep) {
    for (int idc : {0, 2}) {
      Picture pic(5, 4);
      FillPlanes(pic, rng);
      RandomRecords(pic, rng);
      // Even offsets from -12 to 12, matching the doubled form of the slice header fields.
      const int8_t offA = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
      const int8_t offB = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
      if (rep % 3 == 0) pic.SetSlices({0}, static_cast<uint8_t>(idc), offA, offB);
      else pic.SetSlices({0, 7 + rep % 6, 14}, static_cast<uint8_t>(idc), offA, offB);
      // A private copy of the counts for the reference, since both pictures' records point at
      // pic.nzc.
      const std::vector<uint8_t> nzc = pic.nzc;
      Picture want = pic;
      // The copy's records point into the original's arrays; only planes matter.
      RefDeblock(want, nzc);
      const std::vector<uint8_t> before = pic.planes[0];
      Deblock(pic, idc);
      // Adds 1 when luma changed at all. Of 120 pictures more than 100 must change, otherwise the
      // comparison could pass with a filter that does nothing.
      filtered += before != pic.planes[0];
      for (int p = 0; p < 3; ++p) ASSERT_EQ(pic.planes[p], want.planes[p]) << "rep " << rep << " idc " << idc << " plane " << p;
    }
  }
  EXPECT_GT(filtered, 100);  // the pictures were really filtered
}

TEST(Deblocking, DisableIdcOneLeavesThePictureUntouched) {
  std::mt19937 rng(32);
  Picture pic(3, 3);
  FillPlanes(pic, rng);
  RandomRecords(pic, rng);
  pic.SetSlices({0}, 1, 0, 0);
  const Picture before = pic;
  Deblock(pic, 1);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(pic.planes[p], before.planes[p]);
  SVaroFuncPtrList t = Table();
  SDqLayer layer = pic.Layer();
  DeblockingFilterFrame(&layer, &t);  // the header's idc 1 holds in the driver too
  for (int p = 0; p < 3; ++p) EXPECT_EQ(pic.planes[p], before.planes[p]);
}

// Two slices, the second starting at row 1: rows 13..18 of luma hold the edge.
TEST(Deblocking, SliceEdgeFollowsTheDisableIdc) {
  for (int idc : {0, 2}) {
    Picture pic(2, 2);
    // A step of 10 lies exactly on the slice edge and everything else is flat, so only that edge
    // can change luma. Its intra macroblocks give it strength 4.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) pic.Y(x, y) = static_cast<uint8_t>(y < 16 ? 100 : 110);
    for (SMB& m : pic.mbs) m.uiMbType = MB_TYPE_INTRA16x16, m.uiLumaQp = 40;
    // Macroblocks 0 and 1 form slice 0, and 2 and 3 form slice 1, so the slice edge is the whole
    // boundary between the rows.
    pic.SetSlices({0, 2}, static_cast<uint8_t>(idc), 0, 0);
    Deblock(pic, idc);
    const bool changed = pic.Y(5, 15) != 100 || pic.Y(5, 16) != 110;
    EXPECT_EQ(changed, idc == 0) << idc;
  }
}

// A flat picture inside poison margins: filtering the picture border (the
// left edge of the first MB, the top edge of the top row) would pull the
// samples towards the poison, and any write outside would show.
TEST(Deblocking, PictureBordersAreNotFiltered) {
  Picture pic(3, 2);
  for (int p = 0; p < 3; ++p) {
    const int n = p == 0 ? 16 : 8;
    for (int y = 0; y < n * pic.mbH; ++y)
      for (int x = 0; x < n * pic.mbW; ++x) (p == 0 ? pic.Y(x, y) : pic.C(p, x, y)) = 100;
  }
  // Intra type and the highest QP give the strongest filtering, so that a filtered border would
  // change samples visibly.
  for (SMB& m : pic.mbs) m.uiMbType = MB_TYPE_INTRA4x4, m.uiLumaQp = m.uiChromaQp = 51;
  const Picture before = pic;
  Deblock(pic, 0);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(pic.planes[p], before.planes[p]) << p;
  // Control: the same picture with a step inside is filtered.
  for (int y = 0; y < 32; ++y)
    for (int x = 16; x < 32; ++x) pic.Y(x, y) = 140;
  // The step of 40 sits on the left edge of the second macroblock column, so x = 15 is the last
  // sample before it.
  Deblock(pic, 0);
  EXPECT_NE(pic.Y(15, 3), 100);
}

TEST(Deblocking, QpFifteenFiltersNothing) {
  std::mt19937 rng(34);
  Picture pic(3, 2);
  FillPlanes(pic, rng);
  RandomRecords(pic, rng);
  // The slice offsets are zero, so the table index is 15 on each edge. The standard's alpha is 0
  // below index 16, and no sample difference is smaller than 0.
  for (SMB& m : pic.mbs) m.uiLumaQp = m.uiChromaQp = 15;
  const Picture before = pic;
  Deblock(pic, 0);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(pic.planes[p], before.planes[p]);
}

// ---- Strengths ---------------------------------------------------------

struct Pair {
  Picture pic{2, 1};
  // left and cur are references into pic.mbs, so pic has to be declared before them, and a copied
  // Pair would still refer to the source's macroblocks.
  SMB& left = pic.mbs[0];
  SMB& cur = pic.mbs[1];
};

TEST(DeblockingStrength, SkipNextToIntra) {
  Pair p;
  p.left.uiMbType = MB_TYPE_INTRA4x4;
  p.cur.uiMbType = MB_TYPE_SKIP;
  SVaroFuncPtrList t = Table();
  uint8_t bs[2][4][4];
  // The fill value is no valid strength, so an entry the function fails to write makes an
  // expectation fail.
  std::memset(bs, 0x77, sizeof(bs));
  // The first index of bs is the direction, 0 for vertical edges and 1 for horizontal; then come
  // the edge and its four-line segment. Only the left neighbour is marked as available here.
  DeblockingBSCalc_c(&t, &p.cur, bs, p.cur.uiMbType, 2, true, false);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bs[0][0][k], 4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bs[1][0][k], 0);  // no top neighbour
  for (int d = 0; d < 2; ++d)
    for (int e = 1; e < 4; ++e)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(bs[d][e][k], 0);
}

TEST(DeblockingStrength, VectorDifferenceOfFourQuarterSamples) {
  struct Case {
    int dx, dy, bs;
  };
  // 4 is the first difference that counts, in either component and with either sign. {-3, 3} must
  // give 0, as the components are compared separately and not added.
  for (const Case& c : {Case{4, 0, 1}, Case{3, 0, 0}, Case{0, -4, 1}, Case{-3, 3, 0}}) {
    Pair p;
    p.left.uiMbType = p.cur.uiMbType = MB_TYPE_16x16;
    for (int b = 0; b < 16; ++b) {
      p.left.sMv[b] = {10, 10};
      p.cur.sMv[b] = {static_cast<int16_t>(10 + c.dx), static_cast<int16_t>(10 + c.dy)};
    }
    // Returns four strengths packed in one word, segment 0 in the lowest byte; the multiplication
    // below repeats the expected strength in all four.
    const uint32_t s = DeblockingBSMarginal(&p.cur, &p.left, 0);
    EXPECT_EQ(s, 0x01010101u * static_cast<uint32_t>(c.bs)) << c.dx << "," << c.dy;
  }
  Pair p;  // different references, same vectors
  p.left.uiMbType = p.cur.uiMbType = MB_TYPE_16x16;
  for (int q = 0; q < 4; ++q) p.cur.pRefIndex[q] = 1;
  EXPECT_EQ(DeblockingBSMarginal(&p.cur, &p.left, 0), 0x01010101u);
  // Coefficients outrank the reference difference, so just this segment rises from 1 to 2. The
  // left macroblock's right column is blocks 3, 7, 11 and 15, facing segments 0 to 3.
  p.left.pNonZeroCount[7] = 3;  // left block 7 faces segment 1
  EXPECT_EQ(DeblockingBSMarginal(&p.cur, &p.left, 0), 0x01010201u);
}

// Records the strengths the table's kernel derives.
uint8_t g_seen[2][4][4];
// Stands in for the table's strength function, so it must keep that signature. g_seen holds the
// latest call only, which is enough for a picture of one macroblock.
void RecordingBSCalc(SVaroFuncPtrList* f, SMB* mb, uint8_t bs[2][4][4], uint32_t type, int32_t stride, bool l, bool t) {
  DeblockingBSCalc_c(f, mb, bs, type, stride, l, t);
  std::memcpy(g_seen, bs, sizeof(g_seen));
}

TEST(DeblockingStrength, TransformEightByEight) {
  Picture pic(1, 1);
  SMB& m = pic.mbs[0];
  m.uiMbType = MB_TYPE_16x16;
  m.bTransformSize8x8 = 1;
  // Block 5 touches the middle edges at segment 1 only. Segment 0 reaches strength 2 solely
  // because the quadrant's counts are merged.
  m.pNonZeroCount[5] = 1;  // one coefficient in the top-left 8x8 block
  SVaroFuncPtrList t = Table();
  t.sDeblockingFunc.pfBoundaryStrengthCalc = RecordingBSCalc;
  SDqLayer layer = pic.Layer();
  std::mt19937 rng(35);
  FillPlanes(pic, rng);
  DeblockingFilterFrame(&layer, &t);
  // Segments 0 and 1 of each middle edge border the coded quadrant. Segments 2 and 3 lie between
  // two empty ones with equal motion.
  const uint8_t want8[4] = {2, 2, 0, 0};
  for (int d = 0; d < 2; ++d) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(g_seen[d][2][k], want8[k]) << d << " " << k;
      EXPECT_EQ(g_seen[d][1][k], 0);
      EXPECT_EQ(g_seen[d][3][k], 0);
    }
  }
  // The counts became flags, merged over the quadrant.
  for (int b : {0, 1, 4, 5}) EXPECT_EQ(m.pNonZeroCount[b], 1);
  for (int b : {2, 3, 6, 7, 8, 15}) EXPECT_EQ(m.pNonZeroCount[b], 0);

  // The same through the partitioned path.
  m.uiMbType = MB_TYPE_8x8;
  // The first run replaced the counts with merged flags, so they are reset; otherwise the second
  // run would start with the merge already done.
  std::memset(m.pNonZeroCount, 0, 24);
  m.pNonZeroCount[5] = 1;
  DeblockingFilterFrame(&layer, &t);
  for (int d = 0; d < 2; ++d)
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(g_seen[d][2][k], want8[k]);
      EXPECT_EQ(g_seen[d][1][k] | g_seen[d][3][k], 0);
    }
}

// Inside a partitioned MB, 8x8 blocks predicted from different references
// meet with strength 1 even when their vectors agree.
TEST(DeblockingStrength, DifferentReferencesInsideAnMb) {
  Picture pic(1, 1);
  SMB& m = pic.mbs[0];
  m.uiMbType = MB_TYPE_8x8;
  m.pRefIndex[1] = 1;  // top-right 8x8
  SVaroFuncPtrList t = Table();
  uint8_t bs[2][4][4];
  DeblockingBSCalc_c(&t, &m, bs, m.uiMbType, 1, false, false);
  // The vertical middle edge separates quadrants 0 and 1 in its upper half, the horizontal one
  // quadrants 1 and 3 in its right half. Both other halves join quadrants with reference 0.
  const uint8_t vertical8[4] = {1, 1, 0, 0}, horizontal8[4] = {0, 0, 1, 1};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(bs[0][2][k], vertical8[k]);
    EXPECT_EQ(bs[1][2][k], horizontal8[k]);
    EXPECT_EQ(bs[0][1][k] | bs[0][3][k] | bs[1][1][k] | bs[1][3][k], 0);
  }
}

}  // namespace
