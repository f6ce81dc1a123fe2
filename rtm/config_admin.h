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

// The valid range of a parameter: empty when a converted value may be used, otherwise what it
// must be ("must be from 1 to 8").
template <typename T>
using ParamCheck = std::function<std::string(const T&)>;

// Keeps an argument out of template argument deduction (T comes from the variable).
template <typename T>
struct NonDeduced {
  using type = T;
};

class ConfigAdmin {
 public:
  // Binds `var`. Refused (false, `var` untouched) when `name` is bound already or `def_val`
  // does not convert or is outside `valid`. With `override_val` set, convertible and valid,
  // that value is used instead of the default (one line on standard error when it is not).
  // Every later value passes the same conversion and `valid` before it reaches `var`.
  template <typename T>
  bool bind(const std::string& name, T& var, const char* def_val, bool (*trans)(T&, const char*),
            const std::string* override_val,
            typename NonDeduced<ParamCheck<T>>::type valid = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(name) != nullptr || def_val == nullptr) return false;
    // Why `text` cannot be taken ("" when it can), and the value it converts to.
    auto judge = [trans, valid](const std::string& text, T& value) -> std::string {
      if (!trans(value, text.c_str())) return "does not convert to the parameter's type";
      return valid ? valid(value) : std::string();
    };
    T tmp{};
    if (!judge(def_val, tmp).empty()) return false;
    std::string text = def_val;
    if (override_val != nullptr) {
      T configured{};
      const std::string why = judge(*override_val, configured);
      if (why.empty()) {
        tmp = configured;
        text = *override_val;
      } else {
        report(name, *override_val, why, text);
      }
    }
    var = tmp;
    Param p;
    p.name = name;
    p.text = text;
    p.apply = [&var, judge](const std::string& t) {
      T value{};
      std::string why = judge(t, value);
      if (why.empty()) var = value;
      return why;
    };
    p.check = [judge](const std::string& t) {
      T probe{};
      return judge(t, probe);
    };
    params_.push_back(std::move(p));
    return true;
  }

  bool isExist(const std::string& name) const;
  // Current text of a parameter (the last value set, even if not yet applied).
  bool get(const std::string& name, std::string& value) const;
  // (name, text) of every bound parameter in binding order.
  std::vector<std::pair<std::string, std::string>> list() const;
  // Records a new value; false when the name is unknown, or when the value does not convert or
  // lies outside the parameter's range (one line on standard error; the old value stays).
  // The variable changes only at the next applyPending(); a value equal to the parameter's
  // current text changes nothing and is not applied again. Of several values set for one name
  // before they are applied, the last one is applied.
  bool set(const std::string& name, const std::string& value);
  // The component wrote the variable of `name` itself: its text becomes `value` (nothing is
  // applied), so that a configuration set written back with that text leaves the variable as it
  // is. An update set() recorded and not yet applied wins; false when the name is unknown.
  bool reflect(const std::string& name, const std::string& value);
  // Writes the values recorded by set() into their variables (the execution thread calls this
  // between cycles). Each is checked again on the way in.
  void applyPending();
  // Whether updates wait for applyPending().
  bool hasPending() const;

 private:
  struct Param {
    std::string name;
    std::string text;
    // Both return why the text cannot be taken, or "" (apply has then written the variable).
    std::function<std::string(const std::string&)> apply;
    std::function<std::string(const std::string&)> check;
  };
  const Param* findLocked(const std::string& name) const;
  // "RTC::ConfigAdmin: <name>: '<value>' refused (<why>); it stays '<kept>'" (without `kept`:
  // "; not applied"); values are cut to a readable length.
  static void report(const std::string& name, const std::string& value, const std::string& why,
                     const std::string& kept);

  mutable std::mutex mutex_;
  std::vector<Param> params_;
  std::vector<std::pair<std::string, std::string>> pending_;
};

}  // namespace RTC

#endif  // RTM_CONFIG_ADMIN_H
