// SIFTMatcher: pairs the features of a reference pattern with those of a scene image and fits the
// transform that carries the reference region into the scene.
//
// The matcher does not own the two SIFTpp records it is given; it writes its scratch fields
// (`ratio`, `match`, `next`) into their feature rows. It owns the feature map, the pairs array and
// the candidate table of the guided search, so two matchers on different feature lists may run on
// two threads at the same time. One matcher, or one feature list, belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/timer.h"
#include "estimator/estimator.h"
#include "image/image.h"
#include "match/nearest_two.h"

class SIFTpp;

// Reference → scene transform about the reference region centre c:
// p' = c + A·(p − c) + b.
struct AffineXform {
  double A[4] = {0.0, 0.0, 0.0, 0.0};  // a00, a01, a10, a11
  double b[2] = {0.0, 0.0};
  double reserved0 = 0.0;  // always 0.0; shown by label()
  double reserved1 = 0.0;
};

// One match: a reference feature row and a scene feature row (rows of the two feature lists,
// not owned). Either may be null in a slot that holds no valid match.
struct MatchPair {
  float* ref = nullptr;
  float* scene = nullptr;
};

class SIFTMatcher {
 public:
  // Most candidates the guided search gathers around a predicted position.
  static constexpr int kMaxCandidates = 30;

  SIFTpp* ref = nullptr;    // reference of the current call (not owned)
  SIFTpp* scene = nullptr;  // scene of the current call (not owned)
  // One PIXEL_VOIDP cell per scene pixel: 0 for an empty cell, otherwise (row index + 1) of the
  // first scene feature whose truncated position is that pixel; the rest of the cell's list
  // follows the features' `next` links. Owned and reused between calls.
  PXT::Image fmap;
  // Capacity = number of reference features (or empty); the first matchCount entries are valid.
  std::vector<MatchPair> pairs;
  int32_t matchCount = 0;  // −1 after a failed homography estimation
  AffineXform xform;
  double homography[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // element 8 is 0.0 when there is none
  bool verbose = false;
  bool timing = false;
  bool simple = false;
  Timer timer;
  // Stage times in seconds.
  double timeFmap = 0.0;
  double timeBrutal = 0.0;
  double timePf = 0.0;
  double timeBest = 0.0;
  double timeHomo = 0.0;
  double timeTotal = 0.0;

  SIFTMatcher() = default;
  ~SIFTMatcher();
  SIFTMatcher(const SIFTMatcher&) = delete;
  SIFTMatcher& operator=(const SIFTMatcher&) = delete;

  // The whole matching of one frame; on return pairs/matchCount, xform and homography hold the
  // results. False when a list is missing or empty, or when any stage fails.
  bool match(SIFTpp* ref, SIFTpp* scene);
  // Zeroes A and b of xform, the stage times and matchCount, and releases pairs. The homography
  // keeps its values.
  void reset();

  // √det A (not a number for a negative determinant).
  static double scale(const AffineXform& X);
  // Angle of V minus angle of U in the SVD A = U·S·Vᵀ; −φ for A = k·R(φ).
  static double rotation(const AffineXform& X);
  // Maps the reference point (x, y) with X about the centre of region (x, y, w, h).
  static void transformPoint(const AffineXform& X, const int32_t region[4], double x, double y,
                             double* xOut, double* yOut);
  // "[b0 b1 s=scale a=degrees](reserved0, reserved1)" into buffer (size bytes); returns buffer.
  static char* label(const AffineXform& X, char* buffer, size_t size = 128);
  // Mean, smallest and largest descriptor distance (not squared) over the current pairs. False,
  // outputs untouched, when there are no pairs.
  bool distanceStats(double* mean, double* min, double* max) const;
  // Diagnostic report on standard output; title "SIFT Matching" when null.
  void print(const char* title = nullptr) const;
  // Homography of the current pairs; needs at least minMatches pairs. On failure of the
  // estimation or its plausibility test matchCount becomes −1.
  bool estimateHomography(int minMatches);
  // Final matches match() asks of the homography: trunc(10·scale), at least 5.
  static int minMatchesForScale(double scale);

  // The stages of match(), public for diagnostics and tests. They require ref and scene to be
  // set with non-empty feature lists; the guided stages also need the feature map.
  int matchInitial(int minCount, double maxRatio);
  AffineXform xformFromMatch(const float* r, const float* s) const;
  int matchWithXform(const AffineXform& X);
  // Best consistent scene feature for r among the candidates gathered in rings around (px, py);
  // null when there is none or it is not clearly better than the second best. bestDistance
  // receives the best squared distance (1e8 when nothing qualified).
  const float* searchFeatureMap(const float* r, double px, double py, int radius, double theta,
                                double thetaTolerance, double sigma, double scaleTolerance,
                                double* bestDistance);
  // The candidate gathering of searchFeatureMap on its own: fills the candidate table from the
  // rings around (px, py) and returns how many it holds (candidate(i) reads them).
  int gatherCandidates(double px, double py, int radius);
  const float* candidate(int i) const { return candidates_[i]; }
  void refineXform(AffineXform* X);
  int matchSimple(double maxRatio);
  // Builds the feature map of the scene's feature list.
  void buildFeatureMap();

  // Not part of the matcher's contract: the plain code path (one thread, one distance at a
  // time, cell-by-cell ring walk) that the optimised one must match bit for bit.
  bool straightforward = false;
  // Threads of the initial matching: 0 for up to two when the machine has several cores, 1 for
  // the caller's thread alone (when other work already fills the cores). Results do not depend
  // on it.
  int threads = 0;

  // What the result picture draws of the current result: the valid pairs in pixels, and the
  // region (x, y, w, h) mapped by xform (the thin outline, when xform is set) and by the
  // homography (the thick one, when there is one).
  void drawnPairs(std::vector<PixelPair>* out) const;
  void drawnOutlines(const int32_t region[4], CameraResult* out) const;
  // Green lines between the features of every valid pair.
  void drawMatches(PXT::Image* dst, double refOx, double refOy, double sceneOx,
                   double sceneOy) const;
  // The region (x, y, w, h) mapped by xform (thin) and by the homography (thick), at (ox, oy).
  void drawXform(PXT::Image* dst, const int32_t region[4], double ox, double oy) const;

  // Squared descriptor distance, summed in double precision in index order.
  static double distance(const float* a, const float* b) { return descriptorDistance(a, b); }

  // The nearest two of every reference feature of ref in scene, as the initial matching finds
  // them (see ::nearestTwo), with `threads` and `straightforward`; touches no links, pairs or
  // other state.
  using Nearest = NearestMatch;
  bool nearestTwo(const SIFTpp* ref, const SIFTpp* scene, std::vector<Nearest>* out) const {
    return ::nearestTwo(ref, scene, threads, straightforward, out);
  }

  // Diagnostics: see ::selectDistanceKernel.
  static int selectDistanceKernel(int level) { return ::selectDistanceKernel(level); }

 private:
  // matchWithXform, except that it gives up and returns −1 as soon as the pairs can no longer
  // outnumber atMost (−1: never), leaving links and pairs half built.
  int guidedPairs(const AffineXform& X, int32_t atMost);

  // Links between reference and scene features (claims.cpp).
  void clearLinks();
  void linkPair(float* r, float* s);
  void breakLink(float* r);
  // A reference feature's claim on scene feature s at squared distance d, claims being made in
  // list order: the reference feature that holds s keeps it when it is at least as close (kLost,
  // ties going to the earlier claim); otherwise its link is broken (kTaken), or s was free
  // (kFree). The holder's distance is computed afresh, or read from linkDistance_ with
  // keptDistances. The caller links the winner.
  enum class Claim { kFree, kTaken, kLost };
  Claim claim(const float* s, double d, bool keptDistances);

  void allocatePairs();
  const int32_t* region() const;

  void buildJumpTables();
  template <typename Take>
  void walkSide(int64_t start, int side, int count, int* held, Take take) const;

  // Candidates of the current guided search (rows of the scene list).
  const float* candidates_[kMaxCandidates] = {};
  // Fast path: the candidates' row indices, and copies of what the search reads of the scene
  // features (the cell lists' links, orientations and scales) in compact arrays, built with the
  // feature map (valid while compactValid_), so that a search touches no feature rows.
  int32_t candidateIndex_[kMaxCandidates] = {};
  std::vector<int32_t> sceneNext_;
  std::vector<float> sceneOrientation_, sceneScale_;
  bool compactValid_ = false;
  // For every cell index of the feature map, the nearest occupied cell in each walking
  // direction (itself when occupied; the map size or −1 when there is none), so that the ring
  // walk skips empty runs. Rebuilt with the map; valid only while jumpTablesValid_.
  std::vector<int32_t> nextRight_, prevLeft_, nextDown_, prevUp_;
  bool jumpTablesValid_ = false;
  // Distance of each reference feature's current link during the guided search (fast path).
  std::vector<double> linkDistance_;
  // Every reference-to-scene distance of the initial matching (nRef rows of nScene), kept by the
  // fast path of match() for its guided stages; tableValid_ only inside match() after the
  // initial matching. Lists beyond kMaxTableEntries pairs compute guided distances afresh.
  static constexpr int64_t kMaxTableEntries = int64_t{1} << 22;
  std::vector<double> distanceTable_;
  bool tableWanted_ = false;
  bool tableValid_ = false;
  // With the table: linkableAfter_[i] is the number of reference features from i on that have
  // some scene feature within the guided search's distance bound; no others can ever link, so
  // the pruned search counts only these among the features still to come.
  std::vector<int32_t> linkableAfter_;
};
