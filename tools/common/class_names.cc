/*
 * Reads a file of names into a list indexed by class number and answers lookups from it; before a
 * load no class has a name, so label falls back to the number.
 */
#include "common/class_names.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace tools {

bool ClassNames::load(const std::string &path, std::string *error) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  // Reached only once the file is open, so a failed open leaves the earlier names in place.
  names_.clear();
  std::string line;
  for (int c; (c = fgetc(f)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    names_.push_back(line);
    line.clear();
  }
  // A last line without a newline still counts.
  if (!line.empty()) names_.push_back(line);
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    *error = path + ": cannot be read";
    return false;
  }
  for (std::string &n : names_) {
    if (!n.empty() && n.back() == '\r') n.pop_back();  // written on another system
  }
  return true;
}

const std::string &ClassNames::name(int class_id) const {
  // The function returns a reference, so the empty name must outlive the call.
  static const std::string kNone;
  return class_id >= 0 && static_cast<size_t>(class_id) < names_.size() ? names_[static_cast<size_t>(class_id)]
                                                                          : kNone;
}

std::string ClassNames::label(int class_id) const {
  const std::string &n = name(class_id);
  return n.empty() ? std::to_string(class_id) : n;
}

}  // namespace tools
