// The monitor daemon: supervises the main application over the bus.
#include "monitor/monitor_internal.h"

int main() { return monitor_main(); }
