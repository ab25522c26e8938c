// File names of the host tools' outputs.
#ifndef TOOLS_COMMON_PATHS_H
#define TOOLS_COMMON_PATHS_H

#include <string>

namespace tools {

// The last component of `path`: "a/b/c.png" -> "c.png".
inline std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `name` inside the folder `dir`, which may end with a slash.
inline std::string path_in(const std::string &dir, const std::string &name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace tools

#endif  // TOOLS_COMMON_PATHS_H
