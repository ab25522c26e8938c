// Object detection on image files, on the simulated accelerator.
//
// usage: zva-detect --model MODEL [--net-id ID] [--threshold SCORE]
//                   [--raw WxH] [--annotate DIR] [--quiet] FILE...
// MODEL is a model image with its descriptor at MODEL + ".dsc" (see
// zva-make-network). FILEs are PNG or JPEG pictures, or raw NV12 frames of
// the size given by --raw. Each object is printed as one JSON line with its
// box in pixels; --annotate writes FILE's name + ".png" into DIR with the
// boxes drawn.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/detection.h"
#include "common/picture.h"
#include "qmb/msg.h"
#include "zva/zva.h"

#include "zva/network/network_internal.h"

namespace {

struct Options {
  std::string model;
  unsigned net_id = 2;
  float threshold = 0.5f;
  int raw_width = 0, raw_height = 0;
  std::string annotate_dir;
  bool quiet = false;
  std::vector<std::string> files;
};

int usage() {
  fprintf(stderr,
          "usage: zva-detect --model MODEL [--net-id ID] [--threshold SCORE] [--raw WxH] [--annotate DIR]\n"
          "                  [--quiet] FILE...\n");
  return 2;
}

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quiet") {
      o->quiet = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      o->files.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--model") o->model = v;
    else if (a == "--net-id") o->net_id = static_cast<unsigned>(atoi(v.c_str()));
    else if (a == "--threshold") o->threshold = strtof(v.c_str(), nullptr);
    else if (a == "--raw") {
      if (sscanf(v.c_str(), "%dx%d", &o->raw_width, &o->raw_height) != 2) return false;
    } else if (a == "--annotate") o->annotate_dir = v;
    else return false;
  }
  return !o->model.empty() && !o->files.empty();
}

// The engine reads a network's files from its fixed path (e.g.
// "/config/obj_detection.bin"). A private folder stands for the device's
// root, holding links from that path to the files the user named.
class ModelRoot {
 public:
  bool make(unsigned net_id, const std::string &model, std::string *error) {
    const char *fixed = hw_network_model_path(net_id);
    if (fixed == nullptr) {
      *error = "network id " + std::to_string(net_id) + " has no model file";
      return false;
    }
    const char *tmp = getenv("TMPDIR");
    root_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zva-detect.XXXXXX";
    if (mkdtemp(root_.data()) == nullptr) {
      *error = "cannot make a private folder under " + root_;
      root_.clear();
      return false;
    }
    const std::string fixed_path = fixed;
    dir_ = root_ + fixed_path.substr(0, fixed_path.rfind('/'));
    link_ = root_ + fixed_path;
    char *absolute = realpath(model.c_str(), nullptr);
    const std::string target = absolute != nullptr ? absolute : model;
    free(absolute);
    // Every folder of the fixed path below the root, outermost first.
    for (size_t slash = dir_.find('/', root_.size() + 1);; slash = dir_.find('/', slash + 1)) {
      mkdir(dir_.substr(0, slash).c_str(), 0700);
      if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = "cannot make " + dir_;
      return false;
    }
    if (symlink(target.c_str(), link_.c_str()) != 0 ||
        symlink((target + ".dsc").c_str(), (link_ + ".dsc").c_str()) != 0 ||
        network_set_model_root(root_.c_str()) != 0) {
      *error = "cannot link the model into " + root_;
      return false;
    }
    return true;
  }
  ~ModelRoot() {
    if (root_.empty()) return;
    unlink((link_ + ".dsc").c_str());
    unlink(link_.c_str());
    for (std::string d = dir_; d.size() >= root_.size(); d = d.substr(0, d.rfind('/'))) rmdir(d.c_str());
  }

 private:
  std::string root_, dir_, link_;
};

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) return usage();
  if (access(opt.model.c_str(), R_OK) != 0 || access((opt.model + ".dsc").c_str(), R_OK) != 0) {
    fprintf(stderr, "zva-detect: %s or its descriptor %s.dsc cannot be read\n", opt.model.c_str(), opt.model.c_str());
    return 1;
  }
  ModelRoot root;
  std::string root_error;
  if (!root.make(opt.net_id, opt.model, &root_error)) {
    fprintf(stderr, "zva-detect: %s\n", root_error.c_str());
    return 1;
  }
  if (getenv("ZVA_DEBUG") != nullptr) {
    static char no_bus_box;
    g_msg_box_handler = reinterpret_cast<qmb_handler *>(&no_bus_box);
    msg_set_debug_level(1);
  }
  if (zva_ctx_init(0x7) != 0) return 1;
  int failures = 0;
  {
    tools::Detector detector(opt.net_id, opt.threshold);
    if (!detector.load()) {
      fprintf(stderr, "zva-detect: %s did not load (see the engine's messages with ZVA_DEBUG=1)\n", opt.model.c_str());
      zva_ctx_deinit();
      return 1;
    }
    const size_t total = opt.files.size();
    for (size_t i = 0; i < total; ++i) {
      const std::string &file = opt.files[i];
      std::string error;
      tools::Nv12Frame frame;
      bool ok;
      if (opt.raw_width > 0) {
        ok = tools::load_nv12(file, opt.raw_width, opt.raw_height, &frame, &error);
      } else {
        tools::RgbPicture picture;
        ok = tools::load_picture(file, &picture, &error);
        if (ok) frame = tools::rgb_to_nv12(picture);
      }
      std::vector<tools::Detection> objects;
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
      fputs(tools::to_json_lines(file, objects).c_str(), stdout);
      if (!opt.annotate_dir.empty()) {
        const std::string out = opt.annotate_dir + "/" + base_name(file) + ".png";
        if (!tools::write_annotated_png(out, frame, objects, &error)) {
          fprintf(stderr, "zva-detect: %s\n", error.c_str());
          ++failures;
        }
      }
      if (!opt.quiet && total >= 10 && ((i + 1) % 10 == 0 || i + 1 == total))
        fprintf(stderr, "zva-detect: %zu/%zu files\n", i + 1, total);
    }
  }
  zva_ctx_deinit();
  return failures == 0 ? 0 : 1;
}
