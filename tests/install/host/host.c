/* A host program built against an installed tree only: it includes the
 * installed headers, links the installed libraries and checks that the
 * records it shares with libzva have the layout of this architecture. */
#include <stddef.h>
#include <stdio.h>

#include <qmb/msg.h>
#include <zva/zva.h>
#if __has_include(<qmb/qmb.h>)
#include <qmb/qmb.h>
#endif

/* The physical address is 64-bit on every architecture: after the address
 * and a 32-bit reserved word on 32-bit ARM, after the 8-aligned padding on
 * 64-bit. */
_Static_assert(offsetof(zva_buffer, pa) == (sizeof(void *) == 4 ? 8 : 16), "zva_buffer.pa");
_Static_assert(sizeof(zva_buffer) == (sizeof(void *) == 4 ? 24 : 32), "zva_buffer size");
_Static_assert(sizeof(img_desc) == 12, "img_desc size");
_Static_assert(offsetof(img_buf, height) == sizeof(void *) + 8, "img_buf.height");

static int failures;

static void expect(int got, int want, const char *what) {
  if (got != want) {
    printf("FAIL %s: %d, expected %d\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  expect(zva_ctx_init(0), 0, "zva_ctx_init");
  expect(g_zva_ctx.state, THREAD_RUNNING, "worker state after init");
  expect(zva_proc_task(TASK_TYPE_NUM, NULL), -1, "zva_proc_task of an unknown kind");
  expect(zva_ctx_deinit(), 0, "zva_ctx_deinit");
  expect(g_zva_ctx.state, THREAD_STOPPED, "worker state after deinit");
  expect(msg_set_debug_level(MSG_LEVEL_ERROR + 1), -1, "msg_set_debug_level above 3");
  expect(msg_set_debug_level(MSG_LEVEL_ERROR), 0, "msg_set_debug_level 3");
  if (failures == 0) printf("host program: ok\n");
  return failures == 0 ? 0 : 1;
}
