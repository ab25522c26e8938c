// zva-detect: object detection on pictures, on the simulated accelerator.
// See kProgram for what it takes and prints.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/detection.h"
#include "common/files.h"
#include "common/library_output.h"
#include "common/options.h"
#include "common/picture.h"
#include "qmb/msg.h"
#include "zva/zva.h"

#include "zva/network/network_internal.h"

namespace {

constexpr tools::ProgramInfo kProgram = {
    "zva-detect",
    "--model MODEL [OPTION]... FILE...",
    "Find objects in pictures with a detection network on the simulated accelerator.",
    "Each FILE is a PNG or JPEG picture (transparent pixels are shown over grey) or, with --raw, a\n"
    "raw NV12 frame. MODEL is a model image for the accelerator simulator with its JSON descriptor\n"
    "beside it (MODEL.dsc), as zva-make-network writes them; the engine loads it as network ID.\n"
    "\n"
    "Every object is printed on standard output as one JSON line, its box in pixels of the picture,\n"
    "for example\n"
    "  {\"file\":\"a.png\",\"class_id\":1,\"label\":\"person\",\"score\":0.9312,\"box\":[x1,y1,x2,y2]}\n"
    "(\"label\" only with --labels). A picture without objects gives {\"file\":\"a.png\",\"objects\":0}.\n"
    "The engine returns at most 50 objects per picture; a picture that reaches that number is\n"
    "named on standard error. Messages, the progress of long batches and the engine's diagnostics\n"
    "go to standard error, never between the JSON lines.",
    "Exit status:\n"
    "  0   every file was searched (and annotated)\n"
    "  1   a file could not be used, a picture not written, or the model did not load\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Environment:\n"
    "  ZVA_DEBUG   when set, the engine's own diagnostics are shown (on standard error)\n"
    "  TMPDIR      where the private folder that holds the network's links is made (/tmp)\n"
    "\n"
    "Examples:\n"
    "  $ zva-make-network --out net.bin --classes 3 --class-map 0:1,1:2,2:5\n"
    "  $ zva-detect --model net.bin --labels names.txt --annotate out/ pictures/*.png",
    "libzva, libqmb",
};

// The defaults hold for options that are not given. A raw_width of 0 means the files are decoded
// as pictures, and an empty annotate_dir or labels_file means that step is skipped. An empty model
// is refused by parse.
struct Options {
  std::string model;
  unsigned net_id = 2;
  float threshold = 0.5f;
  int raw_width = 0, raw_height = 0;
  std::string annotate_dir;
  std::string labels_file;
  bool quiet = false;
  std::vector<std::string> files;
};

// kRun, or the status to exit with.
int parse(int argc, char **argv, Options *o) {
  // The parser is given pointers to the fields of `o` and fills them during parse(), so a field
  // whose option is absent keeps its default.
  tools::OptionParser parser(kProgram);
  parser.text("model", 'm', "MODEL", "the network's model image (its descriptor is MODEL.dsc)", &o->model)
      .integer("net-id", 0, "ID", "the network id to load it as (default 2, object detection)", 0, NET_ID_NUM - 1,
               &o->net_id)
      .real("threshold", 't', "SCORE", "the lowest score of an object, from 0 to 1 (default 0.5)", 0, 1,
            &o->threshold)
      .size("raw", 0, "WxH", "the FILEs are raw NV12 frames of this size (even, in pixels)", 2, 16384,
            &o->raw_width, &o->raw_height)
      .text("annotate", 'a', "DIR",
            "write each picture with its labelled boxes as DIR/STEM.png\n(the folder is created when missing)",
            &o->annotate_dir)
      .text("labels", 'l', "FILE", "class names for the labels: line N names class N", &o->labels_file)
      .flag("quiet", 'q', "no progress lines on long batches", &o->quiet);
  const int status = parser.parse(argc, argv, &o->files);
  if (status != tools::OptionParser::kRun) return status;
  if (o->model.empty()) return parser.fail("--model MODEL is needed");
  if (o->files.empty()) return parser.fail("no FILE given");
  // NV12 holds one pair of chroma bytes for a block of 2 x 2 pixels, so an odd side would cut a
  // block in half. Without --raw both sizes are 0 and pass.
  if (o->raw_width % 2 != 0 || o->raw_height % 2 != 0) return parser.fail("--raw: NV12 needs an even width and height");
  return tools::OptionParser::kRun;
}

// The engine reads a network's files from its fixed path (e.g.
// "/config/obj_detection.bin"). A private folder stands for the device's
// root, holding links from that path to the files the user named.
class ModelRoot {
 public:
  // Works in an order that its steps depend on: find the fixed path, make the private root, make
  // the folders below it, place the links, and then name the root to the engine. For the fixed
  // path "/config/obj_detection.bin" and a root R, dir_ is R/config and link_ is
  // R/config/obj_detection.bin. After a failure past mkdtemp, root_ stays set and the destructor
  // removes what was made so far.
  bool make(unsigned net_id, const std::string &model, std::string *error) {
    const char *fixed = hw_network_model_path(net_id);
    if (fixed == nullptr) {
      *error = "network id " + std::to_string(net_id) + " has no model file";
      return false;
    }
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so from then on root_
    // holds the name of the folder that really exists.
    root_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zva-detect.XXXXXX";
    if (mkdtemp(root_.data()) == nullptr) {
      *error = "cannot make a private folder under " + root_;
      // No folder was made, and an empty root_ tells the destructor that there is nothing to
      // remove. The message is put together first because it still needs the name.
      root_.clear();
      return false;
    }
    const std::string fixed_path = fixed;
    dir_ = root_ + fixed_path.substr(0, fixed_path.rfind('/'));
    link_ = root_ + fixed_path;
    // A relative symlink target is looked up from the folder that holds the link, not from the
    // working directory, so the model's path has to be absolute. If realpath fails, the name is
    // kept as it was given.
    char *absolute = realpath(model.c_str(), nullptr);
    const std::string target = absolute != nullptr ? absolute : model;
    free(absolute);
    // Every folder of the fixed path below the root, outermost first.
    for (size_t slash = dir_.find('/', root_.size() + 1);; slash = dir_.find('/', slash + 1)) {
      // The search starts one character past the root, which skips the slash that begins the fixed
      // path. For R/a/b the passes make R/a and then, with slash at npos and substr taking the
      // whole string, R/a/b. The break must come before npos + 1 is computed.
      mkdir(dir_.substr(0, slash).c_str(), 0700);
      if (slash == std::string::npos) break;
    }
    struct stat st {};
    // The results of mkdir are not looked at, since a folder may exist already. This one check on
    // the innermost folder decides for the whole chain.
    if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "cannot make " + dir_;
      return false;
    }
    // The descriptor is linked as the fixed path plus ".dsc", beside the model's link. The ||
    // chain stops at the first failure, so the engine is given the root only once both links
    // stand.
    if (symlink(target.c_str(), link_.c_str()) != 0 ||
        symlink((target + ".dsc").c_str(), (link_ + ".dsc").c_str()) != 0 ||
        network_set_model_root(root_.c_str()) != 0) {
      *error = "cannot link the model into " + root_;
      return false;
    }
    return true;
  }
  // rmdir removes only empty folders, so the links go first and the folders follow from the
  // innermost outwards. With dir_ R/config the loop removes R/config, then R, and stops because
  // the next cut is shorter than root_. Unlinking takes away the links and leaves the user's model
  // files alone.
  ~ModelRoot() {
    if (root_.empty()) return;
    unlink((link_ + ".dsc").c_str());
    unlink(link_.c_str());
    for (std::string d = dir_; d.size() >= root_.size(); d = d.substr(0, d.rfind('/'))) rmdir(d.c_str());
  }

 private:
  // An empty root_ means no private folder exists; the other two are set only after it has been
  // made.
  std::string root_, dir_, link_;
};

}  // namespace

// Whatever can be refused without the engine is refused first: options, model files, labels and
// output folder. After that the links are made, the engine is started and the files are searched
// one by one. A file that fails is counted and the run goes on, so the exit status is 1 if at
// least one failed.
int main(int argc, char **argv) {
  Options opt;
  const int parsed = parse(argc, argv, &opt);
  if (parsed != tools::OptionParser::kRun) return parsed;
  // From here standard output carries only the JSON lines.
  FILE *results = tools::divert_library_output();
  // A symlink can be made to a file that does not exist, so ModelRoot::make would not notice a
  // missing model. Here it is reported under the name the user gave.
  if (access(opt.model.c_str(), R_OK) != 0 || access((opt.model + ".dsc").c_str(), R_OK) != 0) {
    fprintf(stderr, "zva-detect: %s or its descriptor %s.dsc cannot be read\n", opt.model.c_str(), opt.model.c_str());
    return 1;
  }
  tools::ClassNames names;
  std::string error;
  if (!opt.labels_file.empty() && !names.load(opt.labels_file, &error)) {
    fprintf(stderr, "zva-detect: %s\n", error.c_str());
    return 1;
  }
  // Null tells the JSON and drawing calls below that no names were given, which differs from
  // passing an empty table.
  const tools::ClassNames *labels = opt.labels_file.empty() ? nullptr : &names;
  if (!opt.annotate_dir.empty() && !tools::make_folders(opt.annotate_dir, &error)) {
    fprintf(stderr, "zva-detect: --annotate: %s\n", error.c_str());
    return 1;
  }
  // Declared outside the detector's block so that the links are still there while the network
  // loads and runs. They are removed when main returns.
  ModelRoot root;
  if (!root.make(opt.net_id, opt.model, &error)) {
    fprintf(stderr, "zva-detect: %s\n", error.c_str());
    return 1;
  }
  // Being set is enough: ZVA_DEBUG=0 or an empty value turns the diagnostics on as well.
  if (getenv("ZVA_DEBUG") != nullptr) {
    // The engine's log writes only in a process with a message box; the
    // tool never joins the bus, so a stand-in handle opens the log.
    static char no_bus_box;
    g_msg_box_handler = reinterpret_cast<qmb_handler *>(&no_bus_box);
    msg_set_debug_level(1);
  }
  if (zva_ctx_init(0x7) != 0) return 1;
  int failures = 0;
  {
    // The block's closing brace destroys the detector once the loop is done, so it is gone before
    // zva_ctx_deinit runs below.
    tools::Detector detector(opt.net_id, opt.threshold);
    if (!detector.load()) {
      fprintf(stderr, "zva-detect: %s did not load (see the engine's messages with ZVA_DEBUG=1)\n", opt.model.c_str());
      zva_ctx_deinit();
      return 1;
    }
    // Kept across the whole loop because a/cat.png and b/cat.jpg share the stem "cat" and would
    // otherwise both be written to cat.png.
    std::set<std::string> used_names;
    // Built from the full list before the first picture is written, so what may_write answers does
    // not depend on how far the loop has come.
    const tools::RunPictures pictures(opt.files);
    const size_t total = opt.files.size();
    for (size_t i = 0; i < total; ++i) {
      const std::string &file = opt.files[i];
      tools::Nv12Frame frame;
      bool ok;
      // Both branches end in an Nv12Frame, so detection and annotation below need not know where
      // the picture came from.
      if (opt.raw_width > 0) {
        ok = tools::load_nv12(file, opt.raw_width, opt.raw_height, &frame, &error);
      } else {
        tools::RgbPicture picture;
        ok = tools::load_picture(file, &picture, &error);
        if (ok) frame = tools::rgb_to_nv12(picture);
      }
      std::vector<tools::Detection> objects;
      // The loaders fill `error` themselves, but detect returns just a bool, so its message is put
      // together here with the size that was tried.
      if (ok && !detector.detect(frame, &objects)) {
        error = file + ": detection failed (" + std::to_string(frame.width) + " x " + std::to_string(frame.height) +
                " is outside what the network takes)";
        ok = false;
      }
      if (!ok) {
        fprintf(stderr, "zva-detect: %s\n", error.c_str());
        ++failures;
        continue;
      }
      // Printed before the annotation is tried: a PNG that cannot be written raises the failure
      // count but does not take back the objects found.
      fputs(tools::to_json_lines(file, objects, labels).c_str(), results);
      if (objects.size() >= tools::Detector::kMaxObjects)
        fprintf(stderr, "zva-detect: %s: %zu objects, the most the engine returns; the picture may hold more\n",
                file.c_str(), objects.size());
      if (!opt.annotate_dir.empty()) {
        const std::string out = tools::path_in(opt.annotate_dir, tools::unique_stem(file, &used_names) + ".png");
        // The permission check has to stand first. When it refuses, || skips the write and `error`
        // holds its reason.
        if (!pictures.may_write(out, "--annotate", &error) ||
            !tools::write_annotated_png(out, frame, objects, labels, &error)) {
          fprintf(stderr, "zva-detect: %s\n", error.c_str());
          ++failures;
        }
      }
      // With 23 files that were all searched, lines appear after 10, 20 and 23. Batches of fewer
      // than ten files stay silent.
      if (!opt.quiet && total >= 10 && ((i + 1) % 10 == 0 || i + 1 == total))
        fprintf(stderr, "zva-detect: %zu/%zu files\n", i + 1, total);
    }
  }
  zva_ctx_deinit();
  // The JSON lines may sit in the stream's buffer until now, so a full disk or a closed pipe can
  // first show here. The status must then be 1 even if every picture was searched.
  if (fflush(results) != 0) {
    perror("zva-detect: standard output");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
