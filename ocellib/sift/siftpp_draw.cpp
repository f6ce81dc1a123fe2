// Overlays of a SIFTpp record: its working image pasted as grey, and its features as arrows.
#include <cstdint>

#include "image/image_drawer.h"
#include "sift/siftpp.h"

void SIFTpp::drawImage(PXT::Image* dst, int ox, int oy, const int32_t* rect) const {
  if (dst == nullptr || dst->data == nullptr || image.data == nullptr) return;
  if (image.type != PXT::PIXEL_FLOAT) return;
  const int32_t whole[4] = {0, 0, image.width, image.height};
  const int32_t* r = rect ? rect : whole;
  const int32_t rx = r[0], ry = r[1], rw = r[2], rh = r[3];
  if (!(ox + rw <= dst->width && oy + rh <= dst->height && dst->type == PXT::PIXEL_RGB)) return;
  for (int32_t i = 0; i < rh; ++i) {
    const int32_t sy = ry + i, dy = oy + i;
    // Pixels that fall outside either image are left out rather than read or written past the
    // ends of the blocks.
    if (sy < 0 || sy >= image.height || dy < 0) continue;
    const float* src = reinterpret_cast<const float*>(image.row(sy));
    uint8_t* out = dst->row(dy);
    for (int32_t j = 0; j < rw; ++j) {
      const int32_t sx = rx + j, dx = ox + j;
      if (sx < 0 || sx >= image.width || dx < 0) continue;
      const float v = src[sx] * 255;
      // Out-of-range values keep the low byte of their integer part; non-numbers give 0.
      const int64_t k = (v > -1e18f && v < 1e18f) ? static_cast<int64_t>(v) : 0;
      const uint8_t byte = static_cast<uint8_t>(k & 0xff);
      out[dx * 3 + 0] = byte;
      out[dx * 3 + 1] = byte;
      out[dx * 3 + 2] = byte;
    }
  }
}

void SIFTpp::drawFeatures(PXT::Image* dst, double ox, double oy) const {
  if (dst == nullptr) return;
  PXT::ImageDrawer drawer(dst);
  if (regionSet && region[2] > 0 && region[3] > 0) {
    const double x = region[0], y = region[1], w = region[2], h = region[3];
    drawer.setColor(0, 0, 255);
    drawer.drawRect(x + ox, y + oy, x + w + ox - 1, y + h + oy - 1);
  }
  for (int i = 0; i < featureCount(); ++i) {
    const float* f = feature(i);
    if (featureLink(f, FEATURE_MATCH) >= 0) {
      drawer.setColor(255, 0, 0);
    } else {
      drawer.setColor(255, 120, 120);
    }
    drawer.drawArrow(ox + f[FEATURE_X], oy + f[FEATURE_Y], 3 * f[FEATURE_SCALE],
                     -f[FEATURE_ORIENTATION], -1, -1, -1, true);
  }
}
