// The demo main application of a simulated device: joins the bus through the
// message box, reports its life to the monitor, loads the detection network
// and searches every camera frame for objects, one line per frame. See
// kProgram for its options.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/camera.h"
#include "common/class_names.h"
#include "common/detection.h"
#include "common/options.h"
#include "common/picture.h"
#include "qmb/msg.h"
#include "uplink/uplink.h"
#include "zva/zva.h"

namespace {

constexpr uint32_t kStreamReportMsg = 61;
constexpr uint32_t kDetectionNetId = 2;
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

constexpr tools::ProgramInfo kProgram = {
    "zva-demo-main",
    "[OPTION]... [PICTURE]...",
    "The main application of the demo's simulated device.",
    "Joins the bus through the message box (identity --bus-id), reports KOVA_START to the monitor,\n"
    "loads network 2 from /config/obj_detection.bin, reports KOVA_START_DONE and then detects\n"
    "objects in every frame: of a synthetic 1920 x 1080 NV12 camera, or of the PICTUREs (PNG or\n"
    "JPEG) in turn. For each frame it prints one line with the objects, pushes a log record to\n"
    "the monitor and reports KOVA_MAIN_ALIVE; after the last frame it reports KOVA_NO_RESTART.\n"
    "The engine's and the bus's diagnostics are written on standard output too, as on the device.\n"
    "It names itself \"main\", the process name the monitor supervises.",
    "Exit status:\n"
    "  0   every frame was searched\n"
    "  1   the bus, the engine, the network or a picture failed\n"
    "  2   the program was called the wrong way\n"
    "\n"
    "Examples:\n"
    "  $ zva-demo-main --frames 40 --state /tmp/demo_frames --png last.png",
    "libzva, libqmb",
};

// A text option left empty turns its feature off: no state file, no PNG, no class names. An empty
// images means that the frames come from the synthetic camera.
struct Options {
  int frames = 60;
  int interval_ms = 250;
  std::string state_file;
  std::string png_file;
  std::string labels_file;
  uint32_t bus_id = 3000;
  std::vector<std::string> images;
};

// kRun, or the status to exit with.
int parse(int argc, char **argv, Options *o) {
  // The defaults live in the initialisers of Options and the help texts repeat them as words, so a
  // changed default has to be changed in both places.
  tools::OptionParser parser(kProgram);
  parser.integer("frames", 'n', "N", "frames to search in all, counted across restarts (default 60)", 1, 1000000000,
                 &o->frames)
      .integer("interval-ms", 0, "MS", "pause between frames, serving the bus (default 250)", 0, 3600000,
               &o->interval_ms)
      .text("state", 0, "FILE", "keeps the count of frames done, so a restarted application\ncarries on where it stopped",
            &o->state_file)
      .text("png", 0, "FILE", "write the last frame with its labelled boxes as PNG", &o->png_file)
      .text("labels", 0, "FILE", "class names for the picture's labels: line N names class N", &o->labels_file)
      .integer("bus-id", 0, "ID", "the bus identity of the application (default 3000)", 1, 0xFFFFFFFFll, &o->bus_id);
  return parser.parse(argc, argv, &o->images);
}

// Sends a named state with this process's pid. The payload starts out zeroed, so the bytes after
// the name are zero and not leftovers of the stack, and snprintf cuts a name at 63 characters to
// keep the terminator.
void report(const char *name) {
  struct {
    char name[64];
    int32_t pid;
  } payload{};
  // The struct is sent as raw bytes, so its layout is the message format. 64 bytes of name and 4
  // of pid leave no padding; a changed field stops the build here.
  static_assert(sizeof(payload) == 68);
  snprintf(payload.name, sizeof(payload.name), "%s", name);
  payload.pid = getpid();
  msg_send(MSG_STATE_REPORT_MSG, &payload, sizeof(payload));
}

void report_streams() {
  const int32_t both_streams = 3;
  msg_send(kStreamReportMsg, &both_streams, sizeof(both_streams));
}

// What the frame held, for the uplink (nobody else handles the message).
void report_detections(int frame, const std::vector<tools::Detection> &objects) {
  detection_summary s{};
  s.frame = static_cast<uint32_t>(frame);
  s.objects = static_cast<uint32_t>(objects.size());
  s.time = static_cast<int32_t>(time(nullptr));
  // Counts objects per class in a small table searched from the front; a class gets its slot when
  // it first appears. Objects of classes 7, 2, 7 give slot 0 class 7 with count 2 and slot 1 class
  // 2 with count 1.
  for (const tools::Detection &d : objects) {
    uint32_t i = 0;
    while (i < s.class_count && s.classes[i].class_id != d.class_id) ++i;
    if (i == s.class_count) {
      // With the table full, an object of a further class is skipped here but is still part of
      // s.objects, so the class counts may add up to less than the total.
      if (s.class_count == DETECTION_SUMMARY_CLASSES) continue;
      s.classes[s.class_count++].class_id = d.class_id;
    }
    ++s.classes[i].count;
  }
  msg_send(DETECTION_SUMMARY_MSG, &s, sizeof s);
}

// Serves the bus (peer advertisements) for `ms` milliseconds. The whole
// time: the peers' answers to our probe come one by one, and stopping at
// the first would leave the later ones (the monitor's, say) unheard.
void serve_bus(int ms) {
  const int fd = msg_get_fd();
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The difference of the nanoseconds may be negative and the sum still comes out right: from
    // 1.9 s to 2.1 s it is 1000 - 800 = 200 ms.
    const long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    const long left_ms = ms - elapsed_ms;
    // A pause of 0 ms returns here at once, without looking at the bus.
    if (left_ms <= 0) return;
    // Timeout and descriptor set are rebuilt in each round, because select overwrites the set and
    // on Linux the timeout too.
    timeval tv{left_ms / 1000, (left_ms % 1000) * 1000};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // A timeout or an interrupting signal handles no message; the loop then measures the time
    // again and either waits for the rest or returns.
    if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) msg_recv_handler(fd);
  }
}

// Returns the count of frames done, which is also the index of the next frame to search. An empty
// path, a missing file or one that does not start with a number gives 0, a run from the beginning.
int read_state(const std::string &path) {
  if (path.empty()) return 0;
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  int n = 0;
  if (fscanf(f, "%d", &n) != 1) n = 0;
  fclose(f);
  return n;
}

// Writes a file beside the real one and renames it over that, so a process killed in the middle of
// writing leaves the previous count in place. If the new file cannot be opened, the old count
// stays and the run goes on.
void write_state(const std::string &path, int n) {
  if (path.empty()) return;
  const std::string tmp = path + ".new";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  fprintf(f, "%d\n", n);
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

// Loads the network and runs detection on every frame; 0 when all went well.
int run_frames(const Options &opt, const tools::ClassNames *names) {
  tools::Detector detector(kDetectionNetId);
  if (!detector.load()) {
    fprintf(stderr, "demo-main: network %u did not load\n", kDetectionNetId);
    return 1;
  }
  // Sent only once the network is loaded; a failed load has returned above without it.
  report("KOVA_START_DONE");
  printf("demo-main: pid %d, network %u loaded (input %ux%u)\n", getpid(), kDetectionNetId, detector.input_width(),
         detector.input_height());

  tools::SyntheticCamera camera(kFrameWidth, kFrameHeight, 4);
  tools::Nv12Frame frame;
  std::vector<tools::Detection> objects;
  int status = 0;
  // Carries on from the stored count: with 40 stored and 60 frames asked for, indexes 40 to 59 are
  // searched. A stored 60 skips the loop and gives status 0.
  for (int index = read_state(opt.state_file); index < opt.frames; ++index) {
    std::string source = "camera";
    if (!opt.images.empty()) {
      // The picture follows from the frame index alone, so a restarted run goes on in the same
      // sequence: of 3 pictures, frame 40 takes number 40 % 3 = 1, the second.
      source = opt.images[static_cast<size_t>(index) % opt.images.size()];
      tools::RgbPicture picture;
      std::string error;
      if (!tools::load_picture(source, &picture, &error)) {
        fprintf(stderr, "demo-main: %s\n", error.c_str());
        status = 1;
        break;
      }
      frame = tools::rgb_to_nv12(picture);
    } else {
      camera.render(index, &frame);
    }
    // Leaving on a failure here, or on a picture above, skips write_state, so the stored count
    // still points at the frame that failed.
    if (!detector.detect(frame, &objects)) {
      fprintf(stderr, "demo-main: detection failed on frame %d\n", index);
      status = 1;
      break;
    }
    printf("frame %d (%s): %zu objects%s\n", index, source.c_str(), objects.size(),
           tools::describe(objects, frame.width, frame.height).c_str());
    msg_push_log(1, "demo_main", __LINE__, "frame %d: %zu objects", index, objects.size());
    report("KOVA_MAIN_ALIVE");
    report_streams();
    report_detections(index, objects);
    // Stored after the reports: a process that dies in between searches and reports this frame
    // again after a restart, rather than leaving it out.
    write_state(opt.state_file, index + 1);
    // index + 1 equals the count only for the last frame, so a failure to write needs no break; it
    // just changes the exit status.
    if (!opt.png_file.empty() && index + 1 == opt.frames) {
      std::string error;
      if (!tools::write_annotated_png(opt.png_file, frame, objects, names, &error)) {
        fprintf(stderr, "demo-main: %s\n", error.c_str());
        status = 1;
      }
    }
    serve_bus(opt.interval_ms);
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  const int parsed = parse(argc, argv, &opt);
  // Anything but kRun is already the exit status, for example after wrong usage.
  if (parsed != tools::OptionParser::kRun) return parsed;
  tools::ClassNames names;
  std::string error;
  // The labels are read before the bus is joined, so a bad file ends the program before any state
  // has been reported.
  if (!opt.labels_file.empty() && !names.load(opt.labels_file, &error)) {
    fprintf(stderr, "demo-main: %s\n", error.c_str());
    return 1;
  }
  // Line buffering passes each finished line on at once, even when standard output is a pipe or a
  // file, which would otherwise be buffered in blocks.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The monitor finds the device's main application by its process name.
  prctl(PR_SET_NAME, "main", 0, 0, 0);

  if (msg_box_init(opt.bus_id) != 0) {
    fprintf(stderr, "demo-main: cannot join the bus\n");
    return 1;
  }
  serve_bus(300);  // learn who handles what before reporting
  report("KOVA_START");

  if (zva_ctx_init(0x7) != 0) return 1;
  const int status = run_frames(opt, opt.labels_file.empty() ? nullptr : &names);
  // Finished on purpose: ask the monitor not to bring us back.
  report("KOVA_NO_RESTART");
  serve_bus(100);
  zva_ctx_deinit();
  return status;
}
