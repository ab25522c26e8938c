// Task queue: a ring of four nodes carrying tasks from host threads to the
// worker and each task's status back through the node's counting semaphore.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>

#include <atomic>

#include "zva/engine/task_kinds_internal.h"
#include "zva/engine/task_queue_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr uint16_t kTaskNodeNum = 4;

struct task_node {
  int32_t type;
  sem_t result_sem;
  int32_t *result;
  void *param;
};

struct task_ctx_t {
  task_node nodes[kTaskNodeNum];
  uint16_t head;
  uint16_t tail;
  pthread_mutex_t mutex;
  pthread_mutex_t ring_mutex;
  uint8_t inited;
};

task_ctx_t task_ctx;

// Set from task_add until the producer's task_wait has taken the node's post.
// A node that is free by the ring rules but still awaiting its producer is not
// handed out again: otherwise a later producer of the same node could take the
// earlier task's post and return before its own task ran.
std::atomic<bool> awaiting[kTaskNodeNum];

// Holders of the queue (see TaskQueueUser). These never go away, so a caller
// racing a teardown always finds them valid.
pthread_mutex_t users_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t users_gone = PTHREAD_COND_INITIALIZER;
unsigned users;
// Set by task_ctx_deinit before it fails the queued nodes; producers test it
// under ring_mutex so that nothing is queued behind the teardown.
std::atomic<bool> closing;

uint8_t inited_load() { return std::atomic_ref<uint8_t>(task_ctx.inited).load(std::memory_order_acquire); }

void inited_store(uint8_t value) {
  std::atomic_ref<uint8_t>(task_ctx.inited).store(value, std::memory_order_release);
}

uint16_t next(uint16_t n) { return static_cast<uint16_t>((n + 1) % kTaskNodeNum); }

class Lock {
 public:
  explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  pthread_mutex_t &m_;
};

int task_node_init(task_node *node) {
  memset(node, 0, sizeof(*node));
  node->type = TASK_TYPE_NUM;
  if (sem_init(&node->result_sem, 0, 0) != 0) {
    ZVA_ERR("sem for result init failed.");
    return -1;
  }
  return 0;
}

void destroy_node_sems(unsigned count) {
  for (unsigned i = 0; i < count; ++i) sem_destroy(&task_ctx.nodes[i].result_sem);
}

void stop_kinds() {
  task_od_deinit();
  task_network_deinit();
}

int task_type_init(int32_t task_mask) {
  bool failed = false;
  if ((task_mask & 0x3) != 0 && task_kind(TASK_TYPE_LOAD)->start() != 0) {
    ZVA_INFO("task network init failed.");
    failed = true;
  }
  if (!failed && (task_mask & 0x34) != 0 && task_kind(TASK_TYPE_OD)->start() != 0) {
    ZVA_INFO("task od init failed.");
    failed = true;
  }
  return failed ? -1 : 0;
}

}  // namespace

TaskQueueUser::TaskQueueUser() {
  Lock lock(users_mutex);
  entered_ = inited_load() != 0 && !closing.load();
  if (entered_) ++users;
}

TaskQueueUser::~TaskQueueUser() {
  if (!entered_) return;
  Lock lock(users_mutex);
  if (--users == 0) pthread_cond_broadcast(&users_gone);
}

int task_ctx_init(int32_t task_mask) {
  if (inited_load() != 0) {
    ZVA_INFO("task ctx already inited.");
    return 0;
  }
  task_ctx.head = 0;
  task_ctx.tail = 0;
  for (unsigned i = 0; i < kTaskNodeNum; ++i) {
    awaiting[i].store(false);
    if (task_node_init(&task_ctx.nodes[i]) != 0) {
      ZVA_ERR("init task node %d failed.", static_cast<int>(i));
      destroy_node_sems(i);
      return -1;
    }
  }
  if (pthread_mutex_init(&task_ctx.mutex, nullptr) != 0) {
    ZVA_ERR("Zva mutex init error.");
    destroy_node_sems(kTaskNodeNum);
    return -1;
  }
  if (pthread_mutex_init(&task_ctx.ring_mutex, nullptr) != 0) {
    ZVA_ERR("Zva ring mutex init error.");
    pthread_mutex_destroy(&task_ctx.mutex);
    destroy_node_sems(kTaskNodeNum);
    return -1;
  }
  if (task_type_init(task_mask) != 0) {
    stop_kinds();
    ZVA_ERR("Zva task type init failed.");
    pthread_mutex_destroy(&task_ctx.ring_mutex);
    pthread_mutex_destroy(&task_ctx.mutex);
    destroy_node_sems(kTaskNodeNum);
    return -1;
  }
  closing.store(false);
  inited_store(1);
  return 0;
}

int task_ctx_deinit(void) {
  if (inited_load() == 0) return 0;
  closing.store(true);
  {
    Lock ring(task_ctx.ring_mutex);
    Lock head(task_ctx.mutex);
    while (task_ctx.head != task_ctx.tail) {
      task_node &node = task_ctx.nodes[task_ctx.head];
      *node.result = -1;
      sem_post(&node.result_sem);
      task_ctx.head = next(task_ctx.head);
    }
  }
  {
    Lock lock(users_mutex);
    while (users != 0) pthread_cond_wait(&users_gone, &users_mutex);
    inited_store(0);
  }
  destroy_node_sems(kTaskNodeNum);
  pthread_mutex_destroy(&task_ctx.mutex);
  pthread_mutex_destroy(&task_ctx.ring_mutex);
  stop_kinds();
  return 0;
}

int task_is_empty(void) {
  if (inited_load() == 0) return 1;
  Lock ring(task_ctx.ring_mutex);
  Lock head(task_ctx.mutex);
  return task_ctx.head == task_ctx.tail ? 1 : 0;
}

int task_add(const TaskQueueUser &user, unsigned type, int32_t *result, void *param) {
  if (type >= TASK_TYPE_NUM || result == nullptr || param == nullptr) {
    ZVA_ERR("invalid args.");
    return -1;
  }
  if (!user) {
    ZVA_ERR("task ctx not inited.");
    return -1;
  }
  task_kind_ops *kind = task_kind(type);
  if (kind == nullptr || kind->check(param) != 0) {
    ZVA_ERR("invalid task param.");
    return -1;
  }
  Lock ring(task_ctx.ring_mutex);
  if (closing.load()) {
    ZVA_ERR("task ctx not inited.");
    return -1;
  }
  uint16_t head;
  {
    Lock lock(task_ctx.mutex);
    head = task_ctx.head;
  }
  const uint16_t id = task_ctx.tail;
  if (next(id) == head || awaiting[id].load(std::memory_order_acquire)) {
    ZVA_ERR("task is full, add new task fail.");
    return -1;
  }
  task_ctx.tail = next(id);
  task_node &node = task_ctx.nodes[id];
  node.type = static_cast<int32_t>(type);
  node.param = param;
  node.result = result;
  awaiting[id].store(true, std::memory_order_relaxed);
  return id;
}

int task_add(unsigned type, int32_t *result, void *param) {
  TaskQueueUser user;
  return task_add(user, type, result, param);
}

int task_wait(const TaskQueueUser &user, unsigned id) {
  if (id >= kTaskNodeNum) {
    ZVA_ERR("invalid task id.");
    return -1;
  }
  if (!user) {
    ZVA_ERR("task ctx not inited.");
    return -1;
  }
  // A signal may interrupt the wait; the post is still to come.
  while (sem_wait(&task_ctx.nodes[id].result_sem) != 0 && errno == EINTR) {
  }
  awaiting[id].store(false, std::memory_order_release);
  return 0;
}

int task_wait(unsigned id) {
  TaskQueueUser user;
  return task_wait(user, id);
}

int task_process_one(void) {
  if (inited_load() == 0) {
    ZVA_ERR("task ctx not inited.");
    return -1;
  }
  if (task_is_empty()) {
    ZVA_INFO("task is empty.");
    return 0;
  }
  task_node &node = task_ctx.nodes[task_ctx.head];
  task_kind_ops *kind = node.type >= 0 ? task_kind(static_cast<unsigned>(node.type)) : nullptr;
  if (kind == nullptr) {
    ZVA_ERR("invalid task type, should not happen.");
    return -1;
  }
  *node.result = kind->proc(node.param);
  sem_post(&node.result_sem);
  Lock lock(task_ctx.mutex);
  task_ctx.head = next(task_ctx.head);
  return 0;
}
