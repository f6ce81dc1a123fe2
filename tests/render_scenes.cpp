// render-scenes: writes a rendered stereo sequence with known poses (reference image,
// configuration, frames, truth.txt and a frame list) for the demo data and for measurements.
//
//   render-scenes TEXTURE OUTDIR [--frames N] [--seed S] [--object NAME] [--jpg]
//                 [--prefix PATH]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "tests/scene_renderer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: render-scenes TEXTURE OUTDIR [--frames N] [--seed S] [--object NAME] [--jpg] "
            "[--prefix PATH]\n");
    return 2;
  }
  const std::string texturePath = argv[1], dir = argv[2];
  int frames = 12;
  uint32_t seed = 1;
  std::string object = "box", ext = "png", prefix;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      frames = atoi(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(atol(argv[++i]));
    } else if (a == "--object" && i + 1 < argc) {
      object = argv[++i];
    } else if (a == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else if (a == "--jpg") {
      ext = "jpg";
    } else {
      fprintf(stderr, "render-scenes: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const cv::Mat texture = cv::imread(texturePath, cv::IMREAD_COLOR);
  if (texture.empty()) {
    fprintf(stderr, "%s: cannot load the texture\n", texturePath.c_str());
    return 2;
  }
  // A 0.2 m wide pattern with the texture's aspect ratio.
  const double width = 0.2, height = width * texture.rows / texture.cols;
  scene::SceneRenderer renderer(scene::Rig(), texture, width, height);
  const auto seq = renderer.writeSequence(dir, object, scene::frontalPose(0, 0.07, 0.7),
                                          scene::samplePoses(frames, seed), seed, ext, prefix);
  std::ofstream list(dir + "/frames.txt");
  const std::string base = prefix.empty() ? dir : prefix;
  for (const auto& f : seq.frames) {
    list << base + f.left.substr(dir.size()) << " " << base + f.right.substr(dir.size()) << "\n";
  }
  printf("wrote %zu frames, %s\n", seq.frames.size(), seq.config.c_str());
  return 0;
}
