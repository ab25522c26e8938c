// The shared records keep the layout that hosts compiled against.
#include <stddef.h>

#include <gtest/gtest.h>

#include "zva/zva.h"

extern "C" int zva_header_c_compiles(void);

static_assert(sizeof(img_desc) == 12);
static_assert(offsetof(img_desc, stride) == 0 && offsetof(img_desc, width) == 4 && offsetof(img_desc, height) == 8);
static_assert(offsetof(zva_ctx, thread) == 0);
static_assert(offsetof(zva_ctx, stop) == offsetof(zva_ctx, task_mask) + 4);
static_assert(offsetof(zva_ctx, state) == offsetof(zva_ctx, stop) + 1);
static_assert(offsetof(zva_ctx, inited) == offsetof(zva_ctx, state) + 1);

TEST(PublicHeaders, CompileAsC) { EXPECT_EQ(zva_header_c_compiles(), 19 + int(sizeof(zva_ctx)) + 12); }

static_assert(offsetof(img_buf, height) == sizeof(void *) + 8);
static_assert(offsetof(img_buf, stride) == sizeof(void *));
static_assert(sizeof(bbox) == 16 && offsetof(bbox, y2) == 12);
// 32-bit ARM (the device): va, reserved, pa at 8, 24 bytes. 64-bit: pa after
// the padding that aligns it, at 16, 32 bytes.
static_assert(offsetof(zva_buffer, pa) == (sizeof(void *) == 4 ? 8 : 16));
static_assert(sizeof(zva_buffer) == (sizeof(void *) == 4 ? 24 : 32));
static_assert(offsetof(zva_buffer, size) == offsetof(zva_buffer, pa) + 8);
