// RTC::Properties: an ordered table of text keys and values, as used for component profiles and
// the manager's configuration.
#ifndef RTM_PROPERTIES_H
#define RTM_PROPERTIES_H

#include <string>
#include <utility>
#include <vector>

namespace RTC {

class Properties {
 public:
  Properties() = default;
  // Reads key/value pairs from `pairs` ({"key", "value", ..., ""}) up to the first empty key.
  explicit Properties(const char* const pairs[]);

  // Value of `key`, or `def` when the key is absent.
  std::string getProperty(const std::string& key, const std::string& def = "") const;
  // Sets (or replaces, keeping its position) the value of `key`.
  void setProperty(const std::string& key, const std::string& value);
  bool hasKey(const std::string& key) const;
  bool removeProperty(const std::string& key);
  // Every key, in insertion order.
  std::vector<std::string> propertyNames() const;
  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  // Copies every entry of `other` into this table (its values win).
  void merge(const Properties& other);

  // Parses one "key: value" (or "key=value") line; '#' starts a comment, blank lines are ignored.
  // Returns false for a non-empty line without a separator.
  bool parseLine(const std::string& line);
  // Reads a file of such lines. Returns false when it cannot be opened.
  bool load(const std::string& path, std::string* error = nullptr);

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace RTC

#endif  // RTM_PROPERTIES_H
