// The stereo rig's frame and the plane geometry both estimators share: a camera's coordinates
// carried into the rig frame and back, a homography applied to a point, and the point of the
// pattern plane seen at a reference pixel.
#pragma once

#include <cstdint>
#include <vector>

class Camera;

// Rotation (row-major) and translation carrying one camera's coordinates into the rig frame.
struct RigTransform {
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double T[3] = {0, 0, 0};
};

// The rig frame is midway between the cameras, x from the left camera towards the right one:
// the left camera sits at -baseline/2, the right at +baseline/2, both looking the same way.
RigTransform rigShift(double x);

// Pose object → camera (R, T) carried into the rig frame (Rr, Tr), and back. The products are
// summed in index order.
void cameraToRig(const RigTransform& rig, const double* R, const double* T, double* Rr, double* Tr);
void rigToCamera(const RigTransform& rig, const double* Rr, const double* Tr, double* R, double* T);

// (x, y) through the homography H (row-major); false when the point maps to or behind the line
// at infinity (w <= 1e-12) or off to a non-finite position.
bool mapHomography(const double* H, double x, double y, double* u, double* v);
// The local affine map of H at (x, y): the Jacobian J = [a b; c d] (row-major) and, when asked,
// the image (u, v) of the point. Both are written in any case; false when the point maps to or
// behind the line at infinity (w <= 1e-12) or J is not finite.
bool homographyJacobian(const double* H, double x, double y, double* J, double* u = nullptr,
                        double* v = nullptr);

// Pixel without lens distortion, as the camera's model defines it; false where the model has no
// inverse. Cameras without distortion return the pixel itself.
bool undistortPixel(const Camera& camera, const double* uv, double* out);
// Object coordinates of the point of the pattern plane (object y = 0) seen at reference pixel uv
// by a camera that sees the pattern at (Rcf, Tcf); false when the viewing ray misses the plane.
bool patternPoint(const Camera& camera, const double* Rcf, const double* Tcf, const double* uv,
                  double* out);

// (x, y) through the affine map A (a00, a01, a10, a11) and shift b about the centre c of the
// region (x, y, w, h, integer halves): c + A·(p − c) + b.
void mapAboutCentre(const double* A, const double* b, const int32_t* region, double x, double y,
                    double* u, double* v);

// Reprojection RMS (pixels) of object points (3 each) against image points (2 each) under the
// pose object → rig (R, T), seen by a camera whose coordinates map to the rig by toRig; a point
// behind the camera counts as 1e4 pixels off each way. NaN without points.
double reprojectionRms(const Camera& camera, const RigTransform& toRig, const double* R,
                       const double* T, const std::vector<double>& object,
                       const std::vector<double>& image);
