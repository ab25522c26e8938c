// What the message box sends toward the monitor: log records and the main
// application's state reports. Identity 5000 is only a port number that the
// first process to bind it gets, so both go there only while its
// advertisement came from a trusted user; a refused state report is sent
// again for a while, since one lost report leaves the application
// unsupervised; what is lost in the end is counted for the application, and
// lost log records are also told in the monitor's ring.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "qmb/msg.h"
#include "qmb/qmb_internal.h"

namespace {

std::atomic<uint64_t> g_lost_log_records{0};
std::atomic<uint64_t> g_untold_lost_records{0};  // lost since the ring last heard of it
std::atomic<uint64_t> g_lost_state_reports{0};

constexpr long kFirstRetryPauseUs = 1000;
constexpr long kLongestRetryPauseUs = 50000;

bool worth_retrying(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR; }

long long monotonic_us() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void pause_us(long us) {
  struct timespec pause = {0, us * 1000};
  nanosleep(&pause, nullptr);
}

// The peers of one state report that refused it for a full queue.
struct refused_peers {
  static constexpr unsigned kMax = 16;
  uint32_t port[kMax];
  unsigned count = 0;
  unsigned lost = 0;   // refused for good, or held back from an untrusted 5000
};

int want_peer(void *ctx, uint32_t port, uint32_t uid) {
  if (port != MSG_MONITOR_ID || qmb_uid_trusted(uid)) return 1;
  ++static_cast<refused_peers *>(ctx)->lost;
  return 0;
}

void note_result(void *ctx, uint32_t port, int rc, int err) {
  auto *r = static_cast<refused_peers *>(ctx);
  if (rc == 0) return;
  if (worth_retrying(err) && r->count < refused_peers::kMax) {
    r->port[r->count++] = port;
  } else {
    ++r->lost;
  }
}

// Sends again to every refused peer until each took it or the time is up.
void retry_refused(qmb_handler *h, refused_peers *r, const void *payload, unsigned len) {
  const long long end = monotonic_us() + MSG_STATE_REPORT_RETRY_MS * 1000LL;
  for (long pause = kFirstRetryPauseUs; r->count > 0 && monotonic_us() < end;) {
    pause_us(pause);
    pause = pause * 2 < kLongestRetryPauseUs ? pause * 2 : kLongestRetryPauseUs;
    unsigned kept = 0;
    for (unsigned i = 0; i < r->count; ++i) {
      if (qmb_sendto(h, h->fd, MSG_STATE_REPORT_MSG, payload, len, r->port[i]) == 0) continue;
      if (worth_retrying(errno)) {
        r->port[kept++] = r->port[i];
      } else {
        ++r->lost;
      }
    }
    r->count = kept;
  }
  r->lost += r->count;
  r->count = 0;
}

}  // namespace

extern "C" int msg_deliver_state_report(qmb_handler *h, const void *payload, unsigned len, uint32_t dst) {
  refused_peers refused;
  int rc;
  if (dst == 0) {
    qmb_send_hooks hooks = {want_peer, note_result, &refused};
    rc = qmb_send_each(h, MSG_STATE_REPORT_MSG, payload, len, &hooks);
  } else if (dst == MSG_MONITOR_ID &&
             qmb_neighbor_trust(h, MSG_MONITOR_ID, MSG_STATE_REPORT_MSG) == QMB_PEER_UNTRUSTED) {
    refused.lost = 1;
    rc = QMB_ERR_FAIL;
  } else {
    rc = qmb_sendto(h, h->fd, MSG_STATE_REPORT_MSG, payload, len, dst);
    if (rc != 0) note_result(&refused, dst, rc, errno);
  }
  if (refused.count == 0 && refused.lost == 0) return rc;  // delivered, or refused for its arguments
  retry_refused(h, &refused, payload, len);
  if (refused.lost == 0) return 0;
  g_lost_state_reports += refused.lost;
  return QMB_ERR_FAIL;
}

extern "C" int msg_deliver_log_record(qmb_handler *h, const void *record, unsigned len) {
  switch (qmb_neighbor_trust(h, MSG_MONITOR_ID, LOG_RECORD_MSG)) {
    case QMB_PEER_ABSENT:
      return 0;  // no monitor: nothing to send, nothing lost
    case QMB_PEER_UNTRUSTED:
      ++g_lost_log_records;
      return 0;
    case QMB_PEER_TRUSTED:
      break;
  }
  // Records the monitor's full queue refused are told in its ring too: the
  // first record that gets through again is preceded by one saying how many
  // were lost (claimed here, given back when it cannot go either).
  if (uint64_t untold = g_untold_lost_records.exchange(0); untold != 0) {
    msg_log_record notice;
    memset(&notice, 0, sizeof notice);
    notice.level = MSG_LEVEL_WARN;
    notice.time = static_cast<int32_t>(time(nullptr));
    snprintf(notice.function, sizeof notice.function, "msg_push_log");
    snprintf(notice.text, sizeof notice.text - 1, "%llu log records of pid %d lost",
             static_cast<unsigned long long>(untold), static_cast<int>(getpid()));
    if (qmb_log_sendto(h, h->log_fd, LOG_RECORD_MSG, &notice, sizeof notice, MSG_MONITOR_ID) != 0) {
      g_untold_lost_records += untold;
      ++g_lost_log_records;
      ++g_untold_lost_records;
      return 0;
    }
  }
  if (qmb_log_sendto(h, h->log_fd, LOG_RECORD_MSG, record, len, MSG_MONITOR_ID) != 0) {
    ++g_lost_log_records;
    ++g_untold_lost_records;
  }
  return 0;
}

extern "C" int msg_get_lost(msg_lost_counts *out) {
  if (out == nullptr) return -1;
  out->log_records = g_lost_log_records.load();
  out->state_reports = g_lost_state_reports.load();
  return 0;
}
