// Landmark and reference files as integrators write them, and the standard
// reference for each output size.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zva_face/face_align.h"
#include "zva_face/landmark_file.h"

namespace {

using face_tool::PictureFaces;

// Checks how landmark files and reference files are read, with tables of texts that must be
// accepted or refused with a given message. Parsing tests go through one helper that uses a
// made-up path, which returns in error messages and in the resolved picture names; the lookup and
// reference tests write real files to the temporary folder. The five standard reference points are
// also compared with a formula for several output sizes. This constant serves as a face wherever
// its numbers do not matter.
constexpr const char kFace[] = "[1,2, 3,4, 5,6, 7,8, 9,10]";

std::vector<PictureFaces> parsed(const std::string &text, std::string *error) {
  std::vector<PictureFaces> out;
  // After a failure the result is emptied, so the tests can take "no entries" as "refused",
  // whatever was read before the fault.
  if (!face_tool::parse_landmark_text(text, "dir/faces.json", &out, error)) out.clear();
  return out;
}

TEST(LandmarkFile, ReadsEveryLayoutOfEntries) {
  // The last field counts pictures, not faces: the array case holds two faces under one picture
  // and expects 1.
  struct Case {
    const char *name;
    std::string text;
    size_t entries;
  } cases[] = {
      {"JSON lines", std::string("{\"file\":\"a.png\",\"faces\":[") + kFace + "]}\n{\"file\":\"b.png\",\"faces\":[]}\n", 2},
      {"one object over several lines", std::string("{\n  \"file\": \"a.png\",\n  \"faces\": [\n    ") + kFace +
                                            "\n  ]\n}\n", 1},
      {"an array of entries", std::string("[{\"file\":\"a.png\",\"faces\":[") + kFace + "," + kFace + "]}]", 1},
      {"objects with no line between them", std::string("{\"file\":\"a.png\",\"faces\":[]}{\"file\":\"b.png\",\"faces\":[]}"), 2},
  };
  for (const Case &c : cases) {
    std::string error;
    const auto entries = parsed(c.text, &error);
    EXPECT_EQ(entries.size(), c.entries) << c.name << ": " << error;
    // Keeps the lines below from reaching into an empty vector; the failed count above has already
    // been recorded.
    if (entries.empty()) continue;
    EXPECT_EQ(entries[0].file, "a.png") << c.name;
    // A relative name is taken from the folder of the landmark file, so "a.png" in
    // "dir/faces.json" means "dir/a.png".
    EXPECT_EQ(entries[0].resolved, "dir/a.png") << c.name;
  }
}

TEST(LandmarkFile, KeepsPointsBoxesAndAngles) {
  std::string error;
  const auto entries = parsed(std::string("{\"file\":\"/abs/a.png\",\"faces\":[") + kFace +
                                  ", [0.5,1.5, 2,3, 4,5, 6,7, 8,9]], \"boxes\":[[1,2,30,40],[0,0,0,0]],"
                                  " \"angles\":[[10,-5,2],[3,4]]}",
                              &error);
  ASSERT_EQ(entries.size(), 1u) << error;
  const PictureFaces &e = entries[0];
  // An absolute name stays as it is, without the landmark file's folder in front.
  EXPECT_EQ(e.resolved, "/abs/a.png");
  ASSERT_EQ(e.faces.size(), 2u);
  // Points lie flat as x1, y1 to x5, y5, so index 9 is the y of the fifth point.
  EXPECT_EQ(e.faces[0].points[9], 10);
  EXPECT_EQ(e.faces[1].points[0], 0.5);
  // An ASSERT, since the next line dereferences the optional value.
  ASSERT_TRUE(e.faces[0].box.has_value());
  EXPECT_EQ(e.faces[0].box->x2, 30);
  ASSERT_TRUE(e.faces[1].angles.has_value());
  EXPECT_EQ((*e.faces[0].angles)[1], -5);
  EXPECT_EQ((*e.faces[1].angles)[2], 0) << "two angles: the roll, unscored, is 0";
}

TEST(LandmarkFile, SaysWhereAFaultIs) {
  const std::string face = kFace;
  struct Case {
    const char *name;
    std::string text;
    const char *error;
  } cases[] = {
      {"empty", "  \n", "dir/faces.json: holds no landmark entries"},
      {"not JSON on line 3", "{\"file\":\"a.png\",\"faces\":[]}\n\n{\"file\": a.png}", "dir/faces.json: line 3: not valid JSON"},
      {"a trailing comma", "{\"file\":\"a.png\",\"faces\":[],}", "line 1: not valid JSON"},
      {"cut short", "{\"file\":\"a.png\",\"faces\":[", "not valid JSON (the text ends inside a value)"},
      {"not an object", "[1, 2]", "line 1: an entry is not a JSON object"},
      {"no file", "{\"faces\":[]}", "an entry has no \"file\" naming its picture"},
      {"an empty file name", "{\"file\":\"\",\"faces\":[]}", "an entry has no \"file\""},
      {"no faces", "{\"file\":\"a.png\"}", "a.png: no \"faces\" array"},
      {"a face of eleven numbers", "{\"file\":\"a.png\",\"faces\":[[1,2,3,4,5,6,7,8,9,10,11]]}",
       "a.png: face 0: its landmarks (x1,y1, ..., x5,y5) needs 10 numbers, has 11"},
      {"a face of text", "{\"file\":\"a.png\",\"faces\":[[1,2,3,4,\"5\",6,7,8,9,10]]}",
       "face 0: its landmarks (x1,y1, ..., x5,y5) value 5 is not a number"},
      {"a face that is not a list", "{\"file\":\"a.png\",\"faces\":[7]}", "face 0: its landmarks (x1,y1, ..., x5,y5) is not an array"},
      {"boxes for too few faces", "{\"file\":\"a.png\",\"faces\":[" + face + "," + face + "],\"boxes\":[[1,2,3,4]]}",
       "a.png: \"boxes\" has 1 entries for 2 faces"},
      {"a box that ends before it starts", "{\"file\":\"a.png\",\"faces\":[" + face + "],\"boxes\":[[10,2,3,4]]}",
       "face 0: its box ends before it starts"},
      {"one angle", "{\"file\":\"a.png\",\"faces\":[" + face + "],\"angles\":[[10]]}",
       "face 0: its angles (yaw, pitch[, roll]) needs 3 numbers, has 1"},
      {"angles that are not a list", "{\"file\":\"a.png\",\"faces\":[" + face + "],\"angles\":5}",
       "\"angles\" is not an array"},
  };
  for (const Case &c : cases) {
    std::string error;
    // Both are needed: the text has to be refused, and for the stated reason.
    EXPECT_TRUE(parsed(c.text, &error).empty()) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(LandmarkFile, FindsThePictureByItsPathFromTheLandmarkFile) {
  const std::string dir = testing::TempDir() + "/landmark_file_test_" + std::to_string(getpid());
  ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/pics'").c_str()), 0);
  // The two pictures are left as empty files, since the lookup goes by their paths. The first
  // landmark file names a.png, the second names both pictures and ends without a newline.
  for (const char *name : {"/pics/a.png", "/pics/b.png", "/faces.json", "/more.json"}) {
    FILE *f = fopen((dir + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    if (std::string(name) == "/faces.json") fputs("{\"file\":\"pics/a.png\",\"faces\":[]}\n", f);
    if (std::string(name) == "/more.json") fputs("{\"file\":\"pics/a.png\",\"faces\":[]}\n{\"file\":\"pics/b.png\",\"faces\":[]}", f);
    fclose(f);
  }
  std::vector<PictureFaces> one, two;
  std::string error;
  ASSERT_TRUE(face_tool::read_landmark_file(dir + "/faces.json", &one, &error)) << error;
  // The extra "/./" makes the two paths differ as text though they lead to the same file.
  EXPECT_NE(face_tool::find_entry(one, dir + "/pics/./a.png", &error), nullptr) << "the same file";
  // A null result has two meanings, told apart by the error text: empty when no entry names the
  // picture, filled when more than one does.
  EXPECT_EQ(face_tool::find_entry(one, dir + "/pics/b.png", &error), nullptr);
  EXPECT_EQ(error, "") << "named by no entry";
  // Reading adds to the entries already in the vector. Starting from those of the first file makes
  // a.png appear twice, once from each file, while b.png still appears once and is found.
  two = one;
  ASSERT_TRUE(face_tool::read_landmark_file(dir + "/more.json", &two, &error)) << error;
  EXPECT_NE(face_tool::find_entry(two, dir + "/pics/b.png", &error), nullptr);
  EXPECT_EQ(face_tool::find_entry(two, dir + "/pics/a.png", &error), nullptr);
  EXPECT_NE(error.find("pics/a.png: listed twice (in " + dir + "/faces.json and " + dir + "/more.json)"),
            std::string::npos)
      << error;
  EXPECT_FALSE(face_tool::read_landmark_file(dir + "/pics", &one, &error)) << "a folder";
  system(("rm -rf '" + dir + "'").c_str());
}

TEST(Reference, StandardPointsKeepTheFaceForEverySize) {
  const face_tool::FivePoints base = face_tool::standard_reference(112, 112);
  EXPECT_NEAR(base[0], 38.2946, 1e-9);
  EXPECT_NEAR(base[9], 92.2041, 1e-9);
  // Scaled by min(w / 96, h / 112) about the centre: 96 x 112 moves the
  // points 8 pixels left, 224 x 224 doubles them.
  struct Case {
    int w, h;
    // Written out by hand as a check on the formula. For 112 x 96 it is the smaller of 112 / 96
    // and 96 / 112; for 160 x 112 the smaller of 1.67 and 1, so the additional width only moves
    // the centre.
    double scale;
  } cases[] = {{96, 112, 1}, {224, 224, 2}, {112, 96, 96 / 112.0}, {160, 112, 1}, {112, 112, 1}};
  for (const auto &c : cases) {
    const face_tool::FivePoints p = face_tool::standard_reference(c.w, c.h);
    for (int k = 0; k < 10; k += 2) {
      // 56 is the centre of the 112 x 112 base. For 224 x 224 the first x is (38.2946 - 56) * 2 +
      // 112 = 76.5892, twice the base value.
      EXPECT_NEAR(p[k], (base[k] - 56) * c.scale + c.w / 2.0, 1e-9) << c.w << "x" << c.h;
      EXPECT_NEAR(p[k + 1], (base[k + 1] - 56) * c.scale + c.h / 2.0, 1e-9) << c.w << "x" << c.h;
    }
  }
  // The centre moves from 56 to 48 when the width falls from 112 to 96, hence the 8 pixels.
  EXPECT_NEAR(face_tool::standard_reference(96, 112)[0], 38.2946 - 8, 1e-9);
}

TEST(Reference, RefusesPointsOutsideTheOutputOrOnTopOfEachOther) {
  std::string error;
  EXPECT_TRUE(face_tool::check_reference(face_tool::standard_reference(112, 112), 112, 112, &error)) << error;
  // The first point (38.3, 51.7) still fits into 64 x 64, so the message names the second, whose x
  // is 73.5. Points are counted from 1 here.
  EXPECT_FALSE(face_tool::check_reference(face_tool::standard_reference(112, 112), 64, 64, &error));
  EXPECT_NE(error.find("reference point 2 (73.5318, 51.5014) lies outside the 64 x 64 output"), std::string::npos)
      << error;
  // All five lie inside the output, so only the test for coinciding points can refuse them.
  EXPECT_FALSE(face_tool::check_reference({5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 112, 112, &error));
  EXPECT_EQ(error, "the five reference points coincide");
}

TEST(Reference, FileHoldsTenNumbers) {
  const std::string path = testing::TempDir() + "/reference_test_" + std::to_string(getpid()) + ".json";
  struct Case {
    const char *text;
    // Doubles as the expected outcome: a null pointer means the file must be read, anything else
    // is part of the message wanted.
    const char *error;  // null: read
  } cases[] = {
      {"[38, 51, 73, 51, 56, 71, 41, 92, 70, 92]\n", nullptr},
      {"", "holds no reference"},
      {"[38, 51, 73, 51, 56, 71, 41, 92, 70]", "the reference (x1,y1, ..., x5,y5) needs 10 numbers, has 9"},
      {"[38, 51, 73, 51, 56, 71, 41, 92, 70, 92,]", "line 1: not valid JSON"},
      {"[38, 51, 73, 51, 56, 71, 41, 92, 70, 92]\n[1]", "line 2: more than one reference"},
      {"{\"points\": [38, 51, 73, 51, 56, 71, 41, 92, 70, 92]}", "is not an array of numbers"},
  };
  for (const Case &c : cases) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.text, f);
    fclose(f);
    // Zeroed for each case, so the 92 checked below must come from the file and cannot be left
    // over from an earlier one.
    face_tool::FivePoints p{};
    std::string error;
    EXPECT_EQ(face_tool::read_reference_file(path, &p, &error), c.error == nullptr) << c.text;
    if (c.error == nullptr) {
      EXPECT_EQ(p[9], 92) << c.text;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
  unlink(path.c_str());
}

}  // namespace
