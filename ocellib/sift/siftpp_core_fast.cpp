// The optimised code path of SIFTppCore. Every function here computes exactly the values of its
// straightforward counterpart in siftpp_core.cpp: the same operations on the same operands in
// the same order for each output value. Speed comes only from doing independent values at once
// (vectors across pixels, threads across rows and keypoints) and from skipping work whose
// result is never used.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sift/siftpp.h"
#include "sift/siftpp_core.h"
#include "sift/siftpp_core_internal.h"

using sift_internal::kTwoPi;
using sift_internal::parallelFor;
using sift_internal::wrap2pi;

// The 8-float vector helpers below are only ever inlined into their callers, so the ABI note
// about passing AVX-sized vectors without AVX enabled does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// A 32-byte vector of eight floats; arithmetic and comparisons on it act lane by lane, and a
// comparison yields a v8i mask with -1 in true lanes and 0 in false ones.
typedef float v8f __attribute__((vector_size(32)));
typedef int v8i __attribute__((vector_size(32)));

// The load goes through memcpy, so p needs no 32-byte alignment and may point anywhere inside a
// row.
inline v8f load8(const float* p) {
  v8f v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void store8(float* p, v8f v) { memcpy(p, &v, sizeof(v)); }
// Adding a scalar to the zero vector broadcasts it to all eight lanes.
inline v8f splat(float a) { return v8f{} + a; }

// Planes smaller than this are not worth a second thread.
const size_t kParallelSamples = 1 << 15;

// Multiplies in size_t so that large planes cannot overflow int.
size_t planeFloats(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

// out[x] = sum over j of taps[j] * pad[x + j], each sum from 0 in tap order.
__attribute__((target_clones("avx2", "default"))) void convolveRow(float* out, const float* pad,
                                                                   int n, const float* taps,
                                                                   int ntaps) {
  // Two vectors cover 16 outputs per step; each output's taps are still added in the order j = 0,
  // 1, ... so each lane's sum matches the scalar tail's. pad must hold n + ntaps - 1 floats,
  // because the last output reads pad[n - 1 + ntaps - 1].
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    v8f a0 = splat(0.0f);
    v8f a1 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      a0 += t * load8(pad + x + j);
      a1 += t * load8(pad + x + 8 + j);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int j = 0; j < ntaps; ++j) acc += taps[j] * pad[x + j];
    out[x] = acc;
  }
}

// out[x] = sum over j of taps[j] * rows[j][x], each sum from 0 in tap order.
__attribute__((target_clones("avx2", "default"))) void convolveColumns(float* out,
                                                                       const float* const* rows,
                                                                       int n, const float* taps,
                                                                       int ntaps) {
  int x = 0;
  for (; x + 32 <= n; x += 32) {
    v8f a0 = splat(0.0f);
    v8f a1 = splat(0.0f);
    v8f a2 = splat(0.0f);
    v8f a3 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      const float* r = rows[j] + x;
      a0 += t * load8(r);
      a1 += t * load8(r + 8);
      a2 += t * load8(r + 16);
      a3 += t * load8(r + 24);
    }
    store8(out + x, a0);
    store8(out + x + 8, a1);
    store8(out + x + 16, a2);
    store8(out + x + 24, a3);
  }
  for (; x + 8 <= n; x += 8) {
    v8f a0 = splat(0.0f);
    for (int j = 0; j < ntaps; ++j) a0 += taps[j] * load8(rows[j] + x);
    store8(out + x, a0);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int j = 0; j < ntaps; ++j) acc += taps[j] * rows[j][x];
    out[x] = acc;
  }
}

// d = b - a per sample; detectOctaveFast passes level s + 1 as b and level s as a.
__attribute__((target_clones("avx2", "default"))) void subtractRows(float* d, const float* b,
                                                                    const float* a, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store8(d + i, load8(b + i) - load8(a + i));
  for (; i < n; ++i) d[i] = b[i] - a[i];
}

// Candidates of one DoG row: samples x = 1 ... w - 2 of row y of level plane `c` (with the
// planes below and above) that pass the threshold and beat all 26 neighbours.
__attribute__((target_clones("avx2", "default"))) void scanRow(
    const float* below, const float* c, const float* above, int w, float tlow, int y, int s,
    std::vector<SIFTppCore::Keypoint>* out) {
  // below and above must be the DoG rows with the same y in the neighbouring levels; j * w steps
  // to the rows above and below within each plane.
  const float* planes[3] = {below, c, above};
  auto extremum = [&](int x) {
    const float v = c[x];
    if (v >= tlow) {
      for (int k = 0; k < 3; ++k) {
        for (int j = -1; j <= 1; ++j) {
          for (int i = -1; i <= 1; ++i) {
            if (k == 1 && j == 0 && i == 0) continue;
            if (!(v > planes[k][j * w + x + i])) return false;
          }
        }
      }
      return true;
    }
    if (v <= -tlow) {
      for (int k = 0; k < 3; ++k) {
        for (int j = -1; j <= 1; ++j) {
          for (int i = -1; i <= 1; ++i) {
            if (k == 1 && j == 0 && i == 0) continue;
            if (!(v < planes[k][j * w + x + i])) return false;
          }
        }
      }
      return true;
    }
    return false;
  };
  auto push = [&](int x) {
    SIFTppCore::Keypoint k;
    k.ix = x;
    k.iy = y;
    k.is = s;
    out->push_back(k);
  };
  int x = 1;
  const v8f hi = splat(tlow);
  const v8f lo = splat(-tlow);
  // The bound keeps every read inside the row: lanes x ... x + 7 read columns x - 1 ... x + 8, and
  // x + 8 <= w - 1. For w = 20 the vectors cover x = 1..8 and 9..16, and the scalar tail covers 17
  // and 18.
  for (; x + 8 <= w - 1; x += 8) {
    const v8f v = load8(c + x);
    // Starts from the left neighbour c[x - 1], which the loop visits again; counting it twice
    // leaves the max and min unchanged.
    v8f mx = load8(c + x - 1);
    v8f mn = mx;
    for (int k = 0; k < 3; ++k) {
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          if (k == 1 && j == 0 && i == 0) continue;
          const v8f n = load8(planes[k] + j * w + x + i);
          mx = n > mx ? n : mx;
          mn = n < mn ? n : mn;
        }
      }
    }
    // v > mx means v exceeds all 26 neighbours, as the scalar loop requires; neg is the mirror
    // case for minima.
    const v8i pos = (v >= hi) & (v > mx);
    const v8i neg = ~(v >= hi) & (v <= lo) & (v < mn);
    const v8i any = pos | neg;
    bool found = false;
    for (int l = 0; l < 8; ++l) found = found || any[l] != 0;
    // Most blocks hold no candidate, so they are skipped before the lanes are pushed one by one in
    // x order.
    if (!found) continue;
    for (int l = 0; l < 8; ++l) {
      if (any[l]) push(x + l);
    }
  }
  for (; x <= w - 2; ++x) {
    if (extremum(x)) push(x);
  }
}

}  // namespace

void SIFTppCore::smoothFast(float* dst, float* scratch, const float* src, int width, int height,
                            float /*sigma*/, int W) {
  const float* taps = taps_.data();
  const int ntaps = 2 * W + 1;
  // Threads are used only for planes of at least 32768 samples (256 x 128 qualifies); smaller ones
  // run on one part.
  const int parts = planeFloats(width, height) >= kParallelSamples ? threads_ : 1;
  // work_ and rowPtrs_ keep one buffer per part and are only ever grown, so repeated calls reuse
  // them; each part index must own its buffers because parts run at once.
  if (static_cast<int>(work_.size()) < parts) work_.resize(parts);
  if (static_cast<int>(rowPtrs_.size()) < parts) rowPtrs_.resize(parts);
  for (int t = 0; t < parts; ++t) {
    // Padded row for the horizontal pass, row pointers for the vertical one.
    const size_t need = static_cast<size_t>(width + 2 * W);
    if (work_[t].size() < need) work_[t].resize(need);
    if (rowPtrs_[t].size() < static_cast<size_t>(ntaps)) rowPtrs_[t].resize(ntaps);
  }
  // Rows with edge replication into the scratch plane (not transposed: the vertical pass below
  // walks rows too, which gives the same sums as convolving the transposed plane).
  parallelFor(parts, height, [&](int part, int y0, int y1) {
    // The row is copied into pad with W copies of its first and last sample on either side, so
    // convolveRow needs no bounds checks at the edges.
    float* pad = work_[part].data();
    for (int y = y0; y < y1; ++y) {
      const float* row = src + static_cast<size_t>(y) * width;
      for (int i = 0; i < W; ++i) pad[i] = row[0];
      memcpy(pad + W, row, static_cast<size_t>(width) * sizeof(float));
      for (int i = 0; i < W; ++i) pad[W + width + i] = row[width - 1];
      convolveRow(scratch + static_cast<size_t>(y) * width, pad, width, taps, ntaps);
    }
  });
  // This pass starts after the horizontal pass has written all of scratch and reads only scratch,
  // so dst may be the same buffer as src. scratch must not overlap either of them.
  parallelFor(parts, height, [&](int part, int y0, int y1) {
    const float** rows = rowPtrs_[part].data();
    for (int y = y0; y < y1; ++y) {
      for (int j = 0; j < ntaps; ++j) {
        // Clamps the row index, replicating the top and bottom rows; for y = 0 and W = 3, taps 0
        // ... 2 all read row 0.
        const int yy = std::min(std::max(y - W + j, 0), height - 1);
        rows[j] = scratch + static_cast<size_t>(yy) * width;
      }
      convolveColumns(dst + static_cast<size_t>(y) * width, rows, width, taps, ntaps);
    }
  });
}

void SIFTppCore::detectOctaveFast(int o, float threshold, float edgeThreshold) {
  const int w = octaveWidth(o);
  const int h = octaveHeight(o);
  const float p = samplingPeriod(o);
  const size_t plane = planeFloats(w, h);
  const int parts = plane >= kParallelSamples ? threads_ : 1;
  // DoG stack, split by rows.
  const int nd = smax_ - smin_;
  // Each r picks a (level, row) pair: for h = 100, r = 250 writes row 50 of the DoG plane s =
  // smin_ + 2. The plane of level s goes to slot s - smin_ of scratch_.
  parallelFor(parts, nd * h, [&](int, int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const int s = smin_ + r / h;
      const size_t off = static_cast<size_t>(r % h) * w;
      subtractRows(scratch_ + static_cast<size_t>(s - smin_) * plane + off, level(o, s + 1) + off,
                   level(o, s) + off, static_cast<size_t>(w));
    }
  });
  // scratch_ now holds the DoG stack, so any gradients cached there are gone.
  hasGradients_ = false;
  // With fewer than three rows or columns, no sample has a full 3 x 3 neighbourhood.
  if (w < 3 || h < 3) return;

  // Candidates and their refinement, split by (level, row) in candidate order; each part keeps
  // its accepted keypoints in order and the parts are joined in order.
  const float tlow = 0.8f * threshold;
  const int rowsPerLevel = h - 2;
  // Only levels smin_ + 1 ... smax_ - 2 are scanned, since each needs a DoG plane below and above
  // it, and only rows 1 ... h - 2 are scanned.
  const int nrows = (smax_ - 2 - smin_) * rowsPerLevel;
  if (static_cast<int>(partial_.size()) < parts) partial_.resize(parts);
  for (std::vector<Keypoint>& part : partial_) part.clear();
  parallelFor(parts, nrows, [&](int part, int r0, int r1) {
    std::vector<Keypoint>& out = partial_[part];
    for (int r = r0; r < r1; ++r) {
      const int s = smin_ + 1 + r / rowsPerLevel;
      const int y = 1 + r % rowsPerLevel;
      const float* c =
          scratch_ + static_cast<size_t>(s - smin_) * plane + static_cast<size_t>(y) * w;
      scanRow(c - plane, c, c + plane, w, tlow, y, s, &out);
    }
    // Compacts out in place: kept never passes i, so each accepted keypoint overwrites a slot that
    // has already been read.
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      Keypoint k = out[i];
      if (!refineCandidate(scratch_, w, h, smin_, smax_, threshold, edgeThreshold, &k)) continue;
      k.octave = o;
      // refineCandidate works in octave samples, and p converts them to image coordinates;
      // geometry() divides by p again for the kernels.
      k.x = k.x * p;
      k.y = k.y * p;
      k.sigma = sigmaOf(o, k.s);
      out[kept++] = k;
    }
    out.resize(kept);
  });
  for (int t = 0; t < parts; ++t) {
    keypoints.insert(keypoints.end(), partial_[t].begin(), partial_[t].end());
  }
}

namespace {

// Gradients are computed on demand in square tiles of this many samples per side, so only the
// areas that keypoints read are computed.
const int kTile = 16;

}  // namespace

int SIFTppCore::extractFeaturesFast(const uint8_t* keep, float** rows, int* capacity) {
  const int n = static_cast<int>(keypoints.size());
  if (n == 0) return 0;
  std::vector<float> angles(4 * static_cast<size_t>(n));
  std::vector<int> counts(n, 0);
  std::vector<uint8_t> valid(n, 0);
  std::vector<int> firstRow(n, 0);
  std::vector<int> tiles;  // (level, tile) pairs still to compute
  // Gradient levels are smin_ + 1 ... smax_ - 2; level s uses index s - smin_ - 1, both in
  // tileDone_ and in the gradient planes of scratch_.
  const int glevels = smax_ - smin_ - 2;
  int written = 0;

  int i = 0;
  // Keypoints are handled in runs of equal octave. A later run of an already seen octave resets
  // tileDone_ and recomputes its tiles.
  while (i < n) {
    const int o = keypoints[i].octave;
    int j = i + 1;
    while (j < n && keypoints[j].octave == o) ++j;
    const bool octaveOk = o >= omin_ && o < omin_ + O_;
    const int w = octaveOk ? octaveWidth(o) : 0;
    const int h = octaveOk ? octaveHeight(o) : 0;
    const float p = octaveOk ? samplingPeriod(o) : 1.0f;
    const int tx = (w + kTile - 1) / kTile;
    const int ty = (h + kTile - 1) / kTile;
    const size_t plane = planeFloats(w, h);
    const size_t perLevel = static_cast<size_t>(tx) * ty;
    // When scratch_ already holds this octave's full gradients, every tile starts as done and none
    // is recomputed.
    if (octaveOk) {
      const bool full = hasGradients_ && gradientOctave_ == o;
      tileDone_.assign(perLevel * glevels, full ? 1 : 0);
    }
    // Out-of-bounds keypoints get no orientation, with the same message as orientations().
    for (int k = i; k < j; ++k) {
      counts[k] = 0;
      valid[k] = 0;
      // A null keep selects every keypoint; a keypoint that is skipped or out of bounds keeps
      // count 0 and gets no rows.
      if (keep && !keep[k]) continue;
      int xi = 0;
      int yi = 0;
      if (outOfBounds(keypoints[k], &xi, &yi)) {
        fputs("!\n", stderr);
        continue;
      }
      valid[k] = 1;
    }
    // Computes the gradient tiles covering [cx - rx, cx + rx] x [cy - ry, cy + ry] of a level.
    auto mark = [&](int s, int cx, int cy, int ex, int ey) {
      // The window is clamped to samples 1 ... w - 2, where gradients exist, and then divided by
      // kTile: for cx = 20, ex = 6 and w = 100 this gives tiles 0 ... 1.
      const int x0 = std::max(1, cx - ex) / kTile;
      const int x1 = std::min(w - 2, cx + ex) / kTile;
      const int y0 = std::max(1, cy - ey) / kTile;
      const int y1 = std::min(h - 2, cy + ey) / kTile;
      const size_t base = perLevel * static_cast<size_t>(s - smin_ - 1);
      for (int b = y0; b <= y1; ++b) {
        for (int a = x0; a <= x1; ++a) {
          uint8_t& done = tileDone_[base + static_cast<size_t>(b) * tx + a];
          // Each tile of a level is queued at most once per run; tiles holds flat (level, tile
          // index) pairs.
          if (!done) {
            done = 1;
            tiles.push_back(s);
            tiles.push_back(b * tx + a);
          }
        }
      }
    };
    auto computeTiles = [&]() {
      const int nt = static_cast<int>(tiles.size() / 2);
      parallelFor(nt > 8 ? threads_ : 1, nt, [&](int, int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
          const int s = tiles[2 * t];
          // Decodes index = b * tx + a: with tx = 7, index 23 gives column tile 2 and row tile 3.
          const int a = tiles[2 * t + 1] % tx;
          const int b = tiles[2 * t + 1] / tx;
          gradientRows(o, s, std::max(1, b * kTile), std::min(h - 1, (b + 1) * kTile),
                       std::max(1, a * kTile), std::min(w - 1, (a + 1) * kTile));
        }
      });
      tiles.clear();
    };
    auto geometry = [&](const Keypoint& k, float* x, float* y, float* sigma, int* xi, int* yi) {
      *x = k.x / p;
      *y = k.y / p;
      *sigma = k.sigma / p;
      *xi = static_cast<int>(*x + 0.5f);
      *yi = static_cast<int>(*y + 0.5f);
    };

    if (octaveOk) {
      // Orientations.
      for (int k = i; k < j; ++k) {
        if (!valid[k]) continue;
        float x, y, sigma;
        int xi, yi;
        geometry(keypoints[k], &x, &y, &sigma, &xi, &yi);
        const int r = sift_internal::orientationRadius(sigma);
        mark(keypoints[k].is, xi, yi, r, r);
      }
      computeTiles();
      parallelFor(j - i > 16 ? threads_ : 1, j - i, [&](int, int b, int e) {
        for (int k = i + b; k < i + e; ++k) {
          if (!valid[k]) continue;
          const Keypoint& kp = keypoints[k];
          float x, y, sigma;
          int xi, yi;
          geometry(kp, &x, &y, &sigma, &xi, &yi);
          // Each gradient level holds two floats per sample, at the same level index as tileDone_.
          const float* g = scratch_ + 2 * plane * static_cast<size_t>(kp.is - smin_ - 1);
          float hist[36];
          sift_internal::orientationHistogram(g, w, h, x, y, sigma, xi, yi, hist);
          counts[k] = sift_internal::histogramPeaks(hist, &angles[4 * static_cast<size_t>(k)]);
        }
      });
    }

    // Rows of this octave's features; the buffer grows when they outnumber it.
    int total = written;
    for (int k = i; k < j; ++k) {
      firstRow[k] = total;
      total += counts[k];
    }
    // On failure, only the rows of earlier runs are reported.
    if (!growRows(rows, capacity, total)) return written;

    // A run without orientations computes no descriptor tiles.
    if (octaveOk && total > written) {
      // Descriptors.
      for (int k = i; k < j; ++k) {
        const Keypoint& kp = keypoints[k];
        float x, y, sigma;
        int xi, yi;
        geometry(kp, &x, &y, &sigma, &xi, &yi);
        const float sbp = magnification_ * sigma;
        const int radius = sift_internal::descriptorRadius(sbp);
        for (int a = 0; a < counts[k]; ++a) {
          const int e =
              sift_internal::descriptorExtent(sbp, angles[4 * static_cast<size_t>(k) + a], radius);
          // One mark per orientation, because the extent depends on the angle.
          mark(kp.is, xi, yi, e, e);
        }
      }
      computeTiles();
      // Read after growRows, which may have moved the buffer.
      float* block = *rows;
      parallelFor(j - i > 16 ? threads_ : 1, j - i, [&](int, int b, int e) {
        for (int k = i + b; k < i + e; ++k) {
          const Keypoint& kp = keypoints[k];
          float x, y, sigma;
          int xi, yi;
          geometry(kp, &x, &y, &sigma, &xi, &yi);
          const float* g = scratch_ + 2 * plane * static_cast<size_t>(kp.is - smin_ - 1);
          for (int a = 0; a < counts[k]; ++a) {
            float* f = block + static_cast<size_t>(firstRow[k] + a) * FEATURE_SIZE;
            const float angle = angles[4 * static_cast<size_t>(k) + a];
            f[FEATURE_X] = kp.x;
            f[FEATURE_Y] = kp.y;
            f[FEATURE_SCALE] = kp.sigma;
            f[FEATURE_ORIENTATION] = angle;
            sift_internal::descriptorFast(g, w, h, x, y, sigma, xi, yi, angle, magnification_,
                                          normalize_, f + FEATURE_DESCRIPTOR);
          }
        }
      });
    }
    written = total;
    i = j;
  }
  // The scratch buffer now holds only parts of some octave's gradients.
  hasGradients_ = false;
  return written;
}

namespace sift_internal {

void descriptorFast(const float* grad, int w, int h, float x, float y, float sigma, int xi, int yi,
                    float angle, float magnification, bool normalize, float* d) {
  const float sbp = magnification * sigma;
  // W bounds the window; the loops below further clamp it to samples 1 ... h - 2 and 1 ... w - 2.
  const int W = descriptorExtent(sbp, angle, descriptorRadius(sbp));
  for (int i = 0; i < 128; ++i) d[i] = 0.0f;
  const float st0 = std::sin(angle);
  const float ct0 = std::cos(angle);
  for (int dyi = std::max(-W, 1 - yi); dyi <= std::min(W, h - 2 - yi); ++dyi) {
    const float dy = static_cast<float>(yi + dyi) - y;
    const float* grow = grad + 2 * static_cast<size_t>(yi + dyi) * w;
    for (int dxi = std::max(-W, 1 - xi); dxi <= std::min(W, w - 2 - xi); ++dxi) {
      const float dx = static_cast<float>(xi + dxi) - x;
      // nx and ny are the sample's offset rotated by angle and measured in bins of sbp samples.
      const float nx = (ct0 * dx + st0 * dy) / sbp;
      const float ny = (-st0 * dx + ct0 * dy) / sbp;
      // bx is the lower of the two bin centres around nx, since bin bx has its centre at bx + 0.5.
      // For nx = 0.8, bx = 0 and rx = 0.3, so bin 0 gets weight 0.7 and bin 1 gets 0.3.
      const int bx = static_cast<int>(std::floor(nx - 0.5f));
      const int by = static_cast<int>(std::floor(ny - 0.5f));
      // Samples outside the 4 x 4 grid and its half-bin fringe add nothing.
      if (bx < -3 || bx > 1 || by < -3 || by > 1) continue;
      const float* g = grow + 2 * (xi + dxi);
      const float mod = g[0];
      const float theta = wrap2pi(angle - g[1]);
      const float nt = 8.0f * theta / kTwoPi;
      // A Gaussian window with a standard deviation of two bins (2 * 2 * 2 = 8).
      const float win = std::exp(-(nx * nx + ny * ny) / 8.0f);
      // nt lies in [0, 8); masking with 7 wraps bin 8 back to 0, also when nt rounds up to 8.
      const int bt = static_cast<int>(std::floor(nt));
      const float rx = nx - (static_cast<float>(bx) + 0.5f);
      const float ry = ny - (static_cast<float>(by) + 0.5f);
      const float rt = nt - static_cast<float>(bt);
      const float wm = win * mod;
      for (int iy = 0; iy < 2; ++iy) {
        if (by + iy < -2 || by + iy >= 2) continue;
        for (int ix = 0; ix < 2; ++ix) {
          if (bx + ix < -2 || bx + ix >= 2) continue;
          const float wx = wm * std::fabs(static_cast<float>(1 - ix) - rx);
          const float wxy = wx * std::fabs(static_cast<float>(1 - iy) - ry);
          // The layout is 32 floats per bin row and 8 per bin column, then orientation: 4 x 4 x 8
          // = 128.
          float* bins = d + 32 * (by + iy + 2) + 8 * (bx + ix + 2);
          bins[bt & 7] += wxy * std::fabs(1.0f - rt);
          bins[(bt + 1) & 7] += wxy * std::fabs(0.0f - rt);
        }
      }
    }
  }
  // Unit length, clipping at 0.2, then unit length again.
  if (normalize) {
    normalizeDescriptor(d);
    for (int i = 0; i < 128; ++i) {
      if (d[i] > 0.2f) d[i] = 0.2f;
    }
    normalizeDescriptor(d);
  }
}

}  // namespace sift_internal
