// Reader of the plain-text configuration file: a registry of typed variables that `process`
// fills from one section of one file (lines "key=value", "[section]" headers, '#' comments).
//
// The targets belong to the caller and must outlive `process`. Text targets (String, Directory)
// are registered with their capacity in bytes, terminator included; a longer text is cut to fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ConfigVariable {
  int32_t section = 0;  // index into Config::sectionNames; -1 when the table was full
  char key[23] = {};    // compared on its first 22 characters
  bool assigned = false;
  bool ranged = false;
  int32_t type = 0;
  void* target = nullptr;
  double minimum = 0.0;
  double maximum = 0.0;
  size_t capacity = 0;  // bytes at target for String and Directory; 0 means nothing is written
};

class Config {
 public:
  // Type codes; the numbers are part of the interface. Codes 7 and 8 are accepted but never
  // written (only their assigned flag is set).
  enum Type : int32_t {
    Char = 1,
    Int = 2,
    Float = 3,
    Double = 4,
    String = 5,
    Bool = 6,
    Directory = 9,
  };

  // An absent default, minimum or maximum: minus the smallest normal float.
  static constexpr double NoValue = -1.1754943508222875e-38;
  static constexpr int kNameLength = 22;   // significant characters of keys and section names
  static constexpr int kMaxSections = 39;  // named slots, the unnamed slot 0 included

  int32_t sectionCount = 1;
  char sectionNames[40][23] = {};  // slot 0 is the unnamed section
  std::vector<ConfigVariable> variables;
  int32_t variableCount = 0;

  Config() = default;
  ~Config() { clear(); }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Forgets every variable and every section name but the unnamed one.
  void clear();

  // Registers key in section (null: the unnamed section) with its target and stores the default
  // in the target at once. Numeric bounds equal to NoValue are absent. Returns the variable index.
  // Text types need a capacity: registered through this form they get none, and nothing is
  // ever written to them (an error line says so).
  int32_t addVariable(const char* section, const char* key, int type, void* target,
                      double defaultValue = NoValue, double minimum = NoValue,
                      double maximum = NoValue);
  // Text targets with their capacity in bytes. A null default (or NoValue) gives the empty text.
  int32_t addVariable(const char* section, const char* key, int type, char* target,
                      const char* defaultText, size_t capacity);
  int32_t addVariable(const char* section, const char* key, int type, char* target,
                      double defaultValue, size_t capacity);
  // Character arrays carry their capacity themselves.
  template <size_t N>
  int32_t addVariable(const char* section, const char* key, int type, char (&target)[N],
                      const char* defaultText) {
    return addVariable(section, key, type, static_cast<char*>(target), defaultText, N);
  }
  template <size_t N>
  int32_t addVariable(const char* section, const char* key, int type, char (&target)[N],
                      double defaultValue = NoValue) {
    return addVariable(section, key, type, static_cast<char*>(target), defaultValue, N);
  }

  // Reads the lines of `section` (null or empty: the part before the first header) of the file at
  // path and assigns the registered keys found there. useUnnamedSection lets a key fall back to a
  // variable of the unnamed section. A line longer than 254 characters is cut there; its rest is
  // skipped, never read as a line of its own. Returns false when checkFile refuses the path or the
  // file cannot be read, with one error line if reportFailure is true: "Error (Config::process):
  // cannot open 'PATH'" for a path that does not exist, followed by ": reason" otherwise.
  bool process(const char* path, const char* section, bool useUnnamedSection, bool reportFailure);

  // Largest configuration file read; far above any file of calibration and object models.
  static constexpr long long kMaxFileBytes = 4 << 20;
  // Empty when path names a regular file of at most kMaxFileBytes that opens for reading;
  // otherwise the reason (the system's error text, "not a regular file", the size over the
  // limit). Never blocks: devices, FIFOs and directories are refused without being read. With fd
  // given and the file accepted, *fd is its open descriptor for the caller to close (else -1).
  static std::string checkFile(const char* path, int* fd = nullptr);

  // Index of the section whose name agrees with name in 22 characters; null gives 0; -1 if none.
  int32_t findSection(const char* name) const;
  // Index of the variable of sectionIndex with that key, falling back to the unnamed section only
  // when useUnnamedSection is true; -1 if none.
  int32_t findVariable(int32_t sectionIndex, const char* key, bool useUnnamedSection) const;
  int32_t findVariable(const char* sectionName, const char* key, bool useUnnamedSection) const;
  // True when the key (with fallback to the unnamed section) was assigned from a file.
  bool isSet(const char* section, const char* key) const;

 private:
  int32_t registerVariable(const char* section, const char* key, int type, void* target,
                           double defaultValue, const char* defaultText, double minimum,
                           double maximum, size_t capacity);
  void store(ConfigVariable& var, const char* value);
};
