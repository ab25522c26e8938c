// Names of application classes, for labels: line N of a file (counted from
// 0) names class N; an empty line names nothing.
#ifndef TOOLS_COMMON_CLASS_NAMES_H
#define TOOLS_COMMON_CLASS_NAMES_H

#include <string>
#include <vector>

namespace tools {

class ClassNames {
 public:
  // False with the reason (the file and the system's words) when the file
  // cannot be read.
  bool load(const std::string &path, std::string *error);
  // The class's name, or "" when it has none.
  const std::string &name(int class_id) const;
  // The name, or the class number when it has none.
  std::string label(int class_id) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace tools

#endif  // TOOLS_COMMON_CLASS_NAMES_H
