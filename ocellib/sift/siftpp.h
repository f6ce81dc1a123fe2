// SIFTpp: one working image (PIXEL_FLOAT), an optional region of interest and the SIFT feature
// list extracted from it. The feature list is a PIXEL_FLOAT image of 140 floats per row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "image/image.h"
#include "sift/sift_options.h"

struct SIFTppWorkspace;

// Layout of one feature row (140 floats).
enum SIFTFeatureField : int {
  FEATURE_X = 0,            // column in input-image pixels
  FEATURE_Y = 1,            // row in input-image pixels
  FEATURE_SCALE = 2,        // keypoint sigma in input-image pixels
  FEATURE_ORIENTATION = 5,  // radians, in [0, 2*pi]
  FEATURE_RATIO = 7,        // matcher scratch: best/second distance ratio
  FEATURE_DESCRIPTOR = 8,   // 128 values: 32 * row-bin + 8 * column-bin + orientation-bin
  FEATURE_MATCH = 136,      // matcher scratch: link to the partner in the other list
  FEATURE_NEXT = 137,       // matcher scratch: next scene feature of the same feature-map cell
  FEATURE_SIZE = 140,       // floats per feature
};

// Links between features (FEATURE_MATCH, FEATURE_NEXT) hold a row index, so that they survive
// on builds whose pointers do not fit a 32-bit float slot. The slot stores row + 1 as a float
// (exact for up to 2^24 - 1 rows); 0, the value after extraction, means "no link". A MATCH link
// indexes the other feature list, a NEXT link the same (scene) list.
const int32_t kMaxFeatureLinkRow = (1 << 24) - 2;

inline void setFeatureLink(float* feature, int slot, int32_t row) {
  feature[slot] = static_cast<float>(row + 1);
}
inline void clearFeatureLink(float* feature, int slot) { feature[slot] = 0.0f; }
// Row index the slot refers to, or -1 when it holds no link.
inline int32_t featureLink(const float* feature, int slot) {
  return static_cast<int32_t>(feature[slot]) - 1;
}

// Scale-space settings that extract() derives from its parameters.
struct SIFTppSettings {
  int firstOctave = 0;  // -1: the image is upsampled 2x first
  int numOctaves = 0;
  float sigman = 0;     // smoothing assumed present in the image
  float sigma0 = 0;     // smoothing of level 0 of the first octave
  float threshold = 0;  // peak threshold of the DoG
};

class SIFTpp {
 public:
  PXT::Image image;                  // the working image, PIXEL_FLOAT
  PXT::Image features;               // the feature list: width FEATURE_SIZE, one row per feature
  int32_t region[4] = {0, 0, 0, 0};  // x, y, w, h in image pixels
  bool verbose = false;              // print "[sift] " trace lines and the level files
  bool regionSet = false;            // the region restricts extraction
  // When set, only keypoints it accepts (image pixels) get an orientation and a descriptor;
  // the scale space is built over the whole image all the same.
  std::function<bool(float x, float y)> keepPoint;
  // Not part of the record's contract: worker threads for extraction (0 = one per core) and a
  // switch to the plain single-threaded code path that the optimised one must match bit for bit.
  int threads = 0;
  bool straightforward = false;
  // Keeps the scale-space memory (about 70 MB for a 640 x 480 image at the default settings)
  // and the worker threads from one extraction to the next, which spares the next extraction
  // of the same or a smaller size from faulting in fresh pages; false frees them after each.
  // With it, `clearFeatures` also keeps the block of the cleared list for the next extraction.
  // (An extraction into this record's own list always writes into that list's block.)
  bool keepWorkspace = true;

  SIFTpp();
  ~SIFTpp();
  SIFTpp(const SIFTpp&) = delete;
  SIFTpp& operator=(const SIFTpp&) = delete;

  // Converts `source` into `image` (unless it is `image` itself) and sets the region: `xywh`
  // (four ints) or the whole image when null. False for a null source.
  bool setImage(const PXT::Image* source, const int32_t* xywh = nullptr);
  // Wraps the caller's `count` rows of FEATURE_SIZE floats (not owned, no copy).
  bool setFeatures(int count, float* rows);
  void clearFeatures();
  // Extracts the features of `image` into `output` (this record's `features` when null) and
  // returns their number. `useGPU` is accepted for interface compatibility and has no effect.
  int extract(int nOctaves, int nLevels, float sigma, float ethreshold, bool useGPU = false,
              PXT::Image* output = nullptr);
  // The same with one camera's options record.
  int extract(const SiftOptions& options, PXT::Image* output = nullptr) {
    return extract(options.nOctaves, options.nLevels, options.sigma, options.ethreshold, false,
                   output);
  }

  // The settings for an image of width x height (nLevels >= 1).
  static SIFTppSettings settings(int width, int height, int nOctaves, int nLevels, float sigma);

  void printFeatures(const char* label = nullptr, int first = 0, int last = 0,
                     bool withDescriptors = false) const;
  void printInfo(const char* label = nullptr) const;

  // Overlays (siftpp_draw.cpp). drawImage pastes `image` as grey into an RGB dst at (ox, oy),
  // limited to rect (x, y, w, h; the whole image when null), only when it fits; drawFeatures
  // draws the region in blue and each feature as an arrow, red when matched, pink otherwise.
  void drawImage(PXT::Image* dst, int ox, int oy, const int32_t* rect = nullptr) const;
  void drawFeatures(PXT::Image* dst, double ox, double oy) const;

  int featureCount() const { return features.data ? features.height : 0; }
  float* feature(int i) const { return reinterpret_cast<float*>(features.row(i)); }

 private:
  // Releases `list`, keeping its block as spareRows_ when it holds whole feature rows.
  void keepRows(PXT::Image& list);

  std::unique_ptr<SIFTppWorkspace> workspace_;
  float* spareRows_ = nullptr;  // malloc'ed block of a released list, for the next extraction
};
