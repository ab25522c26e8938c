// Shared-memory log ring: the recent log lines pushed by the device's
// processes, readable without the bus. Only the main thread writes it; other
// processes read it under semaphore 0 of the set, both sides with SEM_UNDO.
// The main thread never waits for that semaphore: while a reader holds it,
// new lines wait in a private backlog that the next record or the main
// loop's retry moves into the ring.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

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

enum class sem_result { taken, busy, failed };

// Takes semaphore 0 without waiting: a reader that holds it, even one that
// stopped while holding it, must not hold up the main loop (the bus, the
// idle event, every other message).
sem_result ring_sem_take() {
  struct sembuf op {0, -1, SEM_UNDO | IPC_NOWAIT};
  int rc;
  do {
    rc = semop(g_log_ring.ring_sem_id, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return sem_result::taken;
  return errno == EAGAIN ? sem_result::busy : sem_result::failed;
}

void ring_sem_give() {
  struct sembuf op {0, +1, SEM_UNDO};
  while (semop(g_log_ring.ring_sem_id, &op, 1) != 0 && errno == EINTR) {
  }
}

// Lines that arrived while a reader held the semaphore, oldest first, laid
// out as in the ring. It never holds more than the ring: older lines would
// have been evicted from the ring anyway.
struct log_backlog {
  char bytes[kRingSegmentBytes];
  uint32_t used;
  bool clean;  // an emptying of the ring waits too, before these lines
};
log_backlog g_backlog = {{}, 0, false};

bool backlog_waiting() { return g_backlog.used != 0 || g_backlog.clean; }

void send_notice_when_due() {
  log_ring_state &r = g_log_ring;
  if (r.appended < kRingNoticeBytes) return;
  log_notice notice{r.appended, r.ring_used, r.evicted};
  monitor_send(LOG_NOTICE_MSG, &notice, sizeof notice);
  r.appended = 0;
  r.evicted = 0;
}

// Queues a line behind the waiting ones. Lines pushed out of a full backlog
// count as stored and then evicted, which is what the ring would have done
// with them, so the notices still account for every record.
void backlog_add(const char *line, uint32_t n) {
  log_backlog &b = g_backlog;
  uint32_t room = g_log_ring.ring_size;
  if (b.used + n > room) {
    uint32_t cut = 0;
    while (cut < b.used && b.used - cut + n > room) {
      cut += static_cast<uint32_t>(strnlen(b.bytes + cut, b.used - cut)) + 1;
    }
    if (cut > b.used) cut = b.used;
    memmove(b.bytes, b.bytes + cut, b.used - cut);
    b.used -= cut;
    g_log_ring.evicted += cut;
    g_log_ring.appended += cut;
    send_notice_when_due();
  }
  memcpy(b.bytes + b.used, line, n);
  b.used += n;
}

template <typename Fn>
void for_each_backlog_line(Fn fn) {
  for (uint32_t at = 0; at < g_backlog.used;) {
    uint32_t n = static_cast<uint32_t>(strnlen(g_backlog.bytes + at, g_backlog.used - at)) + 1;
    fn(g_backlog.bytes + at, n);
    at += n;
  }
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
  // Records come many to a second: the local time of the last one is kept.
  // Main thread only.
  static time_t last_when = -1;
  static struct tm tm {};
  time_t when = rec.time;
  if (when != last_when) {
    localtime_r(&when, &tm);
    last_when = when;
  }
  monitor_print("[%04d-%02d-%02d %02d:%02d:%02d] %s():%d - %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, function, rec.line, text);
}

// Stores the waiting lines as if one after the other: each that does not
// fit drops whole lines from the front up to the end of the line covering
// offset n - 1 of the ring as it is by then (old lines first, then lines of
// this run). The drops are only counted while the run is walked; the bytes
// move once at the end, not up to 64 KiB for every record of a full ring.
// on_line(n) runs after each line with the counters as that write leaves
// them. Runs under the semaphore.
template <typename OnLine>
void ring_store_backlog(OnLine on_line) {
  log_ring_state &r = g_log_ring;
  char *ring = r.ring_base;
  const uint32_t old_used = r.ring_used;
  uint32_t head = 0;       // old bytes dropped from the front
  uint32_t new_head = 0;   // bytes of this run's lines dropped from the front
  uint32_t used = old_used;
  // The front line's length. The bounds keep a corrupted segment (it is
  // writable by every process) from sending the scan past the stored bytes.
  auto drop_front = [&]() -> uint32_t {
    if (head < old_used) {
      uint32_t len = static_cast<uint32_t>(strnlen(ring + head, old_used - head)) + 1;
      if (len > old_used - head) len = old_used - head;
      head += len;
      return len;
    }
    uint32_t len = static_cast<uint32_t>(strnlen(g_backlog.bytes + new_head, g_backlog.used - new_head)) + 1;
    new_head += len;
    return len;
  };
  for_each_backlog_line([&](const char *, uint32_t n) {
    if (used + n > r.ring_size) {
      uint32_t cut = 0;
      while (cut < n && cut < used) cut += drop_front();
      r.evicted += cut;
      used -= cut;
    }
    used += n;
    r.ring_used = used;
    on_line(n);
  });
  memmove(ring, ring + head, old_used - head);
  memcpy(ring + old_used - head, g_backlog.bytes + new_head, g_backlog.used - new_head);
}

// Every byte past the stored lines is 0 when the semaphore is given back.
// The segment is writable by every local user, so bytes someone put past the
// end are cleared too, not only what an eviction moved away. Runs under the
// semaphore, once per hold.
void ring_clear_tail() {
  log_ring_state &r = g_log_ring;
  memset(r.ring_base + r.ring_used, 0, r.ring_size - r.ring_used);
}

enum class flush_result { done, deferred, failed };

// Moves the waiting lines (and an emptying before them) into the ring, if
// the semaphore is free now. Counts them as stored once the semaphore is
// given back, so a notice never goes out while a reader waits on us.
flush_result backlog_flush() {
  log_ring_state &r = g_log_ring;
  if (!backlog_waiting()) return flush_result::done;
  sem_result taken = r.ring_base == nullptr ? sem_result::failed : ring_sem_take();
  if (taken == sem_result::busy) return flush_result::deferred;
  if (taken == sem_result::failed) {
    monitor_print("wait for semaphore failed.\n");
    g_backlog.used = 0;
    g_backlog.clean = false;
    return flush_result::failed;
  }
  if (g_backlog.clean) {
    memset(r.ring_base, 0, r.ring_size);
    r.ring_used = 0;
    g_backlog.clean = false;
  }
  // Each line is stored and counted in turn, so every notice holds the
  // counters of the write that made it due; the notices go out once the
  // semaphore is given back, so none waits on a reader's bus queue while
  // readers wait on us. Every notice takes 2048 bytes or more.
  log_notice due[kRingSegmentBytes / kRingNoticeBytes + 1];
  unsigned due_count = 0;
  ring_store_backlog([&](uint32_t n) {
    r.appended += n;
    if (r.appended < kRingNoticeBytes) return;
    due[due_count++] = {r.appended, r.ring_used, r.evicted};
    r.appended = 0;
    r.evicted = 0;
  });
  ring_clear_tail();
  ring_sem_give();
  g_backlog.used = 0;
  for (unsigned i = 0; i < due_count; ++i) monitor_send(LOG_NOTICE_MSG, &due[i], sizeof due[i]);
  return flush_result::done;
}

// Set while the main loop takes a run of messages at once: their records
// wait in the backlog and go into the ring under one hold of the semaphore.
bool g_batching = false;

// The System V calls for one kind of object under its key.
struct ipc_ops {
  const char *name;
  key_t key;
  int (*find)(key_t key);    // the existing object's id, or -1
  int (*create)(key_t key);  // get or create it with 0666
  bool (*owner)(int id, uid_t *uid, uid_t *creator);
  int (*remove)(int id);
};

const ipc_ops shm_ops = {
    "shared memory", kRingShmKey, [](key_t key) { return shmget(key, 0, 0); },
    [](key_t key) { return shmget(key, kRingSegmentBytes, IPC_CREAT | 0666); },
    [](int id, uid_t *uid, uid_t *creator) {
      struct shmid_ds ds {};
      if (shmctl(id, IPC_STAT, &ds) != 0) return false;
      *uid = ds.shm_perm.uid;
      *creator = ds.shm_perm.cuid;
      return true;
    },
    [](int id) { return shmctl(id, IPC_RMID, nullptr); }};

const ipc_ops sem_ops = {
    "semaphore", kRingSemKey, [](key_t key) { return semget(key, 0, 0); },
    [](key_t key) { return semget(key, 1, IPC_CREAT | 0666); },
    [](int id, uid_t *uid, uid_t *creator) {
      struct semid_ds ds {};
      if (semctl(id, 0, IPC_STAT, &ds) != 0) return false;
      *uid = ds.sem_perm.uid;
      *creator = ds.sem_perm.cuid;
      return true;
    },
    [](int id) { return semctl(id, 0, IPC_RMID); }};

// The object under ops.key, made by us. One that another user made or owns
// first (to read the device's log, or to hold the ring's lock) is removed
// and made again; its creator keeps the right to change or remove it.
int own_ipc_object(const ipc_ops &ops) {
  constexpr int kAttempts = 3;  // someone may make it again between our calls
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int id = ops.find(ops.key);
    uid_t uid = 0, creator = 0;
    if (id >= 0 && ops.owner(id, &uid, &creator) && (uid != geteuid() || creator != geteuid())) {
      monitor_print("Monitor: remove %s %d of uid %u, created by uid %u.\n", ops.name, static_cast<int>(ops.key),
                    static_cast<unsigned>(uid), static_cast<unsigned>(creator));
      if (ops.remove(id) != 0) return -1;
      continue;
    }
    id = ops.create(ops.key);
    if (id < 0 || (ops.owner(id, &uid, &creator) && uid == geteuid() && creator == geteuid())) return id;
  }
  return -1;
}

}  // namespace

bool ring_flush_backlog() { return backlog_flush() != flush_result::deferred; }

void ring_batch_begin() { g_batching = true; }

void ring_batch_end() {
  g_batching = false;
  backlog_flush();
}

int ring_init() {
  log_ring_state &r = g_log_ring;
  r.ring_size = 0;
  r.ring_used = 0;
  r.ring_base = nullptr;
  r.ring_shm_id = own_ipc_object(shm_ops);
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
  r.ring_sem_id = own_ipc_object(sem_ops);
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
  g_backlog.used = 0;
  g_backlog.clean = false;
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

  // Behind any lines still waiting for the semaphore, so order is kept.
  backlog_add(line, static_cast<uint32_t>(len) + 1);
  if (!g_batching) backlog_flush();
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
  // Lines still waiting came before the request: stored first when the
  // ring is free (their bytes count as appended, as for every record), or
  // counted and emptied with the rest while a reader holds it.
  if (backlog_flush() == flush_result::deferred) {
    for_each_backlog_line([&](const char *, uint32_t n) {
      g_log_ring.appended += n;
      send_notice_when_due();
    });
  }
  g_backlog.used = 0;
  g_backlog.clean = true;
  return backlog_flush() == flush_result::failed ? -1 : 0;
}
