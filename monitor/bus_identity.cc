// Taking the monitor's bus identity. 5000 is a netlink port that any local
// process may bind first; the monitor then says who holds it and waits a
// while for it rather than giving up at once.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "monitor/monitor_internal.h"

namespace {

constexpr unsigned kIdentityRetryUs = 1000000;

// The protocol the bus's sockets use here (the device's, or the fallback).
int bus_protocol() {
  int sock = network_init();
  if (sock < 0) return -1;
  int protocol = -1;
  socklen_t size = sizeof protocol;
  if (getsockopt(sock, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) protocol = -1;
  network_release(sock);
  return protocol;
}

// The inode of the netlink socket of `protocol` bound to `port`, from
// /proc/net/netlink ("sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode"),
// or 0 when there is none.
unsigned long netlink_socket_inode(int protocol, uint32_t port) {
  FILE *table = fopen("/proc/net/netlink", "re");
  if (table == nullptr) return 0;
  char line[256];
  unsigned long found = 0;
  if (fgets(line, sizeof line, table) != nullptr) {  // the heading
    while (found == 0 && fgets(line, sizeof line, table) != nullptr) {
      unsigned long long sk = 0;
      int eth = -1;
      unsigned long pid = 0, inode = 0;
      unsigned groups = 0;
      int rmem = 0, wmem = 0, dump = 0, locks = 0, drops = 0;
      if (sscanf(line, "%llx %d %lu %x %d %d %d %d %d %lu", &sk, &eth, &pid, &groups, &rmem, &wmem, &dump, &locks,
                 &drops, &inode) == 10 &&
          eth == protocol && pid == port) {
        found = inode;
      }
    }
  }
  fclose(table);
  return found;
}

// The effective uid in /proc/<pid>/status, or -1.
long process_uid(pid_t pid) {
  FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (status == nullptr) return -1;
  long uid = -1;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    long real = -1, effective = -1;
    if (sscanf(line, "Uid: %ld %ld", &real, &effective) == 2) {
      uid = effective;
      break;
    }
  }
  fclose(status);
  return uid;
}

// The process with a descriptor on socket `inode`, or -1.
pid_t socket_owner(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR *proc = opendir("/proc");
  pid_t owner = -1;
  for (dirent *e; proc != nullptr && owner < 0 && (e = readdir(proc)) != nullptr;) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
    DIR *dir = opendir(fds.c_str());
    for (dirent *f; dir != nullptr && owner < 0 && (f = readdir(dir)) != nullptr;) {
      char target[64];
      ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (wanted == target) owner = pid;
    }
    if (dir != nullptr) closedir(dir);
  }
  if (proc != nullptr) closedir(proc);
  return owner;
}

}  // namespace

bool bus_port_holder(uint32_t port, pid_t *pid, long *uid) {
  *pid = -1;
  *uid = -1;
  int protocol = bus_protocol();
  unsigned long inode = protocol < 0 ? 0 : netlink_socket_inode(protocol, port);
  if (inode == 0) return false;
  *pid = socket_owner(inode);
  if (*pid > 0) *uid = process_uid(*pid);
  return true;
}

qmb_handler *create_bus_handler() {
  for (int tries = 1;; ++tries) {
    qmb_handler *h = qmb_create_handler(MSG_MONITOR_ID);
    if (h != nullptr) return h;
    pid_t pid = -1;
    long uid = -1;
    // A failure with the port free is not one that waiting mends.
    if (!bus_port_holder(MSG_MONITOR_ID, &pid, &uid) || tries >= kBusIdentityTries) return nullptr;
    monitor_print("Monitor: bus identity %u is held by pid %d (uid %ld), retrying.\n", MSG_MONITOR_ID,
                  static_cast<int>(pid), uid);
    g_monitor_os.sleep_us(kIdentityRetryUs);
  }
}
