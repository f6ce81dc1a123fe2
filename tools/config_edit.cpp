/*
 * Edits INI-style configuration text while keeping the lines it does not touch exactly as they
 * were. splitSections cuts the text into a nameless preamble and one chunk per header line, with
 * each chunk keeping its lines and their newlines. replaceSections, sectionValue and addKey all
 * work on that split and join the chunks back together. Files are read through readRegularFile
 * with a size limit. They are written by writing a temporary sibling file and renaming it over the
 * target.
 */
#include "tools/config_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/regular_file.h"

namespace tools {

namespace {

// The name of a header line, or false when the line is no header.
bool headerName(const std::string& line, std::string& name) {
  // Only a '[' in the first column starts a header. For example, "[ Cam ] # x\n" becomes "[ Cam ]
  // ", then " Cam ] ", then " Cam ", and finally "Cam". A missing ']' is accepted: "[Cam\n" gives
  // "Cam".
  std::string body = line.substr(0, line.find('#'));
  if (body.empty() || body[0] != '[') return false;
  body.erase(0, 1);
  const size_t close = body.find(']');
  if (close != std::string::npos) body.erase(close);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  while (!body.empty() && body.back() == ' ') body.pop_back();
  const size_t first = body.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : body.substr(first);
  return true;
}

// Each piece keeps its '\n', so joining the pieces gives back the exact text; a last line without
// a newline is kept as it is, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, next - at));
    at = next;
  }
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Appends a block of lines with a blank line before it (unless it starts the text) and, when
// more text follows, after it.
void appendBlock(std::string& out, const std::string& block, bool more) {
  // For example, out "a=1" becomes "a=1\n\n" before the block, and with more set, a blank line
  // follows the block, so blocks stay separated by exactly one blank line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0)) {
    out += '\n';
  }
  out += block;
  if (!block.empty() && block.back() != '\n') out += '\n';
  if (more) out += '\n';
}

}  // namespace

std::vector<ConfigSection> splitSections(const std::string& text) {
  // Entry 0 is the unnamed preamble before any header. It is always present, even when empty, so
  // named sections start at index 1.
  std::vector<ConfigSection> sections(1);
  for (const std::string& line : lines(text)) {
    std::string name;
    if (headerName(line, name)) sections.push_back({name, std::string()});
    sections.back().text += line;
  }
  return sections;
}

std::string replaceSections(const std::string& text, const std::vector<std::string>& names,
                            const std::string& replacement, bool atEnd) {
  const std::vector<ConfigSection> sections = splitSections(text);
  // With atEnd, the block goes after everything. Otherwise it goes before the first section named
  // in names, or right after the preamble when none matches.
  size_t at = sections.size();  // where the replacement goes: before section `at`
  if (!atEnd) {
    at = 1;
    for (size_t i = 1; i < sections.size(); ++i) {
      if (contains(names, sections[i].name)) {
        at = i;
        break;
      }
    }
  }
  std::string out;
  // The index runs one past the last section so the block can be placed at the end; every section
  // with a listed name is dropped, including duplicates.
  for (size_t i = 0; i <= sections.size(); ++i) {
    if (i == at) appendBlock(out, replacement, i < sections.size());
    if (i == sections.size()) break;
    // The preamble is always kept, even when names holds the empty name.
    if (i > 0 && contains(names, sections[i].name)) continue;
    out += sections[i].text;
  }
  return out;
}

std::string sectionValue(const std::string& text, const std::string& section,
                         const std::string& key) {
  std::string value;
  // Every matching section and line is scanned and the value is overwritten each time, so the last
  // occurrence of the key wins.
  for (const ConfigSection& s : splitSections(text)) {
    if (s.name != section) continue;
    for (std::string line : lines(s.text)) {
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      // A key must start in the first column; indented lines and header lines are skipped.
      if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '\r' || line[0] == '\n' ||
          line[0] == '[')
        continue;
      while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) line.pop_back();
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq);
      while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
      const size_t v = line.find_first_not_of(" \t", eq + 1);
      // A key with an empty value is skipped, so it does not clear a value found earlier.
      if (k != key || v == std::string::npos) continue;
      value = line.substr(v);
    }
  }
  return value;
}

std::string addKey(const std::string& text, const std::string& section, const std::string& key,
                   const std::string& value) {
  std::vector<ConfigSection> sections = splitSections(text);
  const std::string line = key + "=" + value + "\n";
  std::string out;
  bool added = false;
  for (size_t i = 0; i < sections.size(); ++i) {
    // Only the first section with this name gets the new line, placed right after its header. A
    // header without a newline, at the end of the text, gets one first.
    if (i > 0 && !added && sections[i].name == section) {
      const std::string& t = sections[i].text;
      const size_t end = t.find('\n');
      out += end == std::string::npos ? t + "\n" : t.substr(0, end + 1);
      out += line;
      if (end != std::string::npos) out += t.substr(end + 1);
      added = true;
      continue;
    }
    out += sections[i].text;
  }
  // A section that is absent is appended as a new block at the end.
  if (!added) appendBlock(out, "[" + section + "]\n" + line, false);
  return out;
}

bool readTextFile(const std::string& path, size_t maxBytes, std::string& text, std::string& error,
                  bool* missing) {
  struct stat st {};
  // Whether the file is missing comes from stat alone and is reported apart from the read error,
  // which comes from readRegularFile.
  if (missing != nullptr) *missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  // Pipes, devices and directories are refused before anything is read.
  const std::string problem = readRegularFile(path.c_str(), static_cast<long long>(maxBytes),
                                              "a configuration or list file", &text);
  if (problem.empty()) return true;
  error = path + ": " + problem;
  return false;
}

bool writeTextFile(const std::string& path, const std::string& text, std::string& error) {
  // The temporary file sits in the target's own directory, and the process id keeps two processes
  // from sharing one temporary name.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) {
    error = temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked too, because buffered data is only flushed when the file is closed.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    error = temporary + ": cannot write";
    std::remove(temporary.c_str());
    return false;
  }
  // On any failure the temporary file is removed, and the target keeps its old contents.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// For example, "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tools
