// Regular check handles (event id -> recovery action type), auto-recovery
// modules and the periodic checks. raise_event runs on the main thread and on
// the timer's thread; it holds the check lock across the actions, so two
// actions never overlap. The module lock is taken inside the check lock
// (init-script restart) and never the other way round.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "monitor/monitor_internal.h"

std::mutex g_check_lock;
std::mutex g_module_lock;
list_head g_check_list = {&g_check_list, &g_check_list};
list_head g_module_list = {&g_module_list, &g_module_list};

namespace {

constexpr const char kInvalidArg[] = "Monitor: regular check handle add error, invalid arg.\n";

struct id_raise {
  int32_t id;
  int32_t raise;
};
static_assert(sizeof(id_raise) == 8);

struct check_register {
  int32_t id;
  int32_t type;
  int32_t module;
  int32_t limit;
  int32_t remove;
};
static_assert(sizeof(check_register) == 20 && offsetof(check_register, remove) == 16);

// Walks a list keeping the next element first, so fn may unlink and free the
// current one.
template <typename T, typename Fn>
void for_each(list_head &head, Fn fn) {
  for (list_head *p = head.next, *next = p->next; p != &head; p = next, next = p->next) {
    fn(reinterpret_cast<T *>(p));
  }
}

// Unlinks and frees every element that pred accepts.
template <typename T, typename Pred>
void free_matching(list_head &head, Pred pred) {
  for_each<T>(head, [&](T *e) {
    if (!pred(e)) return;
    list_del(&e->link);
    free(e);
  });
}

template <typename T, typename Pred>
T *find_first(list_head &head, Pred pred) {
  T *found = nullptr;
  for_each<T>(head, [&](T *e) {
    if (found == nullptr && pred(e)) found = e;
  });
  return found;
}

// A new element linked at the list's head, or null after no_memory is said.
template <typename T>
T *link_new(list_head &head, const char *no_memory) {
  auto *e = static_cast<T *>(malloc(sizeof(T)));
  if (e == nullptr) {
    monitor_print("%s", no_memory);
    return nullptr;
  }
  list_add(&e->link, &head);
  return e;
}

using periodic_check = int32_t (*)();

// Table order is part of the behaviour: stream, modules, main alive.
constexpr periodic_check kPeriodicChecks[] = {stream_check, module_check, main_alive_check};

void register_module(int32_t id, int32_t limit, uint32_t owner_port) {
  std::lock_guard<std::mutex> lock(g_module_lock);
  recovery_module *found = find_first<recovery_module>(g_module_list, [&](recovery_module *m) { return m->id == id; });
  if (found != nullptr) {
    monitor_print("Monitor: register_auto_recovery_module, module already registered.\n");
    if (limit != 0 && limit != found->limit) found->limit = limit;
    if (owner_port != 0) found->owner_port = owner_port;
    return;
  }
  recovery_module *m = link_new<recovery_module>(g_module_list, "Monitor: malloc module node failed.\n");
  if (m == nullptr) return;
  m->id = id;
  m->missed = 0;
  m->reported = 0;
  m->limit = limit;
  m->owner_port = owner_port;
}

// The peers a poll did not reach.
struct poll_outcome {
  std::vector<uint32_t> unreached;
  bool reached(uint32_t port) const {
    return std::find(unreached.begin(), unreached.end(), port) == unreached.end();
  }
};

void note_poll(void *ctx, uint32_t port, int rc, int) {
  if (rc != 0) static_cast<poll_outcome *>(ctx)->unreached.push_back(port);
}

void remove_modules(int32_t id) {
  std::lock_guard<std::mutex> lock(g_module_lock);
  free_matching<recovery_module>(g_module_list, [&](recovery_module *m) { return m->id == id; });
}

void remove_check_handles(int32_t id, int32_t type) {
  std::lock_guard<std::mutex> lock(g_check_lock);
  free_matching<check_handle>(g_check_list, [&](check_handle *h) { return h->id == id && h->type == type; });
}

}  // namespace

void check_list_init() {
  {
    std::lock_guard<std::mutex> lock(g_check_lock);
    INIT_LIST_HEAD(&g_check_list);
  }
  static constexpr check_handle kDefaults[] = {
      {{}, 108, ACTION_DIRECT_RESTART}, {{}, 107, ACTION_DIRECT_RESTART}, {{}, 109, ACTION_DIRECT_RESTART},
      {{}, 114, ACTION_INIT_RESTART},   {{}, 110, ACTION_INIT_RESTART},
  };
  for (const check_handle &h : kDefaults) add_check_handle(h.id, h.type);
}

void module_list_init() {
  std::lock_guard<std::mutex> lock(g_module_lock);
  INIT_LIST_HEAD(&g_module_list);
}

void registry_clear() {
  auto all = [](auto *) { return true; };
  {
    std::lock_guard<std::mutex> lock(g_check_lock);
    free_matching<check_handle>(g_check_list, all);
  }
  std::lock_guard<std::mutex> lock(g_module_lock);
  free_matching<recovery_module>(g_module_list, all);
}

void add_check_handle(int32_t id, int32_t type) {
  std::lock_guard<std::mutex> lock(g_check_lock);
  if (find_first<check_handle>(g_check_list, [&](check_handle *h) { return h->id == id && h->type == type; })) {
    monitor_print("Monitor: regular check handle add error, already add.\n");
    return;
  }
  check_handle *h = link_new<check_handle>(g_check_list, "Monitor: malloc handler node failed.\n");
  if (h == nullptr) return;
  h->id = id;
  h->type = type;
}

int32_t raise_event(int32_t id) {
  if (id == 0) {
    monitor_print(kInvalidArg);
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_check_lock);
  int32_t result = -1;
  for_each<check_handle>(g_check_list, [&](check_handle *h) {
    if (h->id == id && h->type >= ACTION_INIT_RESTART && h->type <= ACTION_NOTIFY) {
      result = kRecoveryActions[h->type](id);
    }
  });
  return result;
}

void run_periodic_checks() {
  for (periodic_check check : kPeriodicChecks) {
    int32_t event = check();
    if (event != 0) raise_event(event);
  }
}

int32_t module_check() {
  {
    std::lock_guard<std::mutex> lock(g_module_lock);
    // A poll counts toward a module unless it failed to reach the module's
    // own process: any process may listen to the poll, and one that never
    // reads must not keep every module from being counted.
    poll_outcome outcome;
    qmb_send_hooks hooks = {nullptr, note_poll, &outcome};
    if (!list_empty(&g_module_list) && (monitor_send_each(MODULE_POLL_MSG, nullptr, 0, &hooks) == 0 ||
                                        !outcome.unreached.empty())) {
      for_each<recovery_module>(g_module_list, [&](recovery_module *m) {
        if (outcome.reached(m->owner_port)) m->missed++;
      });
    }
  }
  std::lock_guard<std::mutex> lock(g_module_lock);
  int32_t result = 0;
  for_each<recovery_module>(g_module_list, [&](recovery_module *m) {
    if (result != 0 || m->reported == 1) return;
    uint32_t limit = static_cast<uint32_t>(m->limit > 0 ? m->limit : kDefaultModuleLimit);
    if (m->missed > limit) {
      m->reported = 1;
      result = m->id;
    }
  });
  return result;
}

int module_alive_cb(const void *payload, int length) {
  if (!monitor_payload_ok(payload, length, sizeof(id_raise))) return -1;
  id_raise msg;
  memcpy(&msg, payload, sizeof msg);
  if (msg.raise != 0) return raise_event(msg.id);
  std::lock_guard<std::mutex> lock(g_module_lock);
  for_each<recovery_module>(g_module_list, [&](recovery_module *m) {
    if (m->id != msg.id) return;
    m->missed = 0;
    m->reported = 0;
  });
  return 0;
}

int event_raise_cb(const void *payload, int length) {
  if (!monitor_payload_ok(payload, length, sizeof(id_raise))) return -1;
  id_raise msg;
  memcpy(&msg, payload, sizeof msg);
  return msg.raise == 0 ? 0 : raise_event(msg.id);
}

int check_register_cb(const void *payload, int length) { return check_register_from(payload, length, 0); }

int check_register_from(const void *payload, int length, uint32_t sender_port) {
  if (!monitor_payload_ok(payload, length, sizeof(check_register))) return -1;
  check_register msg;
  memcpy(&msg, payload, sizeof msg);
  if (msg.module != 0) {
    if (msg.id == 0) {
      monitor_print(kInvalidArg);
    } else if (msg.remove == 0) {
      register_module(msg.id, msg.limit, sender_port);
    } else {
      remove_modules(msg.id);
    }
  }
  if (msg.type == 0 || msg.id == 0) {
    monitor_print(kInvalidArg);
  } else if (msg.remove == 0) {
    add_check_handle(msg.id, msg.type);
  } else {
    remove_check_handles(msg.id, msg.type);
  }
  return 0;
}
