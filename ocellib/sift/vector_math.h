// Eight lanes of the C library's expf and atan2f at once, with the library's own results bit for
// bit: the same operations on the same constants in the same order as the x86-64 C library of
// this platform (glibc 2.36: expf's FMA variant, which it selects on processors with AVX2 and
// FMA, and its single-precision atan2f/atanf). Lanes outside the common range (zeros, infinities,
// NaNs, huge or tiny quotients, exp arguments of magnitude 88 and more) are handed to the
// library itself, so every lane is the library's value.
//
// Whether the C library really computes what these do is checked once at start-up on a probe set
// (vectorMathExact); callers use the vectors only when it holds, and the library calls otherwise.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace sift_internal {

// True when the processor has AVX2 and FMA and the vectors below agreed with std::exp and
// std::atan2 on every probe value.
bool vectorMathExact();

namespace vmath {

// 2^(i/32) with the exponent bits of i/32 taken out, as expf's table holds them.
extern const uint64_t kExp2Table[32];

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// expf of four doubles' worth of floats (x converted exactly), result rounded to float.
__attribute__((target("avx2,fma"), always_inline)) inline __m128 exp4(__m128 xf) {
  const __m256d xd = _mm256_cvtps_pd(xf);
  const __m256d invLn2N = _mm256_set1_pd(0x1.71547652b82fep+5);
  const __m256d shift = _mm256_set1_pd(0x1.8p+52);
  __m256d kd = _mm256_fmadd_pd(invLn2N, xd, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(invLn2N, xd, kd);
  // Table lookups by four scalar loads (faster than a gather on several processors).
  alignas(32) uint64_t k[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(k), ki);
  const __m256i looked = _mm256_setr_epi64x(
      static_cast<long long>(kExp2Table[k[0] & 31]), static_cast<long long>(kExp2Table[k[1] & 31]),
      static_cast<long long>(kExp2Table[k[2] & 31]), static_cast<long long>(kExp2Table[k[3] & 31]));
  const __m256i tbits = _mm256_add_epi64(looked, _mm256_slli_epi64(ki, 47));
  const __m256d s = _mm256_castsi256_pd(tbits);
  const __m256d p0 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.c6af84b912394p-20),
                                     _mm256_set1_pd(0x1.ebfce50fac4f3p-13));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p1 = _mm256_fmadd_pd(r, _mm256_set1_pd(0x1.62e42ff0c52d6p-6), _mm256_set1_pd(1.0));
  const __m256d y = _mm256_mul_pd(_mm256_fmadd_pd(p0, r2, p1), s);
  return _mm256_cvtpd_ps(y);
}

// std::exp of eight floats.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 exp8(__m256 x) {
  const __m256 r =
      _mm256_set_m128(exp4(_mm256_extractf128_ps(x, 1)), exp4(_mm256_castps256_ps128(x)));
  // Lanes with |x| >= 2^43 ... or at least 88 in magnitude take the library's special paths.
  const __m256i top =
      _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
  const int special =
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(top, _mm256_set1_epi32(0x42a))));
  if (__builtin_expect(special == 0, 1)) return r;
  alignas(32) float xa[8], ra[8];
  _mm256_store_ps(xa, x);
  _mm256_store_ps(ra, r);
  for (int l = 0; l < 8; ++l) {
    if (special & (1 << l)) ra[l] = std::exp(xa[l]);
  }
  return _mm256_load_ps(ra);
}

// std::exp of eight floats of magnitude below 88 (finite, so none of the library's special
// paths applies): exp8 without its check.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 exp8InRange(__m256 x) {
  return _mm256_set_m128(exp4(_mm256_extractf128_ps(x, 1)), exp4(_mm256_castps256_ps128(x)));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 bitsToFloat(int32_t b) {
  return _mm256_castsi256_ps(_mm256_set1_epi32(b));
}

// std::atan2(y[u], x[u]) of N vectors of eight pairs (N up to 4), every step applied to all N
// before the next, so that their dependency chains overlap. The atanf part works on quotients in
// [2^-29, 2^25) (non-negative), as the library computes them there; the quadrant fix-up follows.
template <int N>
__attribute__((target("avx2,fma"), always_inline)) inline void atan2N(const __m256* y,
                                                                      const __m256* x, __m256* r) {
  const __m256i absMask = _mm256_set1_epi32(0x7fffffff);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256i hx[N], hy[N], special[N];
  __m256 t[N];
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    hx[u] = _mm256_castps_si256(x[u]);
    hy[u] = _mm256_castps_si256(y[u]);
    t[u] = _mm256_and_ps(_mm256_div_ps(y[u], x[u]), _mm256_castsi256_ps(absMask));
  }
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    const __m256i ix = _mm256_and_si256(hx[u], absMask);
    const __m256i iy = _mm256_and_si256(hy[u], absMask);
    const __m256i itq = _mm256_castps_si256(t[u]);
    const __m256i diff = _mm256_sub_epi32(iy, ix);
    __m256i s = _mm256_or_si256(_mm256_cmpeq_epi32(ix, _mm256_setzero_si256()),
                                _mm256_cmpeq_epi32(iy, _mm256_setzero_si256()));
    s = _mm256_or_si256(s, _mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x7f7fffff)));
    s = _mm256_or_si256(s, _mm256_cmpgt_epi32(iy, _mm256_set1_epi32(0x7f7fffff)));
    s = _mm256_or_si256(s, _mm256_cmpeq_epi32(hx[u], _mm256_set1_epi32(0x3f800000)));
    s = _mm256_or_si256(s, _mm256_cmpgt_epi32(diff, _mm256_set1_epi32(59 << 23)));
    s = _mm256_or_si256(s, _mm256_cmpgt_epi32(_mm256_set1_epi32(-(59 << 23)), diff));
    s = _mm256_or_si256(s, _mm256_cmpgt_epi32(itq, _mm256_set1_epi32(0x4bffffff)));
    special[u] = _mm256_or_si256(s, _mm256_cmpgt_epi32(_mm256_set1_epi32(0x31000000), itq));
  }
  // atanf of each t: argument reduction (id -1 below 0.4375, 0 below 0.6875, 1 below 1.1875,
  // 2 below 2.4375, 3 above; the reduced argument is num / den, t / 1 = t exactly for id -1),
  // then the two polynomials in z = x^2 and w = z^2.
  __m256 ge0[N], num[N], den[N];
  __m256i id[N];
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    const __m256i it = _mm256_castps_si256(t[u]);
    ge0[u] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(it, _mm256_set1_epi32(0x3edfffff)));
    const __m256 ge1 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(it, _mm256_set1_epi32(0x3f2fffff)));
    const __m256 ge2 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(it, _mm256_set1_epi32(0x3f97ffff)));
    const __m256 ge3 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(it, _mm256_set1_epi32(0x401bffff)));
    const __m256 num0 = _mm256_sub_ps(_mm256_add_ps(t[u], t[u]), one);
    const __m256 den0 = _mm256_add_ps(t[u], _mm256_set1_ps(2.0f));
    const __m256 num1 = _mm256_sub_ps(t[u], one);
    const __m256 den1 = _mm256_add_ps(t[u], one);
    const __m256 num2 = _mm256_sub_ps(t[u], _mm256_set1_ps(1.5f));
    const __m256 den2 = _mm256_add_ps(_mm256_mul_ps(t[u], _mm256_set1_ps(1.5f)), one);
    __m256 n = _mm256_blendv_ps(t[u], num0, ge0[u]);
    __m256 d = _mm256_blendv_ps(one, den0, ge0[u]);
    n = _mm256_blendv_ps(n, num1, ge1);
    d = _mm256_blendv_ps(d, den1, ge1);
    n = _mm256_blendv_ps(n, num2, ge2);
    d = _mm256_blendv_ps(d, den2, ge2);
    num[u] = _mm256_blendv_ps(n, _mm256_set1_ps(-1.0f), ge3);
    den[u] = _mm256_blendv_ps(d, t[u], ge3);
    id[u] = _mm256_sub_epi32(
        _mm256_setzero_si256(),
        _mm256_add_epi32(_mm256_add_epi32(_mm256_castps_si256(ge1), _mm256_castps_si256(ge2)),
                         _mm256_castps_si256(ge3)));
  }
  __m256 xr[N], z[N], w[N], s1[N], s2[N];
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    xr[u] = _mm256_div_ps(num[u], den[u]);
    z[u] = _mm256_mul_ps(xr[u], xr[u]);
    w[u] = _mm256_mul_ps(z[u], z[u]);
  }
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) s1[u] = _mm256_mul_ps(bitsToFloat(0x3c8569d7), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s2[u] = _mm256_mul_ps(bitsToFloat(static_cast<int32_t>(0xbd15a221u)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s1[u] = _mm256_mul_ps(_mm256_add_ps(s1[u], bitsToFloat(0x3d4bda59)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s2[u] = _mm256_mul_ps(_mm256_sub_ps(s2[u], bitsToFloat(0x3d6ef16b)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s1[u] = _mm256_mul_ps(_mm256_add_ps(s1[u], bitsToFloat(0x3d886b35)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s2[u] = _mm256_mul_ps(_mm256_sub_ps(s2[u], bitsToFloat(0x3d9d8795)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s1[u] = _mm256_mul_ps(_mm256_add_ps(s1[u], bitsToFloat(0x3dba2e6e)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s2[u] = _mm256_mul_ps(_mm256_sub_ps(s2[u], bitsToFloat(0x3de38e38)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s1[u] = _mm256_mul_ps(_mm256_add_ps(s1[u], bitsToFloat(0x3e124925)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s2[u] = _mm256_mul_ps(_mm256_sub_ps(s2[u], bitsToFloat(0x3e4ccccd)), w[u]);
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u)
    s1[u] = _mm256_mul_ps(_mm256_add_ps(s1[u], bitsToFloat(0x3eaaaaab)), z[u]);
  const __m256 atanLo = _mm256_castsi256_ps(
      _mm256_setr_epi32(0x31ac3769, 0x33222168, 0x33140fb4, 0x33a22168, 0, 0, 0, 0));
  const __m256 atanHi = _mm256_castsi256_ps(
      _mm256_setr_epi32(0x3eed6338, 0x3f490fda, 0x3f7b985e, 0x3fc90fda, 0, 0, 0, 0));
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 pi = bitsToFloat(0x40490fdb);
  int sm = 0;
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    const __m256 q = _mm256_mul_ps(_mm256_add_ps(s1[u], s2[u]), xr[u]);
    const __m256 lo = _mm256_permutevar8x32_ps(atanLo, id[u]);
    const __m256 hi = _mm256_permutevar8x32_ps(atanHi, id[u]);
    const __m256 reduced = _mm256_sub_ps(hi, _mm256_sub_ps(_mm256_sub_ps(q, lo), xr[u]));
    const __m256 zz = _mm256_blendv_ps(_mm256_sub_ps(xr[u], q), reduced, ge0[u]);
    // Quadrants: m = sign(y) + 2 sign(x); 0: z, 1: -z, 2: pi - (z - pi_lo), 3: (z - pi_lo) - pi.
    const __m256 zc = _mm256_add_ps(zz, bitsToFloat(0x33bbbd2e));
    const __m256 negX = _mm256_castsi256_ps(_mm256_srai_epi32(hx[u], 31));
    const __m256 negY = _mm256_castsi256_ps(_mm256_srai_epi32(hy[u], 31));
    const __m256 right = _mm256_xor_ps(zz, _mm256_and_ps(negY, signBit));
    const __m256 left = _mm256_blendv_ps(_mm256_sub_ps(pi, zc), _mm256_sub_ps(zc, pi), negY);
    r[u] = _mm256_blendv_ps(right, left, negX);
    sm |= _mm256_movemask_ps(_mm256_castsi256_ps(special[u])) << (8 * u);
  }
  if (__builtin_expect(sm == 0, 1)) return;
// The library's own paths: a zero, infinite or NaN operand, x exactly 1, quotients beyond
// 2^+-59 and atanf's huge and tiny arguments.
#pragma GCC unroll 4
  for (int u = 0; u < N; ++u) {
    if (!((sm >> (8 * u)) & 0xff)) continue;
    alignas(32) float ya[8], xa[8], ra[8];
    _mm256_store_ps(ya, y[u]);
    _mm256_store_ps(xa, x[u]);
    _mm256_store_ps(ra, r[u]);
    for (int l = 0; l < 8; ++l) {
      if (sm & (1 << (8 * u + l))) ra[l] = std::atan2(ya[l], xa[l]);
    }
    r[u] = _mm256_load_ps(ra);
  }
}

// std::atan2(y, x) of eight pairs.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 atan2_8(__m256 y, __m256 x) {
  __m256 r;
  atan2N<1>(&y, &x, &r);
  return r;
}

#pragma GCC diagnostic pop

}  // namespace vmath
}  // namespace sift_internal
