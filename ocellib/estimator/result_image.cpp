// Result pictures: reference and scene with matches, the pattern outline and the pose axes.
#include "estimator/result_image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/image_drawer.h"

namespace {

// Adds one half and truncates toward zero, so 2.5 gives 3 and 2.4 gives 2; arrow anchor points are
// snapped to whole pixels with it.
double whole(double v) { return std::trunc(v + 0.5); }

// Fills a convex polygon: every pixel whose centre lies inside (or on) all edges, either
// winding. The drawer's scanline triangles leave shapes with a horizontal top edge empty (an
// arrow along the image x axis), so the arrows are filled here.
void fillConvex(PXT::Image* out, const double (*p)[2], int n, int red, int green, int blue) {
  // Bounding box of the polygon, started from vertex 0 so n must be at least 1.
  double x0 = p[0][0], x1 = p[0][0], y0 = p[0][1], y1 = p[0][1];
  for (int i = 1; i < n; ++i) {
    x0 = std::min(x0, p[i][0]);
    x1 = std::max(x1, p[i][0]);
    y0 = std::min(y0, p[i][1]);
    y1 = std::max(y1, p[i][1]);
  }
  // A box wholly outside the image draws nothing; otherwise it is clamped to the pixel range
  // before scanning.
  if (!(x1 >= 0 && y1 >= 0 && x0 < out->width && y0 < out->height)) return;
  const int ix0 = std::max(0, static_cast<int>(std::floor(x0)));
  const int ix1 = std::min(out->width - 1, static_cast<int>(std::ceil(x1)));
  const int iy0 = std::max(0, static_cast<int>(std::floor(y0)));
  const int iy1 = std::min(out->height - 1, static_cast<int>(std::ceil(y1)));
  const int bytes = out->bpp;
  // Writes bytes 0, 1, 2 of each pixel as red, green, blue, so images with fewer than three bytes
  // per pixel are left untouched.
  if (bytes < 3) return;
  for (int y = iy0; y <= iy1; ++y) {
    uint8_t* row = out->row(y);
    for (int x = ix0; x <= ix1; ++x) {
      bool pos = true, neg = true;
      for (int i = 0; i < n; ++i) {
        const double* a = p[i];
        const double* b = p[(i + 1) % n];
        // The sign of this cross product tells which side of edge a→b the pixel lies on. A pixel
        // is filled when every sign is non-negative (one winding) or every sign is non-positive
        // (the other). The 1e-9 tolerance counts points on an edge as inside.
        const double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
        pos = pos && cross >= -1e-9;
        neg = neg && cross <= 1e-9;
      }
      if (pos || neg) {
        row[x * bytes] = static_cast<uint8_t>(red);
        row[x * bytes + 1] = static_cast<uint8_t>(green);
        row[x * bytes + 2] = static_cast<uint8_t>(blue);
      }
    }
  }
}

// The angle is counterclockwise from +x with image y pointing down, hence -sin; n is perpendicular
// to d. The shaft is a rectangle of half-width 2% of the length, running to 85% of it. The head is
// a triangle of half-width 6% at its base. Example: from (10,20), length 100, angle 0: e=(95,20),
// tip=(110,20), shaft rows 18–22, head base rows 14–26.
void drawFilledArrow(PXT::Image* out, double x, double y, double length, double angle, int red,
                     int green, int blue) {
  const double s[2] = {whole(x), whole(y)};
  const double d[2] = {std::cos(angle), -std::sin(angle)};
  const double n[2] = {std::sin(angle), std::cos(angle)};
  const double tip[2] = {whole(s[0] + length * d[0]), whole(s[1] + length * d[1])};
  const double e[2] = {whole(s[0] + 0.85 * length * d[0]), whole(s[1] + 0.85 * length * d[1])};
  const double hw = 0.02 * length, hh = 0.06 * length;
  const double q0[2] = {s[0] + hw * n[0], s[1] + hw * n[1]};
  const double q1[2] = {e[0] + hw * n[0], e[1] + hw * n[1]};
  const double q2[2] = {e[0] - hw * n[0], e[1] - hw * n[1]};
  const double q3[2] = {s[0] - hw * n[0], s[1] - hw * n[1]};
  const double shaft[4][2] = {{q0[0], q0[1]}, {q1[0], q1[1]}, {q2[0], q2[1]}, {q3[0], q3[1]}};
  fillConvex(out, shaft, 4, red, green, blue);
  const double head[3][2] = {
      {e[0] + hh * n[0], e[1] + hh * n[1]}, {e[0] - hh * n[0], e[1] - hh * n[1]}, {tip[0], tip[1]}};
  fillConvex(out, head, 3, red, green, blue);
}

}  // namespace

void drawPoseAxes(PXT::Image* out, const Camera& camera, const double* R, const double* T,
                  double length, double offsetX, double offsetY) {
  // With a missing image, rotation or translation, nothing is drawn.
  if (out == nullptr || out->data == nullptr || R == nullptr || T == nullptr) return;
  // Also rejects NaN depth, because the comparison is false.
  if (!(T[2] > 0)) return;
  double origin[2], ends[2][2];
  camera.project(T, origin);
  for (int a = 0; a < 2; ++a) {
    // Columns 0 and 2 of the row-major R are the object's x and z axes in camera coordinates. Each
    // endpoint is T plus length times that column.
    const int col = a == 0 ? 0 : 2;
    const double p[3] = {T[0] + length * R[col], T[1] + length * R[3 + col],
                         T[2] + length * R[6 + col]};
    camera.project(p, ends[a]);
  }
  for (int a = 0; a < 2; ++a) {
    const double ex = ends[a][0] - origin[0], ey = ends[a][1] - origin[1];
    const double L = std::sqrt(ex * ex + ey * ey);
    double dx = 0.0, dy = 0.0;
    if (L != 0.0) {
      dx = ex / L;
      // This gives a unit screen direction with y flipped upward. The branches rebuild the full
      // angle from asin. For example, dx=-0.6, dy=0.8 gives π-0.927=2.214, whose cosine is -0.6. A
      // zero length leaves dx=dy=0 and gives angle -π with a zero-length arrow.
      dy = -ey / L;  // y up
    }
    double angle;
    if (dx > 0) {
      angle = std::asin(dy);
    } else if (dy > 0) {
      angle = M_PI - std::asin(dy);
    } else {
      angle = -M_PI - std::asin(dy);
    }
    // A non-finite projection skips only that axis.
    if (!std::isfinite(L) || !std::isfinite(angle)) continue;
    if (a == 0) {
      drawFilledArrow(out, offsetX + origin[0], offsetY + origin[1], L, angle, 255, 0, 0);
    } else {
      drawFilledArrow(out, offsetX + origin[0], offsetY + origin[1], L, angle, 0, 255, 0);
    }
  }
}

void drawMatches(PXT::Image* dst, const std::vector<PixelPair>& pairs, double refOx, double refOy,
                 double sceneOx, double sceneOy) {
  // Each pair's reference end is shifted by the reference offset and its scene end by the scene
  // offset.
  if (dst == nullptr || pairs.empty()) return;
  PXT::ImageDrawer drawer(dst);
  for (const PixelPair& p : pairs) {
    drawer.drawLine(p.ref[0] + refOx, p.ref[1] + refOy, p.scene[0] + sceneOx, p.scene[1] + sceneOy,
                    0, 255, 0);
  }
}

void drawOutlines(PXT::Image* dst, const CameraResult& drawn, double ox, double oy,
                  const uint8_t* colour) {
  if (dst == nullptr) return;
  // The default edge colours are red, green, blue and grey, for edges 0→1, 1→2, 2→3 and 3→0.
  static const int colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {80, 80, 80}};
  PXT::ImageDrawer drawer(dst);
  const bool show[2] = {drawn.outline, drawn.box};
  const double(*quads[2])[2] = {drawn.outlineCorners, drawn.boxCorners};
  for (int k = 0; k < 2; ++k) {
    if (!show[k]) continue;
    const double(*q)[2] = quads[k];
    // The outline (k=0) is drawn 1 pixel wide and the box 3; each quad is closed by joining corner
    // 3 back to 0.
    drawer.lineWidth = k == 0 ? 1.0 : 3.0;
    for (int i = 0; i < 4; ++i) {
      const int j = (i + 1) % 4;
      const int c[3] = {colour ? colour[0] : colours[i][0], colour ? colour[1] : colours[i][1],
                        colour ? colour[2] : colours[i][2]};
      drawer.drawLine(q[i][0] + ox, q[i][1] + oy, q[j][0] + ox, q[j][1] + oy, c[0], c[1], c[2]);
    }
  }
}

bool composeCameraPicture(const CameraPicture& in, bool showFeatures, PXT::Image* out) {
  // Always reports true; a null output draws nothing.
  if (out == nullptr) return true;
  const SIFTpp& reference = *in.reference;
  const SIFTpp& scene = *in.scene;
  const PXT::Image& ref = reference.image;
  const PXT::Image& scn = scene.image;
  const bool haveRef = ref.width > 0 && ref.data != nullptr;
  const bool haveScene = scn.width > 0 && scn.data != nullptr;
  const int32_t* region = reference.region;
  // The part of the reference that is drawn: its region, or all of it when the region is empty.
  const bool regionEmpty = region[2] <= 0 || region[3] <= 0;
  const int32_t wholeRef[4] = {0, 0, ref.width, ref.height};
  const int32_t* refRect = regionEmpty ? wholeRef : region;
  const CameraResult& drawn = *in.drawn;

  if (haveRef && haveScene) {
    // A reference that holds the scene gets a canvas twice its size. It is stacked vertically when
    // wider than 4:3 (800×400: 800>533 gives 800×800, scene at y=400) and side by side otherwise
    // (640×480 gives 1280×480, scene at x=640).
    const bool notNarrowed = ref.width == region[2] || region[3] == 0;
    int refOx = 0, refOy = 0, sceneOx = 0, sceneOy = 0, w, h;
    if (notNarrowed && ref.width >= scn.width && ref.height >= scn.height) {
      if (ref.width > ref.height * 4 / 3) {
        w = ref.width;
        h = 2 * ref.height;
        sceneOy = ref.height;
      } else {
        w = 2 * ref.width;
        h = ref.height;
        sceneOx = ref.width;
      }
    } else {
      w = scn.width;
      h = scn.height;
      // The canvas is the scene's size. The negative offsets move the reference region to the
      // canvas origin, so its features and match ends, given in reference-image coordinates, land
      // on the drawn region.
      refOx = regionEmpty ? 0 : -region[0];
      refOy = regionEmpty ? 0 : -region[1];
    }
    // Sets the canvas to PIXEL_RGB (the final argument presumably clears it). Drawing order
    // matters: scene first, then the reference over it, then matches, outlines and axes on top.
    out->create(w, h, PXT::PIXEL_RGB, true);
    scene.drawImage(out, sceneOx, sceneOy);
    if (showFeatures) scene.drawFeatures(out, sceneOx, sceneOy);
    reference.drawImage(out, refOx + refRect[0], refOy + refRect[1], refRect);
    if (showFeatures) reference.drawFeatures(out, refOx, refOy);
    drawMatches(out, drawn.pairs, refOx, refOy, sceneOx, sceneOy);
    drawOutlines(out, drawn, sceneOx, sceneOy, in.outlineColour);
    // The reference pose axes follow the reference offsets; scene axes are drawn only when the
    // result carries them.
    drawPoseAxes(out, *in.camera, in.Rcf, in.Tcf, 0.12, refOx, refOy);
    if (drawn.axes) drawPoseAxes(out, *in.camera, drawn.axesR, drawn.axesT, 0.12, sceneOx, sceneOy);
  } else if (haveRef) {
    out->create(ref.width, ref.height, PXT::PIXEL_RGB, true);
    reference.drawImage(out, 0, 0);
    if (showFeatures) reference.drawFeatures(out, 0, 0);
    drawPoseAxes(out, *in.camera, in.Rcf, in.Tcf, 0.12, 0, 0);
  } else if (haveScene) {
    out->create(scn.width, scn.height, PXT::PIXEL_RGB, true);
    scene.drawImage(out, 0, 0);
    if (showFeatures) scene.drawFeatures(out, 0, 0);
  }
  return true;
}

bool composeStereoPicture(const CameraPicture* const* cameras, bool showFeatures, PXT::Image* out) {
  if (out == nullptr) return true;
  PXT::Image pictures[2];  // left, right
  const bool use[2] = {cameras[0] != nullptr, cameras[1] != nullptr};
  // Each present camera's picture is composed separately. Right is built before left.
  for (int k = 1; k >= 0; --k) {
    if (!use[k]) continue;
    composeCameraPicture(*cameras[k], showFeatures, &pictures[k]);
    PXT::Image& p = pictures[k];
    const int32_t camWidth = cameras[k]->camera->width;
    // A picture exactly twice its camera's width keeps only columns 0 to camWidth-1.
    if (p.data != nullptr && camWidth > 0 && p.width == 2 * camWidth) {
      PXT::Image half(camWidth, p.height, PXT::PIXEL_RGB, false);
      p.copyRegion(0, 0, camWidth, p.height, &half, 0, 0);
      PXT::swap(p, half);
    }
  }
  if (use[0] && use[1]) {
    const PXT::Image& l = pictures[0];
    const PXT::Image& r = pictures[1];
    // The left picture sets the canvas height, and a taller right picture is cut to it.
    out->create(l.width + r.width, l.height, PXT::PIXEL_RGB, true);
    if (out->data == nullptr) return true;
    if (l.data) l.copyRegion(0, 0, l.width, l.height, out, 0, 0);
    if (r.data) r.copyRegion(0, 0, r.width, std::min(r.height, l.height), out, l.width, 0);
  } else {
    // With one camera, its picture is moved into out by swapping. With none, out receives the
    // empty pictures[1].
    PXT::swap(*out, pictures[use[0] ? 0 : 1]);
  }
  return true;
}
