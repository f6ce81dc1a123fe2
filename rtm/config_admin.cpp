#include "rtm/config_admin.h"

namespace RTC {

const ConfigAdmin::Param* ConfigAdmin::findLocked(const std::string& name) const {
  for (const auto& p : params_)
    if (p.name == name) return &p;
  return nullptr;
}

bool ConfigAdmin::isExist(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(name) != nullptr;
}

bool ConfigAdmin::get(const std::string& name, std::string& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Param* p = findLocked(name);
  if (p == nullptr) return false;
  value = p->text;
  return true;
}

std::vector<std::pair<std::string, std::string>> ConfigAdmin::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : params_) out.emplace_back(p.name, p.text);
  return out;
}

bool ConfigAdmin::set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : params_) {
    if (p.name != name) continue;
    if (!p.check(value)) return false;
    p.text = value;
    pending_.emplace_back(name, value);
    return true;
  }
  return false;
}

void ConfigAdmin::applyPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : pending_) {
    for (auto& p : params_)
      if (p.name == u.first) p.apply(u.second);
  }
  pending_.clear();
}

}  // namespace RTC
