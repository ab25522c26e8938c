// The host tools' small helpers: class names, output folders and names, and
// the colour filter of diverted diagnostics.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
  fputs("background\nperson\n\ncar\r\nbus", f);
  fclose(f);
  tools::ClassNames names;
  std::string error;
  ASSERT_TRUE(names.load(path, &error)) << error;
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
  EXPECT_FALSE(names.load(path, &error));
  EXPECT_EQ(error, path + ": No such file or directory");
}

TEST(Files, FoldersAreMadeWithTheirParentsOrTheReasonIsGiven) {
  const std::string root = temp_path("out");
  std::string error;
  ASSERT_TRUE(tools::make_folders(root + "/a/b/", &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat((root + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(tools::make_folders(root + "/a", &error)) << "an existing folder is fine: " << error;

  FILE *f = fopen((root + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(tools::make_folders(root + "/file/sub", &error));
  EXPECT_EQ(error, "cannot create " + root + "/file/sub: " + root + "/file is not a folder");
  const std::string long_name = root + "/" + std::string(300, 'n');
  EXPECT_FALSE(tools::make_folders(long_name, &error));
  EXPECT_EQ(error, "cannot create " + long_name + ": File name too long");
  EXPECT_FALSE(tools::make_folders("", &error));
  system(("rm -rf '" + root + "'").c_str());
}

TEST(Files, StemsLoseTheFolderAndTheLastExtension) {
  const struct {
    const char *path, *stem;
  } kCases[] = {{"f3.jpg", "f3"},         {"pictures/f3.png", "f3"}, {"/a.b/c.d.png", "c.d"},
                {"noext", "noext"},       {".hidden", ".hidden"},    {"dir.x/plain", "plain"},
                {"frame.nv12", "frame"}};
  for (const auto &c : kCases) EXPECT_EQ(tools::file_stem(c.path), c.stem) << c.path;
}

TEST(LibraryOutput, ColourCodesAreRemovedEvenWhenCutBetweenWrites) {
  const std::string in = "[2026] \033[44;37m[TRACE]\033[0m \033[32m[libzva]\033[0m load():12 - ok\033c!\n";
  const std::string expected = "[2026] [TRACE] [libzva] load():12 - ok!\n";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    int state = 0;
    std::string out(in.size(), '\0');
    size_t n = tools::strip_colour_codes(in.data(), cut, out.data(), &state);
    n += tools::strip_colour_codes(in.data() + cut, in.size() - cut, out.data() + n, &state);
    out.resize(n);
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
}

}  // namespace
