/*
 * Builds the text of a JSON object field by field. Each field overload goes through key(), which
 * puts the comma and the escaped name, and then the value is appended to body_. The outer braces
 * stay out of body_, so an empty body_ marks the first field, and a nested object gets its braces
 * when it is added.
 */
#include "common/json_text.h"

#include <stdio.h>

#include <cmath>

namespace tools {

namespace {

std::string number_text(double v, int decimals) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // Zeros are cut only after a decimal point: "100" stays as it is, while "1.500" becomes "1.5"
  // and "2.000" becomes "2".
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  // -0.001 at two decimals prints as "-0.00", which the trimming turns into "-0".
  return s == "-0" ? "0" : s;
}

}  // namespace

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void JsonLine::key(const char *key) {
  if (!body_.empty()) body_ += ',';
  body_ += json_string(key) + ':';
}

JsonLine &JsonLine::field(const char *k, const std::string &value) {
  key(k);
  body_ += json_string(value);
  return *this;
}

JsonLine &JsonLine::field(const char *k, long value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonLine &JsonLine::field(const char *k, double value, int decimals) {
  key(k);
  body_ += number_text(value, decimals);
  return *this;
}

JsonLine &JsonLine::field(const char *k, const std::vector<double> &values, int decimals) {
  key(k);
  body_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) body_ += ',';
    body_ += number_text(values[i], decimals);
  }
  body_ += ']';
  return *this;
}

JsonLine &JsonLine::field(const char *k, const JsonLine &object) {
  key(k);
  body_ += "{" + object.body_ + "}";
  return *this;
}

}  // namespace tools
