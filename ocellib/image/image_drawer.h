// A small raster drawer for result and debug images: lines, rectangles, quadrilaterals,
// arrows and filled triangles, in image pixel coordinates (x right, y down).
#pragma once

#include "image/image.h"

namespace PXT {

// Draws into GRAY (the byte receives r), RGB and RGBA (r, g, b; alpha untouched) and BGR
// targets (b, g, r, so colours look the same). Points outside the target are skipped. A colour
// argument r < 0 selects the drawer's current colour. Owns nothing; make one on the stack.
class ImageDrawer {
 public:
  int r = 255, g = 255, b = 255;  // current colour
  double lineWidth = 1.0;         // in pixels
  Image* target = nullptr;        // not owned

  explicit ImageDrawer(Image* target) : target(target) {}

  void setColor(int red, int green, int blue) {
    r = red;
    g = green;
    b = blue;
  }

  void drawLine(double x0, double y0, double x1, double y1, int red = -1, int green = -1,
                int blue = -1);
  // Edges (x0,y0)->(x0,y1)->(x1,y1)->(x1,y0)->(x0,y0).
  void drawRect(double x0, double y0, double x1, double y1, int red = -1, int green = -1,
                int blue = -1);
  // Edges p0->p1->p2->p3->p0.
  void drawQuad(double x0, double y0, double x1, double y1, double x2, double y2, double x3,
                double y3, int red = -1, int green = -1, int blue = -1);
  // The same with each corner given as a pointer to an (x, y) pair.
  void drawQuad(const double* p0, const double* p1, const double* p2, const double* p3,
                int red = -1, int green = -1, int blue = -1);
  // A shaft of `length` from (x, y) at `angle` (radians, counter-clockwise on screen) and,
  // with `head`, two barbs of 0.85 * length at +-10 degrees.
  void drawArrow(double x, double y, double length, double angle, int red = -1, int green = -1,
                 int blue = -1, bool head = true);
  // Scanline fill; c0..c3 are the values of the pixel's bytes in storage order, a negative one
  // leaving that byte as it is. The span runs from the p0-p1 side to the p0-p2 side, so the
  // vertex order decides whether the triangle is filled.
  void fillTriangle(const double* p0, const double* p1, const double* p2, int c0, int c1, int c2,
                    int c3 = -1);
  // fillTriangle(p0, p1, p2) followed by fillTriangle(p0, p2, p3).
  void fillQuad(const double* p0, const double* p1, const double* p2, const double* p3, int c0,
                int c1, int c2, int c3 = -1);

 private:
  void plotLine(double x0, double y0, double x1, double y1, int red, int green, int blue);
  void plotPoint(double x, double y, int red, int green, int blue);
};

}  // namespace PXT
