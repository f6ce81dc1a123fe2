// Frame lists of vistrel-find and the stereo camera: one stereo frame per line, "LEFT RIGHT" or
// "LEFT" alone; blank lines and lines starting with '#' are skipped. A path with blanks in it is
// put in double quotes, or the line separates its paths by a tab (then blanks need no quotes).
#pragma once

#include <string>
#include <vector>

namespace framelist {

struct FramePaths {
  std::string left, right;  // right empty: the left camera alone
};

// Largest list read (a regular file): some hundred thousand frames.
constexpr long long kMaxListBytes = 16 << 20;

// Splits one line into its paths as above. False for a quote that is not closed.
bool splitLine(const std::string& line, std::vector<std::string>& fields);

// Reads the list at path. False with one line in error: the file cannot be read (the reason,
// e.g. "not a regular file"), "PATH:N: a quote is not closed", "PATH:N: a frame line holds LEFT
// [RIGHT], not more ...", or "PATH: the frame list holds no frame".
bool readFrameList(const std::string& path, std::vector<FramePaths>& frames, std::string& error);

}  // namespace framelist
