// The face path on pictures: alignment by five landmarks, the device's face
// quality score, and feature comparison.
//
// usage: zva-face align --landmarks FILE [--size WxH] [--reference FILE] --out DIR
//                       [--annotate DIR] PICTURE...
//        zva-face quality --landmarks FILE [--size WxH] [--reference FILE] [--out DIR]
//                       [--annotate DIR] PICTURE...
//        zva-face compare [--feature-len N] A.bin B.bin
// Landmark files are described in landmark_file.h. Every aligned face, score
// or similarity is printed as one JSON line; a face or file that cannot be
// used is named on standard error and makes the exit status 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/options.h"
#include "common/files.h"
#include "common/library_output.h"
#include "common/picture.h"
#include "zva_face/face_align.h"
#include "zva_face/face_annotation.h"
#include "zva_face/face_quality.h"
#include "zva_face/feature_compare.h"
#include "zva_face/landmark_file.h"

namespace {

using namespace face_tool;

// Drives three commands from one Options record. main has parse fill and check it, diverts the
// libraries' output, then hands it to run_pictures for align and quality or to run_compare for
// compare. The picture path reads the geometry and landmark entries once, converts each picture to
// NV12 once, and sends each of its faces through run_face, which aligns, optionally writes and
// assesses, and prints. Faults go through say and are counted rather than ending the loops, so one
// bad picture or face leaves the others their results and still makes the exit status 1.
constexpr tools::ProgramInfo kProgram = {
    "zva-face",
    "align --landmarks FILE [--size WxH] [--reference FILE] --out DIR [--annotate DIR] PICTURE...\n"
    "quality --landmarks FILE [--size WxH] [--reference FILE] [--out DIR] [--annotate DIR] PICTURE...\n"
    "compare [--feature-len N] A.bin B.bin",
    "Align faces by five landmarks, score them as the device does, and compare their features.",
    "align cuts each face out of its PICTURE (PNG or JPEG) through the face correction, onto five\n"
    "reference positions, and writes it as DIR/STEM.faceK.png. quality aligns each face the same way\n"
    "and prints the face quality assessment's scores of the aligned face. compare prints the\n"
    "similarity of two face (2048 bytes) or person (6144 bytes) features of raw float32 values.\n"
    "Every result is one JSON line on standard output; messages go to standard error.\n"
    "\n"
    "A landmark FILE holds one JSON object per picture, one after the other:\n"
    "  {\"file\": \"pic.png\", \"faces\": [[x1,y1, x2,y2, x3,y3, x4,y4, x5,y5], ...]}\n"
    "with the points in pixels, in the reference's order (eye on the picture's left, eye on its right,\n"
    "nose tip, mouth corner on the left, on the right); \"file\" is taken from the landmark FILE's\n"
    "folder. Optional \"boxes\": [[x1,y1,x2,y2], ...] (the detector's face boxes) and\n"
    "\"angles\": [[yaw,pitch,roll], ...] (degrees) give quality the face's size and pose.",
    "Exit status:\n"
    "  0   every face was aligned (assessed, compared) and every file written\n"
    "  1   a file or face could not be used, or a file not written\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Examples:\n"
    "  $ zva-face align --landmarks faces.jsonl --out aligned/ pictures/*.png\n"
    "  $ zva-face quality --landmarks faces.jsonl --annotate marked/ pictures/*.png\n"
    "  $ zva-face compare a.bin b.bin",
    "libzva"};

// Goes both to parse_size and into the message for a refused size, so the limit and its wording
// stay the same.
constexpr int kMaxSide = 4096;

// Filled by parse alone; the run functions take it as const.
struct Options {
  std::string command;
  // Files add up when the option is repeated, and their entries end up in one list, so two files
  // naming the same picture make find_entry report an error.
  std::vector<std::string> landmark_files;
  int width = 112, height = 112;
  // An empty string means the option was not given, here and for the two folders below.
  std::string reference_file;
  std::string out_dir;
  std::string annotate_dir;
  // 0 means --feature-len was not given.
  size_t feature_len = 0;
  // What follows the command: pictures for align and quality, exactly two feature files for
  // compare.
  std::vector<std::string> args;
};

void say(const std::string &message) { fprintf(stderr, "zva-face: %s\n", message.c_str()); }

// Standard output carries only the JSON lines: the libraries' diagnostics go
// to standard error from the first call on.
FILE *results() {
  // The static makes the diversion happen once, on the first call; later calls return the same
  // stream.
  static FILE *const out = tools::divert_library_output();
  return out;
}

// Returns OptionParser::kRun when the options are usable, otherwise the exit
// status.
int parse(int argc, char **argv, Options *o) {
  tools::OptionParser parser(kProgram);
  long long feature_len = 0;
  // Records that --size was given, which width and height cannot show: compare must refuse even
  // --size 112x112, although that equals the defaults.
  bool sized = false;
  parser
      .value("landmarks", 0, "FILE", "the faces' landmarks (may be given more than once)",
             [o](const char *text, std::string *) {
               o->landmark_files.push_back(text);
               return true;
             })
      .value("size", 0, "WxH", "the aligned image's size, even sides (112x112)",
             [o, &sized](const char *text, std::string *why) {
               sized = true;
               if (tools::parse_size(text, 2, kMaxSide, &o->width, &o->height)) return true;
               *why = "not WIDTHxHEIGHT with each " + tools::integer_range(2, kMaxSide).substr(2);
               return false;
             })
      .text("reference", 0, "FILE", "the five reference positions, a JSON array of ten numbers\n"
                                    "(the standard five-point reference scaled to --size)",
            &o->reference_file)
      .text("out", 0, "DIR", "where to write the aligned faces", &o->out_dir)
      .text("annotate", 0, "DIR", "where to write each picture with its landmarks and the\nfitted output square",
            &o->annotate_dir)
      .integer("feature-len", 0, "N", "compare: the features' length in floats, 512 (a face)\n"
                                      "or 1536 (a person); the files may hold several",
               1, 1 << 24, &feature_len);
  std::vector<std::string> operands;
  const int status = parser.parse(argc, argv, &operands);
  // Anything but kRun is already an exit status, so main returns it unchanged and no command runs.
  if (status != tools::OptionParser::kRun) return status;
  if (operands.empty()) return parser.fail("no command: align, quality or compare");
  o->command = operands[0];
  o->args.assign(operands.begin() + 1, operands.end());
  // From here on sized also covers --reference, so the compare branch refuses both with one test.
  sized = sized || !o->reference_file.empty();
  const bool pictures = o->command == "align" || o->command == "quality";
  if (!pictures && o->command != "compare") return parser.fail("unknown command " + o->command);
  if (o->command == "compare") {
    if (!o->landmark_files.empty() || sized || !o->out_dir.empty() || !o->annotate_dir.empty())
      return parser.fail("compare takes only --feature-len");
    // The option's own range starts at 1, so 0 can only mean that it was absent.
    if (feature_len != 0) {
      if (feature_kind(static_cast<size_t>(feature_len)) == nullptr) {
        std::string message = "--feature-len: '" + std::to_string(feature_len) +
                              "' is not 512 (a face feature) or 1536 (a person feature)";
        // Recognises a length given in bytes. 2048 / 4 is 512, a known length, with no remainder,
        // so the hint is added; 2050 / 4 also truncates to 512, but its remainder of 2 keeps the
        // hint out.
        if (feature_kind(static_cast<size_t>(feature_len) / sizeof(float)) != nullptr &&
            feature_len % sizeof(float) == 0)
          message += "; it counts floats, not bytes";
        return parser.fail(message);
      }
      o->feature_len = static_cast<size_t>(feature_len);
    }
    return o->args.size() == 2 ? tools::OptionParser::kRun : parser.fail("compare takes two feature files");
  }
  if (feature_len != 0) return parser.fail("--feature-len is for compare only");
  // NV12 stores one pair of colour samples for each 2x2 block of pixels, so an odd side would
  // leave a block incomplete. parse_size was given only the range, hence the separate test.
  if (o->width % 2 != 0 || o->height % 2 != 0)
    return parser.fail("--size: " + std::to_string(o->width) + "x" + std::to_string(o->height) +
                       " has an odd side; the aligned image is NV12, whose sides are even");
  if (o->command == "quality" && o->width != o->height)
    return parser.fail("quality needs a square --size: the assessment takes a square face image");
  if (o->landmark_files.empty()) return parser.fail(o->command + " needs --landmarks FILE");
  // Only align insists on a folder; without one, quality still aligns in memory and run_face skips
  // the writing.
  if (o->command == "align" && o->out_dir.empty()) return parser.fail("align needs --out DIR");
  if (o->args.empty()) return parser.fail(o->command + " needs at least one PICTURE");
  return tools::OptionParser::kRun;
}

// The output geometry and the landmark files, read once for all pictures,
// and the output folders. False after saying what is wrong.
bool prepare_pictures(const Options &opt, OutputGeometry *geometry, std::vector<PictureFaces> *entries) {
  std::string error;
  geometry->width = opt.width;
  geometry->height = opt.height;
  // The standard positions are scaled to the output size and serve as the default. A reference
  // file replaces them and is taken in output pixels as it stands, so it has to suit --size.
  geometry->reference = standard_reference(opt.width, opt.height);
  bool ok = opt.reference_file.empty() || read_reference_file(opt.reference_file, &geometry->reference, &error);
  // Both kinds of reference pass the same check, and the message is prefixed with where the
  // positions came from.
  if (ok && !check_reference(geometry->reference, opt.width, opt.height, &error)) {
    error = (opt.reference_file.empty() ? "the standard reference" : opt.reference_file) + ": " + error;
    ok = false;
  }
  // Testing ok in the loop condition stops at the first bad file, so error still holds that file's
  // message when it is printed below.
  for (size_t i = 0; ok && i < opt.landmark_files.size(); ++i)
    ok = read_landmark_file(opt.landmark_files[i], entries, &error);
  // Folders come last: a bad reference or landmark file is reported before any folder has been
  // made.
  for (const std::string *dir : {&opt.out_dir, &opt.annotate_dir})
    ok = ok && (dir->empty() || tools::make_folders(*dir, &error));
  if (!ok) say(error);
  return ok;
}

// The assessment's answer for one face; false when it refused the face.
bool add_quality(const QualityReport &q, tools::JsonLine *line) {
  const face_iqa_result &s = q.scores;
  // The status is printed either way; after it a line carries scores when the status is 0 and a
  // reason otherwise, not both.
  line->field("status", q.status);
  if (q.status == 0) {
    line->field("scores", tools::JsonLine()
                              .field("sharpness", s.sharpness)
                              .field("pose", s.pose)
                              .field("brightness", s.brightness)
                              .field("symmetry", s.symmetry)
                              .field("aspect", s.aspect)
                              .field("size", s.size)
                              .field("overall", s.overall));
  } else {
    line->field("reason", q.reason);
  }
  // Size and angles are added for refused faces too, so that a refusal can be read next to the
  // values in the report.
  line->field("face_size", std::vector<double>{double(q.face_w), double(q.face_h)}, 0);
  line->field("angles", std::vector<double>(q.angles.begin(), q.angles.end()), 2);
  return q.status == 0;
}

// Aligns face k of the picture `file` (and for quality, assesses it), prints
// its line and adds what the annotation draws of it to `marks`. `name` is the
// picture's name in output files. False after saying why the face could not
// be done.
bool run_face(const Options &opt, const OutputGeometry &geometry, const tools::RunPictures &inputs, const std::string &file,
              const std::string &name, size_t k, const FaceInput &input, tools::Nv12Frame &frame,
              std::vector<FaceMarks> *marks) {
  // Faces count from 0 in messages, in the JSON line and in file names, following their order in
  // the landmark entry.
  const std::string who = file + ": face " + std::to_string(k) + ": ";
  // The mark is added before the alignment is tried, so a face that cannot be aligned still has
  // its landmarks in the annotated picture. The reference stays valid because nothing else is
  // appended to marks during this call.
  FaceMarks &mark = marks->emplace_back();
  mark.landmarks = input.points;
  AlignedFace face;
  std::string error;
  if (!align_face(frame, input.points, geometry, &face, &error)) {
    say(who + error);
    return false;
  }
  // Set only once the alignment has succeeded, together with the matrix and size it vouches for;
  // an early return above leaves it unset.
  mark.fitted = true;
  // This copies raw bytes, so both affine arrays must keep the same element type and length.
  memcpy(mark.affine, face.affine, sizeof mark.affine);
  mark.width = geometry.width;
  mark.height = geometry.height;

  tools::JsonLine line;
  line.field("file", file).field("face", static_cast<long>(k));
  if (!opt.out_dir.empty()) {
    const std::string out = tools::path_in(opt.out_dir, name + ".face" + std::to_string(k) + ".png");
    // Asked before write_png touches the path; inputs was built from all the PICTURE operands of
    // the run. A refusal or a failed write returns before anything is printed, so the face gets no
    // JSON line.
    if (!inputs.may_write(out, "--out", &error)) {
      say(error);
      return false;
    }
    if (!tools::write_png(out, tools::nv12_to_rgb(face.image), &error)) {
      say(error);
      return false;
    }
    line.field("aligned", out);
  }
  line.field("output_size", std::vector<double>{double(geometry.width), double(geometry.height)}, 0);
  line.field("affine", std::vector<double>(face.affine, face.affine + 6), 4);
  bool assessed = true;
  if (opt.command == "quality") {
    // The assessment gets the aligned face and also the landmark entry, which may carry the
    // detector's box and angles.
    const QualityReport q = assess_face(face, input);
    assessed = add_quality(q, &line);
    if (!assessed) say(who + "the assessment refused it: " + q.reason);
  }
  // A refused face reaches this point as well: its line is printed with the reason, and the false
  // returned below makes it count as a failure.
  fputs(line.text().c_str(), results());
  return assessed;
}

// Aligns (and for quality, assesses) every face of every picture.
int run_pictures(const Options &opt) {
  OutputGeometry geometry;
  std::vector<PictureFaces> entries;
  if (!prepare_pictures(opt, &geometry, &entries)) return 1;
  // Counts pictures, faces and annotations alike; only whether it is zero matters at the end.
  int failures = 0;
  const tools::RunPictures inputs(opt.args);
  // Lives outside the loop so that unique_stem knows the names already handed out, as for a/x.png
  // and b/x.png, whose results share a folder.
  std::set<std::string> used_names;
  for (const std::string &file : opt.args) {
    std::string error;
    tools::RgbPicture picture;
    if (!tools::load_picture(file, &picture, &error)) {
      say(error);
      ++failures;
      continue;
    }
    const PictureFaces *entry = find_entry(entries, file, &error);
    if (entry == nullptr) {
      // A null entry has two causes: an empty error means that no entry names the picture, a
      // filled one that the choice was ambiguous.
      say(error.empty() ? file + ": no landmarks for it in the landmark files" : error);
      ++failures;
      continue;
    }
    // Taken after the checks above, so a picture that is skipped uses up no name.
    const std::string name = tools::unique_stem(file, &used_names);
    tools::Nv12Frame frame = tools::rgb_to_nv12(picture);
    std::vector<FaceMarks> marks;
    // An entry with an empty face list passes through without output or failure, and its
    // annotation is still written if asked for.
    for (size_t k = 0; k < entry->faces.size(); ++k)
      failures += run_face(opt, geometry, inputs, file, name, k, entry->faces[k], frame, &marks) ? 0 : 1;
    // Has to follow the face loop, which fills marks. It runs even when some faces failed.
    if (!opt.annotate_dir.empty()) {
      const std::string out = tools::path_in(opt.annotate_dir, name + ".png");
      if (!inputs.may_write(out, "--annotate", &error)) {
        say(error);
        ++failures;
      } else if (!write_face_annotation(out, frame, marks, &error)) {
        say(error);
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

int run_compare(const Options &opt) {
  std::string error;
  // Both lengths start from the option and are passed by pointer, so each file can end up with its
  // own. They are divisors below and must not be 0 once read_features has succeeded.
  size_t len_a = opt.feature_len, len_b = opt.feature_len;
  std::vector<float> a, b;
  // If the first file fails, the second is not read, so error names the first.
  if (!read_features(opt.args[0], &len_a, &a, &error) || !read_features(opt.args[1], &len_b, &b, &error)) {
    say(error);
    return 1;
  }
  if (len_a != len_b) {
    say(opt.args[0] + " holds a " + feature_kind(len_a) + " feature, " + opt.args[1] + " a " + feature_kind(len_b) +
        " feature");
    return 1;
  }
  // The same data divides differently by kind: 1536 floats are three features at length 512 but
  // one at length 1536.
  const size_t na = a.size() / len_a, nb = b.size() / len_b;
  // Counts may differ only when one side holds a single feature: 1 against 5 gives five pairs, 2
  // against 5 is refused.
  if (na != nb && na != 1 && nb != 1) {
    say(opt.args[0] + " holds " + std::to_string(na) + " features and " + opt.args[1] + " " + std::to_string(nb) +
        ": give the same number, or one feature to compare with each");
    return 1;
  }
  const size_t pairs = std::max(na, nb);
  int failures = 0;
  for (size_t i = 0; i < pairs; ++i) {
    // A lone feature stays at offset 0 for every pair, while the other side advances: at i = 2 and
    // length 512 it starts at float 1024.
    const float *fa = a.data() + (na == 1 ? 0 : i) * len_a;
    const float *fb = b.data() + (nb == 1 ? 0 : i) * len_b;
    const Comparison c = compare_features(fa, fb, len_a);
    tools::JsonLine line;
    line.field("a", opt.args[0]).field("b", opt.args[1]);
    // The index appears only when there are several pairs, so a plain one-to-one comparison prints
    // no index.
    if (pairs > 1) line.field("index", static_cast<long>(i));
    line.field("kind", feature_kind(len_a)).field("similarity", c.similarity, 4);
    line.field("norms", std::vector<double>{c.norm_a, c.norm_b}, 4);
    fputs(line.text().c_str(), results());
    // NaN is the one value that differs from itself. The JSON line is already out by now; this
    // adds the explanation and the failure.
    if (c.similarity != c.similarity) {
      say(opt.args[0] + " and " + opt.args[1] + (pairs > 1 ? ", feature " + std::to_string(i) : std::string()) +
          ": the features hold values that are not numbers (NaN), so there is no similarity");
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  const int status = parse(argc, argv, &opt);
  if (status != tools::OptionParser::kRun) return status;
  // Called for its effect, with the stream ignored: the diversion must be in place before a
  // command runs library code that may print.
  results();
  return opt.command == "compare" ? run_compare(opt) : run_pictures(opt);
}
