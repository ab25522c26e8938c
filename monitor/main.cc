// The monitor daemon: supervises the main application over the bus.
#include <string>
#include <vector>

#include "common/options.h"
#include "monitor/monitor_internal.h"

namespace {

// Turns the command line into one choice, whether to detach or stay in the foreground, and hands
// it to monitor_main, whose result becomes the exit status. This text repeats values set
// elsewhere, such as identity 5000 (MSG_MONITOR_ID) and the 5-second checks (kCheckPeriodUs), so
// change them together.
constexpr tools::ProgramInfo kProgram = {
    "monitor",
    "[--foreground]",
    "Supervise the device's main application over the message bus.",
    "Detaches itself (a child of its own in a session of its own; the started process exits at\n"
    "once with status 0) and joins the bus as identity 5000. It follows the main application's\n"
    "start-up, liveness and stream reports and raises an exception event when they stop; each\n"
    "event runs its recovery actions (restart through /etc/init.d/main, a direct start of\n"
    "/bin/main, a reboot, or a notice on the bus), recorded in /tmp/exception_file. It keeps a\n"
    "shared-memory ring of the log lines other processes push to it (read it with monitor-log),\n"
    "runs its checks every 5 seconds and polls the auto-recovery modules registered with it.\n"
    "It writes /tmp/monitor_ready once it is up, and its messages on standard output.",
    "Exit status:\n"
    "  0    the started process, once the daemon is detached; the daemon itself ends only on a\n"
    "       failure of its main loop\n"
    "  1    the daemon could not be detached\n"
    "  2    the program was called the wrong way\n"
    "  255  the bus or the log ring could not be set up\n"
    "\n"
    "Examples:\n"
    "  $ monitor\n"
    "  $ monitor --foreground     (under an init system that supervises it, such as systemd)",
    "libqmb",
};

}  // namespace

// Arguments are settled before monitor_main runs: a detached start forks and its parent returns 0,
// so a usage error found after that could no longer reach the caller as an exit status.
int main(int argc, char **argv) {
  bool foreground = false;
  std::vector<std::string> operands;
  tools::OptionParser parser(kProgram);
  // The parser gets the address of foreground, so the variable must outlive parse() and is read
  // only afterwards; without the flag it stays false and the daemon detaches.
  parser.flag("foreground", 'f',
              "stay the started process: no fork and no session of its own,\n"
              "for init systems that supervise their services",
              &foreground);
  const int parsed = parser.parse(argc, argv, &operands);
  // Any result but kRun ends the program here and is itself the exit status.
  if (parsed != tools::OptionParser::kRun) return parsed;
  // No operands are accepted, so "monitor foreground", with the dashes forgotten, stops here
  // instead of starting a detached daemon.
  if (!operands.empty()) return parser.fail("unexpected argument " + operands[0]);
  return monitor_main(foreground ? MonitorStart::kForeground : MonitorStart::kDetached);
}
