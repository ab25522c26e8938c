// zva-detect on generated pictures: boxes where the bright rectangles are,
// a clear error with a non-zero exit for files it cannot use, the usual
// conventions for its arguments, and annotated pictures read back.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "common/annotate.h"
#include "common/picture.h"
#include "label_reader.h"
#include "make_network/network_files.h"

namespace {

// Runs the zva-detect program through the shell on pictures painted for the purpose and checks its
// exit code, standard output and standard error. The fixture keeps a folder per process, holding a
// generated network file, the pictures and a file that catches standard error. A test paints its
// input there, starts the tool through run or run_plain, and gets both streams back apart from
// each other. Standard output is then split into lines or searched for boxes, and annotated
// pictures are loaded again to look at their pixels.
struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

class ZvaDetect : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process share the name, so the folder is emptied here and removed in
    // TearDown.
    dir_ = testing::TempDir() + "/zva_detect_test_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
    tools::DetectorNetwork net;
    // The 4 shows up in the results: tests look for "class_id":4 and for the label at index 4 of a
    // names file, so another number here breaks them.
    net.class_map = {{0, 4}};
    std::string error;
    ASSERT_TRUE(tools::write_detector_network(dir_ + "/net.bin", net, &error)) << error;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  // The arguments reach a shell as they stand, so a caller puts its own quotes around each path.
  ToolRun run(const std::string &args) { return run_plain("--model '" + dir_ + "/net.bin' " + args); }

  // Without --model; `env` goes before the program ("ZVA_DEBUG=1").
  ToolRun run_plain(const std::string &args, const std::string &env = "") {
    // popen gives a pipe for standard output alone, so standard error goes to a file. Each run
    // overwrites it, which is fine because its text is copied into the result before run_plain
    // returns.
    const std::string err_file = dir_ + "/stderr.txt";
    // A setting in front of the program name holds for that one command and does not change the
    // test's own environment. With no setting the command merely starts with a space.
    const std::string cmd = env + " " + ZVA_DETECT + " " + args + " 2>'" + err_file + "'";
    FILE *p = popen(cmd.c_str(), "r");
    // The tests expect exit codes 0, 1 and 2, so -1 cannot pass for one of them.
    ToolRun r{-1, "", ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output has been read to its end by now, so the tool cannot be stuck on a full pipe while
    // pclose waits for it.
    const int status = pclose(p);
    // pclose returns a wait status, not the exit code, so the code has to be taken out of it. A
    // shell ended by a signal gives -1; a tool killed beneath a shell that lives on gives 128 plus
    // the signal number.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Opened after pclose, when the command has finished writing. If the file cannot be opened,
    // err stays empty.
    FILE *e = fopen(err_file.c_str(), "r");
    while (e != nullptr && (n = fread(buf, 1, sizeof buf, e)) > 0) r.err.append(buf, n);
    if (e != nullptr) fclose(e);
    return r;
  }

  // Writes by length and in binary mode, so bytes of value zero and cut-off PNG data arrive
  // unchanged. The returned path lets a table of cases create its files while it is being built.
  std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    FILE *out = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    return path;
  }

  // The picture `png` again as the JPEG `name` of the test's folder.
  std::string jpeg_copy(const std::string &png, const std::string &name) {
    tools::RgbPicture rgb;
    std::string error;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_TRUE(tools::load_picture(png, &rgb, &error)) << error;
    const std::string path = dir_ + "/" + name;
    // The 3 is the number of channels and 95 the JPEG quality out of 100. The writer returns 0
    // when it fails.
    EXPECT_NE(stbi_write_jpg(path.c_str(), rgb.width, rgb.height, 3, rgb.bytes.data(), 95), 0);
    return path;
  }

  // A file that cannot be opened gives the same empty string as an empty file.
  std::string file_bytes(const std::string &path) {
    std::string bytes;
    FILE *in = fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (in != nullptr && (n = fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    if (in != nullptr) fclose(in);
    return bytes;
  }

  // Both corners of a box are painted: {100, 60, 419, 299} covers 320 x 240 pixels. Boxes must lie
  // inside the picture, as the loops write without a bounds check. An empty list leaves an even
  // dark picture with nothing to find.
  std::string picture_with(const std::vector<tools::PixelBox> &boxes, int w, int h, const std::string &name) {
    // Widening w first makes the whole product a size_t; 1920 x 1080 takes 6220800 bytes.
    tools::RgbPicture pic{w, h, std::vector<uint8_t>(size_t(w) * h * 3, 40)};
    for (const auto &b : boxes)
      for (int y = b.y1; y <= b.y2; ++y)
        for (int x = b.x1; x <= b.x2; ++x)
          for (int c = 0; c < 3; ++c) pic.bytes[(size_t(y) * w + x) * 3 + c] = 240;
    const std::string path = dir_ + "/" + name;
    std::string error;
    EXPECT_TRUE(tools::write_png(path, pic, &error)) << error;
    return path;
  }

  std::string dir_;
};

// The boxes of the JSON lines, in pixels.
std::vector<std::vector<int>> boxes_of(const std::string &json) {
  std::vector<std::vector<int>> boxes;
  size_t pos = 0;
  // Finds the boxes by their key instead of parsing the JSON, so the number of results is the
  // number of objects over all lines. A line that says "objects":0 adds nothing.
  while ((pos = json.find("\"box\":[", pos)) != std::string::npos) {
    // Starts as four zeros, so a box that cannot be read in full still counts, with zeros for the
    // numbers not reached.
    std::vector<int> b(4);
    sscanf(json.c_str() + pos, "\"box\":[%d,%d,%d,%d]", &b[0], &b[1], &b[2], &b[3]);
    boxes.push_back(b);
    // Seven is the length of the key with its colon and bracket; without the step the search would
    // find the same box for ever.
    pos += 7;
  }
  return boxes;
}

TEST_F(ZvaDetect, FindsTheBrightRectanglesWithinOneGridCell) {
  // Rectangles of 320 x 240 and 400 x 320 pixels, far enough apart that one found box cannot match
  // both.
  const std::vector<tools::PixelBox> truth = {{100, 60, 419, 299}, {900, 500, 1299, 819}};
  const std::string png = picture_with(truth, 1920, 1080, "two.png");
  const ToolRun r = run("--annotate '" + dir_ + "/out' '" + png + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto found = boxes_of(r.out);
  ASSERT_EQ(found.size(), 2u) << r.out;
  // One cell of the finest 8-pixel grid of a 512 x 288 input, in frame pixels.
  const double cell_x = 8 * 1920 / 512.0, cell_y = 8 * 1080 / 288.0;
  // Both tolerances come to 30 pixels: 8 * 1920 / 512 across and 8 * 1080 / 288 down. A match
  // needs all four edges of one found box within them, and the boxes may come in either order.
  for (const auto &t : truth) {
    bool matched = false;
    for (const auto &f : found)
      matched |= std::abs(f[0] - t.x1) <= cell_x && std::abs(f[2] - t.x2) <= cell_x && std::abs(f[1] - t.y1) <= cell_y &&
                 std::abs(f[3] - t.y2) <= cell_y;
    EXPECT_TRUE(matched) << t.x1 << "," << t.y1 << " not in " << r.out;
  }
  EXPECT_NE(r.out.find("\"class_id\":4"), std::string::npos) << "classed through the descriptor's map";
  tools::RgbPicture annotated;
  std::string error;
  // The test never creates the "out" folder, so loading from it also shows that the tool did.
  EXPECT_TRUE(tools::load_picture(dir_ + "/out/two.png", &annotated, &error)) << error;
  EXPECT_EQ(annotated.width, 1920);
}

TEST_F(ZvaDetect, BadFilesGiveAClearErrorAndANonZeroExit) {
  const std::string good = picture_with({{10, 10, 60, 60}}, 320, 240, "good.png");
  FILE *f = fopen(good.c_str(), "rb");
  // A buffer of 1 MiB is ample: the 320 x 240 picture has 230400 bytes even before compression.
  std::string png(1 << 20, '\0');
  // The read fills the buffer at its full size, and its return value then cuts the string to the
  // length of the file.
  png.resize(fread(png.data(), 1, png.size(), f));
  fclose(f);
  auto write = [&](const std::string &name, const std::string &bytes) { return write_file(name, bytes); };

  // The options stand in front of the file name and bring their own trailing space. The error is
  // looked for anywhere in standard error. For the raw case, a 64 x 64 NV12 frame takes 64 * 64 *
  // 3 / 2 = 6144 bytes and the file has 100. The 16 x 16 picture is a sound PNG, so it is refused
  // at detection and not at loading.
  struct Case {
    const char *name;
    const char *options;
    std::string file;
    const char *error;
  } cases[] = {
      {"missing", "", dir_ + "/none.png", "No such file"},
      {"zero size", "", write("empty.png", ""), "not a readable PNG or JPEG"},
      {"not an image", "", write("text.png", "hello\n"), "not a readable PNG or JPEG"},
      {"truncated", "", write("cut.png", png.substr(0, png.size() / 2)), "not a readable PNG or JPEG"},
      {"raw of the wrong size", "--raw 64x64 ", write("short.nv12", std::string(100, 'x')), "NV12 frame is"},
      {"too small for the engine", "", picture_with({}, 16, 16, "tiny.png"), "detection failed"},
  };
  for (const Case &c : cases) {
    // Appended: GCC 12 warns falsely (-Wrestrict) at -O3 on text inserted in
    // front of a temporary string, as "'" + path() would do.
    std::string args = c.options;
    // Only the path is quoted. The options stay outside so that the shell splits "--raw 64x64 "
    // into two words.
    args += '\'';
    args += c.file;
    args += '\'';
    const ToolRun r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
  }
  // The model is given but no picture. That is a fault of the command line and exits with 2, while
  // an unusable file exits with 1.
  const ToolRun usage = run("");
  EXPECT_EQ(usage.exit_code, 2);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  // Trace for "ab\nc": the first pass takes "ab" and sets start to 3, the second takes "c" and
  // sets start to 5, past the end. A final newline adds no empty line, but an empty line in the
  // middle is kept.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(ZvaDetect, BadArgumentsAreNamedAndExitTwo) {
  const std::string pic = picture_with({}, 64, 64, "p.png");
  const std::string model = "--model '" + dir_ + "/net.bin' ";
  // Each row holds the complete arguments, because the last one must leave out the model. That is
  // why the loop calls run_plain and not run. The picture's path stands here without quotes, so
  // the temporary folder's name must hold no spaces.
  const struct {
    std::string args;
    const char *message;
  } kCases[] = {
      {model + "--threshold abc " + pic, "--threshold: 'abc' is not a number from 0 to 1"},
      {model + "--threshold 2 " + pic, "--threshold: '2' is not a number from 0 to 1"},
      {model + "--threshold -1 " + pic, "--threshold: '-1' is not a number from 0 to 1"},
      {model + "--net-id abc " + pic, "--net-id: 'abc' is not a whole number from 0 to 33"},
      {model + "--net-id 34 " + pic, "--net-id: '34' is not a whole number from 0 to 33"},
      {model + "--raw 100000x100000 " + pic, "--raw: '100000x100000' is not WIDTHxHEIGHT, each a whole number from 2 to 16384"},
      {model + "--raw 63x64 " + pic, "--raw: NV12 needs an even width and height"},
      {model + "--bogus " + pic, "unknown option --bogus"},
      {model + "--quiet=1 " + pic, "option --quiet takes no value"},
      {model + pic + " --annotate", "option --annotate needs a value"},
      {model, "no FILE given"},
      {pic, "--model MODEL is needed"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = run_plain(c.args);
    EXPECT_EQ(r.exit_code, 2);
    // The whole of standard error is compared, so an additional line of diagnostics fails the test
    // as well as a changed message.
    EXPECT_EQ(r.err, std::string("zva-detect: ") + c.message + "\nTry 'zva-detect --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ZvaDetect, DoubleDashEndsTheOptions) {
  const std::string pic = picture_with({{8, 8, 40, 40}}, 64, 64, "--odd.png");
  const ToolRun r = run_plain("--model '" + dir_ + "/net.bin' -- '" + pic + "'");
  // Were "--" itself taken for a picture or for an unknown option, the exit code would not be 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(boxes_of(r.out).size(), 1u) << r.out;
}

TEST_F(ZvaDetect, EveryPictureGivesALineAndAnnotationsKeepTheStem) {
  const std::string none = picture_with({}, 320, 240, "none.png");
  const std::string one = picture_with({{40, 40, 160, 160}}, 320, 240, "f3.png");
  // The same picture as JPEG, and again in a sub-folder: three stems "f3".
  const std::string jpeg = jpeg_copy(one, "f3.jpg");
  std::string error;
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/sub' && cp '" + one + "' '" + dir_ + "/sub/f3.png'").c_str()), 0);
  const std::string out_dir = dir_ + "/out/nested/";  // missing, with its parent
  // The order of the pictures decides both the order of the output lines and who gets which name:
  // f3.jpg becomes f3.png, f3.png becomes f3-2.png, and the one in the sub-folder f3-3.png.
  const ToolRun r = run("--annotate '" + out_dir + "' '" + none + "' '" + jpeg + "' '" + one + "' '" + dir_ + "/sub/f3.png'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "{\"file\":\"" + none + "\",\"objects\":0}") << "a picture without objects is still listed";
  // rfind with position 0 can match at the very start only, so this asks whether the line begins
  // with the text.
  EXPECT_EQ(lines[1].rfind("{\"file\":\"" + jpeg + "\",\"class_id\":4,", 0), 0u) << lines[1];
  for (const char *name : {"none.png", "f3.png", "f3-2.png", "f3-3.png"}) {
    tools::RgbPicture annotated;
    EXPECT_TRUE(tools::load_picture(out_dir + name, &annotated, &error)) << error;
  }
  EXPECT_NE(access((out_dir + "f3.jpg.png").c_str(), F_OK), 0) << "the picture's stem, not its whole name";
}

TEST_F(ZvaDetect, AnAnnotationNeverReplacesAPictureOfTheRun) {
  // Into the pictures' own folder, named another way ("DIR/."): a.png would be
  // written over itself, and the annotation of b.jpg over the picture b.png
  // that comes after it.
  const std::string a = picture_with({{40, 40, 160, 160}}, 320, 240, "a.png");
  const std::string b = picture_with({{40, 40, 160, 160}}, 320, 240, "b.png");
  const std::string jpeg = jpeg_copy(b, "b.jpg");
  std::string error;
  // Taken before the run, to compare the files byte for byte afterwards.
  const std::string a_before = file_bytes(a), b_before = file_bytes(b);

  // The messages below carry this spelling for the file to be written and the plain one for the
  // picture, so comparing the two as text would not show that they are the same file.
  const std::string out_dir = dir_ + "/.";
  const ToolRun r = run("--annotate '" + out_dir + "' '" + a + "' '" + jpeg + "' '" + b + "'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zva-detect: " + out_dir + "/a.png: not written, it is the picture " + a +
                       "; give --annotate another folder\n"
                       "zva-detect: " + out_dir + "/b.png: not written, it is the picture " + b +
                       "; give --annotate another folder\n");
  // Comparing inside EXPECT_TRUE keeps the PNG bytes out of the message when the test fails.
  EXPECT_TRUE(file_bytes(a) == a_before) << a << " was changed";
  EXPECT_TRUE(file_bytes(b) == b_before) << b << " was changed";
  // The rest of the run goes on: every picture is searched, and b.png is
  // annotated under the next free name.
  EXPECT_EQ(boxes_of(r.out).size(), 3u) << r.out;
  tools::RgbPicture annotated;
  EXPECT_TRUE(tools::load_picture(dir_ + "/b-2.png", &annotated, &error)) << error;
}

TEST_F(ZvaDetect, AnAnnotationFolderThatCannotBeMadeIsNamedWithTheReason) {
  const std::string pic = picture_with({}, 64, 64, "p.png");
  // Common Linux file systems allow 255 bytes for one name, so 300 letters make the creation fail
  // whatever the user's rights.
  const std::string long_dir = dir_ + "/" + std::string(300, 'd');
  ToolRun r = run("--annotate '" + long_dir + "' '" + pic + "'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zva-detect: --annotate: cannot create " + long_dir + ": File name too long\n");
  EXPECT_EQ(r.out, "") << "nothing is searched";
  // Here the parent is an ordinary file. The message must name that file, not just the folder
  // asked for.
  r = run("--annotate '" + pic + "/sub' '" + pic + "'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zva-detect: --annotate: cannot create " + pic + "/sub: " + pic + " is not a folder\n");
}

TEST_F(ZvaDetect, APictureThatReachesTheEnginesLimitIsNamed) {
  // 17 x 9 separate bright squares, far more than the 50 objects a task returns.
  std::vector<tools::PixelBox> squares;
  // y runs from 20 to 980 in 9 steps and x from 20 to 1780 in 17, which gives 153 squares. Each is
  // 60 pixels wide with gaps of 50 across and 60 down, so they stay separate objects.
  for (int y = 20; y + 60 < 1080; y += 120)
    for (int x = 20; x + 60 < 1920; x += 110) squares.push_back({x, y, x + 59, y + 59});
  const std::string many = picture_with(squares, 1920, 1080, "many.png");
  const std::string two = picture_with({{100, 100, 300, 300}, {900, 500, 1200, 800}}, 1920, 1080, "two.png");
  const ToolRun r = run("'" + many + "' '" + two + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 50 from the full picture and 2 from the other: reaching the limit in one picture takes nothing
  // from the next.
  EXPECT_EQ(boxes_of(r.out).size(), 52u);
  EXPECT_EQ(r.err, "zva-detect: " + many + ": 50 objects, the most the engine returns; the picture may hold more\n");
}

TEST_F(ZvaDetect, DiagnosticsNeverReachTheJsonLines) {
  const std::string pic = picture_with({{40, 40, 160, 160}}, 320, 240, "p.png");
  const std::string tiny = picture_with({}, 16, 16, "tiny.png");  // the engine refuses it, with its own words
  // The refused picture stands between two good ones, so the second line of output proves that the
  // run went on after it.
  const ToolRun r = run_plain("--model '" + dir_ + "/net.bin' '" + pic + "' '" + tiny + "' '" + pic + "'", "ZVA_DEBUG=1");
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const std::string &line : lines) {
    // Checking both ends of each line catches diagnostic text glued on before or after the JSON.
    EXPECT_EQ(line.rfind("{\"file\":", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  // These two show that the diagnostics were switched on; without them clean output lines would
  // prove nothing.
  EXPECT_NE(r.err.find("[TRACE] network_load_desc():"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[libzva] Desc "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << "no colour codes when standard error is not a terminal";
}

TEST_F(ZvaDetect, LabelsNameTheClassesInTheLinesAndOnThePictures) {
  // Counted from 0, the fifth line belongs to class 4. Its name has a space in it, so a label must
  // be the whole line and not its first word.
  const std::string names = write_file("names.txt", "zero\none\ntwo\nthree\nfour wheels\n");
  const std::string pic = picture_with({{400, 300, 799, 599}}, 1280, 720, "car.png");
  const ToolRun r = run("--labels '" + names + "' --annotate '" + dir_ + "/out' '" + pic + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto boxes = boxes_of(r.out);
  ASSERT_EQ(boxes.size(), 1u) << r.out;
  EXPECT_NE(r.out.find("\"class_id\":4,\"label\":\"four wheels\",\"score\":"), std::string::npos) << r.out;
  float score = 0;
  ASSERT_EQ(sscanf(r.out.c_str() + r.out.find("\"score\":"), "\"score\":%f", &score), 1);
  char expected[64];
  // The text on the picture is the name and the score to two decimals, built here from the score
  // in the JSON line.
  snprintf(expected, sizeof expected, "four wheels %.2f", score);

  tools::RgbPicture annotated;
  std::string error;
  ASSERT_TRUE(tools::load_picture(dir_ + "/out/car.png", &annotated, &error)) << error;
  // The box comes from the tool's output and not from the painted rectangle, since the label is
  // placed by the box that was found, which may differ by some pixels.
  const tools::PixelBox box{boxes[0][0], boxes[0][1], boxes[0][2], boxes[0][3]};
  const tools::LabelLayout l = tools::label_layout(annotated.width, annotated.height, box, expected);
  // PNG keeps every pixel, so the label reads back exactly.
  EXPECT_EQ(tools_test::read_label(annotated, l, strlen(expected)), expected);
  // The background is dark (luma 40), so box and label are drawn light.
  EXPECT_GT(tools::luma_of(tools_test::pixel(annotated, box.x1, (box.y1 + box.y2) / 2)), 120);

  const ToolRun missing = run("--labels '" + dir_ + "/none.txt' '" + pic + "'");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "zva-detect: " + dir_ + "/none.txt: No such file or directory\n");
}

TEST_F(ZvaDetect, TransparentPixelsAreSearchedAndShownOverGrey) {
  // Transparent black everywhere but an opaque bright square.
  const int w = 320, h = 240;
  std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
  // A square of 120 x 120 pixels. The inner loop sets the fourth channel, alpha, to 245 along with
  // the colours.
  for (int y = 60; y < 180; ++y)
    for (int x = 100; x < 220; ++x)
      for (int c = 0; c < 4; ++c) rgba[(size_t(y) * w + x) * 4 + c] = 245;
  const std::string pic = dir_ + "/alpha.png";
  ASSERT_NE(stbi_write_png(pic.c_str(), w, h, 4, rgba.data(), w * 4), 0);
  const ToolRun r = run("--annotate '" + dir_ + "/out' '" + pic + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(boxes_of(r.out).size(), 1u) << r.out;
  tools::RgbPicture annotated;
  std::string error;
  ASSERT_TRUE(tools::load_picture(dir_ + "/out/alpha.png", &annotated, &error)) << error;
  // Row 235, column 5 lies well away from the square, so it shows what is put beneath transparent
  // pixels.
  const uint8_t *corner = tools_test::pixel(annotated, 5, h - 5);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(corner[c], tools::kTransparentBackground, 3) << "channel " << c;
}

TEST_F(ZvaDetect, HelpAndVersionGoToStandardOutput) {
  ToolRun r = run_plain("--help");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: zva-detect --model MODEL [OPTION]... FILE...\n", 0), 0u) << r.out;
  for (const char *option : {"--model=MODEL", "--net-id=ID", "--threshold=SCORE", "--raw=WxH", "--annotate=DIR",
                             "--labels=FILE", "--quiet", "--help", "--version", "Examples:"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  r = run_plain("--version");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("zva-detect (zva_camera) ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("libzva "), std::string::npos) << r.out;
}

}  // namespace
