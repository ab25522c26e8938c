/* Device utility library: circular doubly linked lists and system uptime. */
#ifndef LIBUTILS_H
#define LIBUTILS_H

#ifdef __cplusplus
extern "C" {
#endif

/* A list link. An element starts with its link; a head is a bare link. An
 * empty list is a head whose next and prev point at the head itself. */
struct list_head {
  struct list_head *next;
  struct list_head *prev;
};

void INIT_LIST_HEAD(struct list_head *head);
/* Links entry right after head, so a walk from head->next meets the newest
 * element first. */
void list_add(struct list_head *entry, struct list_head *head);
/* Unlinks entry and points its links at itself, so a second list_del of the
 * same element is harmless. */
void list_del(struct list_head *entry);
/* Non-zero when the list has no element. */
int list_empty(const struct list_head *head);

/* Whole seconds since the system started (CLOCK_BOOTTIME). */
unsigned long get_sys_uptime(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBUTILS_H */
