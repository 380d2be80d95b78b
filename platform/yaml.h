#pragma once
// YAML glue: a small tree that is written with keys in alphabetical order, strings always quoted
// and multi-line text as a literal block; and lenient readers for scalars.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace pictavo {

class YamlValue {
 public:
  using Map = std::vector<std::pair<std::string, YamlValue>>;

  YamlValue() : value_(Map{}) {}
  YamlValue(std::int64_t v) : value_(v) {}
  YamlValue(bool v) : value_(v) {}
  YamlValue(std::string v) : value_(std::move(v)) {}
  YamlValue(const char* v) : value_(std::string(v)) {}
  YamlValue(Map m) : value_(std::move(m)) {}

  const std::variant<std::int64_t, bool, std::string, Map>& value() const { return value_; }

 private:
  std::variant<std::int64_t, bool, std::string, Map> value_;
};

// The whole document for a top-level mapping.
std::string writeYaml(const YamlValue::Map& root);

// Parses a document; errors carry the parser's message.
Result<YAML::Node> parseYaml(const std::string& text);

// Lenient scalar readers: a missing or null node gives the zero value; numbers, booleans and
// texts convert into each other when the conversion is clean; anything else is an error that
// names `path`.
Result<std::int64_t> readInt(const YAML::Node& node, const std::string& path);
Result<bool> readBool(const YAML::Node& node, const std::string& path);
Result<std::string> readString(const YAML::Node& node, const std::string& path);

}  // namespace pictavo
