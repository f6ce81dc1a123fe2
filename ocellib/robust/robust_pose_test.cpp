#include "robust/robust_pose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/rotation.h"
#include "tests/pose_matchers.h"

namespace {

using pose_test::NearPose;

// out = A·B (row-major 3×3).
void multiply(const double* A, const double* B, double* out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
}

// The pattern facing the camera (object x = camera x, object z = camera up), leaned back by
// tiltDeg about the camera's x axis and turned by yawDeg about its own z axis.
void viewRotation(double tiltDeg, double yawDeg, double* R) {
  const double frontal[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  const double tilt[3] = {tiltDeg * M_PI / 180, 0, 0};
  const double yaw[3] = {0, 0, yawDeg * M_PI / 180};
  double Rt[9], Ry[9], tmp[9];
  Rotation::rotationVectorToMatrix(tilt, Rt);
  Rotation::rotationVectorToMatrix(yaw, Ry);
  multiply(Rt, frontal, tmp);
  multiply(tmp, Ry, R);
}

// 640 × 480, f = 700, no lens distortion.
void setUp(Camera& camera) {
  camera.setIntrinsic(640, 480, 700, 700, 0, 320, 240, 0, 0, 0, 0, 0);
  camera.updateProjection();
}

struct Pose {
  double R[9];
  double T[3];
};

// Points of a size × size pattern (object y = 0) and their pixels under `pose`, on a grid of
// n × n, each pixel moved by noise pixels (Gaussian) of expected error sigma.
struct Points {
  std::vector<double> object, image, sigma;

  void add(const Camera& camera, const Pose& pose, const double* X, double noise, double s,
           std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    double Xc[3], uv[2];
    for (int a = 0; a < 3; ++a)
      Xc[a] =
          pose.R[3 * a] * X[0] + pose.R[3 * a + 1] * X[1] + pose.R[3 * a + 2] * X[2] + pose.T[a];
    camera.project(Xc, uv);
    object.insert(object.end(), X, X + 3);
    image.push_back(uv[0] + noise * g(rng));
    image.push_back(uv[1] + noise * g(rng));
    sigma.push_back(s);
  }

  static Points grid(const Camera& camera, const Pose& pose, double size, int n, double noise,
                     uint32_t seed) {
    Points p;
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const double X[3] = {size * (i / (n - 1.0) - 0.5), 0.0, size * (j / (n - 1.0) - 0.5)};
        p.add(camera, pose, X, noise, 1.0, rng);
      }
    }
    return p;
  }
};

// The pose seen from the other side of the line of sight: the pattern's normal reflected about
// the ray to its origin (the two-fold ambiguity of a planar pattern seen almost from the front).
Pose flipped(const Pose& p) {
  const double n[3] = {p.R[1], p.R[4], p.R[7]};
  const double d = std::sqrt(p.T[0] * p.T[0] + p.T[1] * p.T[1] + p.T[2] * p.T[2]);
  const double v[3] = {p.T[0] / d, p.T[1] / d, p.T[2] / d};
  const double nv = n[0] * v[0] + n[1] * v[1] + n[2] * v[2];
  const double m[3] = {2 * nv * v[0] - n[0], 2 * nv * v[1] - n[1], 2 * nv * v[2] - n[2]};
  double axis[3] = {n[1] * m[2] - n[2] * m[1], n[2] * m[0] - n[0] * m[2],
                    n[0] * m[1] - n[1] * m[0]};
  const double s = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double angle = std::atan2(s, n[0] * m[0] + n[1] * m[1] + n[2] * m[2]);
  for (double& a : axis) a *= angle / s;
  double turn[9];
  Rotation::rotationVectorToMatrix(axis, turn);
  Pose out;
  multiply(turn, p.R, out.R);
  std::copy(p.T, p.T + 3, out.T);
  return out;
}

Pose pose(double tiltDeg, double yawDeg, double x, double y, double z) {
  Pose p;
  viewRotation(tiltDeg, yawDeg, p.R);
  p.T[0] = x;
  p.T[1] = y;
  p.T[2] = z;
  return p;
}

// The face of a size × size pattern centred on the object's origin, its front on the side the
// frontal view of viewRotation shows (object −y).
PatternFace squareFace(double size) {
  PatternFace f;
  const double h = size / 2;
  const double corners[4][3] = {{-h, 0, h}, {h, 0, h}, {h, 0, -h}, {-h, 0, -h}};
  for (int i = 0; i < 4; ++i) std::copy(corners[i], corners[i] + 3, f.corners[i]);
  f.normal[1] = -1.0;
  f.width = size;
  f.valid = true;
  return f;
}

// Reprojection RMS (pixels) of the points with the given expected error under `pose`.
double rmsOf(const Camera& camera, const Pose& pose, const Points& p, double sigma) {
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < p.sigma.size(); ++i) {
    if (p.sigma[i] != sigma) continue;
    const double* X = p.object.data() + 3 * i;
    double Xc[3], uv[2];
    for (int a = 0; a < 3; ++a)
      Xc[a] =
          pose.R[3 * a] * X[0] + pose.R[3 * a + 1] * X[1] + pose.R[3 * a + 2] * X[2] + pose.T[a];
    camera.project(Xc, uv);
    sum += std::pow(uv[0] - p.image[2 * i], 2) + std::pow(uv[1] - p.image[2 * i + 1], 2);
    ++n;
  }
  return std::sqrt(sum / n);
}

TEST(PlanarPose, RecoversThePoseOfTheViewFromItsPoints) {
  const struct {
    const char* what;
    Pose truth;
    double size, noise, k1;
  } cases[] = {
      {"leaning back, turned", pose(30, 20, 0.03, -0.02, 0.8), 0.2, 0.3, 0},
      {"steep and far", pose(60, -40, -0.1, 0.05, 1.6), 0.25, 0.3, 0},
      {"upside down", pose(20, 180, 0.0, 0.0, 0.6), 0.15, 0.3, 0},
      {"through a barrel lens", pose(35, 10, 0.05, 0.04, 0.7), 0.2, 0.3, -0.25},
      {"exact points", pose(25, -15, 0.0, 0.0, 0.9), 0.2, 0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Camera camera;
    camera.setIntrinsic(640, 480, 700, 700, 0, 320, 240, c.k1, 0, 0, 0, 0);
    camera.updateProjection();
    const Points p = Points::grid(camera, c.truth, c.size, 8, c.noise, 5);
    const PlanarPose r = planarPose(camera, p.object, p.image, p.sigma);
    ASSERT_TRUE(r.solved);
    EXPECT_THAT(r, NearPose(c.truth.R, c.truth.T, 0.5, 0.005));
    // The points' own residuals: no more than their noise.
    EXPECT_LE(r.rms, std::max(1e-6, 1.5 * c.noise));
    EXPECT_LE(r.summary.finalCost, r.summary.initialCost);
    EXPECT_NE(r.summary.stop, SolverSummary::Stop::Failed);
    EXPECT_NE(r.summary.stop, SolverSummary::Stop::NotRun);
  }
  // Too few points, or lists that do not belong together, give no pose.
  Camera camera;
  setUp(camera);
  const Points p = Points::grid(camera, pose(30, 0, 0, 0, 1), 0.2, 4, 0.0, 1);
  const std::vector<double> three(p.object.begin(), p.object.begin() + 9);
  EXPECT_FALSE(planarPose(camera, three, {p.image.begin(), p.image.begin() + 6},
                          {p.sigma.begin(), p.sigma.begin() + 3})
                   .solved);
  EXPECT_FALSE(planarPose(camera, p.object, p.image, three).solved);
}

// The early rounds on a subsample end close to where the refinement on every point ends (one
// round of reweighting less on all points: within 0.02 degrees here), and a start far from the
// answer (IPPE pulled off by a fifth of the points thrown 40 px) takes every point in every
// round: on a subsample the early rounds can settle between the two groups, and the last one
// does not leave. A subsample as large as the list changes nothing.
TEST(PlanarPose, EarlyRoundsOnASubsampleEndAtThePoseOfAllPoints) {
  Camera camera;
  camera.setIntrinsic(640, 480, 700, 700, 0, 320, 240, 0, 0, 0, 0, 0);
  camera.updateProjection();
  const Pose truth = pose(40, 25, 0.02, -0.03, 0.9);
  const struct {
    const char* what;
    size_t every;
    double off;
    bool same;  // bit for bit the refinement on every point
  } cases[] = {
      {"a close start, a few points 4 px off", 37, 4.0, false},
      {"a far start, a fifth 40 px off", 5, 40.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Points p = Points::grid(camera, truth, 0.25, 20, 0.5, 11);
    for (size_t i = 0; i < p.sigma.size(); i += c.every) p.image[2 * i] += c.off;
    const PlanarPose all = planarPose(camera, p.object, p.image, p.sigma);
    ASSERT_TRUE(all.solved);
    EXPECT_THAT(all, NearPose(truth.R, truth.T, 0.5, 0.005));
    const int n = static_cast<int>(p.sigma.size());
    for (const int coarse : {40, 100, n}) {
      SCOPED_TRACE(coarse);
      const PlanarPose sub = planarPose(camera, p.object, p.image, p.sigma, nullptr, coarse);
      ASSERT_TRUE(sub.solved);
      EXPECT_EQ(sub.chosen, all.chosen);
      EXPECT_THAT(sub, NearPose(all.R, all.T, 0.02, 3e-4));
      EXPECT_NEAR(sub.summary.finalCost, all.summary.finalCost, 0.01 * all.summary.finalCost);
      if (c.same || coarse == n) {
        for (int i = 0; i < 9; ++i) EXPECT_EQ(sub.R[i], all.R[i]);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sub.T[i], all.T[i]);
      }
    }
  }
}

// A pattern seen almost from the front has two planar poses that fit its points about as well.
// Here a third of the points are the less certain ones (large keypoints, expected error 8 px)
// and lie where the other pose would put them, so that IPPE, which weighs every point alike,
// ranks the wrong pose first; weighted by their expected errors the points favour the true one,
// which only the refinement of the second solution finds. A view leaning away is reported as it
// is: both of its solutions face the camera, and the points decide between them.
TEST(PlanarPose, NearFrontalViewKeepsTheSecondSolutionWhenItExplainsThePointsBetter) {
  Camera camera;
  setUp(camera);
  const Pose truth = pose(15, 10, 0.02, -0.26, 1.0);
  const Pose other = flipped(truth);
  // Both could be reported: the points alone decide.
  const PatternFace face = squareFace(0.1);
  ASSERT_GT(pose_test::rotationErrorDeg(other.R, truth.R), 20.0);
  ASSERT_EQ(judgePose(face, camera, truth.R, truth.T), NoPoseReason::None);
  ASSERT_EQ(judgePose(face, camera, other.R, other.T), NoPoseReason::None);
  Points p;
  std::mt19937 rng(3);
  const int n = 9;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double X[3] = {0.1 * (i / (n - 1.0) - 0.5), 0.0, 0.1 * (j / (n - 1.0) - 0.5)};
      if ((i * n + j) % 3 != 0) {
        p.add(camera, truth, X, 0.05, 1.0, rng);
        continue;
      }
      Points a, b;
      a.add(camera, truth, X, 0.0, 1.0, rng);
      b.add(camera, other, X, 0.0, 1.0, rng);
      p.object.insert(p.object.end(), X, X + 3);
      for (int k = 0; k < 2; ++k) p.image.push_back(a.image[k] + 3 * (b.image[k] - a.image[k]));
      p.sigma.push_back(8.0);
    }
  }
  const PlanarPose r = planarPose(camera, p.object, p.image, p.sigma, &face);
  ASSERT_TRUE(r.accepted());
  EXPECT_EQ(r.solutions, 2);
  EXPECT_EQ(r.chosen, 1);
  // The other solution is kept for the joint pose of two cameras.
  ASSERT_TRUE(r.other);
  EXPECT_EQ(r.otherRefused, NoPoseReason::None);
  EXPECT_GT(pose_test::rotationErrorDeg(r.otherR, truth.R), 10.0);
  EXPECT_THAT(r, NearPose(truth.R, truth.T, 0.5, 0.005));
  Pose found;
  std::copy(r.R, r.R + 9, found.R);
  std::copy(r.T, r.T + 3, found.T);
  EXPECT_LT(rmsOf(camera, found, p, 1.0), 0.2);  // the certain points, under the pose kept

  // Leaning away from the camera: the pose that fits its points, not its mirror toward the
  // camera.
  const Pose away = flipped(pose(5, 10, 0.02, -0.01, 1.0));
  const Points q = Points::grid(camera, away, 0.1, 9, 0.05, 4);
  const PlanarPose s = planarPose(camera, q.object, q.image, q.sigma, &face);
  ASSERT_TRUE(s.accepted());
  EXPECT_THAT(s, NearPose(away.R, away.T, 0.5, 0.005));
}

// The good-pose rule on one camera: a pattern 0.2 wide (the reference saw it frontally, 0.7
// away, 200 pixels wide), its centre at the object's origin. Every verdict is the same for the
// scene in metres and the scene in millimetres.
TEST(PoseRule, FaceTowardTheCameraAtAPlausibleDistanceAndSize) {
  Camera camera;
  setUp(camera);
  const int32_t region[4] = {220, 170, 200, 140};
  const Pose reference = pose(0, 0, 0.0, 0.0, 0.7);
  Pose mirrored = pose(0, 20, 0.0, 0.0, 0.8);
  for (int i = 0; i < 3; ++i) mirrored.R[3 * i] = -mirrored.R[3 * i];  // x flipped: a reflection
  Pose back = pose(0, 0, 0.0, 0.0, 0.8);
  const double halfTurn[3] = {0, M_PI, 0};  // about the camera's y axis: its back to the camera
  double turn[9];
  Rotation::rotationVectorToMatrix(halfTurn, turn);
  multiply(turn, pose(0, 0, 0, 0, 0).R, back.R);
  const struct {
    const char* what;
    Pose pose;
    NoPoseReason verdict;
  } cases[] = {
      {"upright, turned", pose(0, 20, 0.05, 0.0, 0.8), NoPoseReason::None},
      {"leaning away 8 degrees", pose(-8, 0, 0.0, -0.05, 0.6), NoPoseReason::None},
      {"leaning away 35 degrees, turned", pose(-35, -30, -0.1, 0.1, 1.0), NoPoseReason::None},
      {"leaning toward 30 degrees", pose(30, 15, 0.0, 0.05, 0.7), NoPoseReason::None},
      {"70 degrees oblique", pose(70, 0, 0.0, 0.0, 0.8), NoPoseReason::None},
      {"80 degrees oblique", pose(80, 0, 0.0, 0.0, 0.8), NoPoseReason::TooOblique},
      {"80 degrees oblique, leaning away", pose(-80, 0, 0.0, 0.0, 0.8), NoPoseReason::TooOblique},
      {"mirrored", mirrored, NoPoseReason::MirroredView},
      {"back side", back, NoPoseReason::BackSide},
      {"behind the camera", pose(0, 0, 0.0, 0.0, -0.8), NoPoseReason::BehindCamera},
      {"0.75 widths away", pose(0, 0, 0.0, 0.0, 0.15), NoPoseReason::TooNear},
      {"750 widths away", pose(0, 0, 0.0, 0.0, 150.0), NoPoseReason::TooFar},
      {"400 widths away: 2 pixels wide", pose(0, 0, 0.0, 0.0, 80.0), NoPoseReason::ImplausibleSize},
  };
  for (const double unit : {1.0, 1000.0}) {
    const double Tref[3] = {unit * reference.T[0], unit * reference.T[1], unit * reference.T[2]};
    const PatternFace face = patternFace(camera, region, reference.R, Tref);
    ASSERT_TRUE(face.valid);
    EXPECT_NEAR(face.width, 0.2 * unit, 1e-9 * unit);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (unit == 1.0 ? " (m)" : " (mm)"));
      const double T[3] = {unit * c.pose.T[0], unit * c.pose.T[1], unit * c.pose.T[2]};
      EXPECT_EQ(judgePose(face, camera, c.pose.R, T), c.verdict) << noPoseReasonName(c.verdict);
    }
  }
}

// Two cameras 0.12 apart looking at one pattern: each camera's own pose from its points, then
// the joint pose over both.
struct Rig {
  Camera cameras[2];
  RobustView views[2];
  RobustCamera seen[2];

  Rig() {
    for (int k = 0; k < 2; ++k) {
      setUp(cameras[k]);
      views[k].camera = &cameras[k];
      views[k].toRig = rigShift(k == 0 ? -0.06 : 0.06);
    }
  }

  // Camera k sees the pattern at the rig pose `rig` (object → rig) on an n × n grid.
  void see(int k, const Pose& rig, int n, uint32_t seed) {
    Pose own;
    rigToCamera(views[k].toRig, rig.R, rig.T, own.R, own.T);
    const Points p = Points::grid(cameras[k], own, 0.2, n, 0.3, seed);
    RobustCamera& c = seen[k];
    c.found = true;
    c.object = p.object;
    c.image = p.image;
    c.sigma = p.sigma;
    c.match.inliers.resize(p.sigma.size());
    const PlanarPose pose = planarPose(cameras[k], c.object, c.image, c.sigma);
    ASSERT_TRUE(pose.solved);
    c.pose = true;
    std::copy(pose.R, pose.R + 9, c.R);
    std::copy(pose.T, pose.T + 3, c.T);
    c.rms = pose.rms;
  }

  RobustFusion fuse() const {
    const RobustView* v[2] = {&views[0], &views[1]};
    const RobustCamera* c[2] = {&seen[0], &seen[1]};
    return fuseCameras(v, c, 2);
  }
};

TEST(FuseCameras, ACameraWhosePointsTheJointPoseDoesNotExplainIsDropped) {
  const Pose truth = pose(35, 15, 0.01, 0.02, 0.8);
  // The right camera's points as a pattern 3 cm to the side would give them (a wrong baseline,
  // a second copy of the pattern, a false match): its own pose fits them, the joint pose cannot
  // fit both cameras.
  Pose shifted = truth;
  shifted.T[0] += 0.03;
  const struct {
    const char* what;
    Pose right;
    bool rightUsed;
  } cases[] = {
      {"both cameras see the one pattern", truth, true},
      {"the right camera's points belong elsewhere", shifted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.see(0, truth, 8, 1);
    rig.see(1, c.right, 6, 2);  // fewer points: the left camera is kept when one has to go
    const RobustFusion f = rig.fuse();
    ASSERT_TRUE(f.pose);
    EXPECT_TRUE(f.used[0]);
    EXPECT_EQ(f.used[1], c.rightUsed);
    EXPECT_THAT(f, NearPose(truth.R, truth.T, 0.5, 0.005));
    // Residuals under the published pose: the noise for the cameras it rests on, far more for
    // one it dropped.
    EXPECT_LT(f.rms[0], 0.5);
    if (c.rightUsed) {
      EXPECT_LT(f.rms[1], 0.5);
    } else {
      EXPECT_GT(f.rms[1], 10.0);
    }
  }
}

// The joint pose must be good in both cameras, and it is sought from every planar solution the
// cameras have where their own poses disagree.
TEST(FuseCameras, BothCamerasJudgeThePoseAndTheirOtherSolutionsAreTried) {
  const PatternFace face = squareFace(0.2);
  {
    SCOPED_TRACE("each camera's own pose the wrong planar solution");
    const Pose truth = pose(12, 8, 0.03, -0.02, 1.6);
    Rig rig;
    for (int k = 0; k < 2; ++k) {
      rig.views[k].face = &face;
      rig.see(k, truth, 8, 11 + k);
      RobustCamera& c = rig.seen[k];
      Pose own;
      rigToCamera(rig.views[k].toRig, truth.R, truth.T, own.R, own.T);
      const Pose wrong = flipped(own);
      c.other = true;
      std::copy(own.R, own.R + 9, c.otherR);
      std::copy(own.T, own.T + 3, c.otherT);
      std::copy(wrong.R, wrong.R + 9, c.R);
    }
    const RobustFusion f = rig.fuse();
    ASSERT_TRUE(f.pose);
    EXPECT_EQ(f.refused, NoPoseReason::None);
    EXPECT_THAT(f, NearPose(truth.R, truth.T, 0.5, 0.005));
  }
  {
    SCOPED_TRACE("edge-on to one camera");
    // Turned 76 degrees about its up axis: about 69 degrees from the line to one camera, 83
    // from the line to the other.
    const Pose truth = pose(0, 76, 0.0, 0.0, 0.5);
    Rig rig;
    for (int k = 0; k < 2; ++k) {
      rig.views[k].face = &face;
      rig.see(k, truth, 8, 21 + k);
    }
    const RobustFusion f = rig.fuse();
    EXPECT_FALSE(f.pose);
    EXPECT_EQ(f.refused, NoPoseReason::TooOblique) << noPoseReasonName(f.refused);
  }
}

}  // namespace
