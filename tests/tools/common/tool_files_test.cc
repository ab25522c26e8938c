// The host tools' small helpers: class names, output folders and names, and
// the colour filter of diverted diagnostics.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/class_names.h"
#include "common/files.h"
#include "common/library_output.h"

namespace {

std::string temp_path(const std::string &name) {
  return testing::TempDir() + "/tool_files_test_" + std::to_string(getpid()) + "_" + name;
}

TEST(ClassNames, LineNNamesClassN) {
  const std::string path = temp_path("names.txt");
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The file mixes the awkward cases: an empty line, a Windows line ending and a last line without
  // a newline. The empty line still counts, so car is class 3 and not 2.
  fputs("background\nperson\n\ncar\r\nbus", f);
  fclose(f);
  tools::ClassNames names;
  std::string error;
  ASSERT_TRUE(names.load(path, &error)) << error;
  // name() is empty for a blank line or an id outside the file, and label() then falls back to the
  // number, so a drawn box always has some text.
  const struct {
    int id;
    const char *name, *label;
  } kCases[] = {{0, "background", "background"}, {1, "person", "person"}, {2, "", "2"}, {3, "car", "car"},
                {4, "bus", "bus"},               {5, "", "5"},            {-1, "", "-1"}};
  for (const auto &c : kCases) {
    EXPECT_EQ(names.name(c.id), c.name) << c.id;
    EXPECT_EQ(names.label(c.id), c.label) << c.id;
  }
  unlink(path.c_str());
  // The file is gone now, so the same object must report the system's reason after the path.
  EXPECT_FALSE(names.load(path, &error));
  EXPECT_EQ(error, path + ": No such file or directory");
}

TEST(Files, FoldersAreMadeWithTheirParentsOrTheReasonIsGiven) {
  const std::string root = temp_path("out");
  std::string error;
  // Neither the root nor its subfolders exist yet, and the trailing slash must not count as one
  // more, nameless folder.
  ASSERT_TRUE(tools::make_folders(root + "/a/b/", &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat((root + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(tools::make_folders(root + "/a", &error)) << "an existing folder is fine: " << error;

  FILE *f = fopen((root + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The message gives both the folder asked for and the parent that blocks it, because they differ
  // when the obstacle is further up the path.
  EXPECT_FALSE(tools::make_folders(root + "/file/sub", &error));
  EXPECT_EQ(error, "cannot create " + root + "/file/sub: " + root + "/file is not a folder");
  // 300 characters exceed the 255 bytes that common file systems allow for one name, which
  // provokes an error from the system itself.
  const std::string long_name = root + "/" + std::string(300, 'n');
  EXPECT_FALSE(tools::make_folders(long_name, &error));
  EXPECT_EQ(error, "cannot create " + long_name + ": File name too long");
  EXPECT_FALSE(tools::make_folders("", &error));
  system(("rm -rf '" + root + "'").c_str());
}

TEST(Files, StemsLoseTheFolderAndTheLastExtension) {
  // Only the last dot of the file name counts, so c.d.png keeps c.d. A dot in a folder name is not
  // an extension, nor is the one that starts .hidden.
  const struct {
    const char *path, *stem;
  } kCases[] = {{"f3.jpg", "f3"},         {"pictures/f3.png", "f3"}, {"/a.b/c.d.png", "c.d"},
                {"noext", "noext"},       {".hidden", ".hidden"},    {"dir.x/plain", "plain"},
                {"frame.nv12", "frame"}};
  for (const auto &c : kCases) EXPECT_EQ(tools::file_stem(c.path), c.stem) << c.path;
}

TEST(Files, OutputNamesOfOneRunNeverMeet) {
  // The set carries the names already given out from call to call, so the order of the calls below
  // matters.
  std::set<std::string> used;
  EXPECT_EQ(tools::unique_stem("a/f3.jpg", &used), "f3");
  EXPECT_EQ(tools::unique_stem("b/f3.png", &used), "f3-2");
  EXPECT_EQ(tools::unique_stem("f3", &used), "f3-3");
  // The second call already handed out f3-2, so this file's own stem is taken and gets a suffix in
  // turn: f3-2-2.
  EXPECT_EQ(tools::unique_stem("f3-2.png", &used), "f3-2-2") << "a stem that looks like a renamed one";
  EXPECT_EQ(tools::path_in("out", "f3.png"), "out/f3.png");
  EXPECT_EQ(tools::path_in("out/", "f3.png"), "out/f3.png");
  EXPECT_EQ(tools::path_in("/", "f3.png"), "/f3.png");
}

TEST(Files, APictureOfTheRunIsKnownByAnyOfItsNames) {
  const std::string dir = temp_path("pictures");
  std::string error;
  ASSERT_TRUE(tools::make_folders(dir, &error)) << error;
  const std::string picture = dir + "/a.png";
  FILE *f = fopen(picture.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A hard link has a path of its own but the same inode, so comparing path strings would not find
  // it.
  ASSERT_EQ(link(picture.c_str(), (dir + "/hard.png").c_str()), 0);
  // A relative target is resolved from the link's own folder, so a.png means the picture beside
  // it.
  ASSERT_EQ(symlink("a.png", (dir + "/soft.png").c_str()), 0);
  FILE *other = fopen((dir + "/other.png").c_str(), "w");
  ASSERT_NE(other, nullptr);
  fclose(other);

  // One listed picture does not exist; there is nothing to overwrite, so its path is expected to
  // be writable below.
  const tools::RunPictures pictures({picture, dir + "/missing.png"});
  for (const std::string &out : {dir + "/./a.png", dir + "//a.png", dir + "/hard.png", dir + "/soft.png"}) {
    EXPECT_FALSE(pictures.may_write(out, "--annotate", &error)) << out;
    EXPECT_EQ(error, out + ": not written, it is the picture " + picture + "; give --annotate another folder");
  }
  for (const std::string &out : {dir + "/other.png", dir + "/new.png", dir + "/missing.png"})
    EXPECT_TRUE(pictures.may_write(out, "--annotate", &error)) << out;
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(LibraryOutput, ColourCodesAreRemovedEvenWhenCutBetweenWrites) {
  const std::string in = "[2026] \033[44;37m[TRACE]\033[0m \033[32m[libzva]\033[0m load():12 - ok\033c!\n";
  const std::string expected = "[2026] [TRACE] [libzva] load():12 - ok!\n";
  // Each position is tried as the border between two writes, including both ends, where one of the
  // writes is empty.
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    // Carries an unfinished escape sequence into the second call. It starts at 0 for each cut, so
    // that no run inherits the state of the one before.
    int state = 0;
    // Stripping only removes bytes, so a buffer as long as the input is enough for both calls
    // together.
    std::string out(in.size(), '\0');
    size_t n = tools::strip_colour_codes(in.data(), cut, out.data(), &state);
    n += tools::strip_colour_codes(in.data() + cut, in.size() - cut, out.data() + n, &state);
    out.resize(n);
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
}

}  // namespace
