// What `rtm-ctl echo COMP.PORT --save DIR` does with each sample: images become PNG files, poses,
// quality records and number sequences JSON lines. File names are the tool's own (never taken
// from the port or the sample): DIR/samples.jsonl, DIR/image_NNNNNN.png.
#ifndef TOOLS_SAMPLE_SAVE_H
#define TOOLS_SAMPLE_SAVE_H

#include <cstdint>
#include <fstream>
#include <string>

#include "rtm/data_types/camera_frame.h"

class SampleSaver {
 public:
  // The data types --save takes (repository IDs), for the usage message.
  static const char* const kSavedTypes;
  // True when samples of the repository ID `type` can be saved.
  static bool saves(const std::string& type);

  // Opens DIR for samples of `type`: DIR is made when missing; one that exists must be an empty
  // directory (nothing in it is overwritten). False with one line in *error otherwise.
  bool open(const std::string& dir, const std::string& type, std::string* error);

  // Saves one sample in plain CDR. *line says what was written ("SEC.NSEC DIR/image_000001.png"
  // or the JSON line); false with *error for a sample that does not decode or cannot be saved
  // (an image the standard forms do not describe, a full disk). Nothing is kept of it then.
  bool save(const uint8_t* data, uint32_t length, bool littleEndian, std::string* line,
            std::string* error);

  const std::string& directory() const { return dir_; }

 private:
  bool saveImage(const stddata::Frame& frame, std::string* line, std::string* error);
  bool saveJson(const std::string& text, std::string* line, std::string* error);

  std::string dir_;
  std::string type_;
  std::ofstream jsonl_;
  unsigned long images_ = 0;
};

#endif  // TOOLS_SAMPLE_SAVE_H
