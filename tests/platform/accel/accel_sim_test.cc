// The accelerator simulator checks its callers: memory addresses, the slot
// state machine, model images; and it records calls and injects faults.
#include "accel_sim.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The simulator keeps its state for the whole process, so it is reset before and after each test.
// The helpers follow the order a slot demands: open_model loads an image and opens the slot, start
// gives it a work buffer and starts it, and input builds the record that must be set before a run.
class Sim : public testing::Test {
 protected:
  void SetUp() override {
    accel_sim_reset();
    ASSERT_EQ(vendor_ai_cfg_set(VENDOR_AI_CFG_PLUGIN_ENGINE, vendor_ai_cpu1_get_engine()), 0);
    ASSERT_EQ(vendor_ai_init(), 0);
    char templ[] = "/tmp/accel-sim-XXXXXX";
    const int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the model writer opens the file by path.
    close(fd);
    path_ = templ;
  }
  void TearDown() override {
    unlink(path_.c_str());
    accel_sim_reset();
  }

  // Writes a model of the given layers and opens it in slot p: model memory,
  // options, open. Returns the model block.
  HD_COMMON_MEM_VB_BLK open_model(uint32_t p, std::vector<accel_sim_layer> layers, const void *const *canned = nullptr,
                                  uint32_t extra_work = 0) {
    accel_sim_model_header h{};
    h.magic = ACCEL_SIM_MODEL_MAGIC;
    h.version = ACCEL_SIM_MODEL_VERSION;
    h.layer_count = static_cast<uint16_t>(layers.size());
    // Every layer takes a whole number of 64-byte units. The 24 one-byte elements of a default
    // layer need 64 bytes, and so do 24 two-byte elements (48), so two such layers need 128.
    for (const auto &l : layers) h.workbuf_size += (l.width * l.height * l.channel * l.batch * accel_sim_element_size(l.fmt) + 63) / 64 * 64;
    h.workbuf_size += extra_work;
    EXPECT_EQ(accel_sim_write_model(path_.c_str(), &h, layers.data(), canned), 0);
    FILE *f = fopen(path_.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    const uint32_t size = static_cast<uint32_t>(ftell(f));
    // Measuring the size left the position at the end, where the read below would get nothing.
    fseek(f, 0, SEEK_SET);
    const HD_COMMON_MEM_VB_BLK blk = hd_common_mem_get_block(113, size, 0);
    const uint32_t pa = hd_common_mem_blk2pa(blk);
    void *va = hd_common_mem_mmap(0, pa, size);
    EXPECT_NE(va, nullptr);
    EXPECT_EQ(fread(va, 1, size, f), size);
    fclose(f);
    // The address fits in 32 bits because the simulator maps its memory below 4 GiB; an ordinary
    // heap pointer could be cut off here.
    VENDOR_AI_NET_CFG_MODEL model = {pa, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va)), size};
    EXPECT_EQ(vendor_ai_net_set(p, VENDOR_AI_NET_PARAM_CFG_MODEL, &model), 0);
    EXPECT_EQ(vendor_ai_net_open(p), 0);
    return blk;
  }
  // Work buffer and start.
  void start(uint32_t p) {
    VENDOR_AI_NET_CFG_WORKBUF wb{};
    // The slot must already be open, since the model decides the size. The caller allocates that
    // much, adds both addresses to the same record and hands it back before the start.
    ASSERT_EQ(vendor_ai_net_get(p, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &wb), 0);
    void *va = nullptr;
    ASSERT_EQ(hd_common_mem_alloc("work", &wb.pa, &va, wb.size, 0), 0);
    wb.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va));
    ASSERT_EQ(vendor_ai_net_set(p, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &wb), 0);
    ASSERT_EQ(vendor_ai_net_start(p), 0);
  }
  // The shape is fixed at 4 x 2 x 3 x 1 = 24 elements, the count that the canned data and the
  // output checks rely on.
  static accel_sim_layer layer(uint32_t path, uint32_t fmt, uint32_t fill, int32_t value = 0) {
    accel_sim_layer l{};
    l.path_id = path;
    l.width = 4;
    l.height = 2;
    l.channel = 3;
    l.batch = 1;
    l.fmt = fmt;
    l.fill = fill;
    l.value = value;
    return l;
  }
  // An input record in simulated memory.
  VENDOR_AI_BUF input(uint32_t w, uint32_t h) {
    VENDOR_AI_BUF in{};
    void *va = nullptr;
    // YUV 4:2:0 has a full plane of luma and half as many bytes of chroma: 16 x 8 gives 128 + 64 =
    // 192 bytes. The line offset equals the width, so rows have no padding.
    EXPECT_EQ(hd_common_mem_alloc("in", &in.pa, &va, w * h * 3 / 2, 0), 0);
    memset(va, 16, w * h * 3 / 2);
    in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va));
    in.sign = VENDOR_AI_BUF_SIGN;
    in.fmt = VENDOR_AI_BUF_FMT_YUV420_SP;
    in.width = w;
    in.height = h;
    in.channel = 2;
    in.line_ofs = w;
    in.size = w * h * 3 / 2;
    return in;
  }

  std::string path_;
};

TEST_F(Sim, MemoryBelow4GiBWithDistinctPhysicalAddresses) {
  uint32_t pa = 0;
  void *va = nullptr;
  ASSERT_EQ(hd_common_mem_alloc("buf", &pa, &va, 1000, 0), 0);
  // Both sides are 64 bits wide, so an end address past 4 GiB shows as too large instead of
  // wrapping round to a small number.
  EXPECT_LT(uint64_t{reinterpret_cast<uintptr_t>(va)} + 1000, uint64_t{1} << 32);
  // Keeping the two addresses different lets the simulator notice a caller that mixes them up, as
  // the free below does.
  EXPECT_NE(pa, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va)));
  EXPECT_EQ(accel_sim_pa_to_va(pa), va);
  EXPECT_EQ(accel_sim_allocs_named("buf"), 1u);
  EXPECT_NE(hd_common_mem_free(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va)), va), 0) << "va given as pa";
  EXPECT_EQ(hd_common_mem_flush_cache(va, 1000), 0);
  int host = 0;
  EXPECT_NE(hd_common_mem_flush_cache(&host, 4), 0) << "host memory is no accelerator memory";
  // 1064 lies beyond the buffer even if its 1000 bytes were rounded up to 1024.
  EXPECT_NE(hd_common_mem_flush_cache(va, 1064), 0) << "past the buffer";
  accel_sim_stats s{};
  accel_sim_get_stats(&s);
  // Three flushes were tried, but refused ones are not counted.
  EXPECT_EQ(s.flushes, 1u);
  EXPECT_EQ(s.flushed_bytes, 1000u);
  EXPECT_EQ(hd_common_mem_free(pa, va), 0);
  EXPECT_NE(hd_common_mem_free(pa, va), 0) << "twice";
  EXPECT_EQ(accel_sim_allocs_named("buf"), 0u);
}

// A block goes through get, map, unmap and release, and each step is checked against the one
// before. Refused calls change nothing: after the early release and the wrong size, the proper
// unmap and release still succeed.
TEST_F(Sim, PoolBlocksMapOnlyAtTheirPhysicalAddress) {
  EXPECT_EQ(hd_common_mem_get_block(114, 64, 0), -1) << "not the CNN pool";
  const HD_COMMON_MEM_VB_BLK blk = hd_common_mem_get_block(113, 4096, 0);
  ASSERT_NE(blk, -1);
  const uint32_t pa = hd_common_mem_blk2pa(blk);
  ASSERT_NE(pa, 0u);
  // 0 is the answer for an unknown block, so it can never serve as a valid physical address.
  EXPECT_EQ(hd_common_mem_blk2pa(blk + 100), 0u);
  EXPECT_EQ(hd_common_mem_mmap(0, pa + 64, 64), nullptr) << "inside, not at the block";
  EXPECT_EQ(hd_common_mem_mmap(0, pa, 8192), nullptr) << "larger than the block";
  void *va = hd_common_mem_mmap(0, pa, 4096);
  ASSERT_NE(va, nullptr);
  EXPECT_NE(hd_common_mem_release_block(blk), 0) << "still mapped";
  EXPECT_NE(hd_common_mem_munmap(va, 100), 0) << "wrong size";
  EXPECT_EQ(hd_common_mem_munmap(va, 4096), 0);
  EXPECT_EQ(hd_common_mem_release_block(blk), 0);
  accel_sim_stats s{};
  accel_sim_get_stats(&s);
  // Both counts are unsigned, so a sum of zero means that each is zero.
  EXPECT_EQ(s.live_blocks + s.live_allocs, 0u);
}

// Opening needs a model, starting needs a work buffer, a run needs an input and closing needs a
// stopped slot. A call made too early returns HD_ERR_STATE and leaves the slot as it was, so the
// same slot can go on to start, stop and close here.
TEST_F(Sim, CallsOutOfOrderAreRefused) {
  EXPECT_EQ(vendor_ai_net_start(0), HD_ERR_STATE) << "never opened";
  EXPECT_EQ(vendor_ai_net_proc(0), HD_ERR_STATE);
  EXPECT_EQ(vendor_ai_net_close(0), HD_ERR_STATE);
  VENDOR_AI_NET_INFO info{};
  EXPECT_EQ(vendor_ai_net_get(0, VENDOR_AI_NET_PARAM_INFO, &info), HD_ERR_STATE);
  VENDOR_AI_NET_CFG_BUF_OPT opt{3, 0};
  EXPECT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_BUF_OPT, &opt), HD_ERR_STATE) << "option before the model";
  // Slot 32 is out of range, which is reported as a bad parameter and not as a wrong state.
  EXPECT_EQ(vendor_ai_net_open(32), HD_ERR_PARAM);

  const HD_COMMON_MEM_VB_BLK blk = open_model(0, {layer(1, 0x01080000, ACCEL_SIM_FILL_CONST)});
  EXPECT_EQ(vendor_ai_net_start(0), HD_ERR_STATE) << "no work buffer";
  EXPECT_EQ(vendor_ai_net_open(0), HD_ERR_STATE) << "twice";
  start(0);
  EXPECT_EQ(vendor_ai_net_proc(0), HD_ERR_STATE) << "no input";
  EXPECT_EQ(vendor_ai_net_close(0), HD_ERR_STATE) << "still started";
  accel_sim_stats s{};
  accel_sim_get_stats(&s);
  EXPECT_EQ(s.started_slots, 1u);
  EXPECT_EQ(vendor_ai_net_stop(0), 0);
  EXPECT_EQ(vendor_ai_net_stop(0), HD_ERR_STATE);
  EXPECT_EQ(vendor_ai_net_close(0), 0);
  // The record is a snapshot, so it has to be fetched again to show the close.
  accel_sim_get_stats(&s);
  EXPECT_EQ(s.open_slots, 0u);
  (void)blk;
}

TEST_F(Sim, ProcFillsLayersAsTheModelSays) {
  const int16_t canned[24] = {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // One entry per layer; the constant layer has no data of its own and gets a null.
  const void *data[] = {nullptr, canned};
  open_model(2, {layer(0x10005, 0x01080004, ACCEL_SIM_FILL_CONST, -8), layer(0x10007, 0x011000FE, ACCEL_SIM_FILL_CANNED)},
             data);
  start(2);
  VENDOR_AI_NET_INFO info{};
  ASSERT_EQ(vendor_ai_net_get(2, VENDOR_AI_NET_PARAM_INFO, &info), 0);
  EXPECT_EQ(info.out_buf_cnt, 2u);
  uint32_t paths[2] = {};
  ASSERT_EQ(vendor_ai_net_get(2, VENDOR_AI_NET_PARAM_OUT_PATH_LIST, paths), 0);
  EXPECT_EQ(paths[1], 0x10007u);
  VENDOR_AI_BUF out0{}, out1{}, first{};
  ASSERT_EQ(vendor_ai_net_get(2, VENDOR_AI_NET_PARAM_OUT(0x10005), &out0), 0);
  ASSERT_EQ(vendor_ai_net_get(2, VENDOR_AI_NET_PARAM_OUT(0x10007), &out1), 0);
  // Path 0 stands for the first output, whatever its real path id, while an id that the model
  // lacks is refused.
  ASSERT_EQ(vendor_ai_net_get(2, VENDOR_AI_NET_PARAM_OUT(0), &first), 0);
  EXPECT_EQ(first.pa, out0.pa);
  EXPECT_NE(vendor_ai_net_get(2, VENDOR_AI_NET_PARAM_OUT(0x3), &first), 0);
  // 24 elements of two bytes make 48, and a row of 4 makes a line offset of 8. The first layer
  // fills only 24 bytes, yet this one starts on a 64-byte boundary.
  EXPECT_EQ(out1.size, 48u);
  EXPECT_EQ(out1.line_ofs, 8u);
  EXPECT_EQ(out1.pa % 64, 0u);

  VENDOR_AI_BUF in = input(16, 8);
  // Each bad record is a fresh copy with one field changed, so the refusal can come from that
  // field alone.
  VENDOR_AI_BUF bad = in;
  bad.va = in.pa;  // a physical address where the virtual one belongs
  EXPECT_EQ(vendor_ai_net_set(2, VENDOR_AI_NET_PARAM_IN(0), &bad), HD_ERR_PARAM);
  bad = in;
  bad.fmt = 0;
  EXPECT_EQ(vendor_ai_net_set(2, VENDOR_AI_NET_PARAM_IN(0), &bad), HD_ERR_PARAM);
  ASSERT_EQ(vendor_ai_net_set(2, VENDOR_AI_NET_PARAM_IN(0), &in), 0);
  ASSERT_EQ(vendor_ai_net_proc(2), 0);
  // The output records were read before the run and still lead to its results.
  const auto *v0 = static_cast<const int8_t *>(accel_sim_pa_to_va(out0.pa));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(v0[i], -8);
  EXPECT_EQ(memcmp(accel_sim_pa_to_va(out1.pa), canned, sizeof canned), 0);
  float f[24];
  int8tofloat_neon(v0, f, VENDOR_AI_BUF_FMT_POS(out0.fmt), 24, 1.0f);
  // The position is 4, so -8 / 16 = -0.5. The value is exact in a float and can be compared
  // without a tolerance.
  EXPECT_EQ(f[0], -0.5f);
  // The low byte FE is -2 as a signed position, and dividing by 2 to the -2 multiplies by 4: -3 x
  // 0.5 x 4 = -6.
  int16tofloat_neon(static_cast<const int16_t *>(accel_sim_pa_to_va(out1.pa)), f, VENDOR_AI_BUF_FMT_POS(out1.fmt), 24, 0.5f);
  EXPECT_EQ(f[0], -6.0f) << "position -2: times 4";
}

TEST_F(Sim, BadModelImagesAreRefusedAtOpen) {
  const uint32_t size = 256;
  const HD_COMMON_MEM_VB_BLK blk = hd_common_mem_get_block(113, size, 0);
  const uint32_t pa = hd_common_mem_blk2pa(blk);
  auto *va = static_cast<uint8_t *>(hd_common_mem_mmap(0, pa, size));
  ASSERT_NE(va, nullptr);
  accel_sim_model_header h{ACCEL_SIM_MODEL_MAGIC, ACCEL_SIM_MODEL_VERSION, 1, 0, 0, 0, 0, 0, 0};
  accel_sim_layer l = layer(1, 0x01080000, ACCEL_SIM_FILL_CONST);
  VENDOR_AI_NET_CFG_MODEL model = {pa, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va)), size};
  // Takes copies and writes them over the image already mapped, so one block serves every case.
  // The model is set again each time, and a refused open leaves the slot ready for the next try.
  const auto try_open = [&](accel_sim_model_header hh, accel_sim_layer ll) {
    memcpy(va, &hh, sizeof hh);
    memcpy(va + sizeof hh, &ll, sizeof ll);
    EXPECT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_MODEL, &model), 0);
    return vendor_ai_net_open(0);
  };
  // Copied while the work buffer size is still zero. Afterwards it becomes 64, just enough for the
  // 24-byte layer rounded up, so the later cases fail for their own reason.
  accel_sim_model_header small_work = h;  // work buffer smaller than the layer
  EXPECT_EQ(try_open(small_work, l), HD_ERR_PARAM);
  h.workbuf_size = 64;
  accel_sim_model_header bad_magic = h;
  bad_magic.magic ^= 1;
  EXPECT_EQ(try_open(bad_magic, l), HD_ERR_PARAM);
  accel_sim_layer bad_fmt = l;
  bad_fmt.fmt = 0x01070000;
  EXPECT_EQ(try_open(h, bad_fmt), HD_ERR_PARAM);
  accel_sim_layer canned_outside = l;
  canned_outside.fill = ACCEL_SIM_FILL_CANNED;
  // The data would end at 250 + 24 = 274, past the 256 bytes of the image, although its start lies
  // inside.
  canned_outside.data_offset = 250;
  canned_outside.data_size = 24;
  EXPECT_EQ(try_open(h, canned_outside), HD_ERR_PARAM);
  // The unchanged header and layer open, which shows that each refusal above came from the altered
  // field.
  EXPECT_EQ(try_open(h, l), 0);
  EXPECT_EQ(vendor_ai_net_close(0), 0);
}

TEST_F(Sim, RecordsCallsAndFailsTheNthOne) {
  accel_sim_clear_calls();
  accel_sim_record_calls(1);
  uint32_t pa[3] = {};
  void *va[3] = {};
  // The count starts at one and the fault strikes once: the second allocation fails with the given
  // code and the third works again.
  accel_sim_fail_call("hd_common_mem_alloc", 2, -77);
  EXPECT_EQ(hd_common_mem_alloc("a", &pa[0], &va[0], 64, 0), 0);
  EXPECT_EQ(hd_common_mem_alloc("b", &pa[1], &va[1], 64, 0), -77);
  EXPECT_EQ(va[1], nullptr) << "a failed call has no effect";
  EXPECT_EQ(hd_common_mem_alloc("c", &pa[2], &va[2], 64, 0), 0);
  accel_sim_fail_call("hd_common_mem_get_block", 1, -5);
  // This function returns a block and not a status, so the injected -5 reaches the caller as the
  // invalid block -1.
  EXPECT_EQ(hd_common_mem_get_block(113, 64, 0), -1);
  EXPECT_EQ(accel_sim_calls_of("hd_common_mem_alloc"), 3u);
  // Failed calls are logged too, with their arguments: three allocations and one block request.
  // Entry 1 is the allocation that failed.
  ASSERT_EQ(accel_sim_call_count(), 4u);
  EXPECT_STREQ(accel_sim_call(1), "hd_common_mem_alloc(b, 64, 0)");
  EXPECT_STREQ(accel_sim_call(3), "hd_common_mem_get_block(113, 64, 0)");
  EXPECT_EQ(accel_sim_call(4), nullptr);
  hd_common_mem_free(pa[0], va[0]);
  hd_common_mem_free(pa[2], va[2]);
}

// Counting calls and logging their text are separate. Counts run all the time, while the log grows
// only when switched on, so long runs do not pile up text.
TEST_F(Sim, KeepsNoLogUnlessAskedAndCountsEveryCall) {
  uint32_t pa = 0;
  void *va = nullptr;
  auto alloc_and_free = [&] {
    ASSERT_EQ(hd_common_mem_alloc("x", &pa, &va, 64, 0), 0);
    ASSERT_EQ(hd_common_mem_free(pa, va), 0);
  };
  for (int i = 0; i < 1000; ++i) alloc_and_free();
  EXPECT_EQ(accel_sim_call_count(), 0u) << "nothing recorded while no test asked";
  EXPECT_EQ(accel_sim_calls_of("hd_common_mem_alloc"), 1000u);

  accel_sim_record_calls(1);
  alloc_and_free();
  // One allocation and one free make two entries; the 1000 rounds before the switch are not added
  // afterwards.
  ASSERT_EQ(accel_sim_call_count(), 2u);
  EXPECT_STREQ(accel_sim_call(0), "hd_common_mem_alloc(x, 64, 0)");
  accel_sim_record_calls(0);
  alloc_and_free();
  EXPECT_EQ(accel_sim_call_count(), 2u) << "the log stops where it was turned off";

  accel_sim_record_calls(1);
  accel_sim_reset();
  alloc_and_free();
  // Zero shows two things: the reset dropped the entries logged earlier, and the calls after it
  // were not recorded.
  EXPECT_EQ(accel_sim_call_count(), 0u) << "a reset turns the log off";
}

// The expected value is computed in double and rounded to float once, and the comparison is exact,
// so a converter that rounds differently fails. With position 4 and scale 0.25, 127 becomes 127 x
// 0.25 / 16 = 1.984375.
TEST(SimConvert, ValueTimesScaleOverTwoToThePosition) {
  const int8_t s8[] = {-128, -1, 0, 1, 127};
  const int16_t s16[] = {-32768, -3, 0, 256, 32767};
  const struct {
    int8_t pos;
    // Position 127 turns 1 into 2 to the -127, a subnormal float that must not become zero.
    // Position -127 needs the tiny scale, because 127 times 2 to the 127 would overflow a float.
    float scale;
  } cases[] = {{0, 1.0f}, {8, 1.0f}, {-3, 1.0f}, {4, 0.25f}, {127, 1.0f}, {-127, 1e-30f}};
  for (const auto &c : cases) {
    // Five is not a multiple of four, so a loop that converts four floats at a time must also
    // handle a remainder.
    float f[5];
    int8tofloat_neon(s8, f, c.pos, 5, c.scale);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f[i], float(double(s8[i]) * c.scale / ldexp(1.0, c.pos))) << int(c.pos);
    int16tofloat_neon(s16, f, c.pos, 5, c.scale);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f[i], float(double(s16[i]) * c.scale / ldexp(1.0, c.pos))) << int(c.pos);
  }
}

}  // namespace
