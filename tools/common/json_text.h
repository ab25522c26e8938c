// One JSON object per line, the host tools' output format.
#ifndef TOOLS_COMMON_JSON_TEXT_H
#define TOOLS_COMMON_JSON_TEXT_H

#include <string>
#include <vector>

namespace tools {

// `s` as a JSON string literal, quotes included.
std::string json_string(const std::string &s);

// Builds {"key":value,...} in the order the fields are added. Numbers are
// written with at most `decimals` decimals, trailing zeros dropped; a number
// that is not finite is written as null.
class JsonLine {
 public:
  JsonLine &field(const char *key, const std::string &value);
  JsonLine &field(const char *key, const char *value) { return field(key, std::string(value)); }
  JsonLine &field(const char *key, long value);
  JsonLine &field(const char *key, int value) { return field(key, static_cast<long>(value)); }
  JsonLine &field(const char *key, double value, int decimals);
  JsonLine &field(const char *key, const std::vector<double> &values, int decimals);
  JsonLine &field(const char *key, const JsonLine &object);
  // The object and a newline.
  std::string text() const { return "{" + body_ + "}\n"; }

 private:
  void key(const char *key);
  std::string body_;
};

}  // namespace tools

#endif  // TOOLS_COMMON_JSON_TEXT_H
