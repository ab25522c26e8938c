// The main application's state as the fleet sees it, from the reports it
// sends the monitor (which the uplink hears too) and the restarts the
// monitor records.
#include <string.h>

#include "uplink/uplink_internal.h"

namespace uplink {

void AppState::set(const char *s) {
  if (strcmp(state_, s) != 0) changed_ = true;
  state_ = s;
}

void AppState::on_report(std::string_view name) {
  if (name == "KOVA_START") {
    set("starting");
  } else if (name == "KOVA_START_DONE") {
    set("running");
  } else if (name == "KOVA_NO_RESTART") {
    set("not restarting");
  } else if (name == "KOVA_MAIN_ALIVE") {
    // An uplink started after the application learns it runs from here.
    if (strcmp(state_, "not restarting") != 0) set("running");
  }
}

void AppState::on_exception(const ExceptionLine &line, bool counted_before) {
  if (line.init_restart == 0 && line.direct_restart == 0) return;
  ++restarts_;
  changed_ = true;
  if (!counted_before) set("restarted");
}

bool AppState::take_change() {
  bool c = changed_;
  changed_ = false;
  return c;
}

}  // namespace uplink
