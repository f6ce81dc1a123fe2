/*
 * A pinhole camera with lens distortion and a sequence of poses, plus checks that reject unusable
 * calibration values with a readable phrase. Poses live in one malloc'd array, 12 doubles per
 * frame: a row-major rotation, then a translation. R and T point into the selected frame, and
 * projection, position and printing read through them, so they must be re-pointed whenever the
 * array is replaced. The distortion values set modelType: ' ' for none, 'I' for a one-parameter
 * invertible radial model, 'S' for the standard radial and tangential model. readCameraConfigFile
 * parses text values through Config, validates the intrinsics before assigning any of them, and
 * ends by refreshing Pmat.
 */
#include "camera/camera.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/config.h"

namespace {

constexpr int kFrameSize = 12;  // Rcw (9) then Tcw (3)

// Sets an identity rotation (indices 0, 4 and 8) and a zero translation.
void setIdentityFrame(double* f) {
  for (int k = 0; k < kFrameSize; ++k) f[k] = 0.0;
  f[0] = f[4] = f[8] = 1.0;
}

// %g gives the short form; for example, 0.5 becomes "0.5" and 1e-7 becomes "1e-07".
std::string formatValue(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// For example, badValue("image width", 0, "must be > 0") gives "image width = 0 (must be > 0)".
std::string badValue(const char* name, double v, const char* rule) {
  return std::string(name) + " = " + formatValue(v) + " (" + rule + ")";
}

// The calibration file key that holds the value a checkCameraParameters phrase names.
const char* keyOfBadValue(const std::string& phrase) {
  // The prefixes are tried in order. Every phrase not matched falls to CameraIntrinsic0, which
  // covers fx, skew and cx. So "principal point cy = -3 (...)" maps to CameraIntrinsic1.
  if (phrase.rfind("image ", 0) == 0) return "CameraResolution";
  if (phrase.rfind("distortion ", 0) == 0) return "CameraDistortion";
  if (phrase.rfind("focal length fy", 0) == 0 || phrase.rfind("principal point cy", 0) == 0)
    return "CameraIntrinsic1";
  return "CameraIntrinsic0";
}

}  // namespace

// The checks run in a fixed order, and the first failure is returned as a phrase; an empty string
// means every value passed. The principal point may lie anywhere from 0 to the image size,
// inclusive. Only the first min(nDistortion, 5) distortion values are checked.
std::string checkCameraParameters(int width, int height, const double* fc, double skew,
                                  const double* cc, const double* distortion, int nDistortion) {
  if (width <= 0) return badValue("image width", width, "must be > 0");
  if (height <= 0) return badValue("image height", height, "must be > 0");
  static const char* const kFocal[2] = {"focal length fx", "focal length fy"};
  for (int k = 0; k < 2; ++k) {
    // !(fc > 0) rejects zero and negative focal lengths as well as NaN.
    if (!std::isfinite(fc[k]) || !(fc[k] > 0.0))
      return badValue(kFocal[k], fc[k], "must be finite and > 0");
  }
  if (!std::isfinite(skew)) return badValue("skew", skew, "must be finite");
  if (!std::isfinite(cc[0]) || cc[0] < 0.0 || cc[0] > width)
    return badValue("principal point cx", cc[0],
                    ("must be finite and within 0.." + std::to_string(width)).c_str());
  if (!std::isfinite(cc[1]) || cc[1] < 0.0 || cc[1] > height)
    return badValue("principal point cy", cc[1],
                    ("must be finite and within 0.." + std::to_string(height)).c_str());
  static const char* const kDistortion[5] = {"distortion k1", "distortion k2", "distortion p1",
                                             "distortion p2", "distortion k3"};
  for (int k = 0; k < nDistortion && k < 5; ++k) {
    if (!std::isfinite(distortion[k]))
      return badValue(kDistortion[k], distortion[k], "must be finite");
  }
  return std::string();
}

// A negative baseline passes; only zero and non-finite values are refused.
std::string checkBaseline(double baseline) {
  if (!std::isfinite(baseline) || baseline == 0.0)
    return badValue("baseline", baseline, "must be finite and non-zero");
  return std::string();
}

// Checks, in order: every entry is finite, each rotation row has unit length, the rows are
// pairwise orthogonal, the determinant is positive, and the pattern lies in front of the cameras.
// The geometric tests use a tolerance of 1e-3. For example, rows (1,0,0), (0,1,0) and (0,0,-1)
// pass the length and angle tests but fail on det = -1.
std::string checkPatternPose(const double* R, const double* T) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(R[i])) {
      return "rotation row " + std::to_string(i / 3 + 1) + " holds " + formatValue(R[i]) +
             " (must be finite)";
    }
  }
  static const char* const kAxis[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(T[i]))
      return badValue((std::string("translation ") + kAxis[i]).c_str(), T[i], "must be finite");
  }
  // Rows of a rotation are orthonormal; a row written with six digits is good to 1e-6.
  const double kTolerance = 1e-3;
  for (int i = 0; i < 3; ++i) {
    const double* a = R + 3 * i;
    const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    if (std::fabs(length - 1.0) > kTolerance) {
      return "rotation row " + std::to_string(i + 1) + " has length " + formatValue(length) +
             " (a rotation's rows have length 1)";
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      const double* a = R + 3 * i;
      const double* b = R + 3 * j;
      const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
      if (std::fabs(dot) > kTolerance) {
        return "rotation rows " + std::to_string(i + 1) + " and " + std::to_string(j + 1) +
               " are not at right angles (their dot product is " + formatValue(dot) + ")";
      }
    }
  }
  // The determinant is expanded along the first row.
  const double det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                     R[2] * (R[3] * R[7] - R[4] * R[6]);
  if (!(det > 0.0)) {
    return "rotation determinant = " + formatValue(det) +
           " (a mirror, not a rotation: the determinant must be +1)";
  }
  // T[2] is the pattern's depth in camera coordinates; zero counts as behind.
  if (!(T[2] > 0.0)) {
    return badValue("translation z", T[2],
                    "the pattern lies behind the cameras: it must be above 0");
  }
  return std::string();
}

// clear releases any frame array and zeroes the intrinsics. setFrameCount(1) then allocates one
// identity frame and points R and T at it.
Camera::Camera() {
  clear(false);
  setFrameCount(1);
}

Camera::~Camera() { clear(true); }

// Only the intrinsics and frames are reset here; width, height, modelType, useDistortion and Pmat
// keep their values.
void Camera::clear(bool /*releaseFrames*/) {
  fc[0] = fc[1] = 0.0;
  cc[0] = cc[1] = 0.0;
  skew = 0.0;
  for (double& d : distortion) d = 0.0;
  R = nullptr;
  T = nullptr;
  // Dropping the array without freeing it would only leak it.
  std::free(frames);
  frames = nullptr;
  frameCount = 0;
  currentFrame = 0;
}

// A count below 1 is raised to 1. The array is reallocated only when the count changes or no array
// exists. Either way every frame is reset to identity and frame 0 is selected. If malloc fails,
// frameCount becomes 0 and R and T become null.
void Camera::setFrameCount(int32_t n) {
  if (n < 1) n = 1;
  if (n != frameCount || frames == nullptr) {
    std::free(frames);
    frames = static_cast<double*>(std::malloc(sizeof(double) * kFrameSize * n));
    frameCount = frames != nullptr ? n : 0;
  }
  for (int32_t i = 0; i < frameCount; ++i) setIdentityFrame(frames + i * kFrameSize);
  currentFrame = 0;
  R = frames;
  T = frames != nullptr ? frames + 9 : nullptr;
}

// An out-of-range index is ignored, and the current frame stays selected.
void Camera::selectFrame(int32_t i) {
  if (i < 0 || i >= frameCount) return;
  currentFrame = i;
  R = frames + i * kFrameSize;
  T = R + 9;
}

// A negative index means the current frame, and an index past the end gives null. For example,
// getR(-1) returns R, and getR(frameCount) returns nullptr.
double* Camera::getR(int32_t i) {
  if (i < 0) return R;
  if (i >= frameCount) return nullptr;
  return frames + i * kFrameSize;
}

double* Camera::getT(int32_t i) {
  if (i < 0) return T;
  if (i >= frameCount) return nullptr;
  return frames + i * kFrameSize + 9;
}

// Nothing is written for an index past the end; a negative index writes into the current frame.
void Camera::setRotation(int32_t i, const double* rotation) {
  double* r = getR(i);
  if (r == nullptr) return;
  for (int k = 0; k < 9; ++k) r[k] = rotation[k];
}

void Camera::setTranslation(int32_t i, const double* translation) {
  double* t = getT(i);
  if (t == nullptr) return;
  for (int k = 0; k < 3; ++k) t[k] = translation[k];
}

// Computes the camera centre in world coordinates as -Rᵀ·T; r[k*3+j] reads R transposed. For
// example, with R the identity and T = (0,0,5), the result is (0,0,-5). An index outside
// 0..frameCount-1 falls back to the current frame, and out is left untouched when no pose exists.
void Camera::getPosition(double* out, int32_t i) const {
  const double* r = R;
  const double* t = T;
  if (i >= 0 && i < frameCount) {
    r = frames + i * kFrameSize;
    t = r + 9;
  }
  if (r == nullptr || t == nullptr) return;
  for (int j = 0; j < 3; ++j) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) sum += r[k * 3 + j] * t[k];
    out[j] = -sum;
  }
}

void Camera::setIntrinsic(int32_t w, int32_t h, double fx, double fy, double s, double cx,
                          double cy, double k1, double k2, double p1, double p2, double k3) {
  width = w;
  height = h;
  fc[0] = fx;
  fc[1] = fy;
  skew = s;
  cc[0] = cx;
  cc[1] = cy;
  setDistortion(k1, k2, p1, p2, k3);
}

void Camera::setIntrinsic(int32_t w, int32_t h, const double* f, double s, const double* c,
                          const double* d) {
  setIntrinsic(w, h, f[0], f[1], s, c[0], c[1], d[0], d[1], d[2], d[3], d[4]);
}

// The model is chosen by value. k1 == 0 means no distortion even when other terms are set, so k1 =
// 0 with p1 = 0.01 gives ' '. k1 below 0.0001 with every other term zero gives 'I'; negative k1
// counts as below. Anything else gives 'S'; for example, k1 = 0.2 gives 'S'.
void Camera::setDistortion(double k1, double k2, double p1, double p2, double k3) {
  distortion[0] = k1;
  distortion[1] = k2;
  distortion[2] = p1;
  distortion[3] = p2;
  distortion[4] = k3;
  if (k1 == 0.0)
    modelType = ' ';
  else if (k1 < 0.0001 && k2 == 0.0 && p1 == 0.0 && p2 == 0.0 && k3 == 0.0)
    modelType = 'I';
  else
    modelType = 'S';
}

// Builds P = K·[R|T] as a row-major 3×4 matrix, with the skew in K's first row.
void Camera::composeProjection(double* out) const {
  const double K[9] = {fc[0], skew, cc[0], 0.0, fc[1], cc[1], 0.0, 0.0, 1.0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += K[i * 3 + k] * (j < 3 ? R[k * 3 + j] : T[k]);
      out[i * 4 + j] = sum;
    }
  }
}

// Pmat is left unchanged when no pose exists. The return value is T, not Pmat.
double* Camera::updateProjection() {
  if (R != nullptr && T != nullptr) composeProjection(Pmat);
  return T;
}

// Radial factor 1 + k1·r² + k2·r⁴ + k3·r⁶, plus tangential terms, all on normalised coordinates.
// For example, x = 0.1, y = 0 and k1 = 0.2 give r² = 0.01 and radial = 1.002, so x becomes 0.1002.
void Camera::distortStandard(double& x, double& y) const {
  const double k1 = distortion[0], k2 = distortion[1], p1 = distortion[2], p2 = distortion[3],
               k3 = distortion[4];
  const double r2 = x * x + y * y;
  double radial = 1.0 + k1 * r2 + k2 * r2 * r2;
  if (k3 != 0.0) radial += k3 * r2 * r2 * r2;
  double dx = 0.0, dy = 0.0;
  if (p1 != 0.0) {  // p2 alone has no effect
    dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
  }
  const double xd = x * radial + dx;
  const double yd = y * radial + dy;
  x = xd;
  y = yd;
}

// A point with zero depth is taken as already normalised. 'S' distorts normalised coordinates
// before K is applied. 'I' works in pixels after K, with rd = r / sqrt(1 + 2·k·r²). For example, k
// = 1e-6 and du = 300 give q = 1.18, so du becomes about 276.2.
void Camera::project(const double* Xc, double* uv) const {
  double x = Xc[0], y = Xc[1];
  if (Xc[2] != 0.0) {
    x = Xc[0] / Xc[2];
    y = Xc[1] / Xc[2];
  }
  if (useDistortion && modelType == 'S') distortStandard(x, y);
  double u = fc[0] * x + skew * y + cc[0];
  double v = fc[1] * y + cc[1];
  if (useDistortion && modelType == 'I') {
    const double du = u - cc[0], dv = v - cc[1];
    const double r2 = du * du + dv * dv;
    double q = 1.0 + 2.0 * distortion[0] * r2;
    // The floor keeps the square root real and the divisor positive for strongly negative k.
    if (q < 0.0001) q = 0.0001;
    const double f = std::sqrt(q);
    u = cc[0] + du / f;
    v = cc[1] + dv / f;
  }
  uv[0] = u;
  uv[1] = v;
}

// Returns a normalised ray with z = 1; without intrinsics it prints an error and leaves ray
// untouched. For 'I' it applies the inverse formula with 1 - 2·k·r². For 'S' it divides once by
// the radial factor at the distorted point, using k1 and k2 only; undistortPoint iterates instead.
void Camera::unproject(const double* uv, double* ray) const {
  if (fc[0] == 0.0) {
    std::fprintf(stderr, "Error: Camera intrinsic parameters not set\n");
    return;
  }
  double x, y;
  if (modelType == 'I') {
    double u = uv[0], v = uv[1];
    if (useDistortion) {
      const double du = u - cc[0], dv = v - cc[1];
      const double r2 = du * du + dv * dv;
      double q = 1.0 - 2.0 * distortion[0] * r2;
      if (q < 0.0001) q = 0.0001;
      const double f = std::sqrt(q);
      u = cc[0] + du / f;
      v = cc[1] + dv / f;
    }
    y = (v - cc[1]) / fc[1];
    x = (u - cc[0] - skew * y) / fc[0];
  } else {
    y = (uv[1] - cc[1]) / fc[1];
    x = (uv[0] - cc[0] - skew * y) / fc[0];
    if (useDistortion && distortion[0] != 0.0 && modelType == 'S') {
      const double r2 = x * x + y * y;
      const double radial = 1.0 + distortion[0] * r2 + distortion[1] * r2 * r2;
      x /= radial;
      y /= radial;
    }
  }
  ray[0] = x;
  ray[1] = y;
  ray[2] = 1.0;
}

// Removes distortion whatever useDistortion says. 'I' has a closed form that fails when q ≤ 0:
// with k = 1e-6 and a radius of 800 pixels, q = 1 - 1.28 < 0 and the result is false. uvOut is
// written only on success.
bool Camera::undistortPoint(const double* uvDistorted, double* uvOut) const {
  if (modelType == ' ') {
    uvOut[0] = uvDistorted[0];
    uvOut[1] = uvDistorted[1];
    return true;
  }
  if (modelType == 'I') {
    const double du = uvDistorted[0] - cc[0], dv = uvDistorted[1] - cc[1];
    const double q = 1.0 - 2.0 * distortion[0] * (du * du + dv * dv);
    if (!(q > 0.0)) return false;
    const double f = std::sqrt(q);
    uvOut[0] = cc[0] + du / f;
    uvOut[1] = cc[1] + dv / f;
    return true;
  }
  if (modelType != 'S') return false;
  if (distortion[0] == 0.0 && distortion[1] == 0.0 && distortion[2] == 0.0 &&
      distortion[3] == 0.0 && distortion[4] == 0.0) {
    uvOut[0] = uvDistorted[0];
    uvOut[1] = uvDistorted[1];
    return true;
  }
  if (!(fc[0] != 0.0 && fc[1] != 0.0)) return false;
  // Normalised distorted coordinates, then x = (x_d - tangential(x)) / radial(x) until it settles.
  const double yd = (uvDistorted[1] - cc[1]) / fc[1];
  const double xd = (uvDistorted[0] - cc[0] - skew * yd) / fc[0];
  double x = xd, y = yd;
  bool settled = false;
  // Fixed-point iteration x ← x + (xd − distort(x)), for at most 100 steps. It stops early when
  // the error is not finite or exceeds 1 in normalised units, and it settles once the error drops
  // below 1e-14.
  for (int i = 0; i < 100 && !settled; ++i) {
    double px = x, py = y;
    distortStandard(px, py);
    const double ex = xd - px, ey = yd - py;
    if (!std::isfinite(ex) || !std::isfinite(ey) || std::fabs(ex) + std::fabs(ey) > 1.0) break;
    x += ex;
    y += ey;
    settled = std::fabs(ex) + std::fabs(ey) < 1e-14;
  }
  if (!settled) {
    // Slow convergence near the edge of the model's range: accept what is within a thousandth
    // of a pixel.
    double px = x, py = y;
    distortStandard(px, py);
    // The remaining error is measured in pixels by scaling each axis by its focal length.
    if (!(std::hypot((xd - px) * fc[0], (yd - py) * fc[1]) < 1e-3)) return false;
  }
  uvOut[0] = fc[0] * x + skew * y + cc[0];
  uvOut[1] = fc[1] * y + cc[1];
  return true;
}

// On failure uvOut keeps whatever it held. Only the first failure per Camera prints a line, naming
// either a bad model type or a point out of range.
void Camera::undistortUV(const double* uvDistorted, double* uvOut) const {
  if (undistortPoint(uvDistorted, uvOut)) return;
  // One line per camera: a frame has hundreds of points.
  if (undistortReported_) return;
  undistortReported_ = true;
  if (modelType != 'I' && modelType != 'S') {
    std::cerr << "Error (Camera::undistortUV): invalid camera model type" << std::endl;
  } else {
    std::cerr << "Error (Camera::undistortUV): point outside the range of the distortion model"
              << std::endl;
  }
}

// Seven text keys are registered in the given section and read without fallback; Config errors
// always go to stderr because the fourth argument is true. A process failure returns false before
// anything changes.
bool Camera::readCameraConfigFile(const char* path, const char* section, bool readIntrinsic,
                                  bool readExtrinsic, bool verbose, std::string* error) {
  char resolution[80], intrinsic0[200], intrinsic1[200], distortionText[200];
  char extrinsic[3][200];
  Config config;
  config.addVariable(section, "CameraResolution", Config::String, resolution);
  config.addVariable(section, "CameraIntrinsic0", Config::String, intrinsic0);
  config.addVariable(section, "CameraIntrinsic1", Config::String, intrinsic1);
  config.addVariable(section, "CameraDistortion", Config::String, distortionText);
  config.addVariable(section, "CameraExtrinsic0", Config::String, extrinsic[0]);
  config.addVariable(section, "CameraExtrinsic1", Config::String, extrinsic[1]);
  config.addVariable(section, "CameraExtrinsic2", Config::String, extrinsic[2]);
  if (!config.process(path, section, false, true)) {
    if (verbose)
      std::printf("Error (Camera::readCameraConfigFile): cannot read camera parameters\n");
    return false;
  }

  // Only CameraIntrinsic0 is required; the resolution, the second intrinsic line and the
  // distortion line may be absent.
  if (readIntrinsic) {
    if (!config.isSet(section, "CameraIntrinsic0")) {
      if (verbose)
        std::printf(
            "Error (Camera::readCameraConfigFile): cannot read intrinsic camera parameters\n");
      return false;
    }
    // Values a line leaves out keep what the camera had.
    int w = width, h = height;
    // sscanf leaves unmatched outputs untouched. The blanks in the format match zero or more
    // white-space characters, so "640x480" is read as well as "640 x 480".
    std::sscanf(resolution, "%d x %d", &w, &h);
    double fx = fc[0], s = skew, cx = cc[0], ignored = 0.0, fy = fc[1], cy = cc[1];
    std::sscanf(intrinsic0, "%lf %lf %lf", &fx, &s, &cx);
    // The first number of CameraIntrinsic1 is parsed only to reach fy and cy, and is then ignored.
    std::sscanf(intrinsic1, "%lf %lf %lf", &ignored, &fy, &cy);
    double d[5] = {0, 0, 0, 0, 0};
    // count is the number of distortion values parsed, or EOF for an empty line. Missing values
    // stay 0.
    const int count =
        std::sscanf(distortionText, "%lf %lf %lf %lf %lf", &d[0], &d[1], &d[2], &d[3], &d[4]);
    // A value the geometry cannot use (a zero or non-finite focal length, say) would only fail
    // later, far from its cause, or stall the solvers: the camera keeps what it had.
    const double f[2] = {fx, fy}, c[2] = {cx, cy};
    // Validation comes before any assignment, so a rejected file leaves every intrinsic as it was.
    const std::string bad = checkCameraParameters(w, h, f, s, c, d, 5);
    if (!bad.empty()) {
      // Example: "cam.cfg: [Left] CameraIntrinsic0: focal length fx = 0 (must be finite and > 0)".
      const std::string line =
          std::string(path) + ": [" + section + "] " + keyOfBadValue(bad) + ": " + bad;
      // When error is given, the line is returned there and nothing is printed, whatever verbose
      // says.
      if (error != nullptr)
        *error = line;
      else
        std::fprintf(stderr, "Error (Camera::readCameraConfigFile): %s\n", line.c_str());
      return false;
    }
    width = w;
    height = h;
    // Files decide the model by how many numbers they give, not by their values.
    modelType = count >= 2 ? 'S' : 'I';
    fc[0] = fx;
    fc[1] = fy;
    cc[0] = cx;
    cc[1] = cy;
    skew = s;
    for (int k = 0; k < 5; ++k) distortion[k] = d[k];
  }

  if (readExtrinsic) {
    if (!config.isSet(section, "CameraExtrinsic0")) {
      if (verbose)
        std::printf(
            "Error (Camera::readCameraConfigFile): cannot read extrinsic camera parameters\n");
      return false;
    }
    // Line i holds row i of the rotation followed by component i of the translation. The values go
    // straight into the current frame through R and T.
    if (R != nullptr && T != nullptr) {
      for (int i = 0; i < 3; ++i) {
        std::sscanf(extrinsic[i], "%lf %lf %lf %lf", &R[i * 3], &R[i * 3 + 1], &R[i * 3 + 2],
                    &T[i]);
      }
    }
  }

  // Pmat is rebuilt even when only one of intrinsics or extrinsics was read.
  updateProjection();
  return true;
}

// Prints the camera position, K beside the current pose, and the distortion model. It warns when
// the stored Pmat differs from a fresh K·[R|T]. With more than one frame it lists every frame's
// translation and position, or its full pose.
void Camera::printInfo(const char* name, bool withRotations) const {
  double twc[3] = {0, 0, 0};
  getPosition(twc);
  std::printf("Camera information %s%s\n", name != nullptr ? " : " : "",
              name != nullptr ? name : "");
  std::printf("  Located at  Twc = [ %9.4f %9.4f %9.4f ]T  (%d x %d)\n", twc[0], twc[1], twc[2],
              width, height);
  std::printf("  Intrinsic parameters [K]    Extrinsic parameters [Rcw Tcw] (at frame %d)\n",
              currentFrame);
  const double K[9] = {fc[0], skew, cc[0], 0.0, fc[1], cc[1], 0.0, 0.0, 1.0};
  static const double zeros[12] = {};
  // When no pose exists, the pose is printed as zeros, so printing never dereferences null.
  const double* r = R != nullptr ? R : zeros;
  const double* t = T != nullptr ? T : zeros;
  for (int i = 0; i < 3; ++i) {
    std::printf("  [ %7.2f %7.2f %7.2f ] [ %9.4f %9.4f %9.4f %9.4f ]\n", K[i * 3], K[i * 3 + 1],
                K[i * 3 + 2], r[i * 3], r[i * 3 + 1], r[i * 3 + 2], t[i]);
  }
  if (modelType == 'I') {
    std::printf("  Distortion model : Invertible  rd = r / sqrt(1 + 2*k*r^2) \n");
    // 90000 is 300², so this shows the scale at a 300-pixel radius; for example, k = 1e-6 gives
    // about 0.92.
    std::printf("    [ %g ]  1/sqrt(1+2*k*300^2) = %.2f\n", distortion[0],
                1.0 / std::sqrt(1.0 + 2.0 * distortion[0] * 90000.0));
  } else {
    std::printf("  Distortion model : Standard  \n");
    std::printf("    [ %9.4f %9.4f (%9.4f %9.4f) %9.4f ]\n", distortion[0], distortion[1],
                distortion[2], distortion[3], distortion[4]);
  }
  if (fc[0] != 0.0 && fc[1] != 0.0 && R != nullptr && T != nullptr) {
    double p[12];
    composeProjection(p);
    // Only rows 1 and 3 of the 3×4 matrix are compared, with a tolerance of 1e-4.
    const int checked[7] = {0, 1, 2, 8, 9, 10, 11};
    bool differs = false;
    for (int k : checked) differs = differs || std::fabs(Pmat[k] - p[k]) > 0.0001;
    if (differs) std::printf("    Warning: Pmat does not agree with the parameters. \n");
  }
  if (frameCount > 1) {
    if (!withRotations) {
      std::printf("  Camera motion [Tcw] : %d / total %d frames\n", currentFrame, frameCount);
      for (int32_t f = 0; f < frameCount; ++f) {
        const double* fr = frames + f * kFrameSize;
        double pos[3];
        getPosition(pos, f);
        std::printf("    frame %02d  Tcw=(%7.3f %7.3f %7.3f)  Twc=(%7.3f %7.3f %7.3f) \n", f, fr[9],
                    fr[10], fr[11], pos[0], pos[1], pos[2]);
      }
    } else {
      std::printf("  Camera motion [Rcw Tcw] : %d / total %d frames\n", currentFrame, frameCount);
      for (int32_t f = 0; f < frameCount; ++f) {
        const double* fr = frames + f * kFrameSize;
        for (int i = 0; i < 3; ++i) {
          const double len = std::sqrt(fr[i * 3] * fr[i * 3] + fr[i * 3 + 1] * fr[i * 3 + 1] +
                                       fr[i * 3 + 2] * fr[i * 3 + 2]);
          // The break prints at most one warning per frame, and the matrix is printed anyway; the
          // tolerance here is 1e-4, tighter than checkPatternPose's 1e-3.
          if (std::fabs(len - 1.0) > 0.0001) {
            std::printf("    frame %d : invalid rotation\n", f);
            break;
          }
        }
        std::printf("    frame %d \n", f);
        for (int i = 0; i < 3; ++i) {
          std::printf("    [ %12.7f %12.7f %12.7f %12.7f ]\n", fr[i * 3], fr[i * 3 + 1],
                      fr[i * 3 + 2], fr[9 + i]);
        }
      }
    }
  }
}
