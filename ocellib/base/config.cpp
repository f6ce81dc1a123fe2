/*
 * Registers typed variables whose targets belong to the caller, writing each default into its
 * target as it is registered, and later fills them from one section of a configuration file.
 * registerVariable finds or creates the section slot and the entry for the (section, key) pair, so
 * registering a key again rebinds the same entry. process reads the file line by line, keeps track
 * of the current header, and hands each matching "key=value" line to store. store parses the value
 * by type, clamps it to any bounds and marks the variable assigned. Numeric conversions saturate
 * rather than overflow, and text is cut to the registered capacity.
 */
#include "base/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/regular_file.h"

namespace {

// Truncation toward zero that saturates instead of overflowing.
int32_t truncToInt(double v) {
  // NaN has no integer value, so it maps to 0. The checks come before the cast because casting an
  // out-of-range double to int32 is undefined. For example, 3e9 gives INT32_MAX and -2.7 gives -2.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Only the int range saturates here; the following narrowing to signed char is not clamped, so
// 300.0 becomes 300 and then keeps its low byte.
signed char truncToChar(double v) { return static_cast<signed char>(truncToInt(v)); }

// atoi without its undefined behaviour on overflow: out-of-range texts saturate.
int32_t parseInt(const char* text) {
  // On a 64-bit long, strtol can return values beyond int32, and these are clamped: "5000000000"
  // gives INT32_MAX. Text that is not a number gives 0.
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Copies text (one trailing '/' removed for directories) into a buffer of capacity bytes,
// cutting it to fit.
void storeText(void* target, size_t capacity, const char* text, bool directory) {
  // A zero capacity leaves the target untouched, which is how a text variable registered without a
  // capacity is never written.
  if (target == nullptr || capacity == 0) return;
  size_t len = text != nullptr ? std::strlen(text) : 0;
  // Only one slash is removed, so "/tmp//" is stored as "/tmp/".
  if (directory && len > 0 && text[len - 1] == '/') --len;
  // One byte is kept for the terminator. With capacity 8, "/usr/local" is stored as "/usr/lo".
  if (len > capacity - 1) len = capacity - 1;
  char* out = static_cast<char*>(target);
  // memmove still works when the text overlaps the target.
  if (len > 0) std::memmove(out, text, len);
  out[len] = '\0';
}

bool isTextType(int type) { return type == Config::String || type == Config::Directory; }

void copyName(char* dst, const char* src) {
  // strncpy does not terminate a source of 22 or more characters, so the next line does. dst must
  // therefore hold kNameLength + 1 bytes, and longer names are cut to 22 characters.
  std::strncpy(dst, src != nullptr ? src : "", Config::kNameLength);
  dst[Config::kNameLength] = '\0';
}

}  // namespace

// The section names stay in the array, but resetting sectionCount to 1 puts them out of reach of
// findSection. The destructor calls this.
void Config::clear() {
  variables.clear();
  variables.shrink_to_fit();
  variableCount = 0;
  sectionCount = 1;
}

int32_t Config::addVariable(const char* section, const char* key, int type, void* target,
                            double defaultValue, double minimum, double maximum) {
  // This form carries no capacity, so a text type gets capacity 0. The key can still be found, but
  // store neither writes to it nor marks it assigned.
  if (isTextType(type)) {
    std::fprintf(stderr, "Error (Config::addVariable): no capacity given for text key '%s'\n",
                 key != nullptr ? key : "");
  }
  return registerVariable(section, key, type, target, defaultValue, nullptr, minimum, maximum, 0);
}

int32_t Config::addVariable(const char* section, const char* key, int type, char* target,
                            const char* defaultText, size_t capacity) {
  // The default text also gives the numeric default through atof, so a numeric type registered
  // through this form with "3" starts at 3.
  const double numeric = defaultText != nullptr ? std::atof(defaultText) : NoValue;
  return registerVariable(section, key, type, target, numeric, defaultText, NoValue, NoValue,
                          capacity);
}

int32_t Config::addVariable(const char* section, const char* key, int type, char* target,
                            double defaultValue, size_t capacity) {
  return registerVariable(section, key, type, target, defaultValue, nullptr, NoValue, NoValue,
                          capacity);
}

int32_t Config::registerVariable(const char* section, const char* key, int type, void* target,
                                 double defaultValue, const char* defaultText, double minimum,
                                 double maximum, size_t capacity) {
  if (key == nullptr) key = "";
  // A new name takes the next slot while fewer than kMaxSections are in use. Once the table is
  // full, sectionIndex stays -1 and the variable is filed under -1.
  int32_t sectionIndex = findSection(section);
  if (sectionIndex < 0) {
    if (sectionCount < kMaxSections) {
      copyName(sectionNames[sectionCount], section);
      sectionIndex = sectionCount++;
    }
  }

  // The lookup does not fall back, so registering a key again in the same section updates its
  // entry instead of adding a duplicate. The assigned flag is left as it was.
  int32_t index = findVariable(sectionIndex, key, false);
  if (index < 0) {
    ConfigVariable var;
    var.section = sectionIndex;
    copyName(var.key, key);
    variables.push_back(var);
    // variableCount follows variables.size(), so the returned index is the position in the vector.
    index = variableCount++;
  }

  ConfigVariable& var = variables[index];
  var.type = type;
  var.target = target;
  var.ranged = false;
  var.minimum = minimum;
  var.maximum = maximum;
  var.capacity = isTextType(type) ? capacity : 0;

  // A null target still registers the key, but no default is written; store then only sets the
  // assigned flag.
  if (target == nullptr) return index;
  switch (type) {
    case Bool:
      *static_cast<bool*>(target) = !(defaultValue == 0.0 || defaultValue == NoValue);
      break;
    case String:
    case Directory:
      // Text defaults come only from defaultText. The numeric-default form passes null, so its
      // target starts as the empty text.
      storeText(target, var.capacity, defaultText != nullptr ? defaultText : "", type == Directory);
      break;
    case Char:
      *static_cast<signed char*>(target) = truncToChar(defaultValue);
      break;
    case Int:
      *static_cast<int32_t*>(target) = truncToInt(defaultValue);
      break;
    case Float:
      *static_cast<float*>(target) = static_cast<float>(defaultValue);
      break;
    case Double:
      *static_cast<double*>(target) = defaultValue;
      break;
    default:
      break;
  }
  // Bounds apply only to numeric types and to codes 7 and 8. One present bound is enough to make
  // the variable ranged; Count's -10..10 sets both.
  if (type == Char || type == Int || type == Float || type == Double || type == 7 || type == 8)
    var.ranged = minimum != NoValue || maximum != NoValue;
  return index;
}

int32_t Config::findSection(const char* name) const {
  // A null name means the unnamed slot 0.
  if (name == nullptr) return 0;
  for (int32_t i = 0; i < sectionCount; ++i) {
    if (std::strncmp(sectionNames[i], name, kNameLength) == 0) return i;
  }
  return -1;
}

int32_t Config::findVariable(int32_t sectionIndex, const char* key, bool useUnnamedSection) const {
  if (key == nullptr) key = "";
  // A negative index (an unknown section) skips the section search and leaves only the fallback.
  if (sectionIndex >= 0) {
    for (int32_t i = 0; i < variableCount; ++i) {
      if (variables[i].section == sectionIndex &&
          std::strncmp(variables[i].key, key, kNameLength) == 0)
        return i;
    }
  }
  // The fallback runs only after the section itself lacks the key, so a section's own variable
  // wins over the unnamed one.
  if (useUnnamedSection) {
    for (int32_t i = 0; i < variableCount; ++i) {
      if (variables[i].section == 0 && std::strncmp(variables[i].key, key, kNameLength) == 0)
        return i;
    }
  }
  return -1;
}

int32_t Config::findVariable(const char* sectionName, const char* key,
                             bool useUnnamedSection) const {
  return findVariable(findSection(sectionName), key, useUnnamedSection);
}

bool Config::isSet(const char* section, const char* key) const {
  const int32_t i = findVariable(section, key, true);
  return i >= 0 && variables[i].assigned;
}

void Config::store(ConfigVariable& var, const char* value) {
  // An absent bound (NoValue) does not clamp.
  const bool hasMin = var.ranged && var.minimum != NoValue;
  const bool hasMax = var.ranged && var.maximum != NoValue;
  void* target = var.target;
  if (target != nullptr) {
    switch (var.type) {
      case Char: {
        // Char takes the first character of the value as it is, not as a number: "Letter=7" stores
        // '7'.
        signed char v = static_cast<signed char>(value[0]);
        if (hasMin && v < truncToChar(var.minimum)) v = truncToChar(var.minimum);
        if (hasMax && v > truncToChar(var.maximum)) v = truncToChar(var.maximum);
        *static_cast<signed char*>(target) = v;
        break;
      }
      case Int: {
        // With bounds -10..10, "99" stores 10 and "abc" stores 0.
        int32_t v = parseInt(value);
        if (hasMin && v < truncToInt(var.minimum)) v = truncToInt(var.minimum);
        if (hasMax && v > truncToInt(var.maximum)) v = truncToInt(var.maximum);
        *static_cast<int32_t*>(target) = v;
        break;
      }
      case Float: {
        float v = static_cast<float>(std::atof(value));
        // The bounds are narrowed to float before comparing, so the comparison uses the same
        // precision as the stored value.
        if (hasMin && v < static_cast<float>(var.minimum)) v = static_cast<float>(var.minimum);
        if (hasMax && v > static_cast<float>(var.maximum)) v = static_cast<float>(var.maximum);
        *static_cast<float*>(target) = v;
        break;
      }
      case Double: {
        double v = std::atof(value);
        if (hasMin && v < var.minimum) v = var.minimum;
        if (hasMax && v > var.maximum) v = var.maximum;
        *static_cast<double*>(target) = v;
        break;
      }
      case String:
      case Directory:
        storeText(target, var.capacity, value, var.type == Directory);
        break;
      case Bool: {
        // The value is false only when it starts with "0", "No"/"no" or "Fal"/"fal"; anything
        // else, "off" included, reads as true. Each later character is read only after the earlier
        // ones matched, so a one-character value is never read past its end.
        const bool no = value[0] == 'N' || value[0] == 'n';
        const bool fa = value[0] == 'F' || value[0] == 'f';
        const bool isFalse = value[0] == '0' || (no && value[1] == 'o') ||
                             (fa && value[1] == 'a' && value[2] == 'l');
        *static_cast<bool*>(target) = !isFalse;
        break;
      }
      default:
        break;
    }
  }
  // A text key registered without a capacity was refused: nothing is written, nothing is set.
  if (isTextType(var.type) && var.capacity == 0) return;
  // The flag is set even when the target is null.
  var.assigned = true;
}

std::string Config::checkFile(const char* path, int* fd) {
  int f = -1;
  // Without fd, the descriptor is closed here, so a plain check leaves nothing open.
  const std::string problem = openRegularFile(path, kMaxFileBytes, "a configuration file", &f);
  if (fd != nullptr)
    *fd = f;
  else if (f >= 0)
    close(f);
  return problem;
}

bool Config::process(const char* path, const char* section, bool useUnnamedSection,
                     bool reportFailure) {
  int fd = -1;
  std::string problem = checkFile(path, &fd);
  // When fdopen succeeds, the stream owns fd and fclose closes it. When it fails, fd is still
  // open, hence the close below.
  std::FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (fd >= 0 && file == nullptr) {
    close(fd);
    problem = "cannot read it";
  }

  char line[256];
  bool readAny = false;
  if (file != nullptr) {
    // An empty section name counts as null: only the lines before the first header are read.
    const bool wantUnnamed = section == nullptr || section[0] == '\0';
    // requested is -1 for a name never registered (e.g. "nosuch"), so only the fallback to the
    // unnamed section can match.
    const int32_t requested = findSection(wantUnnamed ? nullptr : section);
    char current[80] = "";
    long long bytes = 0;
    // A size of 255 reads at most 254 characters plus the terminator.
    while (std::fgets(line, 255, file) != nullptr) {
      readAny = true;
      size_t got = std::strlen(line);
      // The rest of an overlong line is part of it (a comment's tail stays a comment): it is
      // skipped, the value cut where the read ended.
      if (got > 0 && line[got - 1] != '\n') {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') ++got;
      }
      // got includes the skipped tail, so long lines count in full toward the limit.
      bytes += static_cast<long long>(got);
      // A file that grows while it is read (or claims no size) stops at the limit.
      if (bytes > kMaxFileBytes) {
        problem = "more than the " + std::to_string(kMaxFileBytes) +
                  " bytes a configuration file may have";
        std::fclose(file);
        file = nullptr;
        break;
      }
      // A '#' anywhere cuts the line, including inside a value: "Name=a#b" gives "a".
      if (char* hash = std::strchr(line, '#')) *hash = '\0';
      const char first = line[0];
      // Lines starting with a blank are ignored, so indented keys are never read.
      if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\0')
        continue;

      if (first == '[') {
        char* name = line + 1;
        // The name runs up to ']', then is trimmed of spaces and cut to 79 characters.
        if (char* close = std::strchr(name, ']')) *close = '\0';
        size_t len = std::strlen(name);
        while (len > 0 && name[len - 1] == ' ') name[--len] = '\0';
        while (*name == ' ') ++name;
        // Longer names are cut to the buffer.
        const size_t keep = std::min(std::strlen(name), sizeof(current) - 1);
        std::memcpy(current, name, keep);
        current[keep] = '\0';
        continue;
      }

      // Trailing blanks and line ends are dropped: "Count=5 \r\n" gives "5".
      size_t len = std::strlen(line);
      while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ' ||
                         line[len - 1] == '\t'))
        line[--len] = '\0';

      // The header is compared with the requested name in full, unlike the 22-character comparison
      // of registered names.
      if (wantUnnamed ? current[0] != '\0' : std::strcmp(current, section) != 0) continue;

      // Only the first '=' splits the line, so later '=' characters belong to the value.
      char* eq = std::strchr(line, '=');
      if (eq == nullptr) continue;
      *eq = '\0';
      size_t keyLen = static_cast<size_t>(eq - line);
      while (keyLen > 0 && (line[keyLen - 1] == ' ' || line[keyLen - 1] == '\t'))
        line[--keyLen] = '\0';
      const char* value = eq + 1;
      while (*value == ' ' || *value == '\t') ++value;
      // An empty value leaves the variable untouched and unassigned.
      if (*value == '\0') continue;

      const int32_t index = findVariable(requested, line, useUnnamedSection);
      if (index < 0) continue;
      store(variables[index], value);
    }
    // A read error after at least one line still returns true, and the values assigned so far
    // stay.
    if (file != nullptr && std::ferror(file) && !readAny) {
      std::fclose(file);
      file = nullptr;
      problem = "cannot read it";
    }
  }

  // Reached when the path was refused, fdopen failed, the size limit was passed while reading, or
  // the first read failed.
  if (file == nullptr) {
    if (reportFailure) {
      // A path that does not exist keeps the plain line; every other refusal says why.
      const bool plain = problem.empty() || problem == std::strerror(ENOENT);
      std::fprintf(stderr, "Error (Config::process): cannot open '%s'%s%s\n",
                   path != nullptr ? path : "", plain ? "" : ": ", plain ? "" : problem.c_str());
    }
    return false;
  }
  std::fclose(file);
  return true;
}
