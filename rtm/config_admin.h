// RTC::ConfigAdmin: configuration parameters bound to component variables by name.
#ifndef RTM_CONFIG_ADMIN_H
#define RTM_CONFIG_ADMIN_H

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace RTC {

// Default converter: extraction from a text stream (numbers as numbers, a string takes the first
// whitespace-delimited word). False, leaving `value` alone, when nothing could be extracted.
template <typename T>
bool stringTo(T& value, const char* text) {
  if (text == nullptr) return false;
  std::istringstream in(text);
  T tmp;
  if (!(in >> tmp)) return false;
  value = tmp;
  return true;
}

class ConfigAdmin {
 public:
  // Binds `var`. Refused (false, `var` untouched) when `name` is bound already or `def_val`
  // does not convert. With `override_val` set and convertible, that value is used instead of
  // the default.
  template <typename T>
  bool bind(const std::string& name, T& var, const char* def_val, bool (*trans)(T&, const char*),
            const std::string* override_val) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(name) != nullptr) return false;
    T tmp{};
    if (!trans(tmp, def_val)) return false;
    std::string text = def_val;
    if (override_val != nullptr && trans(tmp, override_val->c_str())) text = *override_val;
    var = tmp;
    Param p;
    p.name = name;
    p.text = text;
    p.apply = [&var, trans](const std::string& t) { return trans(var, t.c_str()); };
    p.check = [trans](const std::string& t) {
      T probe{};
      return trans(probe, t.c_str());
    };
    params_.push_back(std::move(p));
    return true;
  }

  bool isExist(const std::string& name) const;
  // Current text of a parameter (the last value set, even if not yet applied).
  bool get(const std::string& name, std::string& value) const;
  // (name, text) of every bound parameter in binding order.
  std::vector<std::pair<std::string, std::string>> list() const;
  // Records a new value; false when the name is unknown or the value does not convert.
  // The variable changes only at the next applyPending().
  bool set(const std::string& name, const std::string& value);
  // Writes the values recorded by set() into their variables (the execution thread calls this
  // between cycles).
  void applyPending();

 private:
  struct Param {
    std::string name;
    std::string text;
    std::function<bool(const std::string&)> apply;
    std::function<bool(const std::string&)> check;
  };
  const Param* findLocked(const std::string& name) const;

  mutable std::mutex mutex_;
  std::vector<Param> params_;
  std::vector<std::pair<std::string, std::string>> pending_;
};

}  // namespace RTC

#endif  // RTM_CONFIG_ADMIN_H
