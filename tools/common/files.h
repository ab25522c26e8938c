// Files and folders for the host tools' output.
#ifndef TOOLS_COMMON_FILES_H
#define TOOLS_COMMON_FILES_H

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tools {

// Creates the folder and any missing parents (0777 less the umask). False
// with the reason, in the system's words, when it cannot.
bool make_folders(const std::string &path, std::string *error);

// "pictures/f3.jpg" -> "f3"; a leading dot is part of the name (".png" stays).
std::string file_stem(const std::string &path);

// The picture's stem for output names, or STEM-2, STEM-3... for a stem in
// `used` (the names given before in this run), so that no output of one
// picture replaces another's. The name returned is added to `used`.
std::string unique_stem(const std::string &path, std::set<std::string> *used);

// `name` in the folder `dir`, which may end with a slash.
std::string path_in(const std::string &dir, const std::string &name);

// The pictures of a run, known by file identity (device and inode) rather
// than by name, so that no output replaces one of them whatever path leads to
// it: "a.png", "./a.png", a link or another name of the same file.
class RunPictures {
 public:
  // Pictures that do not exist (yet) are none of the run's.
  explicit RunPictures(const std::vector<std::string> &files);

  // True when `out` may be written. False when it is one of the pictures,
  // with a message naming both that says to give `option` another folder.
  bool may_write(const std::string &out, const std::string &option, std::string *error) const;

 private:
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> pictures_;
};

}  // namespace tools

#endif  // TOOLS_COMMON_FILES_H
