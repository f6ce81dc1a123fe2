// finder_bench: the recognition engine's estimators, classic and robust, against the pipeline a
// user would assemble from OpenCV (cv::SIFT, 2-NN ratio 0.75, findHomography RANSAC 3 px, solvePnP
// IPPE per camera on the reference features back-projected onto the pattern plane, the two
// cameras fused) and its faster variants with ORB and AKAZE features, on the same inputs:
//  - rendered stereo sets with known poses (the scene renderer of tests/): several textures,
//    wide ranges of tilt, yaw, roll and distance, a distorted lens, and object-absent frames
//    (background alone, or another object) on which any pose is a false positive; the default
//    sets, and the extended ones by name: upright, leaning away and toward, absent frames timed
//    on their own, a sparse poster, a small object, grazing tilt, 1280x960 frames, motion blur;
//  - real photograph sequences with true homographies (../shared/data: Oxford boat, HPatches
//    v_wormhole and v_churchill): a central region of image 1 found in images 2..6, judged by
//    the mean distance of its four corners from where the true homography puts them;
//  - with --range, the working range: frames correct per distance and per tilt;
//  - with --videos, continuous 30 Hz videos of a pattern carried by hand (it leaves the view
//    once and a bar passes in front of it), played frame by frame in order; --write-videos
//    writes them as frame lists for vistrel-find and the camera component.
// Frames are taken in turn by every method, so that all see the same machine load.
//
//   finder_bench [--frames N] [--absent N] [--seed S] [--sets NAME,NAME,...] [--octaves N]
//                [--methods classic,robust] [--peers sift,orb,akaze] [--no-real] [--real-only]
//                [--range] [--videos NAME,...|all] [--seconds S] [--write-videos DIR] [--list]
//                [-v]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/finder_methods.h"
#include "engine/engine.h"
#include "image/image.h"
#include "match/homography.h"
#include "tests/scene_renderer.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------------------------------------
// Rendered sets.

enum class Texture { Box, Photo, Label, Print, Poster };

// One texture of a set and the physical width of its pattern (metres).
struct Part {
  Texture texture;
  double width;
};

struct RenderedSet {
  const char* name;
  const char* what;
  std::vector<Part> parts;  // the set's frames are shared out among them, each with its model
  scene::PoseRange range;
  bool distorted = false;
  // The sets beyond the default run: several textures, the texture reduced to the size it
  // appears at, times of object and absent frames apart and against every peer.
  bool extended = false;
  double widthPx[2] = {0, 0};  // the pattern's width facing the rig, pixels; sets the distance
  double blur[2] = {0, 0};     // motion blur length, pixels
  bool large = false;          // 1280 x 960 frames, focal length doubled
  bool absentSet = false;      // as many absent frames as object frames
};

scene::PoseRange poseRange(double tilt0, double tilt1, double yaw, double roll0, double roll1,
                           double z0, double z1) {
  scene::PoseRange r;
  r.tilt[0] = tilt0;
  r.tilt[1] = tilt1;
  r.yaw[0] = -yaw;
  r.yaw[1] = yaw;
  r.roll[0] = roll0;
  r.roll[1] = roll1;
  r.z[0] = z0;
  r.z[1] = z1;
  return r;
}

RenderedSet extendedSet(const char* name, const char* what, std::vector<Part> parts,
                        const scene::PoseRange& range) {
  RenderedSet s{name, what, std::move(parts), range};
  s.extended = true;
  return s;
}

std::vector<RenderedSet> allSets() {
  const Part box{Texture::Box, 0.20}, photo{Texture::Photo, 0.25}, page{Texture::Print, 0.16};
  std::vector<RenderedSet> sets = {
      {"tabletop",
       "box 0.20 m, tilt 10-50, yaw +-45, roll +-30, 0.4-1.3 m",
       {box},
       poseRange(10, 50, 45, -30, 30, 0.4, 1.3)},
      {"steep",
       "box 0.20 m, tilt 45-62, yaw +-50, roll +-20, 0.4-1.0 m",
       {box},
       poseRange(45, 62, 50, -20, 20, 0.4, 1.0)},
      {"rolled",
       "photo 0.25 m, tilt 10-40, yaw +-30, roll -180..180, 0.4-1.0 m",
       {photo},
       poseRange(10, 40, 30, -180, 180, 0.4, 1.0)},
      {"far",
       "box 0.20 m, tilt 10-45, yaw +-30, roll +-20, 1.2-2.0 m (70-115 px)",
       {box},
       poseRange(10, 45, 30, -20, 20, 1.2, 2.0)},
      {"near",
       "photo 0.25 m, tilt 10-40, yaw +-30, roll +-20, 0.3-0.5 m (350-580 px)",
       {photo},
       poseRange(10, 40, 30, -20, 20, 0.3, 0.5)},
      {"lowtex",
       "sparse label 0.20 m, tilt 10-50, yaw +-45, roll +-30, 0.4-1.1 m",
       {{Texture::Label, 0.20}},
       poseRange(10, 50, 45, -30, 30, 0.4, 1.1)},
      {"print",
       "small print 0.12 m, tilt 10-50, yaw +-45, roll +-30, 0.3-0.8 m",
       {{Texture::Print, 0.12}},
       poseRange(10, 50, 45, -30, 30, 0.3, 0.8)},
      {"lens",
       "box 0.20 m through a 5-coefficient lens, tilt 10-50, yaw +-45, roll +-30, 0.4-1.2 m",
       {box},
       poseRange(10, 50, 45, -30, 30, 0.4, 1.2),
       true},
  };
  // Tilt: positive leans the pattern's top toward the cameras (a box on a table seen from
  // above), negative away from them (a poster above eye level, a box on a high shelf).
  sets.push_back(extendedSet("upright",
                             "box 0.20 m, photo 0.25 m, page 0.16 m; tilt -3..3, yaw +-35, "
                             "roll +-15, 0.45-1.0 m",
                             {box, photo, page}, poseRange(-3, 3, 35, -15, 15, 0.45, 1.0)));
  sets.push_back(extendedSet("away",
                             "box, photo, page; leaning away: tilt -35..-8, yaw +-35, roll +-15, "
                             "0.45-1.0 m",
                             {box, photo, page}, poseRange(-35, -8, 35, -15, 15, 0.45, 1.0)));
  sets.push_back(extendedSet("toward",
                             "box, photo, page; leaning toward: tilt 8..35, yaw +-35, roll +-15, "
                             "0.45-1.0 m",
                             {box, photo, page}, poseRange(8, 35, 35, -15, 15, 0.45, 1.0)));
  RenderedSet absent = extendedSet(
      "absent",
      "box, photo, page; tilt 5..35, yaw +-35, roll +-15, 0.45-1.0 m; as many absent frames as "
      "object frames, half background alone, half another object",
      {box, photo, page}, poseRange(5, 35, 35, -15, 15, 0.45, 1.0));
  absent.absentSet = true;
  sets.push_back(absent);
  sets.push_back(extendedSet("sparse",
                             "sparse label 0.20 m, sparse poster 0.30 m; tilt 5..35, yaw +-35, "
                             "roll +-15, 0.5-1.4 m",
                             {{Texture::Label, 0.20}, {Texture::Poster, 0.30}},
                             poseRange(5, 35, 35, -15, 15, 0.5, 1.4)));
  RenderedSet small = extendedSet(
      "small", "box, photo; 40-70 px wide facing the rig; tilt 5..35, yaw +-30, roll +-15",
      {box, photo}, poseRange(5, 35, 30, -15, 15, 1, 1));
  small.widthPx[0] = 40;
  small.widthPx[1] = 70;
  sets.push_back(small);
  sets.push_back(extendedSet("grazing", "box, photo; tilt 55..70, yaw +-15, roll +-15, 0.4-0.8 m",
                             {box, photo}, poseRange(55, 70, 15, -15, 15, 0.4, 0.8)));
  RenderedSet large = extendedSet(
      "large", "box, photo; 1280x960 frames, fx 1400; tilt 5..40, yaw +-35, roll +-20, 0.45-1.1 m",
      {box, photo}, poseRange(5, 40, 35, -20, 20, 0.45, 1.1));
  large.large = true;
  sets.push_back(large);
  RenderedSet blur = extendedSet(
      "blur", "box, photo; motion blur 6-16 px; tilt 5..35, yaw +-35, roll +-15, 0.45-1.0 m",
      {box, photo}, poseRange(5, 35, 35, -15, 15, 0.45, 1.0));
  blur.blur[0] = 6;
  blur.blur[1] = 16;
  sets.push_back(blur);
  return sets;
}

cv::Mat loadTexture(Texture t) {
  switch (t) {
    case Texture::Box:
      return cv::imread(VISTREL_SOURCE_DIR "/data/samples/box.png");
    case Texture::Photo:
      return cv::imread(VISTREL_SOURCE_DIR "/data/bench/wormhole_640x480.png");
    case Texture::Label:
      return scene::labelTexture();
    case Texture::Print:
      return scene::printTexture();
    case Texture::Poster:
      return scene::posterTexture();
  }
  return cv::Mat();
}

// What one method did on a run of frames. Absent frames are those without the object (a set's
// object-absent frames, a video's frames out of view): any pose there is false.
struct Tally {
  int frames = 0, absent = 0;
  int posed = 0, correct = 0, falsePositives = 0;
  std::vector<double> rot, trans;
  std::vector<double> secs, cpu;  // every frame, in order
  std::vector<double> objectSecs, absentSecs;
  std::vector<double> rotCommon;
  std::vector<bool> posedAt;  // object frames
  std::vector<double> rotAt;
  Digest digest;

  // One frame's answer; truth null for an absent frame.
  void add(const Estimate& e, const scene::Pose* truth, double wall, double processor) {
    secs.push_back(wall);
    cpu.push_back(processor);
    digest.add(e.pose ? "P" : "-");
    if (truth == nullptr) {
      absentSecs.push_back(wall);
      ++absent;
      falsePositives += e.pose;
      return;
    }
    objectSecs.push_back(wall);
    ++frames;
    posedAt.push_back(e.pose);
    const double er = e.pose ? scene::rotationErrorDeg(e.R, truth->R) : NAN;
    const double et = e.pose ? scene::translationErrorRel(e.T, truth->T) : NAN;
    rotAt.push_back(er);
    if (!e.pose) return;
    digest.add(e.R, 9);
    digest.add(e.T, 3);
    ++posed;
    rot.push_back(er);
    trans.push_back(et);
    correct += er <= 2.0 && et <= 0.02;
  }
};

// Rotation errors over the object frames every method posed.
void commonRotations(std::vector<Tally>& tally) {
  if (tally.empty()) return;
  for (size_t i = 0; i < tally[0].posedAt.size(); ++i) {
    bool all = true;
    for (const Tally& t : tally) all = all && t.posedAt[i];
    if (!all) continue;
    for (Tally& t : tally) t.rotCommon.push_back(t.rotAt[i]);
  }
}

struct Options {
  int frames = 20;
  int absent = 6;
  uint32_t seed = 2027;
  int octaves = SiftOptions().nOctaves;
  bool videoMode = false;  // --videos
  bool real = true;
  bool rendered = true;
  bool verbose = false;
  bool range = false;
  std::vector<std::string> sets;
  std::vector<std::string> methods;  // empty: all
  std::vector<std::string> peers;    // empty: the SIFT pipeline on the default sets, all else
  std::vector<std::string> videos;
  double seconds = 10.0;
  std::string writeVideos;
  bool track = false;  // --track: the videos also through the engine's tracking
};

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p <= list.size()) {
    const size_t q = std::min(list.find(',', p), list.size());
    if (q > p) out.push_back(list.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

bool listed(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Our estimators the options ask for, then the pipelines: the SIFT one always (the ratios are
// taken to it), ORB and AKAZE when asked for or, without --peers, when allPeers.
std::vector<std::unique_ptr<Method>> makeMethods(const Options& o, bool allPeers) {
  std::vector<std::unique_ptr<Method>> methods;
  for (Estimator e : {Estimator::Classic, Estimator::Robust}) {
    if (o.methods.empty() || listed(o.methods, estimatorName(e))) {
      methods.push_back(std::make_unique<EngineMethod>(e, o.octaves));
    }
  }
  if (o.videoMode && (o.track || listed(o.methods, "tracked")))
    methods.push_back(std::make_unique<EngineMethod>(Estimator::Robust, o.octaves, true));
  methods.push_back(makePipeline(Features::Sift));
  const bool all = o.peers.empty() && allPeers;
  if (all || listed(o.peers, "orb")) methods.push_back(makePipeline(Features::Orb));
  if (all || listed(o.peers, "akaze")) methods.push_back(makePipeline(Features::Akaze));
  return methods;
}

// The index of the SIFT pipeline in methods.
size_t pipelineIndex(const std::vector<std::unique_ptr<Method>>& methods) {
  for (size_t m = 0; m < methods.size(); ++m) {
    if (strcmp(methods[m]->name(), "pipeline") == 0) return m;
  }
  return methods.size() - 1;
}

void printRow(const char* method, const Tally& t, const Tally& pipeline) {
  const double s = median(t.secs), c = median(t.cpu);
  printf("  %-9s %4d/%-3d %5d %4d/%-2d %8.3f %9.3f %9.3f %8.3f %6.2f %8.3f %6.2f\n", method,
         t.correct, t.frames, t.posed - t.correct, t.falsePositives, t.absent, median(t.rot),
         100 * median(t.trans), median(t.rotCommon), s, s / median(pipeline.secs), c,
         c / median(pipeline.cpu));
}

// The table of the default sets: accuracy, median times and their ratios to the SIFT pipeline.
void printAccuracy(const std::vector<std::unique_ptr<Method>>& methods,
                   const std::vector<Tally>& tally, const char* absentLabel) {
  printf("  %-9s %8s %5s %7s %8s %9s %9s %8s %6s %8s %6s\n", "", "correct", "wrong", absentLabel,
         "rot[deg]", "trans[%]", "rot(all)", "s/frame", "ratio", "cpu s", "ratio");
  const size_t p = pipelineIndex(methods);
  for (size_t m = 0; m < methods.size(); ++m) printRow(methods[m]->name(), tally[m], tally[p]);
}

// Times per frame in full: wall-clock median and mean over every frame, processor median and
// mean, wall-clock medians of the object and the absent frames apart; then each of ours over
// each pipeline.
void printTimes(const std::vector<std::unique_ptr<Method>>& methods,
                const std::vector<Tally>& tally, const char* objectLabel, const char* absentLabel) {
  struct Row {
    double v[6];
  };
  std::vector<Row> rows;
  for (const Tally& t : tally) {
    rows.push_back({{median(t.secs), mean(t.secs), median(t.cpu), mean(t.cpu), median(t.objectSecs),
                     median(t.absentSecs)}});
  }
  printf("  %-16s %8s %8s %8s %8s %8s %8s\n", "time [s]", "wall med", "mean", "cpu med", "mean",
         objectLabel, absentLabel);
  for (size_t m = 0; m < methods.size(); ++m) {
    printf("  %-16s", methods[m]->name());
    for (double v : rows[m].v) printf(" %8.3f", v);
    printf("\n");
  }
  printf("  %-16s %8s %8s %8s %8s %8s %8s\n", "ratio", "wall med", "mean", "cpu med", "mean",
         objectLabel, absentLabel);
  for (size_t m = 0; m < methods.size(); ++m) {
    if (!methods[m]->ours()) continue;
    for (size_t q = 0; q < methods.size(); ++q) {
      if (methods[q]->ours()) continue;
      char label[40];
      snprintf(label, sizeof label, "%s/%s", methods[m]->name(), methods[q]->name());
      printf("  %-16s", label);
      for (int k = 0; k < 6; ++k) printf(" %8.2f", rows[m].v[k] / rows[q].v[k]);
      printf("\n");
    }
  }
}

void printDigests(const std::vector<std::unique_ptr<Method>>& methods,
                  const std::vector<Tally>& tally) {
  for (size_t m = 0; m < methods.size(); ++m) {
    if (!methods[m]->ours()) continue;
    printf("  %s digest %016llx\n", methods[m]->name(),
           static_cast<unsigned long long>(tally[m].digest.h));
  }
}

// The rig of a set: the standard one, a wide distorting lens, or larger frames.
scene::Rig rigOf(const RenderedSet& set) {
  scene::Rig rig;
  if (set.distorted) {
    // A wide lens as a calibration tool reports it: five coefficients, barrel distortion of
    // about 25 pixels at the image corners.
    const double k[5] = {-0.28, 0.11, 0.0012, -0.0008, -0.02};
    for (int i = 0; i < 5; ++i) rig.left.k[i] = rig.right.k[i] = k[i];
    rig.left.fx = rig.left.fy = rig.right.fx = rig.right.fy = 560;
  }
  if (set.large) {
    for (scene::CameraModel* c : {&rig.left, &rig.right}) {
      c->width = 1280;
      c->height = 960;
      c->fx = c->fy = 1400;
      c->cx = 640;
      c->cy = 480;
    }
  }
  return rig;
}

// Renders the reference of a renderer into a fresh directory and loads it into every method.
// Returns the directory ("" when it could not be made) and fills s.
std::string setUpReference(const scene::SceneRenderer& renderer, const char* name, uint32_t seed,
                           std::vector<std::unique_ptr<Method>>& methods, SetUp& s, bool& loaded) {
  s.rig = renderer.rig();
  s.refPose = scene::frontalPose(0, 0.07, 0.7);
  char dirTemplate[] = "/tmp/finder_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  loaded = false;
  if (dir == nullptr) return "";
  const auto seq = renderer.writeSequence(dir, name, s.refPose, {}, seed);
  s.config = seq.config;
  s.reference = seq.reference;
  s.regionL = renderer.region(s.refPose, false);
  s.regionR = renderer.region(s.refPose, true);
  loaded = true;
  for (auto& m : methods) {
    if (!m->load(s)) {
      fprintf(stderr, "finder_bench: %s cannot load the reference of %s\n", m->name(), name);
      loaded = false;
    }
  }
  return dir;
}

void removeReference(const std::string& dir, const SetUp& s) {
  if (dir.empty()) return;
  std::remove(s.config.c_str());
  std::remove(s.reference.c_str());
  std::remove((dir + "/truth.txt").c_str());
  rmdir(dir.c_str());
}

void runSet(const RenderedSet& set, const Options& o, std::vector<std::unique_ptr<Method>>& methods,
            bool fullTimes) {
  const scene::Rig rig = rigOf(set);
  std::vector<Tally> tally(methods.size());
  std::vector<double> widths;
  uint32_t setSeed = o.seed;
  for (const char* c = set.name; *c; ++c) setSeed = setSeed * 31u + static_cast<unsigned char>(*c);
  const int parts = static_cast<int>(set.parts.size());
  const int objectFrames = o.frames;
  const int absentFrames = set.absentSet ? o.frames : o.absent;
  for (int p = 0; p < parts; ++p) {
    const Part& part = set.parts[p];
    const cv::Mat texture = loadTexture(part.texture);
    if (texture.empty()) {
      fprintf(stderr, "finder_bench: no texture for set %s\n", set.name);
      return;
    }
    // The frames shared out among the parts, the first ones taking what is left over; a set
    // of one part draws its poses and seeds as it always did.
    const int frames = objectFrames / parts + (p < objectFrames % parts ? 1 : 0);
    const int absent = absentFrames / parts + (p < absentFrames % parts ? 1 : 0);
    const uint32_t partSeed = setSeed + 1000003u * static_cast<uint32_t>(p);
    const double W = part.width, H = W * texture.rows / texture.cols;
    scene::SceneRenderer renderer(rig, texture, W, H);
    // Another object, for half of the absent frames.
    const cv::Mat otherTexture =
        loadTexture(part.texture == Texture::Box ? Texture::Photo : Texture::Box);
    scene::SceneRenderer other(rig, otherTexture, 0.2, 0.2 * otherTexture.rows / otherTexture.cols);
    SetUp s;
    bool loaded = false;
    const std::string dir = setUpReference(renderer, set.name, o.seed, methods, s, loaded);
    if (!loaded) {
      removeReference(dir, s);
      continue;
    }
    scene::PoseRange range = set.range;
    if (set.widthPx[0] > 0) {
      range.z[0] = rig.left.fx * W / set.widthPx[1];
      range.z[1] = rig.left.fx * W / set.widthPx[0];
    }
    const std::vector<scene::Pose> poses = scene::samplePoses(frames, partSeed, range);
    const std::vector<scene::Pose> otherPoses =
        scene::samplePoses(absent, partSeed + 7, poseRange(10, 45, 40, -30, 30, 0.4, 1.0));
    std::mt19937 blurRng(partSeed + 13);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < frames + absent; ++i) {
      const bool isAbsent = i >= frames;
      const uint32_t fs = partSeed + 101u * static_cast<uint32_t>(i + 1);
      scene::ViewExtras extras;
      extras.prefilter = set.extended;
      if (set.blur[1] > 0) {
        extras.blurLength = set.blur[0] + (set.blur[1] - set.blur[0]) * u(blurRng);
        extras.blurAngleDeg = 180 * u(blurRng);
      }
      cv::Mat l, r;
      if (!isAbsent) {
        l = renderer.renderView(poses[i], false, fs, 2.0, extras);
        r = renderer.renderView(poses[i], true, fs, 2.0, extras);
        const auto c = renderer.projectCorners(poses[i], false);
        widths.push_back(0.5 * (cv::norm(c[1] - c[0]) + cv::norm(c[2] - c[3])));
      } else {
        const int a = i - frames;
        const bool distractor = a % 2 == 1;
        l = renderer.renderEmptyView(false, fs, 2.0, extras, distractor ? &other : nullptr,
                                     &otherPoses[a]);
        r = renderer.renderEmptyView(true, fs, 2.0, extras, distractor ? &other : nullptr,
                                     &otherPoses[a]);
      }
      // The pictures are grey, as the demo data is.
      cv::cvtColor(grey(l), l, cv::COLOR_GRAY2BGR);
      cv::cvtColor(grey(r), r, cv::COLOR_GRAY2BGR);
      for (size_t m = 0; m < methods.size(); ++m) {
        const auto t0 = Clock::now();
        const double c0 = cpuSeconds();
        const Estimate e = methods[m]->run(l, r);
        const double wall = seconds(t0), processor = cpuSeconds() - c0;
        tally[m].add(e, isAbsent ? nullptr : &poses[i], wall, processor);
        if (o.verbose) {
          double er = NAN, et = NAN;
          if (!isAbsent && e.pose) {
            er = scene::rotationErrorDeg(e.R, poses[i].R);
            et = scene::translationErrorRel(e.T, poses[i].T);
          }
          fprintf(stderr, "\n  %-8s %s %2d: %s rot %6.3f trans %6.3f%% %.3f s", methods[m]->name(),
                  isAbsent ? "absent" : "frame ", i, e.pose ? "pose" : "----", er, 100 * et, wall);
          if (const EngineMethod* em = dynamic_cast<const EngineMethod*>(methods[m].get())) {
            const FrameResult& f = em->last;
            for (const CameraResult* c : {&f.left, &f.right}) {
              fprintf(stderr, "  [%c%c%c %3d %.2fpx]", c->found ? 'F' : '-', c->pose ? 'P' : '-',
                      c->used ? 'U' : '-', c->inliers, c->rms);
            }
            fprintf(stderr, " angle %.2f", f.cameraAngle);
          }
        }
      }
      fprintf(stderr, "\r%s %d/%d", set.name, i + 1, frames + absent);
    }
    removeReference(dir, s);
  }
  fprintf(stderr, "\r%*s\r", 40, "");
  commonRotations(tally);
  printf("\nset %s: %s; %d frames + %d absent\n", set.name, set.what, objectFrames, absentFrames);
  if (set.extended && !widths.empty()) {
    printf("  the pattern %.0f-%.0f px wide (median %.0f) in the left image\n",
           *std::min_element(widths.begin(), widths.end()),
           *std::max_element(widths.begin(), widths.end()), median(widths));
  }
  printAccuracy(methods, tally, "FP");
  if (fullTimes) printTimes(methods, tally, "object", "absent");
  printDigests(methods, tally);
  fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Videos: a pattern carried by hand in front of the fixed rig, 30 frames a second.

struct VideoDef {
  const char* name;
  const char* what;
  Part part;
  uint32_t seed;  // added to --seed
};

std::vector<VideoDef> allVideos() {
  return {
      {"photo", "photograph 0.25 m", {Texture::Photo, 0.25}, 1},
      {"box", "product box 0.20 m", {Texture::Box, 0.20}, 2},
      {"page", "page of small print 0.21 m", {Texture::Print, 0.21}, 3},
      {"poster", "sparse poster 0.30 m", {Texture::Poster, 0.30}, 4},
  };
}

// The videos a run plays by default.
bool defaultVideo(const VideoDef& v) { return strcmp(v.name, "poster") != 0; }

scene::VideoPlan videoPlan(const Options& o) {
  scene::VideoPlan plan;
  plan.seconds = o.seconds;
  return plan;
}

// What a video holds, in one line.
void describeVideo(const VideoDef& v, const scene::VideoPlan& plan,
                   const std::vector<scene::VideoFrame>& frames) {
  int in = 0, occluded = 0;
  for (const scene::VideoFrame& f : frames) {
    in += f.inView();
    occluded += f.occluded;
  }
  const int out = static_cast<int>(frames.size()) - in;
  printf(
      "\nvideo %s: %s; %zu frames at %.0f Hz (%.1f s): %d in view (%d with the bar in front), %d "
      "out of view (%.2f s); tilt %g..%g, yaw +-%g, roll +-%g, %g-%g m\n",
      v.name, v.what, frames.size(), plan.rate, frames.size() / plan.rate, in, occluded, out,
      out / plan.rate, plan.tilt[0], plan.tilt[1], plan.yaw, plan.roll, plan.z[0], plan.z[1]);
}

void runVideo(const VideoDef& v, const Options& o, std::vector<std::unique_ptr<Method>>& methods) {
  const cv::Mat texture = loadTexture(v.part.texture);
  if (texture.empty()) {
    fprintf(stderr, "finder_bench: no texture for video %s\n", v.name);
    return;
  }
  const double W = v.part.width, H = W * texture.rows / texture.cols;
  const scene::SceneRenderer renderer(scene::Rig(), texture, W, H);
  const scene::VideoPlan plan = videoPlan(o);
  const uint32_t seed = o.seed + v.seed;
  const std::vector<scene::VideoFrame> frames = renderer.video(plan, seed);
  SetUp s;
  bool loaded = false;
  const std::string dir = setUpReference(renderer, v.name, seed, methods, s, loaded);
  if (!loaded) {
    removeReference(dir, s);
    return;
  }
  std::vector<Tally> tally(methods.size());
  std::vector<int> trackedFrames(methods.size(), 0);
  // Wall-clock seconds per frame: the tracked frames and the others apart, and every frame.
  std::vector<std::vector<double>> trackedWall(methods.size()), detectedWall(methods.size()),
      allWall(methods.size());
  for (auto& m : methods) m->startVideo();
  for (size_t i = 0; i < frames.size(); ++i) {
    const scene::VideoFrame& f = frames[i];
    cv::Mat l = renderer.renderView(f.pose, false, seed, 2.0, f.extras);
    cv::Mat r = renderer.renderView(f.pose, true, seed, 2.0, f.extras);
    cv::cvtColor(grey(l), l, cv::COLOR_GRAY2BGR);
    cv::cvtColor(grey(r), r, cv::COLOR_GRAY2BGR);
    for (size_t m = 0; m < methods.size(); ++m) {
      const auto t0 = Clock::now();
      const double c0 = cpuSeconds();
      const Estimate e = methods[m]->next(l, r);
      const double wall = seconds(t0), processor = cpuSeconds() - c0;
      tally[m].add(e, f.inView() ? &f.pose : nullptr, wall, processor);
      const EngineMethod* em = dynamic_cast<const EngineMethod*>(methods[m].get());
      const bool tracked = em != nullptr && em->last.tracked;
      trackedFrames[m] += tracked;
      (tracked ? trackedWall : detectedWall)[m].push_back(wall);
      allWall[m].push_back(wall);
      if (o.verbose) {
        double er = NAN, et = NAN;
        if (f.inView() && e.pose) {
          er = scene::rotationErrorDeg(e.R, f.pose.R);
          et = scene::translationErrorRel(e.T, f.pose.T);
        }
        fprintf(stderr, "\n  %-8s %4zu %s %.2f %.2f: %s%s rot %6.3f trans %6.3f%% %.3f s",
                methods[m]->name(), i, f.inView() ? (f.occluded ? "bar" : "in ") : "out",
                f.visible[0], f.visible[1], e.pose ? "pose" : "----", tracked ? " T" : "  ", er,
                100 * et, wall);
        if (em != nullptr)
          fprintf(stderr, " (extraction %.3f s, inliers %d %d)", em->last.extractSeconds,
                  em->last.left.inliers, em->last.right.inliers);
      }
    }
    fprintf(stderr, "\rvideo %s %zu/%zu", v.name, i + 1, frames.size());
  }
  fprintf(stderr, "\r%*s\r", 40, "");
  removeReference(dir, s);
  commonRotations(tally);
  describeVideo(v, plan, frames);
  printAccuracy(methods, tally, "out");
  for (size_t m = 0; m < methods.size(); ++m) {
    const EngineMethod* em = dynamic_cast<const EngineMethod*>(methods[m].get());
    if (em == nullptr || !em->tracking()) continue;
    const double pipelineMean = mean(allWall[pipelineIndex(methods)]);
    printf(
        "%s: %d of %zu frames tracked (wall mean %.3f s, %.2f of the pipeline's mean), the others "
        "detected (%.3f s)\n",
        methods[m]->name(), trackedFrames[m], frames.size(), mean(trackedWall[m]),
        mean(trackedWall[m]) / pipelineMean, mean(detectedWall[m]));
  }
  printTimes(methods, tally, "in view", "out");
  printDigests(methods, tally);
  fflush(stdout);
}

// Writes the videos as frame lists under dir (one directory per video); false with a message.
bool writeVideos(const Options& o, const std::vector<VideoDef>& videos) {
  std::error_code ec;
  std::filesystem::create_directories(o.writeVideos, ec);
  const std::filesystem::path root = std::filesystem::absolute(o.writeVideos, ec);
  if (ec) {
    fprintf(stderr, "finder_bench: %s: %s\n", o.writeVideos.c_str(), ec.message().c_str());
    return false;
  }
  for (const VideoDef& v : videos) {
    const std::filesystem::path dir = root / v.name;
    std::filesystem::create_directories(dir, ec);
    if (ec || access(dir.c_str(), W_OK | X_OK) != 0) {
      fprintf(stderr, "finder_bench: cannot write into %s\n", dir.c_str());
      return false;
    }
    const cv::Mat texture = loadTexture(v.part.texture);
    const double W = v.part.width, H = W * texture.rows / texture.cols;
    const scene::SceneRenderer renderer(scene::Rig(), texture, W, H);
    const scene::VideoPlan plan = videoPlan(o);
    const uint32_t seed = o.seed + v.seed;
    const auto frames = renderer.video(plan, seed);
    const auto seq =
        renderer.writeVideo(dir.string(), v.name, scene::frontalPose(0, 0.07, 0.7), frames, seed);
    describeVideo(v, plan, frames);
    printf("  wrote %s/frames.txt, truth.txt, truth.jsonl; configuration %s\n", dir.c_str(),
           seq.config.c_str());
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Working range: frames correct per distance and per tilt.

void runRange(const Options& o, std::vector<std::unique_ptr<Method>>& methods) {
  const cv::Mat texture = loadTexture(Texture::Box);
  const double W = 0.20, H = W * texture.rows / texture.cols;
  const scene::Rig rig;
  scene::SceneRenderer renderer(rig, texture, W, H);
  SetUp s;
  s.rig = rig;
  s.refPose = scene::frontalPose(0, 0.07, 0.7);
  char dirTemplate[] = "/tmp/finder_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (dir == nullptr) return;
  const auto seq = renderer.writeSequence(dir, "range", s.refPose, {}, o.seed);
  s.config = seq.config;
  s.reference = seq.reference;
  s.regionL = renderer.region(s.refPose, false);
  s.regionR = renderer.region(s.refPose, true);
  for (auto& m : methods) {
    if (!m->load(s)) return;
  }
  struct Bin {
    const char* what;
    double value;
    scene::PoseRange range;
  };
  std::vector<Bin> bins;
  for (double z : {0.25, 0.3, 0.4, 0.6, 0.9, 1.3, 1.8, 2.4, 3.0, 3.6}) {
    bins.push_back({"distance [m]", z, poseRange(15, 35, 25, -15, 15, z, z)});
  }
  for (double tilt : {2.0, 5.0, 10.0, 20.0, 30.0, 40.0, 50.0, 55.0, 60.0, 65.0, 70.0, 75.0}) {
    bins.push_back({"tilt [deg]", tilt, poseRange(tilt, tilt, 10, -15, 15, 0.5, 0.8)});
  }
  printf(
      "\nworking range: box 0.20 m (reference 200 px wide at 0.7 m), %d frames per row;\n"
      "distance rows: tilt 15-35, yaw +-25, roll +-15; tilt rows: 0.5-0.8 m, yaw +-10\n",
      o.frames);
  printf("  %-13s %6s %9s", "", "value", "width px");
  for (auto& m : methods) printf(" %9s", m->name());
  printf("\n");
  const char* last = "";
  for (size_t b = 0; b < bins.size(); ++b) {
    const Bin& bin = bins[b];
    const std::vector<scene::Pose> poses =
        scene::samplePoses(o.frames, o.seed + 977u * static_cast<uint32_t>(b + 1), bin.range);
    std::vector<int> correct(methods.size(), 0);
    std::vector<double> widths;
    for (int i = 0; i < o.frames; ++i) {
      const uint32_t fs = o.seed + 31u * static_cast<uint32_t>(b * 100 + i + 1);
      cv::Mat l = renderer.renderView(poses[i], false, fs);
      cv::Mat r = renderer.renderView(poses[i], true, fs);
      cv::cvtColor(grey(l), l, cv::COLOR_GRAY2BGR);
      cv::cvtColor(grey(r), r, cv::COLOR_GRAY2BGR);
      const auto c = renderer.projectCorners(poses[i], false);
      widths.push_back(0.5 * (cv::norm(c[1] - c[0]) + cv::norm(c[2] - c[3])));
      for (size_t m = 0; m < methods.size(); ++m) {
        const Estimate e = methods[m]->run(l, r);
        if (e.pose && scene::rotationErrorDeg(e.R, poses[i].R) <= 2.0 &&
            scene::translationErrorRel(e.T, poses[i].T) <= 0.02) {
          ++correct[m];
        }
      }
      fprintf(stderr, "\r%s %g %d/%d", bin.what, bin.value, i + 1, o.frames);
    }
    fprintf(stderr, "\r%*s\r", 40, "");
    printf("  %-13s %6g %9.0f", strcmp(last, bin.what) ? bin.what : "", bin.value, median(widths));
    for (size_t m = 0; m < methods.size(); ++m) printf(" %6d/%-2d", correct[m], o.frames);
    printf("\n");
    fflush(stdout);
    last = bin.what;
  }
  std::remove(seq.config.c_str());
  std::remove(seq.reference.c_str());
  std::remove((std::string(dir) + "/truth.txt").c_str());
  rmdir(dir);
}

// ---------------------------------------------------------------------------------------------
// Real sequences: homographies only.

bool readHomography(const std::string& file, double H[9]) {
  std::ifstream in(file);
  for (int i = 0; i < 9; ++i) {
    if (!(in >> H[i])) return false;
  }
  for (int i = 0; i < 9; ++i) H[i] /= H[8];
  return true;
}

// Mean distance of the region corners mapped by H from those mapped by the truth.
double cornerError(const double* H, const double* truth, const cv::Rect& region) {
  const double x = region.x, y = region.y, w = region.width, h = region.height;
  const double corners[4][2] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  Homography est(const_cast<double*>(H)), tru(const_cast<double*>(truth));
  double sum = 0.0;
  for (const auto& c : corners) {
    double ex, ey, tx, ty;
    est.mapPoint(c[0], c[1], &ex, &ey);
    tru.mapPoint(c[0], c[1], &tx, &ty);
    sum += std::hypot(ex - tx, ey - ty);
  }
  return std::isfinite(sum) ? sum / 4 : 1e9;
}

// One method on a real sequence: the homography of image 1's region into image n.
class HomographyMethod {
 public:
  virtual ~HomographyMethod() = default;
  virtual const char* name() const = 0;
  virtual void load(const cv::Mat& img1, const cv::Rect& region) = 0;
  virtual bool run(const cv::Mat& img, double* H) = 0;
};

// Our engine on one camera: image 1 is the reference picture's left half, a pinhole camera
// without distortion, the object facing it; the left camera's homography is the answer.
class EngineHomography : public HomographyMethod {
 public:
  EngineHomography(Estimator estimator, int octaves) : estimator_(estimator), octaves_(octaves) {}
  ~EngineHomography() override {
    if (!dir_.empty()) {
      std::remove((dir_ + "/ref.png").c_str());
      std::remove((dir_ + "/ref.cfg").c_str());
      rmdir(dir_.c_str());
    }
  }
  const char* name() const override { return estimatorName(estimator_); }
  void load(const cv::Mat& img1, const cv::Rect& region) override {
    if (dir_.empty()) {
      char dirTemplate[] = "/tmp/finder_bench_real_XXXXXX";
      if (const char* d = mkdtemp(dirTemplate)) dir_ = d;
    }
    cv::Mat both(img1.rows, 2 * img1.cols, CV_8UC1, cv::Scalar(0));
    img1.copyTo(both(cv::Rect(0, 0, img1.cols, img1.rows)));
    cv::imwrite(dir_ + "/ref.png", both);
    const std::string cfg = dir_ + "/ref.cfg";
    {
      std::ofstream c(cfg);
      c << "[StereoCameraLeft]\nCameraResolution=" << img1.cols << " x " << img1.rows
        << "\nCameraIntrinsic0=" << img1.cols << " 0 " << img1.cols / 2.0 << "\nCameraIntrinsic1=0 "
        << img1.cols << " " << img1.rows / 2.0
        << "\nCameraDistortion=0\n[Default]\nDefaultSIFTPattern=ref\n[ref]\nRefImgFile=" << dir_
        << "/ref.png\nRefImgRegion=" << region.x << " : " << region.y << " : " << region.width
        << " : " << region.height
        << "\nCameraExtrinsic0=1 0 0 0\nCameraExtrinsic1=0 0 -1 0\nCameraExtrinsic2=0 1 0 1\n";
    }
    engine_ = loadEngine(cfg, estimator_, octaves_);
  }
  bool run(const cv::Mat& g, double* H) override {
    if (!engine_) return false;
    cv::Mat bgr;
    cv::cvtColor(g, bgr, cv::COLOR_GRAY2BGR);
    PXT::Image img;
    toImage(bgr, img);
    const FrameResult r = engine_->find(&img, nullptr);
    if (verbose) {
      fprintf(stderr, "  %s: %s, %d inliers, rms %.2f\n", name(), r.left.found ? "found" : "-",
              r.left.inliers, r.left.rms);
    }
    if (!r.left.found) return false;
    std::copy(r.left.H, r.left.H + 9, H);
    return true;
  }
  bool verbose = false;

 private:
  Estimator estimator_;
  int octaves_;
  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

class PipelineHomography : public HomographyMethod {
 public:
  PipelineHomography() : sift_(cv::SIFT::create()) {}
  const char* name() const override { return "pipeline"; }
  void load(const cv::Mat& img1, const cv::Rect& region) override {
    cv::Mat mask = cv::Mat::zeros(img1.size(), CV_8U);
    mask(region).setTo(255);
    sift_->detectAndCompute(img1, mask, refKeys_, refDesc_);
  }
  bool run(const cv::Mat& g, double* H) override {
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    sift_->detectAndCompute(g, cv::noArray(), keys, desc);
    if (keys.size() < 2) return false;
    cv::BFMatcher bf(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    bf.knnMatch(refDesc_, desc, knn, 2);
    std::vector<cv::Point2f> p, q;
    for (const auto& m : knn) {
      if (m.size() == 2 && m[0].distance < 0.75f * m[1].distance) {
        p.push_back(refKeys_[m[0].queryIdx].pt);
        q.push_back(keys[m[0].trainIdx].pt);
      }
    }
    if (p.size() < 4) return false;
    const cv::Mat h = cv::findHomography(p, q, cv::RANSAC, 3.0);
    if (h.empty()) return false;
    for (int i = 0; i < 9; ++i) H[i] = h.at<double>(i / 3, i % 3) / h.at<double>(2, 2);
    return true;
  }

 private:
  cv::Ptr<cv::SIFT> sift_;
  std::vector<cv::KeyPoint> refKeys_;
  cv::Mat refDesc_;
};

// The shared photographs: $VISTREL_DATA, or ../shared/data beside the source tree (or beside the
// directory that holds it, for a worktree).
std::string dataDir() {
  if (const char* env = std::getenv("VISTREL_DATA")) return env;
  const std::string candidates[] = {std::string(VISTREL_SOURCE_DIR) + "/../shared/data",
                                    std::string(VISTREL_SOURCE_DIR) + "/../../shared/data"};
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return c;
  }
  return candidates[0];
}

struct RealSequence {
  const char* name;
  const char* dir;  // under ../shared/data
  const char* image;
  const char* truth;  // printf pattern with the image number
};

void runReal(const RealSequence& sequence,
             std::vector<std::unique_ptr<HomographyMethod>>& methods) {
  const std::string dir = dataDir() + "/" + sequence.dir;
  char name[256];
  snprintf(name, sizeof name, sequence.image, 1);
  const cv::Mat img1 = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
  if (img1.empty()) {
    printf("\nreal %s: %s/%s missing, skipped\n", sequence.name, dir.c_str(), name);
    return;
  }
  // The central half of image 1 in each direction.
  const cv::Rect region(img1.cols / 4, img1.rows / 4, img1.cols / 2, img1.rows / 2);
  for (auto& m : methods) m->load(img1, region);
  struct Row {
    int correct = 0, found = 0, pairs = 0;
    std::vector<double> err, secs;
    std::string perPair;
  };
  std::vector<Row> rows(methods.size());
  for (int n = 2; n <= 6; ++n) {
    snprintf(name, sizeof name, sequence.image, n);
    const cv::Mat img = cv::imread(dir + "/" + name, cv::IMREAD_GRAYSCALE);
    char truthName[64];
    snprintf(truthName, sizeof truthName, sequence.truth, n);
    double truth[9];
    if (img.empty() || !readHomography(dir + "/" + truthName, truth)) continue;
    for (size_t m = 0; m < methods.size(); ++m) {
      double H[9];
      const auto t0 = Clock::now();
      const bool ok = methods[m]->run(img, H);
      rows[m].secs.push_back(seconds(t0));
      ++rows[m].pairs;
      const double e = ok ? cornerError(H, truth, region) : NAN;
      rows[m].found += ok;
      rows[m].correct += ok && e <= 5.0;
      if (ok) rows[m].err.push_back(e);
      char cell[32];
      if (ok) {
        snprintf(cell, sizeof cell, " %7.1f", e);
      } else {
        snprintf(cell, sizeof cell, " %7s", "-");
      }
      rows[m].perPair += cell;
    }
    fprintf(stderr, "\r%s %d/6", sequence.name, n);
  }
  fprintf(stderr, "\r%*s\r", 40, "");
  printf("\nreal %s: region %dx%d at (%d, %d) of image 1 found in images 2-6 (%dx%d)\n",
         sequence.name, region.width, region.height, region.x, region.y, img1.cols, img1.rows);
  printf("  %-9s %8s %9s %8s %6s   corner error per pair [px]: 1-2 .. 1-6\n", "", "<= 5 px",
         "med [px]", "s/pair", "ratio");
  const double pipelineSecs = median(rows.back().secs);
  for (size_t m = 0; m < methods.size(); ++m) {
    const double s = median(rows[m].secs);
    printf("  %-9s %6d/%-2d %8.2f %8.3f %6.2f  %s\n", methods[m]->name(), rows[m].correct,
           rows[m].pairs, median(rows[m].err), s, s / pipelineSecs, rows[m].perPair.c_str());
  }
  fflush(stdout);
}

void usage() {
  fprintf(stderr,
          "usage: finder_bench [--frames N] [--absent N] [--seed S] [--sets NAME,...] "
          "[--octaves N] [--methods classic,robust] [--peers sift,orb,akaze] [--no-real] "
          "[--real-only] [--range] [--videos NAME,...|all] [--seconds S] [--write-videos DIR] "
          "[--list] [-v]\n"
          "  --sets also takes the groups default (the sets of a plain run), extended and all\n");
}

// Set names with the groups default, extended and all put in their place.
std::vector<std::string> expandSets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n == "default" || n == "extended" || n == "all") {
      for (const RenderedSet& s : allSets()) {
        if (n == "all" || s.extended == (n == "extended")) out.push_back(s.name);
      }
      if (n == "all") {
        for (const char* r : {"boat", "wormhole", "churchill"}) out.push_back(r);
      }
    } else {
      out.push_back(n);
    }
  }
  return out;
}

// The sets named by --sets (all when none are named).
bool wanted(const Options& o, const char* name) {
  return o.sets.empty() || std::find(o.sets.begin(), o.sets.end(), name) != o.sets.end();
}

// --list: the sets, real sequences and videos.
void printList() {
  for (const RenderedSet& s : allSets()) {
    if (!s.extended) printf("%-9s %s\n", s.name, s.what);
  }
  printf("%-9s %s\n", "boat", "Oxford boat (zoom and rotation)");
  printf("%-9s %s\n", "wormhole", "HPatches v_wormhole (viewpoint)");
  printf("%-9s %s\n", "churchill", "HPatches v_churchill (viewpoint)");
  printf("extended sets (by name, or --sets extended):\n");
  for (const RenderedSet& s : allSets()) {
    if (s.extended) printf("%-9s %s\n", s.name, s.what);
  }
  printf("videos (--videos NAME,... or all; * played by all):\n");
  for (const VideoDef& v : allVideos()) {
    printf("%-8s%c %s\n", v.name, defaultVideo(v) ? '*' : ' ', v.what);
  }
}

// Parses the command line into o; false when the program ends here, with *status.
bool parseArguments(int argc, char** argv, Options& o, int* status) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--frames") {
      o.frames = std::max(1, atoi(next()));
    } else if (a == "--absent") {
      o.absent = std::max(0, atoi(next()));
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(atol(next()));
    } else if (a == "--octaves") {
      o.octaves = atoi(next());
    } else if (a == "--sets") {
      o.sets = expandSets(splitList(next()));
    } else if (a == "--methods") {
      o.methods = splitList(next());
    } else if (a == "--peers") {
      o.peers = splitList(next());
      for (const std::string& p : o.peers) {
        if (p != "sift" && p != "orb" && p != "akaze") {
          fprintf(stderr, "finder_bench: unknown peer %s (sift, orb, akaze)\n", p.c_str());
          *status = 2;
          return false;
        }
      }
    } else if (a == "--videos") {
      o.videoMode = true;
      o.videos = splitList(next());
    } else if (a == "--seconds") {
      o.seconds = atof(next());
      if (!(o.seconds >= 1.0 && o.seconds <= 600.0)) {
        fprintf(stderr, "finder_bench: --seconds must be within 1..600\n");
        *status = 2;
        return false;
      }
    } else if (a == "--write-videos") {
      o.writeVideos = next();
    } else if (a == "--track") {
      o.track = true;
    } else if (a == "--range") {
      o.range = true;
    } else if (a == "--no-real") {
      o.real = false;
    } else if (a == "--real-only") {
      o.rendered = false;
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "--list") {
      printList();
      *status = 0;
      return false;
    } else {
      usage();
      *status = 2;
      return false;
    }
  }
  return true;
}

// The videos --videos names (all the default ones for "all" or none named).
std::vector<VideoDef> chosenVideos(const Options& o) {
  std::vector<VideoDef> videos;
  for (const VideoDef& v : allVideos()) {
    const bool all = o.videos.empty() || listed(o.videos, "all");
    if ((all && defaultVideo(v)) || listed(o.videos, v.name)) videos.push_back(v);
  }
  return videos;
}

// The header, then the runs the options ask for.
int runBench(const Options& o, const std::vector<VideoDef>& videos) {
  const std::vector<RenderedSet> sets = allSets();
  const bool extended =
      o.videoMode || std::any_of(sets.begin(), sets.end(), [&](const RenderedSet& s) {
        return s.extended && !o.sets.empty() && wanted(o, s.name);
      });
  printf("finder_bench: stereo 640x480, fx 700 (560 through the lens), baseline 0.12 m; seed %u\n",
         o.seed);
  const SiftOptions sift;
  printf("ours: SIFT (%d, %d, %g, %g), cameras on two threads; pipeline: cv::SIFT defaults\n",
         o.octaves, sift.nLevels, sift.sigma, sift.ethreshold);
  if (extended || !o.peers.empty()) {
    printf(
        "orb: the pipeline with cv::ORB (2000 features), akaze: with cv::AKAZE defaults (both the\n"
        "Hamming norm and ratio 0.8); extended sets: 1280x960 and fx 1400 where they say so\n");
  }
  printf(
      "correct: within 2 deg and 2 %% of the distance; wrong: posed but not correct;\n"
      "FP: poses on object-absent frames; rot, trans: medians over the frames a method posed,\n"
      "rot(all): median over the frames every method posed; s/frame: median wall-clock seconds\n"
      "per stereo frame, ratio: over the pipeline's; cpu s: median processor seconds (all\n"
      "threads), ratio: over the pipeline's\n");
  if (extended || !o.peers.empty()) {
    printf(
        "time: wall-clock median and mean over every frame, processor (all threads) median and\n"
        "mean, wall-clock medians of the object and the absent frames apart; ratio: ours over\n"
        "each pipeline's\n");
  }
  if (o.videoMode) {
    printf(
        "videos: 30 Hz, played in order; every frame of classic and robust is a fresh detection,\n"
        "tracked (--track) starts each from the one before (Engine::track); correct and wrong\n"
        "count the frames with the pattern in view (in part included), out: poses while it is\n"
        "wholly out of view\n");
    // The videos are long: without --methods only the robust estimator plays them.
    Options videoOptions = o;
    if (videoOptions.methods.empty()) videoOptions.methods = {"robust"};
    for (const VideoDef& v : videos) {
      auto methods = makeMethods(videoOptions, true);
      runVideo(v, o, methods);
    }
    return 0;
  }
  if (o.rendered) {
    if (o.range) {
      auto methods = makeMethods(o, false);
      runRange(o, methods);
    } else {
      for (const RenderedSet& s : sets) {
        // The extended sets run when named.
        if (s.extended ? (o.sets.empty() || !wanted(o, s.name)) : !wanted(o, s.name)) continue;
        auto methods = makeMethods(o, s.extended);
        runSet(s, o, methods, s.extended || !o.peers.empty());
      }
    }
  }
  if (o.real) {
    std::vector<std::unique_ptr<HomographyMethod>> methods;
    for (Estimator e : {Estimator::Classic, Estimator::Robust}) {
      if (!o.methods.empty() && !listed(o.methods, estimatorName(e))) continue;
      auto m = std::make_unique<EngineHomography>(e, o.octaves);
      m->verbose = o.verbose;
      methods.push_back(std::move(m));
    }
    methods.push_back(std::make_unique<PipelineHomography>());
    const RealSequence real[] = {
        {"boat", "oxford/boat", "img%d.png", "H1to%dp"},
        {"wormhole", "hpatches/v_wormhole", "%d.png", "H_1_%d"},
        {"churchill", "hpatches/v_churchill", "%d.png", "H_1_%d"},
    };
    for (const RealSequence& r : real) {
      if (wanted(o, r.name)) runReal(r, methods);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int status = 0;
  if (!parseArguments(argc, argv, o, &status)) return status;
  const std::vector<VideoDef> videos = chosenVideos(o);
  if ((o.videoMode || !o.writeVideos.empty()) && videos.empty()) {
    fprintf(stderr, "finder_bench: no such video (--list names them)\n");
    return 2;
  }
  if (!o.writeVideos.empty()) return writeVideos(o, videos) ? 0 : 1;
  return runBench(o, videos);
}
