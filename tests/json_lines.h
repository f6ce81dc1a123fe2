// The tools' JSON lines as the tests read them: parsed, never matched as text.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace json_lines {

using Json = nlohmann::json;

// One line; a line that is no JSON gives a discarded value (is_discarded()).
inline Json parse(const std::string& line) { return Json::parse(line, nullptr, false); }

// Every line of a tool's output.
inline std::vector<Json> parseAll(const std::string& text) {
  std::vector<Json> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(parse(line));
  return out;
}

// The numbers of the array `key` of an object (empty when it has none).
inline std::vector<double> numbers(const Json& object, const std::string& key) {
  std::vector<double> v;
  if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return v;
  for (const Json& x : object[key]) v.push_back(x.is_number() ? x.get<double>() : NAN);
  return v;
}

}  // namespace json_lines
