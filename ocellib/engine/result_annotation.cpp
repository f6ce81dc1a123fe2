/*
 * Turns one frame's result into text and writes it onto a 3-byte-per-pixel picture.
 * resultAnnotation picks one of three status forms (found with a pose line, refused with the
 * reason in words, or not found with an inlier count) and returns them as a ResultAnnotation.
 * annotateResultImage then draws that record on the picture's own memory: it dims a band in the
 * bottom left corner and writes the status, the pose and a legend in the cameras' outline colours.
 * The two functions share nothing but the record, so the record is built first and drawn second.
 */
#include "engine/result_annotation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "engine/engine.h"

// Held as R, G, B; pictureColour swaps each entry to B, G, R before drawing, with index 0 for the
// left camera and 1 for the right.
const uint8_t kOutlineColours[2][3] = {{255, 220, 0}, {255, 0, 255}};

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kScale = 0.5;
// Baseline spacing in pixels: line i sits at top + (i + 1) * 18.
constexpr int kLineHeight = 18;

// B, G, R as the picture holds it.
cv::Scalar pictureColour(const uint8_t* rgb) { return cv::Scalar(rgb[2], rgb[1], rgb[0]); }

}  // namespace

// For R = Rz(yaw) Ry(pitch) Rx(roll), R[6] is -sin(pitch), R[3]/R[0] is tan(yaw) and R[7]/R[8] is
// tan(roll). The clamp keeps asin defined when rounding pushes |R[6]| just past 1.
void rollPitchYawDegrees(const double R[9], double* roll, double* pitch, double* yaw) {
  const double deg = 180.0 / M_PI;
  *pitch = std::asin(std::max(-1.0, std::min(1.0, -R[6]))) * deg;
  *yaw = std::atan2(R[3], R[0]) * deg;
  *roll = std::atan2(R[7], R[8]) * deg;
}

ResultAnnotation resultAnnotation(const FrameResult& r, const EngineOptions& options) {
  ResultAnnotation a;
  char buf[160];
  if (r.found && r.pose) {
    a.found = true;
    a.status = r.tracked ? "found: tracked" : "found: detected";
    double roll, pitch, yaw;
    rollPitchYawDegrees(r.R, &roll, &pitch, &yaw);
    // Euclidean length of T, e.g. T = (0.3, 0, 0.4) gives 0.500.
    const double d = std::sqrt(r.T[0] * r.T[0] + r.T[1] * r.T[1] + r.T[2] * r.T[2]);
    std::snprintf(buf, sizeof buf, "distance %.3f m   roll %.1f  pitch %.1f  yaw %.1f deg", d, roll,
                  pitch, yaw);
    a.pose = buf;
    return a;
  }
  // Found (or seen only as a mirror image) but refused: the reason in words, e.g.
  // "refused: too oblique".
  if (r.found || r.noPose == NoPoseReason::MirroredView) {
    // A found frame still marked NotFound is worded as an implausible pose. Underscores become
    // spaces, so "too_oblique" reads "too oblique".
    std::string why = noPoseReasonName(
        r.noPose == NoPoseReason::NotFound ? NoPoseReason::ImplausiblePose : r.noPose);
    std::replace(why.begin(), why.end(), '_', ' ');
    a.status = "refused: " + why;
    return a;
  }
  // The best count over the searched cameras only, e.g. left 9 and right 5 give 9. With neither
  // camera searched it stays 0.
  int inliers = 0;
  for (const CameraResult* c : {&r.left, &r.right})
    if (c->searched) inliers = std::max(inliers, c->inliers);
  // Only the robust estimator has a threshold to name; the classic one reports the same count as
  // matches.
  if (options.estimator == Estimator::Robust)
    std::snprintf(buf, sizeof buf, "not found: %d inliers, %d needed", inliers,
                  options.robust.minInliers);
  else
    std::snprintf(buf, sizeof buf, "not found: %d matches", inliers);
  a.status = buf;
  return a;
}

void annotateResultImage(const ResultAnnotation& a, bool stereo, PXT::Image* picture) {
  // The text layout assumes 3 bytes per pixel; any other picture is left unchanged.
  if (picture == nullptr || picture->data == nullptr || picture->bpp != 3) return;
  // At least 200 pixels wide and 72 high (4 * 18), otherwise nothing is drawn.
  if (picture->width < 200 || picture->height < 4 * kLineHeight) return;
  // Wraps the picture's bytes with its row stride, so every drawing call below writes straight
  // into the picture.
  cv::Mat m(picture->height, picture->width, CV_8UC3, picture->data,
            static_cast<size_t>(picture->rowBytes));
  std::vector<std::string> lines{a.status};
  if (!a.pose.empty()) lines.push_back(a.pose);
  // Index 1 without a pose line and 2 with one; it lets the loop below draw the legend in colour.
  const int legendLine = static_cast<int>(lines.size());
  lines.push_back(stereo ? "outline: left camera   right camera" : "outline: left camera");
  int width = 0;
  for (const std::string& l : lines) {
    int base = 0;
    width = std::max(width, cv::getTextSize(l, kFont, kScale, 1, &base).width);
  }
  // Three lines give 3 * 18 + 6 = 60 pixels.
  const int height = static_cast<int>(lines.size()) * kLineHeight + 6;
  // At the bottom: the reference's picture takes the top left corner.
  const int top = std::max(0, m.rows - height);
  cv::Mat band = m(cv::Rect(0, top, std::min(width + 12, m.cols), m.rows - top));
  // The band is a view into the picture, so this scales the picture's own pixels in place.
  band *= 0.35;  // dimmed, the scene still shows through
  // B, G, R order: the first is green, the second red.
  const cv::Scalar statusColour = a.found ? cv::Scalar(80, 255, 80) : cv::Scalar(80, 80, 255);
  const cv::Scalar white(255, 255, 255);
  for (size_t i = 0; i < lines.size(); ++i) {
    const cv::Point at(6, top + static_cast<int>(i + 1) * kLineHeight);
    if (static_cast<int>(i) != legendLine) {
      cv::putText(m, lines[i], at, kFont, kScale, i == 0 ? statusColour : white, 1, cv::LINE_AA);
      continue;
    }
    // The legend: each camera's name in its outline colour.
    int base = 0;
    const std::string head = "outline: ";
    cv::putText(m, head, at, kFont, kScale, white, 1, cv::LINE_AA);
    // Each piece starts where the measured width of the previous one ends. The spaces in "left
    // camera   " keep the two names apart.
    int x = at.x + cv::getTextSize(head, kFont, kScale, 1, &base).width;
    for (int k = 0; k < (stereo ? 2 : 1); ++k) {
      const std::string name = k == 0 ? "left camera   " : "right camera";
      cv::putText(m, name, cv::Point(x, at.y), kFont, kScale, pictureColour(kOutlineColours[k]), 1,
                  cv::LINE_AA);
      x += cv::getTextSize(name, kFont, kScale, 1, &base).width;
    }
  }
}
