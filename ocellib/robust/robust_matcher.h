// RobustMatcher: the homography of a planar reference pattern in a scene, found in a way that
// holds under strong perspective and with few matches.
//
//  1. Hypotheses: the ratio-test matches (nearest two, Lowe's ratio) fitted with OpenCV's USAC
//     (MAGSAC++); where that gives nothing that verifies, the best hypothesis of the classic
//     similarity matcher (classic/similarity_hypothesis.h).
//  2. Growing: every reference feature is predicted through the current homography; its local
//     affine map (the homography's Jacobian there) predicts the scale and orientation a true
//     partner must have; the descriptor-nearest consistent scene feature within a radius is taken
//     when it is clearly better than the other local candidates. The homography is refitted
//     (USAC) on these matches and the search repeats with a shrinking radius until the inlier set
//     stops growing.
//  3. Verification: enough inliers, a fair share of the reference features that should be visible,
//     and a plausible homography (the region's outline convex, not mirrored, not degenerate, of a
//     sane size and perspective).
//
// Positions are given by the caller (index-aligned with the feature lists), so that the matching
// can run on undistorted points where the plane-to-plane mapping is an exact homography; scale,
// orientation and descriptor come from the feature rows. The matcher owns only scratch memory;
// one matcher belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

class SIFTpp;

struct RobustMatchOptions {
  // Initial matches: nearest-to-second distance ratio below this (on distances, not squares).
  double ratio = 0.8;
  // USAC threshold of the hypothesis fit, pixels.
  double fitThreshold = 3.0;
  // Guided search: first and last radius (pixels), shrinking by half per round.
  double startRadius = 16.0;
  double finalRadius = 3.0;
  double hintRadius = 6.0;  // first radius around a hint
  int maxRounds = 8;
  // A guided candidate must lie within these factors of the predicted scale and this angle
  // (radians) of the predicted orientation; its descriptor distance must stay below maxDistance
  // and below localRatio times the next consistent candidate's.
  double scaleTolerance = 1.5;
  double orientationTolerance = 0.6;
  double maxDistance = 0.75;
  double localRatio = 0.85;
  // Reference features predicted smaller than this (pixels of scale) are not searched.
  double minScale = 1.0;
  // Transfer error of a final inlier, pixels.
  double inlierThreshold = 2.5;
  // Verification.
  int minInliers = 12;
  double minInlierShare = 0.08;  // of the reference features predicted inside the image
  // Where the ratio test finds nothing that verifies, try the similarity matcher's hypothesis
  // (run on the raw lists: it writes its scratch slots into both).
  bool useSimilarityHypothesis = true;
  // Only the hint: no other hypothesis.
  bool hintOnly = false;
  // A view that verifies is compared with the mirror image of the scene around it: a mirrored
  // view of the pattern (a photograph flipped, a reflection, a print seen through from behind)
  // can give an orientation-keeping homography on the mirror-symmetric parts of its texture,
  // but its mirror image matches the pattern better, through a homography that flips
  // orientation. Such a view is refused ("mirrored view").
  bool refuseMirrored = true;
};

// Why a match was not found (None: it was).
enum class Rejection {
  None,
  NoHypothesis,           // nothing to grow
  TooFewFeatures,         // a list with fewer than four features
  NoInliers,              // the growth kept fewer than four
  TooFewInliers,          // fewer than minInliers (the outline passed, or fewer than four)
  TooSmallShare,          // fewer than minInlierShare of the visible reference features
  OutlineCrossesHorizon,  // a region corner maps to or behind the line at infinity
  OutlineMirrored,        // the homography flips orientation at a corner
  OutlineFolded,          // the outline is not convex, or turns the wrong way
  OutlineTooSmall,        // under 64 square pixels
  ScaleOutOfRange,        // local scale outside 0.02 to 50
  PerspectiveTooStrong,   // local scales more than 12 times apart
  MirroredView,           // its mirror image matches better (RobustMatchOptions::refuseMirrored)
  TooFewOnPlane,          // fewer than six inliers whose rays meet the pattern plane
  NoImageHomography,      // no homography of the inliers on image pixels
};
// A short phrase for diagnostics, e.g. "too few inliers".
const char* rejectionText(Rejection why);

struct NearestMatch;
// The nearest and second-nearest scene feature of every reference feature (one entry each), in
// single precision from the descriptors' dot products: the order of the distances, not their
// last bits (near-ties may fall either way). The ratio test's search.
void nearestTwoSingle(const SIFTpp& ref, const SIFTpp& scene, std::vector<NearestMatch>* out);

struct FeaturePair {
  int32_t ref = -1;
  int32_t scene = -1;
};

struct HomographyMatch {
  bool found = false;
  double H[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // reference → scene in the given coordinates
  std::vector<FeaturePair> inliers;
  double rms = 0.0;    // transfer error of the inliers under H, pixels
  int visible = 0;     // reference features whose prediction lies inside the scene image
  int hypothesis = 0;  // 1: ratio test and USAC, 2: similarity matcher, 3: the hint
  Rejection rejected = Rejection::NoHypothesis;  // why it was not found
  // The ratio test's one-to-one matches of the search (empty for a hint-only search): where a
  // match was not found, they show where a finer look might find one.
  std::vector<FeaturePair> seeds;
};

// A 2D point.
struct Point2 {
  double x = 0.0;
  double y = 0.0;
};

class RobustMatcher {
 public:
  RobustMatchOptions options;
  // Threads of the nearest-two search (0: up to two, 1: the caller's alone).
  int threads = 0;

  // ref, scene: feature lists; refPts, scenePts: their positions (points that are not finite
  // take no part); region: the pattern's box in the reference (x, y, w, h, in the coordinates of
  // refPts); bounds: the scene image's extent in the coordinates of scenePts (x0, y0, x1, y1).
  // hint, when given, is a homography known from elsewhere (another pass over the same image),
  // tried first.
  HomographyMatch match(const SIFTpp& ref, const std::vector<Point2>& refPts, const SIFTpp& scene,
                        const std::vector<Point2>& scenePts, const double region[4],
                        const double bounds[4], const double* hint = nullptr);

  // The stages, public for tests and diagnostics.
  // Grows a hypothesis into the largest consistent inlier set (not verified); startRadius 0
  // takes options.startRadius.
  HomographyMatch grow(const double* H0, double startRadius = 0) const;
  // Guided matches of every reference feature through H within radius.
  std::vector<FeaturePair> guidedMatches(const double* H, double radius, int* visible) const;
  // Why the match is not plausible (None when it is). The outline is checked before the
  // support (inlier count and share).
  Rejection verify(const HomographyMatch& m) const;
  // A rejected match whose outline passed and only the support fell short: a candidate worth a
  // closer look with finer features.
  static bool plausibleButWeak(const HomographyMatch& m);
  // A match refused as a mirrored view of the pattern (see RobustMatchOptions::refuseMirrored).
  static bool mirrored(const HomographyMatch& m);
  // The matches the mirror image of the scene near a found view gives (scene positions x -> -x,
  // orientations and descriptors mirrored; no similarity hypothesis): its H maps the reference
  // into the mirrored coordinates. Uses the state of the last match().
  HomographyMatch mirroredMatch(const HomographyMatch& found) const;

 private:
  HomographyMatch search(const double* hint);
  std::vector<FeaturePair> seeds_;  // of the last search
  void buildGrid();

  // The ratio test's distances in single precision on the caller's thread (the mirror check).
  bool quickNearest_ = false;
  const SIFTpp* ref_ = nullptr;
  const SIFTpp* scene_ = nullptr;
  const std::vector<Point2>* refPts_ = nullptr;
  const std::vector<Point2>* scenePts_ = nullptr;
  double region_[4] = {0, 0, 0, 0};
  double bounds_[4] = {0, 0, 0, 0};
  // Scene features by cell of kCell pixels (indices in cell order).
  static constexpr double kCell = 8.0;
  int gridW_ = 0, gridH_ = 0;
  std::vector<int32_t> cellStart_, cellItems_;
};
