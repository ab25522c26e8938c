// The uplink daemon: a device's health and events to an MQTT broker.
#include "uplink/uplink_internal.h"

int main(int argc, char **argv) { return uplink::uplink_main(argc, argv); }
