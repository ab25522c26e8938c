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
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/picture.h"
#include "zva_face/face_align.h"
#include "zva_face/face_annotation.h"
#include "zva_face/face_quality.h"
#include "zva_face/feature_compare.h"
#include "zva_face/landmark_file.h"

namespace {

using namespace face_tool;

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: zva-face align --landmarks FILE [--size WxH] [--reference FILE] --out DIR [--annotate DIR]\n"
    "                      PICTURE...\n"
    "       zva-face quality --landmarks FILE [--size WxH] [--reference FILE] [--out DIR] [--annotate DIR]\n"
    "                      PICTURE...\n"
    "       zva-face compare [--feature-len N] A.bin B.bin\n"
    "       zva-face --help | --version\n"
    "--landmarks may be given more than once; --size defaults to 112x112 with the standard\n"
    "five-point reference; N counts floats (512: a face feature, 1536: a person feature).\n";

struct Options {
  std::string command;
  std::vector<std::string> landmark_files;
  std::string size = "112x112";
  std::string reference_file;
  std::string out_dir;
  std::string annotate_dir;
  size_t feature_len = 0;
  std::vector<std::string> args;
};

void say(const std::string &message) { fprintf(stderr, "zva-face: %s\n", message.c_str()); }

int usage_error(const std::string &message) {
  say(message);
  fputs(kUsage, stderr);
  return kUsageError;
}

bool parse_feature_len(const char *text, size_t *out, std::string *error) {
  char *end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
      (n != kFaceFeatureFloats && n != kPersonFeatureFloats)) {
    *error = std::string("--feature-len ") + text + " is not 512 (a face feature) or 1536 (a person feature)";
    if (n == kFaceFeatureFloats * sizeof(float) || n == kPersonFeatureFloats * sizeof(float))
      *error += "; it counts floats, not bytes";
    return false;
  }
  *out = n;
  return true;
}

// Returns -1 when the options are usable, otherwise the exit status.
int parse(int argc, char **argv, Options *o) {
  if (argc < 2) return usage_error("no command (align, quality or compare)");
  o->command = argv[1];
  if (o->command == "--help" || o->command == "-h") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (o->command == "--version") {
    printf("zva-face %s\n", ZVA_FACE_VERSION);
    return 0;
  }
  const bool pictures = o->command == "align" || o->command == "quality";
  if (!pictures && o->command != "compare") return usage_error("unknown command " + o->command);

  enum { kLandmarksOpt = 256, kSize, kReference, kOut, kAnnotate, kFeatureLen, kHelp };
  static const option kPictureOptions[] = {
      {"landmarks", required_argument, nullptr, kLandmarksOpt}, {"size", required_argument, nullptr, kSize},
      {"reference", required_argument, nullptr, kReference},    {"out", required_argument, nullptr, kOut},
      {"annotate", required_argument, nullptr, kAnnotate},      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  static const option kCompareOptions[] = {{"feature-len", required_argument, nullptr, kFeatureLen},
                                           {"help", no_argument, nullptr, kHelp},
                                           {nullptr, 0, nullptr, 0}};
  // The command's own arguments, with the command standing as the program name.
  const int sub_argc = argc - 1;
  char **sub_argv = argv + 1;
  opterr = 0;
  optind = 1;
  std::string error;
  for (;;) {
    const int c = getopt_long(sub_argc, sub_argv, ":", pictures ? kPictureOptions : kCompareOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kLandmarksOpt: o->landmark_files.push_back(optarg); break;
      case kSize: o->size = optarg; break;
      case kReference: o->reference_file = optarg; break;
      case kOut: o->out_dir = optarg; break;
      case kAnnotate: o->annotate_dir = optarg; break;
      case kFeatureLen:
        if (!parse_feature_len(optarg, &o->feature_len, &error)) return usage_error(error);
        break;
      case kHelp: fputs(kUsage, stdout); return 0;
      case ':': return usage_error(std::string("option ") + sub_argv[optind - 1] + " needs a value");
      default: {
        std::string bad = sub_argv[optind - 1];
        if (optopt != 0) bad = std::string("-") + static_cast<char>(optopt);
        return usage_error("unknown option " + bad.substr(0, bad.find('=')));
      }
    }
  }
  for (int i = optind; i < sub_argc; ++i) o->args.push_back(sub_argv[i]);
  if (!pictures) return o->args.size() == 2 ? -1 : usage_error("compare takes two feature files");
  if (o->landmark_files.empty()) return usage_error(o->command + " needs --landmarks FILE");
  if (o->command == "align" && o->out_dir.empty()) return usage_error("align needs --out DIR");
  if (o->args.empty()) return usage_error(o->command + " needs at least one PICTURE");
  return -1;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool make_folder(const std::string &dir, std::string *error) {
  if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  *error = dir + ": cannot be made a folder (" + strerror(errno) + ")";
  return false;
}

std::vector<double> numbers(const float *v, int n) { return std::vector<double>(v, v + n); }

// Aligns (and for quality, assesses) every face of every picture.
int run_pictures(const Options &opt) {
  const bool quality = opt.command == "quality";
  std::string error;
  OutputGeometry geometry;
  if (!parse_size(opt.size, &geometry.width, &geometry.height, &error)) return usage_error(error);
  if (quality && geometry.width != geometry.height)
    return usage_error("quality needs a square --size: the assessment takes a square face image");
  geometry.reference = standard_reference(geometry.width, geometry.height);
  if (!opt.reference_file.empty() && !read_reference_file(opt.reference_file, &geometry.reference, &error)) {
    say(error);
    return 1;
  }
  if (!check_reference(geometry.reference, geometry.width, geometry.height, &error)) {
    say((opt.reference_file.empty() ? std::string("--size ") + opt.size : opt.reference_file) + ": " + error);
    return 1;
  }
  std::vector<PictureFaces> entries;
  for (const std::string &file : opt.landmark_files) {
    if (!read_landmark_file(file, &entries, &error)) {
      say(error);
      return 1;
    }
  }
  for (const std::string *dir : {&opt.out_dir, &opt.annotate_dir}) {
    if (!dir->empty() && !make_folder(*dir, &error)) {
      say(error);
      return 1;
    }
  }

  int failures = 0;
  for (const std::string &file : opt.args) {
    tools::RgbPicture picture;
    if (!tools::load_picture(file, &picture, &error)) {
      say(error);
      ++failures;
      continue;
    }
    const PictureFaces *entry = find_entry(entries, file, &error);
    if (entry == nullptr) {
      say(error.empty() ? file + ": no landmarks for it in the landmark files" : error);
      ++failures;
      continue;
    }
    tools::Nv12Frame frame = tools::rgb_to_nv12(picture);
    std::vector<FaceMarks> marks;
    for (size_t k = 0; k < entry->faces.size(); ++k) {
      const FaceInput &input = entry->faces[k];
      FaceMarks mark;
      mark.landmarks = input.points;
      AlignedFace face;
      if (!align_face(frame, input.points, geometry, &face, &error)) {
        say(file + ": face " + std::to_string(k) + ": " + error);
        ++failures;
        marks.push_back(mark);
        continue;
      }
      mark.fitted = true;
      memcpy(mark.affine, face.affine, sizeof mark.affine);
      mark.width = geometry.width;
      mark.height = geometry.height;
      marks.push_back(mark);

      tools::JsonLine line;
      line.field("file", file).field("face", static_cast<long>(k));
      if (!opt.out_dir.empty()) {
        const std::string out = opt.out_dir + "/" + base_name(file) + ".face" + std::to_string(k) + ".png";
        if (!tools::write_png(out, tools::nv12_to_rgb(face.image), &error)) {
          say(error);
          ++failures;
          continue;
        }
        line.field("aligned", out);
      }
      line.field("output_size", std::vector<double>{double(geometry.width), double(geometry.height)}, 0);
      line.field("affine", numbers(face.affine, 6), 4);
      if (quality) {
        const QualityReport q = assess_face(face, input);
        const face_iqa_result &s = q.scores;
        line.field("status", q.status);
        if (q.status == 0) {
          line.field("scores", tools::JsonLine()
                                   .field("sharpness", s.sharpness)
                                   .field("pose", s.pose)
                                   .field("brightness", s.brightness)
                                   .field("symmetry", s.symmetry)
                                   .field("aspect", s.aspect)
                                   .field("size", s.size)
                                   .field("overall", s.overall));
        } else {
          line.field("reason", q.reason);
          say(file + ": face " + std::to_string(k) + ": the assessment refused it: " + q.reason);
          ++failures;
        }
        line.field("face_size", std::vector<double>{double(q.face_w), double(q.face_h)}, 0);
        line.field("angles", std::vector<double>(q.angles.begin(), q.angles.end()), 2);
      }
      fputs(line.text().c_str(), stdout);
    }
    if (!opt.annotate_dir.empty()) {
      const std::string out = opt.annotate_dir + "/" + base_name(file) + ".png";
      if (!write_face_annotation(out, frame, marks, &error)) {
        say(error);
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

int run_compare(const Options &opt) {
  std::string error;
  size_t len_a = opt.feature_len, len_b = opt.feature_len;
  std::vector<float> a, b;
  if (!read_features(opt.args[0], &len_a, &a, &error) || !read_features(opt.args[1], &len_b, &b, &error)) {
    say(error);
    return 1;
  }
  if (len_a != len_b) {
    say(opt.args[0] + " holds a " + feature_kind(len_a) + " feature, " + opt.args[1] + " a " + feature_kind(len_b) +
        " feature");
    return 1;
  }
  const size_t na = a.size() / len_a, nb = b.size() / len_b;
  if (na != nb && na != 1 && nb != 1) {
    say(opt.args[0] + " holds " + std::to_string(na) + " features and " + opt.args[1] + " " + std::to_string(nb) +
        ": give the same number, or one feature to compare with each");
    return 1;
  }
  const size_t pairs = std::max(na, nb);
  int failures = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const float *fa = a.data() + (na == 1 ? 0 : i) * len_a;
    const float *fb = b.data() + (nb == 1 ? 0 : i) * len_b;
    const Comparison c = compare_features(fa, fb, len_a);
    tools::JsonLine line;
    line.field("a", opt.args[0]).field("b", opt.args[1]);
    if (pairs > 1) line.field("index", static_cast<long>(i));
    line.field("kind", feature_kind(len_a)).field("similarity", c.similarity, 4);
    line.field("norms", std::vector<double>{c.norm_a, c.norm_b}, 4);
    fputs(line.text().c_str(), stdout);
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
  if (status >= 0) return status;
  return opt.command == "compare" ? run_compare(opt) : run_pictures(opt);
}
