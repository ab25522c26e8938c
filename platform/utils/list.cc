// Circular doubly linked list of the device utility library.
#include "libutils.h"

extern "C" void INIT_LIST_HEAD(struct list_head *head) {
  head->next = head;
  head->prev = head;
}

// Inserts right behind the head, so walking next meets the newest entry first.
extern "C" void list_add(struct list_head *entry, struct list_head *head) {
  struct list_head *first = head->next;
  entry->next = first;
  entry->prev = head;
  first->prev = entry;
  head->next = entry;
}

extern "C" void list_del(struct list_head *entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  // Linked to itself, a removed entry tests as empty, and deleting it again leaves its former list
  // alone.
  entry->next = entry;
  entry->prev = entry;
}

extern "C" int list_empty(const struct list_head *head) { return head->next == head; }
