// Test support: small image files and configuration files for the loaders, made in code from
// the committed box photograph.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>

#include "tests/scratch_dir.h"

namespace finder_test {

inline std::string boxPath() { return std::string(VISTREL_SOURCE_DIR) + "/data/samples/box.png"; }

// Grey noise background of the given size with the box photo pasted at each (x, y) given.
inline cv::Mat boxPicture(int width, int height, std::initializer_list<cv::Point> at,
                          uint32_t seed = 1) {
  cv::Mat img(height, width, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 100, 140);
  const cv::Mat box = cv::imread(boxPath(), cv::IMREAD_GRAYSCALE);
  for (const cv::Point& p : at) box.copyTo(img(cv::Rect(p.x, p.y, box.cols, box.rows)));
  return img;
}

// A scratch directory of this process (tests run as parallel processes), removed at exit.
using scene::scratchDir;

inline std::string writeFile(const std::string& name, const std::string& text) {
  const std::string path = scratchDir() + name;
  std::ofstream(path) << text;
  return path;
}

inline std::string writeImage(const std::string& name, const cv::Mat& img) {
  const std::string path = scratchDir() + name;
  cv::imwrite(path, img);
  return path;
}

// Camera sections for 640×480 cameras, fx = fy = 500, principal point (320, 240).
inline std::string cameraSections(const char* leftDistortion = "0") {
  return std::string(
             "[StereoCameraLeft]\nCameraResolution=640 x 480\n"
             "CameraIntrinsic0=500 0 320\nCameraIntrinsic1=0 500 240\n"
             "CameraDistortion=") +
         leftDistortion +
         "\n\n[StereoCameraRight]\nCameraResolution=640 x 480\n"
         "CameraIntrinsic0=500 0 320\nCameraIntrinsic1=0 500 240\nCameraDistortion=0\n\n";
}

}  // namespace finder_test
