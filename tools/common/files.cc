/*
 * Helpers for writing output files: they create folders, derive file names that do not collide
 * within one set, and refuse an output path that is one of a given list of pictures. Apart from
 * make_folders they change nothing on disk, so the answer of may_write holds only for the moment
 * of the call.
 */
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
    // For "a/b/c" this is "a", then "a/b", then the whole path; the search starts at 1 so that a
    // leading slash gives no empty prefix.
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
  // ".profile" stays whole, and "a.tar.gz" gives "a.tar".
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string unique_stem(const std::string &path, std::set<std::string> *used) {
  const std::string stem = file_stem(path);
  std::string name = stem;
  // The insert both tests and reserves the name: "a/x.jpg" and then "b/x.png" give "x" and "x-2".
  for (int n = 2; !used->insert(name).second; ++n) name = stem + "-" + std::to_string(n);
  return name;
}

RunPictures::RunPictures(const std::vector<std::string> &files) {
  for (const std::string &f : files) {
    struct stat st {};
    // Device and inode identify the file itself, so may_write also recognises it under another
    // path or through a link.
    if (stat(f.c_str(), &st) == 0) pictures_.push_back({{st.st_dev, st.st_ino}, f});
  }
}

bool RunPictures::may_write(const std::string &out, const std::string &option, std::string *error) const {
  struct stat st {};
  if (stat(out.c_str(), &st) != 0) return true;
  for (const auto &[id, name] : pictures_) {
    if (id.first == st.st_dev && id.second == st.st_ino) {
      *error = out + ": not written, it is the picture " + name + "; give " + option + " another folder";
      return false;
    }
  }
  return true;
}

std::string path_in(const std::string &dir, const std::string &name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace tools
