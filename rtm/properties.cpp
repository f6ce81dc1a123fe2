/*
 * An ordered table of text pairs kept in one vector in insertion order. Every lookup is a linear
 * scan, and setProperty replaces a value where its key already sits, so each key appears at most
 * once. parseLine and load turn "key: value" text into entries, and merge overlays another table
 * on top.
 */
#include "rtm/properties.h"

#include <fstream>

namespace RTC {

namespace {

// A string of only whitespace returns "".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

Properties::Properties(const char* const pairs[]) {
  // Reads two entries per step and stops at a null or empty key. A null value is stored as "" and
  // also ends the loop, since nothing after it can be read as a pair.
  for (int i = 0; pairs[i] != nullptr && pairs[i][0] != '\0'; i += 2) {
    setProperty(pairs[i], pairs[i + 1] != nullptr ? pairs[i + 1] : "");
    if (pairs[i + 1] == nullptr) break;
  }
}

std::string Properties::getProperty(const std::string& key, const std::string& def) const {
  for (const auto& e : entries_)
    if (e.first == key) return e.second;
  return def;
}

void Properties::setProperty(const std::string& key, const std::string& value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

bool Properties::hasKey(const std::string& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return true;
  return false;
}

// Erases only the first match; because setProperty keeps keys unique, there is none after it.
bool Properties::removeProperty(const std::string& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Properties::propertyNames() const {
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e.first);
  return names;
}

void Properties::merge(const Properties& other) {
  // Keys already present keep their position and take `other`'s value; new keys are appended in
  // `other`'s order.
  for (const auto& e : other.entries_) setProperty(e.first, e.second);
}

bool Properties::parseLine(const std::string& raw) {
  std::string line = raw;
  // A '#' anywhere cuts off the rest, even inside a value.
  size_t hash = line.find('#');
  if (hash != std::string::npos) line.erase(hash);
  line = trim(line);
  if (line.empty()) return true;
  // The key ends at the first ':' or '='; values such as "giop:tcp:127.0.0.1:" keep their colons.
  size_t sep = line.find_first_of(":=");
  // sep == 0 means an empty key, as in ": no key", which is refused like a line with no separator.
  if (sep == std::string::npos || sep == 0) return false;
  setProperty(trim(line.substr(0, sep)), trim(line.substr(sep + 1)));
  return true;
}

bool Properties::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open '" + path + "'";
    return false;
  }
  std::string line;
  int number = 0;
  bool ok = true;
  while (std::getline(in, line)) {
    ++number;
    if (!parseLine(line)) {
      // Only the first bad line is reported, for example "a.conf:3: expected 'key: value'", but
      // later lines are still parsed and applied.
      if (error && ok) *error = path + ":" + std::to_string(number) + ": expected 'key: value'";
      ok = false;
    }
  }
  return ok;
}

}  // namespace RTC
