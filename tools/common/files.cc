#include "common/files.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace tools {

bool make_folders(const std::string &path, std::string *error) {
  if (path.empty()) {
    *error = "an empty folder name";
    return false;
  }
  // Every prefix that ends before a slash, then the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    struct stat st {};
    if (stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *error = "cannot create " + path + ": " + part + " is not a folder";
        return false;
      }
    } else if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = "cannot create " + path + ": " + strerror(errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

std::string file_stem(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

}  // namespace tools
