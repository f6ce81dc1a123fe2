#include "image/image_drawer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace PXT {

namespace {

// Lines longer than this are first clipped to the image; real overlays never come close, and
// it keeps a degenerate transform (a corner at 1e12) from looping for hours.
const double kMaxSteps = 1 << 22;

// Coordinates beyond this magnitude are treated as degenerate and not filled.
const double kMaxFillCoordinate = 1e8;

bool finite4(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Liang-Barsky clip of the segment to [xmin, xmax] x [ymin, ymax]; false when nothing is left.
bool clipSegment(double& x0, double& y0, double& x1, double& y1, double xmin, double ymin,
                 double xmax, double ymax) {
  const double dx = x1 - x0, dy = y1 - y0;
  double t0 = 0.0, t1 = 1.0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - xmin, xmax - x0, y0 - ymin, ymax - y0};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  const double ax = x0 + t0 * dx, ay = y0 + t0 * dy;
  x1 = x0 + t1 * dx;
  y1 = y0 + t1 * dy;
  x0 = ax;
  y0 = ay;
  return true;
}

// Slope dx/dy of an edge, 0 for a horizontal edge.
double edgeSlope(const double* from, const double* to) {
  return to[1] != from[1] ? (to[0] - from[0]) / (to[1] - from[1]) : 0.0;
}

}  // namespace

void ImageDrawer::plotPoint(double x, double y, int red, int green, int blue) {
  // trunc(x + 0.5) lands inside [0, width) exactly when x + 0.5 is in (-1, width); testing
  // in floating point first keeps far-away points from overflowing the integer conversion.
  const double fx = x + 0.5, fy = y + 0.5;
  if (!(fx > -1.0 && fx < target->width && fy > -1.0 && fy < target->height)) return;
  const int px = static_cast<int>(fx), py = static_cast<int>(fy);
  uint8_t* p = target->row(py) + static_cast<size_t>(px) * target->bpp;
  switch (target->type) {
    case PIXEL_GRAY:
      p[0] = static_cast<uint8_t>(red);
      break;
    case PIXEL_RGB:
    case PIXEL_RGBA:
      p[0] = static_cast<uint8_t>(red);
      p[1] = static_cast<uint8_t>(green);
      p[2] = static_cast<uint8_t>(blue);
      break;
    case PIXEL_BGR:
      p[0] = static_cast<uint8_t>(blue);
      p[1] = static_cast<uint8_t>(green);
      p[2] = static_cast<uint8_t>(red);
      break;
    default:
      printf("Error (PXT::ImageDrawer::drawLine): invalid pixel type\n");
      break;
  }
}

void ImageDrawer::plotLine(double x0, double y0, double x1, double y1, int red, int green,
                           int blue) {
  double dx = x1 - x0, dy = y1 - y0;
  if (std::max(std::fabs(dx), std::fabs(dy)) > kMaxSteps) {
    if (!clipSegment(x0, y0, x1, y1, -2.0, -2.0, target->width + 1.0, target->height + 1.0)) return;
    dx = x1 - x0;
    dy = y1 - y0;
  }
  long n;
  double stepX, stepY;
  if (std::fabs(dy) < std::fabs(dx)) {
    n = static_cast<long>(std::fabs(dx) + 0.5);
    stepX = dx > 0 ? 1.0 : -1.0;
    stepY = dy / std::fabs(dx);
  } else {
    n = static_cast<long>(std::fabs(dy) + 0.5);
    stepX = dy != 0 ? dx / std::fabs(dy) : 0.0;  // a zero-length line plots its start once
    stepY = dy > 0 ? 1.0 : -1.0;
  }
  double x = x0, y = y0;
  for (long i = 0; i <= n; ++i) {
    plotPoint(x, y, red, green, blue);
    x += stepX;
    y += stepY;
  }
}

void ImageDrawer::drawLine(double x0, double y0, double x1, double y1, int red, int green,
                           int blue) {
  if (red < 0) {
    red = r;
    green = g;
    blue = b;
  }
  if (target == nullptr || target->data == nullptr || !finite4(x0, y0, x1, y1)) return;
  plotLine(x0, y0, x1, y1, red, green, blue);
  if (!(lineWidth > 1)) return;

  // Thick lines: parallel copies every 0.125 pixel out to +-(lineWidth - 1) / 4.
  const double ex = -(y1 - y0), ey = x1 - x0;
  const double len = std::sqrt(ex * ex + ey * ey);
  if (!(len > 0)) return;  // a point has no normal; its one pixel is drawn
  const double nx = ex / len, ny = ey / len;
  const double w = lineWidth - 1;
  lineWidth = 1.0;
  for (double o = 0.25; o <= w / 2; o += 0.25) {
    const double sx = o / 2 * nx, sy = o / 2 * ny;
    plotLine(x0 + sx, y0 + sy, x1 + sx, y1 + sy, red, green, blue);
  }
  for (double o = 0.25; o <= w / 2; o += 0.25) {
    const double sx = o / 2 * nx, sy = o / 2 * ny;
    plotLine(x0 - sx, y0 - sy, x1 - sx, y1 - sy, red, green, blue);
  }
  lineWidth = w + 1;
}

void ImageDrawer::drawRect(double x0, double y0, double x1, double y1, int red, int green,
                           int blue) {
  drawLine(x0, y0, x0, y1, red, green, blue);
  drawLine(x0, y1, x1, y1, red, green, blue);
  drawLine(x1, y1, x1, y0, red, green, blue);
  drawLine(x1, y0, x0, y0, red, green, blue);
}

void ImageDrawer::drawQuad(double x0, double y0, double x1, double y1, double x2, double y2,
                           double x3, double y3, int red, int green, int blue) {
  drawLine(x0, y0, x1, y1, red, green, blue);
  drawLine(x1, y1, x2, y2, red, green, blue);
  drawLine(x2, y2, x3, y3, red, green, blue);
  drawLine(x3, y3, x0, y0, red, green, blue);
}

void ImageDrawer::drawQuad(const double* p0, const double* p1, const double* p2, const double* p3,
                           int red, int green, int blue) {
  if (p0 == nullptr || p1 == nullptr || p2 == nullptr || p3 == nullptr) return;
  drawQuad(p0[0], p0[1], p1[0], p1[1], p2[0], p2[1], p3[0], p3[1], red, green, blue);
}

void ImageDrawer::drawArrow(double x, double y, double length, double angle, int red, int green,
                            int blue, bool head) {
  const double sx = std::trunc(x + 0.5), sy = std::trunc(y + 0.5);
  const double tx = sx + std::trunc(length * std::cos(angle) + 0.5);
  const double ty = sy + std::trunc(length * std::sin(-angle) + 0.5);
  drawLine(sx, sy, tx, ty, red, green, blue);
  if (!head) return;
  const double barb = 0.85 * length;
  const double spread = 0.17453292519943295;  // 10 degrees
  for (double a : {angle + spread, angle - spread}) {
    const double bx = sx + std::trunc(barb * std::cos(a) + 0.5);
    const double by = sy + std::trunc(barb * std::sin(-a) + 0.5);
    drawLine(tx, ty, bx, by, red, green, blue);
  }
}

void ImageDrawer::fillTriangle(const double* p0, const double* p1, const double* p2, int c0, int c1,
                               int c2, int c3) {
  if (target == nullptr || target->data == nullptr || p0 == nullptr || p1 == nullptr ||
      p2 == nullptr)
    return;
  for (const double* p : {p0, p1, p2})
    if (!(std::fabs(p[0]) <= kMaxFillCoordinate && std::fabs(p[1]) <= kMaxFillCoordinate)) return;

  // Rotate the vertex order cyclically so that p0 is the top vertex.
  if (p1[1] < p0[1] && p1[1] < p2[1]) {
    const double* t = p0;
    p0 = p1;
    p1 = p2;
    p2 = t;
  } else if (p2[1] < p0[1] && p2[1] < p1[1]) {
    const double* t = p0;
    p0 = p2;
    p2 = p1;
    p1 = t;
  }
  const double yBottom = std::max(p1[1], p2[1]);
  const double yMid = std::min(p1[1], p2[1]);
  int y = static_cast<int>(p0[1] + 0.5);

  // Boundary a follows p0->p1 (then p1->p2), boundary b follows p0->p2 (then p2->p1).
  double sa, xa, sb, xb;
  if (p1[1] > p0[1]) {
    sa = (p1[0] - p0[0]) / (p1[1] - p0[1]);
    xa = p0[0] + (y - p0[1]) * sa;
  } else {
    sa = edgeSlope(p1, p2);
    xa = p1[0] + (y - p0[1] - (p1[1] - p0[1])) * sa;
  }
  if (p2[1] > p0[1]) {
    sb = (p2[0] - p0[0]) / (p2[1] - p0[1]);
    xb = p0[0] + (y - p0[1]) * sb;
  } else {
    sb = edgeSlope(p2, p1);
    xb = p2[0] + (y - p0[1] - (p2[1] - p0[1])) * sb;
  }

  const int c[4] = {c0, c1, c2, c3};
  // Only the pixel's own bytes are written, whatever its size.
  const int bytes = std::min<int>(target->bpp, 4);
  bool turned = false;
  for (; y <= yBottom && y < target->height; ++y) {
    // The boundary turns on the first row below the middle vertex. (Testing only the row
    // range yMid < y <= yMid + 1 would miss it when the first row already lies further down,
    // which rounding toward zero allows for triangles starting above the image.)
    if (!turned && y > yMid) {
      turned = true;
      if (y > p1[1]) {
        const double s = edgeSlope(p1, p2);
        xa += (y - yMid) * (s - sa);
        sa = s;
      } else if (y > p2[1]) {
        const double s = edgeSlope(p2, p1);
        xb += (y - yMid) * (s - sb);
        sb = s;
      }
    }
    if (y >= 0) {
      const double start = xa < 0 ? 0.0 : std::trunc(xa + 0.5);
      const double end = std::min(xb, target->width - 1.0);
      if (start <= end) {
        uint8_t* p = target->row(y) + static_cast<size_t>(start) * target->bpp;
        for (int x = static_cast<int>(start); x <= end; ++x, p += target->bpp)
          for (int k = 0; k < bytes; ++k)
            if (c[k] >= 0) p[k] = static_cast<uint8_t>(c[k]);
      }
    }
    xa += sa;
    xb += sb;
  }
}

void ImageDrawer::fillQuad(const double* p0, const double* p1, const double* p2, const double* p3,
                           int c0, int c1, int c2, int c3) {
  fillTriangle(p0, p1, p2, c0, c1, c2, c3);
  fillTriangle(p0, p2, p3, c0, c1, c2, c3);
}

}  // namespace PXT
