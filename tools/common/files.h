// Files and folders for the host tools' output.
#ifndef TOOLS_COMMON_FILES_H
#define TOOLS_COMMON_FILES_H

#include <string>

namespace tools {

// Creates the folder and any missing parents (0777 less the umask). False
// with the reason, in the system's words, when it cannot.
bool make_folders(const std::string &path, std::string *error);

// "pictures/f3.jpg" -> "f3"; a leading dot is part of the name (".png" stays).
std::string file_stem(const std::string &path);

}  // namespace tools

#endif  // TOOLS_COMMON_FILES_H
