// Test fixtures made in code: deterministic pictures, a byte hash, a scratch working directory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace sift_test {

// Grey rectangles and discs of random size and level on a mid-grey background: corners and
// blobs at many scales. Integer arithmetic only, so the pixels are the same everywhere.
inline std::vector<float> texturedImage(int w, int h, uint32_t seed) {
  std::vector<float> img(static_cast<size_t>(w) * h, 128.0f / 255.0f);
  uint32_t state = seed * 2654435761u + 12345u;
  auto next = [&state](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  const int shapes = w * h / 300;
  for (int i = 0; i < shapes; ++i) {
    const int cx = static_cast<int>(next(w));
    const int cy = static_cast<int>(next(h));
    const int r = 2 + static_cast<int>(next(12));
    const float v = static_cast<float>(next(256)) / 255.0f;
    const bool disc = next(2) == 0;
    for (int y = std::max(0, cy - r); y < std::min(h, cy + r + 1); ++y) {
      for (int x = std::max(0, cx - r); x < std::min(w, cx + r + 1); ++x) {
        if (disc && (x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        img[static_cast<size_t>(y) * w + x] = v;
      }
    }
  }
  return img;
}

inline uint64_t fnv1a(const void* data, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

// Makes a fresh directory the working directory for the lifetime of the object (verbose
// extraction writes its level files there), then removes it.
class ScopedWorkDir {
 public:
  ScopedWorkDir() {
    old_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "sift_test_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) {
      dir_ = buf.data();
      std::filesystem::current_path(dir_);
    }
  }
  ~ScopedWorkDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace sift_test
