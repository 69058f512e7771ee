/*
 * Filters one line of eight samples across a block edge in plain integer arithmetic, so that
 * optimised filters can be compared with it sample by sample. A caller takes alpha, beta and tc0
 * from the tables and passes them to RefFilterLine, which changes the line in place. Strengths 1
 * to 3 apply a correction limited by tc0, and strength 4 replaces samples with weighted averages.
 */
#pragma once
// A per-line deblocking filter written straight from the standard's
// equations, and its threshold tables, for checking the encoder's filters.
#include <algorithm>
#include <cstdlib>

namespace h264test {

// The first 16 entries are zero in both threshold tables. The filter compares with a strict
// less-than, so at those indices no line is changed.
inline constexpr int kRefAlpha[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   4,   4,
                                      5,  6,  7,  8,  9,  10, 12, 13, 15, 17, 20,  22,  25,  28,  32,  36,  40,  45,
                                      50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
inline constexpr int kRefBeta[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                     11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// tC0 for bS 1..3 by indexA.
inline constexpr int kRefTc0[52][3] = {
    {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},  {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},  {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 1},    {0, 0, 1},    {0, 0, 1},  {0, 0, 1},  {0, 1, 1},  {0, 1, 1},   {1, 1, 1},
    {1, 1, 1},   {1, 1, 1},    {1, 1, 1},    {1, 1, 2},  {1, 1, 2},  {1, 1, 2},  {1, 1, 2},   {1, 2, 3},
    {1, 2, 3},   {2, 2, 3},    {2, 2, 4},    {2, 3, 4},  {2, 3, 4},  {3, 3, 5},  {3, 4, 6},   {3, 4, 6},
    {4, 5, 7},   {4, 5, 8},    {4, 6, 9},    {5, 7, 10}, {6, 8, 11}, {6, 8, 13}, {7, 10, 14}, {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

inline int RefClip3(int lo, int hi, int v) { return std::min(hi, std::max(lo, v)); }

// One line across an edge: s[0..3] = p3..p0, s[4..7] = q0..q3.
inline void RefFilterLine(int* s, bool chroma, int bS, int alpha, int beta, int tc0) {
  // All eight samples are copied first because the equations use unfiltered values, while s is
  // overwritten along the way.
  const int p0 = s[3], p1 = s[2], p2 = s[1], p3 = s[0];
  const int q0 = s[4], q1 = s[5], q2 = s[6], q3 = s[7];
  const bool filter = bS != 0 && std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta;
  if (!filter) return;
  const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  if (bS < 4) {
    // With p1 = p0 = 60, q0 = q1 = 70, tc0 = 1 and only ap below beta, tc is 2. The raw delta (40
    // - 10 + 4) >> 3 = 4 is clipped to 2, giving 62 and 68.
    const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
    const int delta = RefClip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
    s[3] = RefClip3(0, 255, p0 + delta);
    s[4] = RefClip3(0, 255, q0 - delta);
    // The second sample on a side moves by at most tc0, not tc, and only in luma where that side
    // is smooth.
    if (!chroma && ap < beta) s[2] = p1 + RefClip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1);
    if (!chroma && aq < beta) s[5] = q1 + RefClip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1);
    return;
  }
  // Long averaging also needs a small step at the edge: with alpha 40, the difference must be
  // below 12.
  const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  if (!chroma && ap < beta && strong) {
    s[3] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
    s[2] = (p2 + p1 + p0 + q0 + 2) >> 2;
    s[1] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
  } else {
    s[3] = (2 * p1 + p0 + q1 + 2) >> 2;
  }
  // Each side is decided on its own, so one may change three samples while the other changes only
  // the one next to the edge.
  if (!chroma && aq < beta && strong) {
    s[4] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
    s[5] = (p0 + q0 + q1 + q2 + 2) >> 2;
    s[6] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
  } else {
    s[4] = (2 * q1 + q0 + p1 + 2) >> 2;
  }
}

}  // namespace h264test
