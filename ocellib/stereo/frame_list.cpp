/*
 * Parses frame list files into left/right path pairs. splitLine turns one line into fields, either
 * at tabs or at blanks with double-quote grouping. readFrameList reads the whole file through
 * readRegularFile, skips blank and comment lines, calls splitLine on each remaining line and keeps
 * one FramePaths per line. It stops at the first bad line with a message naming the path and line
 * number.
 */
#include "stereo/frame_list.h"

#include <sstream>

#include "base/regular_file.h"

namespace framelist {

bool splitLine(const std::string& line, std::vector<std::string>& fields) {
  fields.clear();
  // Any tab switches the whole line to tab mode. In that mode quotes are kept as ordinary
  // characters, as in "with \"quote\".png".
  if (line.find('\t') != std::string::npos) {
    std::istringstream s(line);
    for (std::string field; std::getline(s, field, '\t');) {
      const size_t first = field.find_first_not_of(" \r");
      // A field made only of spaces or CR is dropped, so "a\t\tb" gives two fields.
      if (first == std::string::npos) continue;
      fields.push_back(field.substr(first, field.find_last_not_of(" \r") + 1 - first));
    }
    return true;
  }
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\r') {
      ++i;
    } else if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string::npos) return false;
      fields.push_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const size_t end = line.find_first_of(" \r", i);
      fields.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? line.size() : end;
    }
  }
  return true;
}

bool readFrameList(const std::string& path, std::vector<FramePaths>& frames, std::string& error) {
  frames.clear();
  std::string text;
  const std::string problem = readRegularFile(path.c_str(), kMaxListBytes, "a frame list", &text);
  if (!problem.empty()) {
    error = path + ": cannot read the frame list: " + problem;
    return false;
  }
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::vector<std::string> fields;
  // Every line counts toward number, including blank and comment lines, so N in a message is the
  // line's position in the file, counting from 1.
  while (std::getline(in, line)) {
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (!splitLine(line, fields)) {
      error = where + "a quote is not closed";
      return false;
    }
    if (fields.size() > 2) {
      error = where +
              "a frame line holds LEFT [RIGHT], not more (quote paths with blanks, or separate "
              "them by a tab)";
      return false;
    }
    // fields holds at least one entry here, because the line has a character that is not a blank,
    // tab or CR. On a later error, frames keeps the lines read so far.
    frames.push_back({fields[0], fields.size() > 1 ? fields[1] : std::string()});
  }
  if (frames.empty()) {
    error = path + ": the frame list holds no frame";
    return false;
  }
  return true;
}

}  // namespace framelist
