// Editing the configuration file the tools write into: whole sections are replaced or added,
// everything else in the file (other sections, comments, the text before the first section)
// stays as it was. Section headers are recognised as the configuration reader recognises them:
// '[' in the first column, the name up to ']' with surrounding spaces trimmed, '#' starting a
// comment.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct ConfigSection {
  std::string name;  // empty for the text before the first header
  std::string text;  // the header line and every line up to the next header, line ends kept
};

// Splits a configuration text into its sections; the first element is the text before the
// first header (possibly empty). Joining the texts gives the input back.
std::vector<ConfigSection> splitSections(const std::string& text);

// The text without every section whose name is in `names`; `replacement` takes the place of the
// first one removed, or goes after the text before the first header when none was there
// (`atEnd`: at the end of the file instead).
std::string replaceSections(const std::string& text, const std::vector<std::string>& names,
                            const std::string& replacement, bool atEnd);

// The value of `key` in the last section called `section` as the reader would take it, or
// empty; the reader's own rules (first column, '#' comments, empty values ignored).
std::string sectionValue(const std::string& text, const std::string& section,
                         const std::string& key);

// Adds the line "key=value" right after the header of the first section called `section`, or
// appends that section when there is none.
std::string addKey(const std::string& text, const std::string& section, const std::string& key,
                   const std::string& value);

// Reads a regular file of at most maxBytes; false with the reason in `error` (names the file).
// A file that does not exist gives false with `missing` set.
bool readTextFile(const std::string& path, size_t maxBytes, std::string& text, std::string& error,
                  bool* missing = nullptr);

// Writes the text to a temporary file beside `path` and renames it into place, so that a reader
// never sees half a file and a failed write leaves the old file untouched.
bool writeTextFile(const std::string& path, const std::string& text, std::string& error);

// The directory part of a path ("." when there is none) and the file name part.
std::string directoryOf(const std::string& path);
std::string fileNameOf(const std::string& path);

}  // namespace tools
