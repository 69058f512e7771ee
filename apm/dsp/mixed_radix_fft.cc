/*
 * Plans and runs a forward FFT whose stages use radices 2, 3, 4 and 5. Allocation splits the
 * length into stages, then builds a twiddle table or borrows one, and derives from the same stages
 * a table that tells where each input sample goes. The transform scatters the scaled input through
 * that table and combines it in place, from the last stage to the first. The stage list drives
 * both the scatter and the butterflies, so a change to its order affects both.
 */
#include "apm/dsp/mixed_radix_fft.h"

#include <cmath>
#include <cstdlib>

namespace {

// Radices from the largest power of 4 down; a radix 2 found after two or more
// stages is swapped to the front as a 4/2 pair. Stage order is reversed, then
// each stage gets its remaining length. False for a factor above 5 or too
// many stages.
bool Factor(int n, int16_t* factors) {
  // For 480 the search finds 4, 4, 2, 3, 5; the swap turns this into 4, 2, 4, 3, 5, and the
  // reversal yields the pairs (5, 96), (3, 32), (4, 8), (2, 4), (4, 1). The last pair has m = 1,
  // which is what ends the walks over the stages.
  int radix[kCfftMaxStages];
  int stages = 0;
  int p = 4;
  const int nfft = n;
  while (n > 1) {
    while (n % p != 0) {
      if (p == 4) {
        p = 2;
      } else if (p == 2) {
        p = 3;
      } else {
        p += 2;
      }
      // Once p squared exceeds n and no smaller factor is left, n itself is prime, so the search
      // jumps to it.
      if (p > 32000 || p * p > n) p = n;
    }
    n /= p;
    // The stage limit can reject a length made only of small factors: 3^9 = 19683 needs nine
    // stages.
    if (p > 5 || stages == kCfftMaxStages) return false;
    radix[stages] = p;
    // At most one 2 can turn up, because pairs of them were already taken as 4. Both earlier
    // stages are then 4, so exchanging the values keeps the product and places the radix 2 where
    // its m is 4.
    if (p == 2 && stages > 1) {
      radix[stages] = 4;
      radix[1] = 2;
    }
    ++stages;
  }
  int remaining = nfft;
  for (int i = 0; i < stages; ++i) {
    const int r = radix[stages - 1 - i];
    remaining /= r;
    factors[2 * i] = static_cast<int16_t>(r);
    factors[2 * i + 1] = static_cast<int16_t>(remaining);
  }
  for (int i = stages; i < kCfftMaxStages; ++i) {
    factors[2 * i] = 0;
    factors[2 * i + 1] = 0;
  }
  return true;
}

// Position walks through the input and offset through the output. Each of the p branches takes
// every p-th remaining input sample and owns a block of m outputs. For length 8 with pairs (2, 4),
// (4, 1), input 3 is branch 1 then step 1, so it goes to 4 + 1 = 5; the whole table is 0, 4, 1, 5,
// 2, 6, 3, 7.
void BuildBitrev(int16_t* table, int position, const int16_t* factors, int stride, int offset) {
  const int p = factors[0];
  const int m = factors[1];
  if (m == 1) {
    for (int j = 0; j < p; ++j) table[position + j * stride] = static_cast<int16_t>(offset + j);
    return;
  }
  for (int j = 0; j < p; ++j) {
    BuildBitrev(table, position + j * stride, factors + 2, stride * p, offset + j * m);
  }
}

CfftComplex Mul(CfftComplex a, CfftComplex b) {
  return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}
CfftComplex Add(CfftComplex a, CfftComplex b) { return {a.r + b.r, a.i + b.i}; }
CfftComplex Sub(CfftComplex a, CfftComplex b) { return {a.r - b.r, a.i - b.i}; }
// -i z: the quarter turn of the forward direction.
CfftComplex MinusI(CfftComplex z) { return {z.i, -z.r}; }

// Radix 2. The factorisation gives it with m = 1 (plain pairs) or m = 4
// (eighth-turn twiddles); other lengths take their twiddles from the table.
void Radix2(CfftComplex* out, int m, int groups, const CfftComplex* tw, int tw_stride) {
  if (m == 1) {
    for (int g = 0; g < groups; ++g) {
      CfftComplex* f = out + 2 * g;
      const CfftComplex t = f[1];
      f[1] = Sub(f[0], t);
      f[0] = Add(f[0], t);
    }
    return;
  }
  if (m != 4) {
    for (int g = 0; g < groups; ++g) {
      CfftComplex* f = out + 2 * m * g;
      for (int u = 0; u < m; ++u) {
        const CfftComplex t = Mul(f[u + m], tw[u * tw_stride]);
        f[u + m] = Sub(f[u], t);
        f[u] = Add(f[u], t);
      }
    }
    return;
  }
  const float h = 0.70710677f;
  // These are e^(-2 pi i u / 8) for u = 0 to 3, so this case needs no table lookup.
  const CfftComplex eighth[4] = {{1.0f, 0.0f}, {h, -h}, {0.0f, -1.0f}, {-h, -h}};
  for (int g = 0; g < groups; ++g) {
    CfftComplex* f = out + 8 * g;
    for (int u = 0; u < 4; ++u) {
      const CfftComplex t = Mul(f[u + 4], eighth[u]);
      f[u + 4] = Sub(f[u], t);
      f[u] = Add(f[u], t);
    }
  }
}

// Four-point DFT in place, with results in natural order. All sums and differences are formed
// before the first write, since inputs and outputs share storage.
void Dft4(CfftComplex* x0, CfftComplex* x1, CfftComplex* x2, CfftComplex* x3) {
  const CfftComplex s02 = Add(*x0, *x2);
  const CfftComplex d02 = Sub(*x0, *x2);
  const CfftComplex s13 = Add(*x1, *x3);
  const CfftComplex d13 = MinusI(Sub(*x1, *x3));
  *x0 = Add(s02, s13);
  *x2 = Sub(s02, s13);
  *x1 = Add(d02, d13);
  *x3 = Sub(d02, d13);
}

// Combines four blocks of m points into one of 4m. The highest twiddle index, 3(m - 1) times the
// stride, stays below the table length because 4 x m x stride equals it, so no wrap is needed.
void Radix4(CfftComplex* out, int m, int groups, const CfftComplex* tw, int tw_stride) {
  for (int g = 0; g < groups; ++g) {
    CfftComplex* f = out + 4 * m * g;
    for (int u = 0; u < m; ++u) {
      CfftComplex a = f[u];
      CfftComplex b = f[u + m];
      CfftComplex c = f[u + 2 * m];
      CfftComplex d = f[u + 3 * m];
      // With m = 1 the only twiddle is 1, so the multiplications are skipped.
      if (m > 1) {
        b = Mul(b, tw[u * tw_stride]);
        c = Mul(c, tw[2 * u * tw_stride]);
        d = Mul(d, tw[3 * u * tw_stride]);
      }
      Dft4(&a, &b, &c, &d);
      f[u] = a;
      f[u + m] = b;
      f[u + 2 * m] = c;
      f[u + 3 * m] = d;
    }
  }
}

void Radix3(CfftComplex* out, int m, int groups, const CfftComplex* tw, int tw_stride) {
  // e^(-2 pi i / 3) from the table.
  const CfftComplex e = tw[tw_stride * m];
  for (int g = 0; g < groups; ++g) {
    CfftComplex* f = out + 3 * m * g;
    for (int u = 0; u < m; ++u) {
      const CfftComplex x0 = f[u];
      const CfftComplex x1 = Mul(f[u + m], tw[u * tw_stride]);
      const CfftComplex x2 = Mul(f[u + 2 * m], tw[2 * u * tw_stride]);
      const CfftComplex s = Add(x1, x2);
      const CfftComplex d = Sub(x1, x2);
      // Outputs 1 and 2 use e and its conjugate in opposite order. They share this real-weighted
      // part and differ only in the sign of the rotated one.
      const CfftComplex mid = {x0.r + e.r * s.r, x0.i + e.r * s.i};
      // i x Im(e) x d
      const CfftComplex rot = {-e.i * d.i, e.i * d.r};
      f[u] = Add(x0, s);
      f[u + m] = Add(mid, rot);
      f[u + 2 * m] = Sub(mid, rot);
    }
  }
}

// Pairs inputs 1 with 4 and 2 with 3, whose factors are conjugates. Outputs 1 and 4 then share c1
// and outputs 2 and 3 share c2, each pair differing only in the sign of the quarter-turned term.
void Radix5(CfftComplex* out, int m, int groups, const CfftComplex* tw, int tw_stride) {
  // e^(-2 pi i / 5) and e^(-4 pi i / 5) from the table.
  const CfftComplex ya = tw[tw_stride * m];
  const CfftComplex yb = tw[2 * tw_stride * m];
  for (int g = 0; g < groups; ++g) {
    CfftComplex* f = out + 5 * m * g;
    for (int u = 0; u < m; ++u) {
      const CfftComplex x0 = f[u];
      const CfftComplex x1 = Mul(f[u + m], tw[u * tw_stride]);
      const CfftComplex x2 = Mul(f[u + 2 * m], tw[2 * u * tw_stride]);
      const CfftComplex x3 = Mul(f[u + 3 * m], tw[3 * u * tw_stride]);
      const CfftComplex x4 = Mul(f[u + 4 * m], tw[4 * u * tw_stride]);
      const CfftComplex s1 = Add(x1, x4);
      const CfftComplex d1 = Sub(x1, x4);
      const CfftComplex s2 = Add(x2, x3);
      const CfftComplex d2 = Sub(x2, x3);
      const CfftComplex c1 = {x0.r + ya.r * s1.r + yb.r * s2.r, x0.i + ya.r * s1.i + yb.r * s2.i};
      const CfftComplex c2 = {x0.r + yb.r * s1.r + ya.r * s2.r, x0.i + yb.r * s1.i + ya.r * s2.i};
      // i x (Im ya d1 + Im yb d2) and i x (Im yb d1 - Im ya d2)
      const CfftComplex q1 = {ya.i * d1.r + yb.i * d2.r, ya.i * d1.i + yb.i * d2.i};
      // For output 2 the input x2 gets the factor e^(-8 pi i / 5), the conjugate of ya, hence the
      // minus sign on ya.i.
      const CfftComplex q2 = {yb.i * d1.r - ya.i * d2.r, yb.i * d1.i - ya.i * d2.i};
      const CfftComplex r1 = {-q1.i, q1.r};
      const CfftComplex r2 = {-q2.i, q2.r};
      f[u] = {x0.r + s1.r + s2.r, x0.i + s1.i + s2.i};
      f[u + m] = Add(c1, r1);
      f[u + 4 * m] = Sub(c1, r1);
      f[u + 2 * m] = Add(c2, r2);
      f[u + 3 * m] = Sub(c2, r2);
    }
  }
}

}  // namespace

CfftState* cfft_alloc_twiddles(int nfft, void* mem, size_t* lenmem, const CfftState* base) {
  // The upper limit keeps lengths and indices within int16_t. The lower one guarantees at least
  // one stage; without a pair whose m is 1, the stage loop in cfft_forward would find no end.
  if (nfft < 2 || nfft > 32767) return nullptr;
  CfftState* st = nullptr;
  bool owns_record = false;
  if (lenmem == nullptr) {
    st = static_cast<CfftState*>(std::calloc(1, sizeof(CfftState)));
    owns_record = true;
  } else {
    if (mem != nullptr && *lenmem >= sizeof(CfftState)) st = static_cast<CfftState*>(mem);
    *lenmem = sizeof(CfftState);
  }
  if (st == nullptr) return nullptr;
  *st = CfftState{};
  st->nfft = nfft;
  st->scale = 1.0f / static_cast<float>(nfft);
  st->shift = -1;
  bool ok = Factor(nfft, st->factors);
  if (ok && base != nullptr) {
    int k = 0;
    while (k < 32 && (static_cast<int64_t>(nfft) << k) < base->nfft) ++k;
    if (k >= 32 || (static_cast<int64_t>(nfft) << k) != base->nfft) {
      ok = false;
    } else {
      st->shift = k;
      // The table is borrowed, so the base must stay allocated while this state is in use.
      st->twiddles = base->twiddles;
    }
  }
  if (ok && base == nullptr) {
    auto* tw = static_cast<CfftComplex*>(std::malloc(sizeof(CfftComplex) * nfft));
    if (tw == nullptr) {
      ok = false;
    } else {
      for (int i = 0; i < nfft; ++i) {
        // Each angle is computed directly in double, so rounding errors do not build up along the
        // table.
        const double phase = -2.0 * M_PI * i / nfft;
        tw[i] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
      }
      st->twiddles = tw;
    }
  }
  if (ok) {
    st->bitrev = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * nfft));
    if (st->bitrev == nullptr) {
      ok = false;
    } else {
      BuildBitrev(st->bitrev, 0, st->factors, 1, 0);
    }
  }
  if (!ok) {
    // The record was cleared before use, so a table that was not allocated is still null and free
    // ignores it. A shift other than -1 marks the base's table, which must survive this failure.
    if (st->shift == -1) std::free(const_cast<CfftComplex*>(st->twiddles));
    std::free(st->bitrev);
    if (owns_record) std::free(st);
    return nullptr;
  }
  return st;
}

CfftState* cfft_alloc(int nfft) { return cfft_alloc_twiddles(nfft, nullptr, nullptr, nullptr); }

// Frees the record too, so it does not fit a record placed in memory that did not come from
// malloc; there the caller releases the tables itself.
void cfft_free(CfftState* st) {
  if (st == nullptr) return;
  std::free(st->bitrev);
  if (st->shift == -1) std::free(const_cast<CfftComplex*>(st->twiddles));
  std::free(st);
}

void cfft_forward(const CfftState* st, const CfftComplex* in, CfftComplex* out) {
  const int n = st->nfft;
  // Scaling before the stages keeps the sums from growing with the length.
  for (int i = 0; i < n; ++i) {
    out[st->bitrev[i]] = {st->scale * in[i].r, st->scale * in[i].i};
  }
  // strides[i] is the product of the radices before stage i, which is also its number of groups.
  // For 480 the values are 1, 5, 15, 60, 120.
  int strides[kCfftMaxStages];
  int stages = 0;
  strides[0] = 1;
  while (true) {
    const int p = st->factors[2 * stages];
    const int m = st->factors[2 * stages + 1];
    ++stages;
    if (m == 1) break;
    strides[stages] = strides[stages - 1] * p;
  }
  // An owned table has shift -1, and shifting by a negative count is undefined, so it is treated
  // as 0.
  const int shift = st->shift > 0 ? st->shift : 0;
  // Runs from the stage with m = 1 outward, since each stage combines blocks that the next entry
  // in the list has already transformed.
  for (int i = stages - 1; i >= 0; --i) {
    const int p = st->factors[2 * i];
    const int m = st->factors[2 * i + 1];
    const int groups = strides[i];
    const int tw_stride = strides[i] << shift;
    switch (p) {
      case 2:
        Radix2(out, m, groups, st->twiddles, tw_stride);
        break;
      case 3:
        Radix3(out, m, groups, st->twiddles, tw_stride);
        break;
      case 4:
        Radix4(out, m, groups, st->twiddles, tw_stride);
        break;
      default:
        Radix5(out, m, groups, st->twiddles, tw_stride);
        break;
    }
  }
}
