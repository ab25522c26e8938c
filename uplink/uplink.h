/* The uplink: carries a device's health and events to an MQTT broker.
 * This header is what other processes of the device need to talk to it over
 * the bus (qmb/msg.h); it is C so that any host can include it. */
#ifndef UPLINK_UPLINK_H
#define UPLINK_UPLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bus identity of the uplink's handler. */
#define UPLINK_BUS_ID 5100u

/* Message 96, DETECTION_SUMMARY_MSG: what the main application found in one
 * frame, sent with msg_send() after every frame. Beside the monitor's ids
 * (33, 34, 38, 61, 68-72, 95) and outside the bus's reserved ranges. Only
 * the uplink handles it; with no uplink running the send is a no-op. The
 * payload is exactly sizeof(detection_summary) = 80 bytes, little-endian as
 * the device. The uplink also listens to the main application's state
 * reports (message 38, the monitor's) to tell its state. */
#define DETECTION_SUMMARY_MSG 96u
#define DETECTION_SUMMARY_CLASSES 8

typedef struct detection_class_count {
  int32_t class_id; /* the application class id of the objects */
  uint32_t count;   /* how many objects of that class the frame held */
} detection_class_count;

typedef struct detection_summary {
  uint32_t frame;       /* the application's frame number */
  uint32_t objects;     /* objects found in the frame, all classes */
  int32_t time;         /* seconds since the epoch */
  uint32_t class_count; /* entries used in classes[], at most 8; further classes count only in objects */
  detection_class_count classes[DETECTION_SUMMARY_CLASSES];
} detection_summary;

#ifdef __cplusplus
}
static_assert(sizeof(detection_summary) == 80, "detection_summary is 80 bytes on the bus");
#endif

#endif
