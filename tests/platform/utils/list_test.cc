// The list and uptime of the utility library, as the bus and monitor use them.
#include <time.h>

#include <vector>

#include <gtest/gtest.h>

#include "libutils.h"

namespace {

struct Item {
  list_head link;  // first, as the users of the list expect
  int value;
};

std::vector<int> walk(list_head *head) {
  std::vector<int> values;
  for (list_head *p = head->next; p != head; p = p->next) values.push_back(reinterpret_cast<Item *>(p)->value);
  return values;
}

TEST(UtilsList, AddsAtTheFrontAndUnlinksAnyElement) {
  list_head head;
  INIT_LIST_HEAD(&head);
  EXPECT_NE(list_empty(&head), 0);
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Item &item : items) list_add(&item.link, &head);
  EXPECT_EQ(list_empty(&head), 0);
  EXPECT_EQ(walk(&head), (std::vector<int>{3, 2, 1}));
  list_del(&items[1].link);
  EXPECT_EQ(walk(&head), (std::vector<int>{3, 1}));
  list_del(&items[1].link);  // a second unlink of the same element is harmless
  list_del(&items[0].link);
  list_del(&items[2].link);
  EXPECT_NE(list_empty(&head), 0);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
}

TEST(UtilsUptime, IsTheBootClockInWholeSeconds) {
  timespec boot{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  const unsigned long uptime = get_sys_uptime();
  EXPECT_GE(uptime, static_cast<unsigned long>(boot.tv_sec));
  EXPECT_LE(uptime, static_cast<unsigned long>(boot.tv_sec) + 1);
}

}  // namespace
