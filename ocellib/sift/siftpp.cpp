#include "sift/siftpp.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/image_converter.h"
#include "sift/siftpp_core.h"

SIFTpp::SIFTpp() = default;

SIFTpp::~SIFTpp() {
  features.release();
  image.release();
  std::free(spareRows_);
}

namespace {

// Whether a list owns a block of whole feature rows, which an extraction may write into.
bool reusableRows(const PXT::Image& list) {
  return list.owner && list.data && list.type == PXT::PIXEL_FLOAT && list.width == FEATURE_SIZE &&
         list.rowBytes == static_cast<int32_t>(FEATURE_SIZE * sizeof(float));
}

}  // namespace

void SIFTpp::keepRows(PXT::Image& list) {
  if (reusableRows(list)) {
    std::free(spareRows_);
    spareRows_ = reinterpret_cast<float*>(list.data);
    list.owner = false;
  }
  list.release();
}

bool SIFTpp::setImage(const PXT::Image* source, const int32_t* xywh) {
  if (!source) return false;
  if (source != &image) {
    PXT::ImageConverter converter;
    converter.convert(source, &image, PXT::PIXEL_FLOAT);
  }
  if (xywh) {
    std::copy(xywh, xywh + 4, region);
    regionSet = xywh[2] > 0 && xywh[3] > 0;
  } else {
    region[0] = 0;
    region[1] = 0;
    region[2] = image.width;
    region[3] = image.height;
    regionSet = false;
  }
  return true;
}

bool SIFTpp::setFeatures(int count, float* rows) {
  if (!rows) return false;
  features.wrap(FEATURE_SIZE, count, PXT::PIXEL_FLOAT, rows, false);
  return true;
}

void SIFTpp::clearFeatures() {
  // The list is gone either way; its block stays for the next extraction unless the record is
  // to give its memory back.
  if (keepWorkspace) {
    keepRows(features);
  } else {
    features.release();
  }
}

SIFTppSettings SIFTpp::settings(int width, int height, int nOctaves, int nLevels, float sigma) {
  SIFTppSettings set;
  set.firstOctave = nOctaves >= 0 ? 0 : -1;
  set.sigman = sigma;
  set.sigma0 = static_cast<float>(1.6 * static_cast<double>(std::pow(2.0f, 1.0f / nLevels)));
  set.threshold = static_cast<float>(static_cast<double>(0.04f) / nLevels / 2);
  set.numOctaves = nOctaves;
  if (nOctaves < 1) {
    const int m = std::min(width, height);
    set.numOctaves =
        static_cast<int>(std::floor(std::log(static_cast<double>(m)) / std::log(2.0))) -
        set.firstOctave - 3;
    set.numOctaves = std::max(set.numOctaves, 1);
  }
  return set;
}

int SIFTpp::extract(int nOctaves, int nLevels, float sigma, float ethreshold, bool useGPU,
                    PXT::Image* output) {
  if (verbose) {
    if (regionSet) {
      printf("[sift] Extracting SIFT features from (%d x %d) image  with xywh=[%d %d %d %d]\n",
             image.width, image.height, region[0], region[1], region[2], region[3]);
    } else {
      printf("[sift] Extracting SIFT features from (%d x %d) image\n", image.width, image.height);
    }
    printf("[sift]   nOctaves=%d  nLevels=%d  sigma=%.2f  ethreshold=%.2f  use_GPU=%d\n", nOctaves,
           nLevels, sigma, ethreshold, useGPU ? 1 : 0);
  }
  // Every extraction discards the record's own list; with no other output it is the list
  // being replaced, whose block is written again below.
  PXT::Image* out = output ? output : &features;
  if (output) keepRows(features);
  // Nothing to extract from a missing or non-float image, nor with no scale steps.
  if (!image.data || image.type != PXT::PIXEL_FLOAT || image.width <= 0 || image.height <= 0 ||
      nLevels < 1) {
    out->release();
    return 0;
  }

  const SIFTppSettings set = settings(image.width, image.height, nOctaves, nLevels, sigma);
  if (verbose) {
    printf("[sift]   numOctaves: %d,  firstOctave: %d,  nLevels: %d\n", set.numOctaves,
           set.firstOctave, nLevels);
    printf("[sift]   sigman=%g sigma0=%g  threshold=%g,  ethreshold=%g\n", set.sigman, set.sigma0,
           set.threshold, ethreshold);
  }

  if (!workspace_) workspace_ = std::make_unique<SIFTppWorkspace>();
  // The block goes back to the system when this extraction is done, unless it is to be kept.
  struct Release {
    SIFTppWorkspace* w;
    bool keep;
    ~Release() {
      if (!keep) w->release();
    }
  } release{workspace_.get(), keepWorkspace};
  SIFTppCore core(reinterpret_cast<const float*>(image.data), image.width, image.height, set.sigman,
                  set.sigma0, set.numOctaves, nLevels, set.firstOctave, -1, nLevels + 1, verbose,
                  straightforward, threads, workspace_.get());
  core.detect(set.threshold, ethreshold);
  core.setNormalize(true);
  core.setMagnification(3.0f);

  const int nk = static_cast<int>(core.keypoints.size());
  // The rows are written into the block of the list being replaced, when it is ours: its pages
  // are already there, so a series of extractions does not fault in fresh ones. Room for two
  // orientations per keypoint to start with; extraction grows the block when they outnumber
  // that, and writes every field of the rows it fills.
  // A cleared list left its block as the spare.
  int capacity = 0;
  float* rows = nullptr;
  if (reusableRows(*out)) {
    rows = reinterpret_cast<float*>(out->data);
    out->owner = false;
    std::free(spareRows_);
  } else {
    rows = spareRows_;
  }
  spareRows_ = nullptr;
  if (rows != nullptr) {
    // Lists are handed out with their room to spare (see below); the allocator knows it.
    capacity = static_cast<int>(std::min<size_t>(
        malloc_usable_size(rows) / (FEATURE_SIZE * sizeof(float)), static_cast<size_t>(INT32_MAX)));
    capacity = std::max(capacity, 0);
  }
  out->release();
  if (nk > 0 && !SIFTppCore::growRows(&rows, &capacity, 2 * nk)) {
    free(rows);
    rows = nullptr;
    capacity = 0;
  }

  const float xmin = static_cast<float>(region[0]);
  const float ymin = static_cast<float>(region[1]);
  const float xmax = static_cast<float>(region[0] + region[2]);
  const float ymax = static_cast<float>(region[1] + region[3]);
  auto inside = [&](const SIFTppCore::Keypoint& k) {
    if (regionSet && !(xmin <= k.x && k.x < xmax && ymin <= k.y && k.y < ymax)) return false;
    return !keepPoint || keepPoint(k.x, k.y);
  };

  int count = 0;
  if (rows) {
    std::vector<uint8_t> keep(nk);
    for (int i = 0; i < nk; ++i) keep[i] = inside(core.keypoints[i]) ? 1 : 0;
    count = core.extractFeatures(keep.data(), &rows, &capacity);
  }

  if (count > 0) {
    // Not shrunk to the count: the next extraction into this list reuses the whole block.
    out->adopt(FEATURE_SIZE, count, PXT::PIXEL_FLOAT, rows);
  } else {
    free(rows);
    out->release();
  }
  return out->data ? out->height : 0;
}

void SIFTpp::printFeatures(const char* label, int first, int last, bool withDescriptors) const {
  const int n = featureCount();
  printf("%s  total=%d  xywh=(%d %d %d %d)\n", label ? label : "SIFT Features", n, region[0],
         region[1], region[2], region[3]);
  if (last == 0) last = n - 1;
  for (int i = std::max(first, 0); i <= last && i < n; ++i) {
    const float* f = feature(i);
    printf("  F%02d : (%5.1f %5.1f)  s=%4.2f o=%3.0f\n", i, f[FEATURE_X], f[FEATURE_Y],
           f[FEATURE_SCALE], f[FEATURE_ORIENTATION] * 180 / 3.141592653589793);
    if (withDescriptors) {
      for (int j = 0; j < 128; ++j) {
        if (j % 8 == 0) printf("  ");
        printf("%7.4f ", f[FEATURE_DESCRIPTOR + j]);
        if (j % 8 == 7) printf("\n");
      }
    }
  }
}

void SIFTpp::printInfo(const char* label) const {
  const int n = featureCount();
  printf("%s  total=%d  xywh=(%d %d %d %d)\n", label ? label : "SIFT Features", n, region[0],
         region[1], region[2], region[3]);
  image.printInfo("  greyscale image");
  float lo = 0.0f;
  float hi = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float s = feature(i)[FEATURE_SCALE];
    if (i == 0 || s < lo) lo = s;
    if (i == 0 || s > hi) hi = s;
  }
  printf("  range of feature scale: %.2f ~ %.2f\n", lo, hi);
}
