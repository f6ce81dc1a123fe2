// Pinhole camera: image size, intrinsic matrix K, one of two lens distortion models, and a
// sequence of extrinsic frames (Rcw, Tcw: world to camera), with Pmat = K [R | T] beside them.
//
// The camera owns its frames array (malloc/free); R and T point into it at the current frame.
// A Camera is not copied.
#pragma once

#include <cstdint>
#include <string>

// Empty when a camera's parameters can be used; otherwise one phrase naming the first bad value,
// e.g. "focal length fx = nan (must be finite and > 0)". Checks: width, height > 0; fx, fy finite
// and > 0; skew finite; principal point finite and inside the image (0 <= cx <= width,
// 0 <= cy <= height); the first nDistortion distortion values finite.
std::string checkCameraParameters(int width, int height, const double* fc, double skew,
                                  const double* cc, const double* distortion, int nDistortion);
// Empty when usable; otherwise e.g. "baseline = 0 (must be finite and non-zero)".
std::string checkBaseline(double baseline);
// Empty when (R, T) can be the pose of a pattern in front of a camera (or of a rig whose
// cameras look along its z axis); otherwise one phrase naming the first fault, e.g. "rotation
// row 1 has length 2 (a rotation's rows have length 1)". Checks: all twelve values finite; rows
// of R of unit length and at right angles to each other (to 1e-3); determinant +1 (-1 is a
// mirror); T z above 0.
std::string checkPatternPose(const double* R, const double* T);

class Camera {
 public:
  int32_t width = 0;
  int32_t height = 0;
  double fc[2] = {0, 0};  // focal lengths fx, fy in pixels
  double cc[2] = {0, 0};  // principal point cx, cy
  double skew = 0.0;      // K(0, 1)
  // (k1, k2, p1, p2, k3) for the standard model; the invertible model uses only k = distortion[0].
  double distortion[5] = {0, 0, 0, 0, 0};
  char modelType = ' ';  // 'S' standard, 'I' invertible, ' ' none
  bool useDistortion = true;
  double* R = nullptr;       // Rcw of the current frame (9 doubles, row-major)
  double* T = nullptr;       // Tcw of the current frame (3 doubles)
  double* frames = nullptr;  // frameCount records of Rcw (9) then Tcw (3)
  int32_t frameCount = 0;
  int32_t currentFrame = 0;
  double Pmat[12] = {};  // K [R | T], row-major 3×4

  Camera();
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Zeroes fc, cc, skew and distortion and drops the frames (R, T null, no frames). The frames
  // array is always freed: the flag only exists for callers that expect it.
  void clear(bool releaseFrames);
  // Makes n frames (at least one), all identity rotation and zero translation; selects frame 0.
  void setFrameCount(int32_t n);
  // Ignored unless 0 <= i < frameCount.
  void selectFrame(int32_t i);
  // Write frame i (negative: the current frame); ignored for an index past the last frame.
  void setRotation(int32_t i, const double* rotation);
  void setTranslation(int32_t i, const double* translation);
  // Storage of frame i (negative: the current frame); null past the last frame.
  double* getR(int32_t i = -1);
  double* getT(int32_t i = -1);
  // out = Twc = -Rcwᵀ·Tcw of frame i (negative: the current frame).
  void getPosition(double* out, int32_t i = -1) const;

  void setIntrinsic(int32_t width, int32_t height, double fx, double fy, double skew, double cx,
                    double cy, double k1, double k2, double p1, double p2, double k3);
  void setIntrinsic(int32_t width, int32_t height, const double* fc, double skew, const double* cc,
                    const double* distortion);
  // Stores the five values and chooses the model: ' ' if k1 is 0, 'I' if k1 < 0.0001 and the
  // other four are 0, 'S' otherwise.
  void setDistortion(double k1, double k2, double p1, double p2, double k3);
  // Pmat = K [R | T]; returns T. Nothing else recomputes Pmat.
  double* updateProjection();

  // Pixel of the camera-coordinate point Xc (distortion applied when useDistortion is set).
  void project(const double* Xc, double* uv) const;
  // Normalised viewing ray (x, y, 1) of pixel uv; an approximate inverse for the standard model.
  void unproject(const double* uv, double* ray) const;
  // The undistorted pixel of uvDistorted under the camera's model: in closed form for the
  // invertible model, by fixed-point iteration for the standard one (all-zero coefficients, like
  // the blank model, leave the pixel as it is). False, uvOut unwritten, for a model type this
  // camera does not know and where the model has no inverse (1 - 2k·r² <= 0, or an iteration
  // that does not settle).
  bool undistortPoint(const double* uvDistorted, double* uvOut) const;
  // undistortPoint; where it fails uvOut is left unwritten and the failure is reported on stderr
  // once for this camera (not once per point).
  void undistortUV(const double* uvDistorted, double* uvOut) const;

  // Reads the camera keys of one section of a configuration file. Values a line does not supply
  // keep what the camera had. Messages of a missing file or key (with verbose) go to stdout.
  // Intrinsics that checkCameraParameters refuses leave the camera as it was and give false with
  // one line "PATH: [SECTION] KEY: phrase" in `error`, or, without `error`, on stderr after
  // "Error (Camera::readCameraConfigFile): ". `error` is written only for such a bad value.
  bool readCameraConfigFile(const char* path, const char* section, bool readIntrinsic,
                            bool readExtrinsic, bool verbose, std::string* error = nullptr);

  // Report on stdout.
  void printInfo(const char* name, bool withRotations) const;

 private:
  // undistortUV has reported a failure.
  mutable bool undistortReported_ = false;
  // Standard-model distortion of normalised coordinates.
  void distortStandard(double& x, double& y) const;
  // K [R | T] into out (12 doubles).
  void composeProjection(double* out) const;
};
