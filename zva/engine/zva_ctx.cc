// Engine context and worker thread: the task entry points of libzva.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "zva/engine/network_ctx_internal.h"
#include "zva/engine/task_queue_internal.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

zva_ctx g_zva_ctx = {
    .thread = {},
    .mutex = PTHREAD_MUTEX_INITIALIZER,
    .cond = PTHREAD_COND_INITIALIZER,
    .task_mask = 0,
    .stop = 0,
    .state = THREAD_STOPPED,
    .inited = 0,
};

namespace {

constexpr const char *kZvaVersion = "2.0.0.1213-a4e8bc5";
constexpr useconds_t kStartPollUs = 30000;

// Serialises zva_ctx_init and zva_ctx_deinit with each other, so that two
// threads stopping the engine at once never join the worker twice. Taken
// before g_zva_ctx.mutex.
pthread_mutex_t lifecycle_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic_ref<uint8_t> state() { return std::atomic_ref<uint8_t>(g_zva_ctx.state); }
std::atomic_ref<uint8_t> stop() { return std::atomic_ref<uint8_t>(g_zva_ctx.stop); }

class Lock {
 public:
  explicit Lock(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
  ~Lock() { unlock(); }
  void unlock() {
    if (m_ != nullptr) pthread_mutex_unlock(m_);
    m_ = nullptr;
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  pthread_mutex_t *m_;
};

void *zva_process(void *) {
  pthread_setname_np(pthread_self(), "zva_thread");
  if (network_ctx_init() != 0) {
    ZVA_ERR("network ctx init failed.");
    state().store(THREAD_STOPPED);
    return nullptr;
  }
  if (task_ctx_init(g_zva_ctx.task_mask) != 0) {
    ZVA_INFO("task ctx init failed.");
    network_ctx_deinit();
    state().store(THREAD_STOPPED);
    return nullptr;
  }
  state().store(THREAD_RUNNING);

  pthread_mutex_lock(&g_zva_ctx.mutex);
  for (;;) {
    if (stop().load()) break;
    // Producers queue first and signal under the mutex, and the queue is
    // tested here under the same mutex, so no wake-up is lost.
    if (task_is_empty()) pthread_cond_wait(&g_zva_ctx.cond, &g_zva_ctx.mutex);
    if (stop().load()) break;
    pthread_mutex_unlock(&g_zva_ctx.mutex);
    task_process_one();
    pthread_mutex_lock(&g_zva_ctx.mutex);
  }
  pthread_mutex_unlock(&g_zva_ctx.mutex);

  state().store(THREAD_STOPPING);
  task_ctx_deinit();
  network_ctx_deinit();
  state().store(THREAD_STOPPED);
  return nullptr;
}

}  // namespace

extern "C" int zva_ctx_init(int task_mask) {
  Lock lifecycle(lifecycle_mutex);
  Lock lock(g_zva_ctx.mutex);
  if (g_zva_ctx.inited == 1) {
    ZVA_INFO("zva ctx already inited.");
    return 0;
  }
  ZVA_LOG(3, ZVA_COLOR_WARN, "libzva version: %s", kZvaVersion);
  stop().store(0);
  state().store(THREAD_STARTING);
  g_zva_ctx.task_mask = task_mask;
  if (pthread_create(&g_zva_ctx.thread, nullptr, zva_process, nullptr) != 0) {
    ZVA_INFO("create zva process thread failed.");
    state().store(THREAD_STOPPED);
    return -1;
  }
  while (state().load() == THREAD_STARTING) usleep(kStartPollUs);
  g_zva_ctx.inited = 1;
  return 0;
}

extern "C" int zva_ctx_deinit(void) {
  Lock lifecycle(lifecycle_mutex);
  Lock lock(g_zva_ctx.mutex);
  if (g_zva_ctx.inited == 0) {
    ZVA_INFO("zva ctx not inited.");
    return 0;
  }
  stop().store(1);
  pthread_cond_signal(&g_zva_ctx.cond);
  lock.unlock();
  pthread_join(g_zva_ctx.thread, nullptr);

  Lock relock(g_zva_ctx.mutex);
  state().store(THREAD_STOPPED);
  g_zva_ctx.inited = 0;
  return 0;
}

extern "C" int zva_proc_task(unsigned type, void *param) {
  if (type >= TASK_TYPE_NUM || param == nullptr) {
    ZVA_ERR("invalid task type/param.");
    return -1;
  }
  {
    Lock lock(g_zva_ctx.mutex);
    if (g_zva_ctx.inited == 0 || stop().load() != 0 || state().load() != THREAD_RUNNING) {
      ZVA_ERR("zva thread not running.");
      return -1;
    }
  }
  int32_t status = -1;
  // Held across add and wait, so a teardown in between fails this task with
  // -1 instead of destroying the semaphore it is about to wait on.
  TaskQueueUser user;
  const int id = task_add(user, type, &status, param);
  if (id < 0) {
    ZVA_ERR("add zva task %d faild.", static_cast<int>(type));
    return -1;
  }
  {
    Lock lock(g_zva_ctx.mutex);
    pthread_cond_signal(&g_zva_ctx.cond);
  }
  if (task_wait(user, static_cast<unsigned>(id)) != 0) {
    ZVA_ERR("wait task failed.");
    return -1;
  }
  return status;
}
