// Shared-memory log ring: the recent log lines pushed by the device's
// processes, readable without the bus. Only the main thread writes it; other
// processes read it under semaphore 0 of the set, both sides with SEM_UNDO.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include "monitor/monitor_internal.h"

log_ring_state g_log_ring = {nullptr, 0, 0, -1, -1, 0, 0};

namespace {

using log_record = msg_log_record;
static_assert(offsetof(log_record, time) == 8 && offsetof(log_record, function) == 12 &&
              offsetof(log_record, text) == 44);

struct log_notice {
  uint32_t appended;
  uint32_t ring_used;
  uint32_t evicted;
};
static_assert(sizeof(log_notice) == 12);

// -1 or +1 on semaphore 0. The acquire is bounded: a reader that stops while
// holding the semaphore costs a record, it does not freeze the daemon.
bool ring_sem_op(short delta) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  struct timespec limit {kRingSemWaitSec, 0};
  int rc;
  do {
    rc = semtimedop(g_log_ring.ring_sem_id, &op, 1, &limit);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void remove_segment() {
  if (g_log_ring.ring_base != nullptr) shmdt(g_log_ring.ring_base);
  g_log_ring.ring_base = nullptr;
  if (g_log_ring.ring_shm_id >= 0) shmctl(g_log_ring.ring_shm_id, IPC_RMID, nullptr);
  g_log_ring.ring_shm_id = -1;
  g_log_ring.ring_size = 0;
  g_log_ring.ring_used = 0;
}

// Copies a fixed-width, possibly unterminated field into a terminated string.
template <size_t N>
void copy_field(char (&out)[N + 1], const char (&field)[N]) {
  size_t n = strnlen(field, N);
  memcpy(out, field, n);
  out[n] = '\0';
}

void echo_record(const log_record &rec, const char *function, const char *text) {
  time_t when = rec.time;
  struct tm tm {};
  localtime_r(&when, &tm);
  monitor_print("[%04d-%02d-%02d %02d:%02d:%02d] %s():%d - %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, function, rec.line, text);
}

// Stores line (n bytes with its NUL) and returns the new used length. Runs
// under the semaphore.
uint32_t ring_store(const char *line, uint32_t n) {
  log_ring_state &r = g_log_ring;
  char *ring = r.ring_base;
  uint32_t used = r.ring_used;
  if (used + n <= r.ring_size) {
    memcpy(ring + used, line, n);
    used += n;
  } else {
    // Drop whole lines from the front up to the end of the line covering
    // offset n - 1. The bound keeps a corrupted segment (it is writable by
    // every process) from sending the scan past the stored bytes.
    uint32_t cut = n + static_cast<uint32_t>(strnlen(ring + n - 1, used - (n - 1)));
    if (cut > used) cut = used;
    memmove(ring, ring + cut, used - cut);
    memcpy(ring + used - cut, line, n);
    r.evicted += cut;
    used = used - cut + n;
  }
  // Every byte past the stored lines stays 0. Past the old end it already
  // is, so only what an eviction moved away needs clearing (not 64 KiB per
  // record).
  if (used < r.ring_used) memset(ring + used, 0, r.ring_used - used);
  return used;
}

}  // namespace

int ring_init() {
  log_ring_state &r = g_log_ring;
  r.ring_size = 0;
  r.ring_used = 0;
  r.ring_base = nullptr;
  r.ring_shm_id = shmget(kRingShmKey, kRingSegmentBytes, IPC_CREAT | 0666);
  if (r.ring_shm_id < 0) {
    monitor_print("get share memory id failed.\n");
    monitor_print("init log buffer failed.\n");
    return -1;
  }
  void *base = shmat(r.ring_shm_id, nullptr, 0);
  if (base == reinterpret_cast<void *>(-1)) {
    monitor_print("shmat failed.\n");
    monitor_print("init log buffer failed.\n");
    r.ring_shm_id = -1;
    return -1;
  }
  r.ring_base = static_cast<char *>(base);
  memset(r.ring_base, 0, kRingSegmentBytes);
  r.ring_size = kRingSegmentBytes - 1;
  r.ring_sem_id = semget(kRingSemKey, 1, IPC_CREAT | 0666);
  if (r.ring_sem_id < 0 || semctl(r.ring_sem_id, 0, SETVAL, 1) != 0) {
    monitor_print("failed to init sem.\n");
    r.ring_sem_id = -1;
    remove_segment();
    return -1;
  }
  return 0;
}

void ring_release() {
  remove_segment();
  if (g_log_ring.ring_sem_id >= 0) semctl(g_log_ring.ring_sem_id, 0, IPC_RMID);
  g_log_ring.ring_sem_id = -1;
  g_log_ring.appended = 0;
  g_log_ring.evicted = 0;
}

int log_record_cb(const void *payload, int length) {
  if (!monitor_payload_ok(payload, length, kLogRecordBytes)) return -1;
  log_record rec;
  memcpy(&rec, payload, sizeof rec);
  // The sender is any process: read both strings only within their fields.
  char function[sizeof rec.function + 1];
  char text[sizeof rec.text + 1];
  copy_field(function, rec.function);
  copy_field(text, rec.text);

  char line[kRingLineBytes];
  int len = snprintf(line, sizeof line, "<%d>%d%s", rec.level, rec.time, text);
  if (len < 0) return 0;
  if (len >= kRingLineBytes) len = kRingLineBytes - 1;
  echo_record(rec, function, text);

  log_ring_state &r = g_log_ring;
  uint32_t n = static_cast<uint32_t>(len) + 1;
  if (r.ring_base == nullptr || !ring_sem_op(-1)) {
    monitor_print("wait for semaphore failed.\n");
    return 0;
  }
  uint32_t used = ring_store(line, n);
  ring_sem_op(+1);
  r.ring_used = used;

  r.appended += n;
  if (r.appended >= kRingNoticeBytes) {
    log_notice notice{r.appended, r.ring_used, r.evicted};
    monitor_send(LOG_NOTICE_MSG, &notice, sizeof notice);
    r.appended = 0;
    r.evicted = 0;
  }
  return 0;
}

int log_clean_cb(const void *payload, int length) {
  if (!monitor_payload_ok(payload, length, sizeof(int32_t))) return -1;
  int32_t value;
  memcpy(&value, payload, sizeof value);
  if (value != 0) {
    monitor_print("Sending LOG_CLEAN_MSG is disnabled! \n");
    return -1;
  }
  log_ring_state &r = g_log_ring;
  if (r.ring_base == nullptr || !ring_sem_op(-1)) {
    monitor_print("wait for semaphore failed.\n");
    return -1;  // the ring was not emptied
  }
  memset(r.ring_base, 0, r.ring_size);
  r.ring_used = 0;
  ring_sem_op(+1);
  return 0;
}
