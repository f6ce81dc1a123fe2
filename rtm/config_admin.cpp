/*
 * Holds bound parameters as name/text pairs with per-parameter check and apply closures, all
 * guarded by one mutex. set() checks a value, stores its text and queues it in pending_, keeping
 * one entry per name. applyPending() later writes each queued text into its variable and empties
 * the queue. reflect() lets the component's own write change the text without queuing, unless an
 * update is already waiting.
 */
#include "rtm/config_admin.h"

#include <algorithm>
#include <iostream>

#include "rtm/logger.h"

namespace RTC {

void ConfigAdmin::report(const std::string& name, const std::string& value, const std::string& why,
                         const std::string& kept) {
  // A value sent from afar may be anything: it is shown cut, on one line.
  auto shown = [](const std::string& text) {
    const size_t limit = 64;
    std::string out;
    for (char c : text.substr(0, limit)) out += (c == '\n' || c == '\r') ? ' ' : c;
    // A 100-byte value shows as its first 64 characters, with line breaks turned into spaces,
    // followed by "... (100 bytes)".
    if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
  };
  LogLine(LogLevel::Warn) << "RTC::ConfigAdmin: " << name << ": '" << shown(value) << "' refused ("
                          << why
                          << (kept.empty() ? "); not applied"
                                           : "); it stays '" + shown(kept) + "'");
}

// Linear scan in binding order that takes no lock, so callers must hold mutex_; bind refuses
// duplicate names, so the first match is the only one.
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
    // What the parameter holds already changes nothing.
    if (value == p.text) return true;
    // check converts and validates into a throwaway value, so the text changes only after the
    // value passes.
    const std::string why = p.check(value);
    if (!why.empty()) {
      report(name, value, why, p.text);
      return false;
    }
    p.text = value;
    // Keeps one pending entry per name: set "a" then "b" before applying leaves only ("name",
    // "b"), in the position "a" was queued at.
    auto queued = std::find_if(pending_.begin(), pending_.end(),
                               [&](const auto& u) { return u.first == name; });
    if (queued != pending_.end())
      queued->second = value;
    else
      pending_.emplace_back(name, value);
    return true;
  }
  return false;
}

bool ConfigAdmin::reflect(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : params_) {
    if (p.name != name) continue;
    const bool queued = std::any_of(pending_.begin(), pending_.end(),
                                    [&](const auto& u) { return u.first == name; });
    // Without this, the text would differ from what the queued update will write at
    // applyPending().
    if (!queued) p.text = value;
    return true;
  }
  return false;
}

bool ConfigAdmin::hasPending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !pending_.empty();
}

void ConfigAdmin::applyPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : pending_) {
    for (auto& p : params_) {
      if (p.name != u.first) continue;
      // apply converts and validates again and writes the variable only on success; a refusal is
      // reported with no kept value.
      const std::string why = p.apply(u.second);
      if (!why.empty()) report(p.name, u.second, why, "");
    }
  }
  // Cleared after refusals too, so a refused update is not retried.
  pending_.clear();
}

}  // namespace RTC
