// The simulator's CPU networks seen from its own API: the input tensor it
// makes of an NV12 frame (channel order, layout, mean, scale, row stride),
// the input records it refuses at each run, and the CPU-network records of a
// model image it refuses at open.
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accel_sim.h"
#include "hd_common_mem.h"
#include "zva/cpu_net/test_networks.h"

namespace {

constexpr uint32_t kW = 16, kH = 8;
constexpr int kPos = 16;                         // fixed-point position of the output
// The low bits carry the fixed-point position, so with kPos 16 the value is 0x01200010;
// expected_tensor scales by the same kPos, and the two have to change together.
constexpr uint32_t kFmt = 0x01200000u | kPos;    // int32
// 16 * 8 pixels * 3 channels * 4 bytes = 1536 = 24 * 64; other dimensions have to keep the product
// a multiple of 64.
constexpr uint32_t kOutBytes = kW * kH * 3 * 4;  // 64-byte multiple

// The three parts of an image with a CPU network, as the writer lays them out.
struct NetImage {
  // The braces zero every field, so whatever passthrough_image leaves unset, such as the means,
  // the weights and the names, reaches the writer as 0.
  accel_sim_model_header header{};
  accel_sim_layer layer{};
  accel_sim_cpu_net net{};
  std::vector<unsigned char> model;
};

// A passthrough network: its one output is the input tensor.
NetImage passthrough_image(test::TestNetworks &nets, bool interleaved) {
  // The network kind and the declared layout both follow `interleaved`; they have to agree, or the
  // model would be fed a tensor of another shape than its own input. Tests change the returned
  // record before they write it.
  NetImage im;
  im.header.magic = ACCEL_SIM_MODEL_MAGIC;
  im.header.version = ACCEL_SIM_MODEL_VERSION;
  im.header.layer_count = 1;
  im.header.input_width = kW;
  im.header.input_height = kH;
  im.header.workbuf_size = kOutBytes;
  im.layer.path_id = 1;
  im.layer.width = kW;
  im.layer.height = kH;
  im.layer.channel = 3;
  im.layer.batch = 1;
  im.layer.fmt = kFmt;
  im.layer.fill = ACCEL_SIM_FILL_CPU_NET;
  im.net.format = ACCEL_SIM_NET_ONNX;
  im.net.layout = interleaved ? ACCEL_SIM_NET_INTERLEAVED : ACCEL_SIM_NET_PLANAR;
  // A scale left at 0 would turn every element of the tensor into 0, so the neutral value has to
  // be set explicitly.
  im.net.scale = 1.0f;
  // If the generator fails, make returns an empty path and read_bytes then gives no bytes; the
  // test is already marked failed at that point.
  im.model = test::read_bytes(nets.make(interleaved ? "passthrough-nhwc" : "passthrough", kW, kH));
  im.net.model_size = uint32_t(im.model.size());
  return im;
}

// The image's bytes, through the simulator's own writer.
std::vector<unsigned char> image_bytes(const NetImage &im, const std::string &path) {
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and this
  // function returns the bytes. The writer chooses the section offsets itself: the caller fills in
  // only the model's size.
  EXPECT_EQ(accel_sim_write_cpu_net_model(path.c_str(), &im.header, &im.layer, &im.net, im.model.data(), nullptr,
                                          nullptr, 0),
            0);
  return test::read_bytes(path);
}

// Memory of the simulated accelerator, freed at the end.
struct SimBuffer {
  // Each object owns one block and frees it in the destructor, so it is passed by reference and
  // never copied; a copy would free the block a second time.
  SimBuffer(const char *name, uint32_t size) {
    EXPECT_EQ(hd_common_mem_alloc(name, &pa, &va, size, 0), 0);
    this->size = size;
  }
  ~SimBuffer() { hd_common_mem_free(pa, va); }
  uint8_t *bytes() const { return static_cast<uint8_t *>(va); }
  // Keeps the low 32 bits of the address, which is the form the configuration and buffer records
  // below are filled with.
  uint32_t va32() const { return uint32_t(reinterpret_cast<uintptr_t>(va)); }
  uint32_t pa = 0;
  void *va = nullptr;
  uint32_t size = 0;
};

// Drives slot 0 through the library's life cycle: open, start, then any number of set-input and
// proc calls with output read after a run, and finally stop_and_close. The fixture owns the work
// buffer between start and stop_and_close, and the generated networks for the length of a test.
class CpuNetSim : public testing::Test {
 protected:
  void SetUp() override {
    // Reset both before and after a test, so that neither an earlier test nor a failed one that
    // never closed its slot leaves state in the simulator.
    accel_sim_reset();
    ASSERT_EQ(vendor_ai_cfg_set(VENDOR_AI_CFG_PLUGIN_ENGINE, vendor_ai_cpu1_get_engine()), 0);
    ASSERT_EQ(vendor_ai_init(), 0);
    path_ = nets_.dir() + "/image.bin";
  }
  void TearDown() override { accel_sim_reset(); }

  // Hands the image to slot 0 and opens it; the image's memory is released
  // again, as the library does once the network is open.
  HD_RESULT open(const std::vector<unsigned char> &image) {
    // The local buffer is destroyed only after the return expression has been evaluated, so the
    // image stays in place for the whole of vendor_ai_net_open and is gone when the caller gets
    // the result.
    SimBuffer mem("model", uint32_t(image.size()));
    memcpy(mem.bytes(), image.data(), image.size());
    VENDOR_AI_NET_CFG_MODEL model = {mem.pa, mem.va32(), mem.size};
    EXPECT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_MODEL, &model), 0);
    return vendor_ai_net_open(0);
  }
  // Needs an open network, since the size of the work buffer is asked of the library first. The
  // buffer is a member because it has to outlive this function: it is handed to the slot here and
  // used until the slot is stopped.
  void start() {
    VENDOR_AI_NET_CFG_WORKBUF wb{};
    ASSERT_EQ(vendor_ai_net_get(0, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &wb), 0);
    work_ = std::make_unique<SimBuffer>("work", wb.size);
    wb.pa = work_->pa;
    wb.va = work_->va32();
    ASSERT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &wb), 0);
    ASSERT_EQ(vendor_ai_net_start(0), 0);
  }
  void stop_and_close() {
    EXPECT_EQ(vendor_ai_net_stop(0), 0);
    EXPECT_EQ(vendor_ai_net_close(0), 0);
    // Released last, once the slot is stopped and closed and no longer has a use for the memory.
    work_.reset();
  }
  // The input record of a frame in `mem`, rows `stride` bytes apart.
  static VENDOR_AI_BUF input_record(const SimBuffer &mem, uint32_t stride, uint32_t size) {
    // Stride and size come from the caller independently, so a test can declare a record too small
    // for its rows. The width stays kW whatever the stride is.
    VENDOR_AI_BUF in{};
    in.sign = VENDOR_AI_BUF_SIGN;
    in.fmt = VENDOR_AI_BUF_FMT_YUV420_SP;
    in.pa = mem.pa;
    in.va = mem.va32();
    in.width = kW;
    in.height = kH;
    in.channel = 2;
    in.line_ofs = stride;
    in.size = size;
    return in;
  }
  // Asks for output path 1, the path_id that passthrough_image gives its only layer, and turns the
  // physical address into a host pointer. Read the values before stop_and_close, which releases
  // the work buffer.
  const int32_t *output() const {
    VENDOR_AI_BUF out{};
    EXPECT_EQ(vendor_ai_net_get(0, VENDOR_AI_NET_PARAM_OUT(1), &out), 0);
    return static_cast<const int32_t *>(accel_sim_pa_to_va(out.pa));
  }

  test::TestNetworks nets_;
  std::string path_;
  std::unique_ptr<SimBuffer> work_;
};

uint8_t clamp_byte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A frame whose pixels cover the whole range of Y, U and V (clamped colours
// among them), rows `stride` bytes apart; the padding holds a value no pixel
// near it has, so reading it would show.
std::vector<uint8_t> test_frame(uint32_t stride) {
  // Luma takes kH rows and chroma half as many, so a stride of 22 gives 22 * 8 * 3 / 2 = 264
  // bytes. Pixels overwrite the fill value below, padding keeps it.
  std::vector<uint8_t> f(size_t{stride} * kH * 3 / 2, 0xEE);
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run sees the same frame. Bits 16
  // to 23 are taken because the lowest bits of such a generator repeat after very short periods.
  auto next = [&seed] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) f[size_t{y} * stride + x] = next();
  // Chroma has half the rows but the full kW bytes in each, as one U and one V byte serve two
  // columns.
  for (uint32_t y = 0; y < kH / 2; ++y)
    for (uint32_t x = 0; x < kW; ++x) f[size_t{stride} * kH + size_t{y} * stride + x] = next();
  return f;
}

// The textbook conversion: BT.601 limited range to RGB, in the network's
// channel order, (pixel - mean[c]) * scale, in the network's layout; each
// value as the int32 output of position kPos holds it.
std::vector<int32_t> expected_tensor(const std::vector<uint8_t> &f, uint32_t stride, bool bgr, bool interleaved,
                                     float scale, const float mean[3]) {
  std::vector<int32_t> t(size_t{kW} * kH * 3);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const int c = f[size_t{y} * stride + x] - 16;
      // Two rows share one chroma row, and clearing the lowest bit of x finds the U of the pair,
      // with V right after it. For x 5, y 3 and stride 22 that is 176 + 22 + 4 = 202 for U and 203
      // for V.
      const size_t uv = size_t{stride} * kH + size_t{y / 2} * stride + (x & ~1u);
      const int d = f[uv] - 128, e = f[uv + 1] - 128;
      // The coefficients are scaled by 256, 128 rounds to nearest and the shift removes the scale.
      // White, Y 235 with neutral chroma, gives (298 * 219 + 128) >> 8 = 255; Y 255 gives 278,
      // which is why the result is clamped.
      const uint8_t r = clamp_byte((298 * c + 409 * e + 128) >> 8);
      const uint8_t g = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
      const uint8_t b = clamp_byte((298 * c + 516 * d + 128) >> 8);
      // The swap comes before the mean is applied, so mean[0] belongs to blue in a BGR network and
      // to red in an RGB one.
      const uint8_t ordered[3] = {bgr ? b : r, g, bgr ? r : b};
      for (uint32_t k = 0; k < 3; ++k) {
        const float v = (float(ordered[k]) - mean[k]) * scale;
        // For x 2, y 1, channel 1 the interleaved index is (16 + 2) * 3 + 1 = 55 and the planar
        // one 128 + 16 + 2 = 146.
        const size_t at = interleaved ? (size_t{y} * kW + x) * 3 + k : k * size_t{kW} * kH + size_t{y} * kW + x;
        // Multiplies by 2^16, so 1.0 is held as 65536. The largest value of the cases below, (255
        // + 10) * 2 = 530, becomes 34734080 and fits an int32.
        t[at] = int32_t(nearbyint(ldexp(double(v), kPos)));
      }
    }
  return t;
}

// Opens a fresh network for each combination of order, layout, scale and mean, runs the same
// padded frame through it and compares the passthrough output with expected_tensor.
TEST_F(CpuNetSim, TheInputTensorIsTheFrameConvertedExactlyAsTheRecordDeclares) {
  // Means differ per channel and scales from 1, so that each case changes
  // when any one conversion is left out or applied to the wrong channel.
  const struct {
    const char *name;
    bool bgr, interleaved;
    float scale;
    float mean[3];
  } cases[] = {
      {"RGB planar, pixel / 255", false, false, 1.0f / 255.0f, {0, 0, 0}},
      {"RGB planar, ImageNet mean and scale", false, false, 0.017f, {123.675f, 116.28f, 103.53f}},
      {"BGR planar, mean, scale 2", true, false, 2.0f, {-10.0f, 40.0f, 250.0f}},
      {"RGB interleaved, mean, scale 0.5", false, true, 0.5f, {30.0f, 60.0f, 90.0f}},
      {"BGR interleaved, ImageNet mean and scale", true, true, 0.017f, {103.53f, 116.28f, 123.675f}},
      {"BGR interleaved, pixel / 255", true, true, 1.0f / 255.0f, {0, 0, 0}},
  };
  // Six bytes of padding after each row make a conversion that takes the width for the stride read
  // wrong pixels.
  constexpr uint32_t kStride = kW + 6;
  const std::vector<uint8_t> frame = test_frame(kStride);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    NetImage im = passthrough_image(nets_, c.interleaved);
    im.net.channel_order = c.bgr ? ACCEL_SIM_NET_BGR : ACCEL_SIM_NET_RGB;
    im.net.scale = c.scale;
    memcpy(im.net.mean, c.mean, sizeof im.net.mean);
    ASSERT_EQ(open(image_bytes(im, path_)), 0);
    start();
    SimBuffer in("in", uint32_t(frame.size()));
    memcpy(in.bytes(), frame.data(), frame.size());
    VENDOR_AI_BUF rec = input_record(in, kStride, in.size);
    ASSERT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_IN(0), &rec), 0);
    ASSERT_EQ(vendor_ai_net_proc(0), 0);
    const std::vector<int32_t> want = expected_tensor(frame, kStride, c.bgr, c.interleaved, c.scale, c.mean);
    const int32_t *got = output();
    // `first` starts one past the last index to mean that nothing differed; the message below
    // checks it before it indexes either tensor.
    size_t wrong = 0, first = want.size();
    for (size_t i = 0; i < want.size(); ++i) {
      if (abs(got[i] - want[i]) <= 1) continue;  // one unit of 2^-16 for the rounding of a product
      if (wrong++ == 0) first = i;
    }
    EXPECT_EQ(wrong, 0u) << "first at element " << first << ": "
                         << (first < want.size() ? std::to_string(got[first]) + " for " + std::to_string(want[first])
                                                 : "");
    // Frees slot 0 and the work buffer, so the next case can open its own network in the same
    // slot.
    stop_and_close();
  }
}

// Each run checks that every row of the input lies inside its record: the
// luma rows and, after an even number of them, the chroma rows.
TEST_F(CpuNetSim, InputRowsBeyondTheRecordAreRefusedAtEachRun) {
  // A stride of 80 needs 80 * 8 * 3 / 2 = 960 bytes: a record of 960 runs, 959 and the packed 192
  // do not. A stride of 1 << 20 needs 12582912 bytes against a record of 4288.
  const struct {
    const char *name;
    uint32_t stride, size;
    bool runs;
  } cases[] = {
      {"rows packed, record exact", kW, kW * kH * 3 / 2, true},
      {"rows padded, record exact", kW + 64, (kW + 64) * kH * 3 / 2, true},
      {"rows padded, record a byte short", kW + 64, (kW + 64) * kH * 3 / 2 - 1, false},
      {"rows padded, record of packed rows", kW + 64, kW * kH * 3 / 2, false},
      {"rows far apart", 1u << 20, kW * kH * 3 / 2 + 4096, false},
  };
  // One network stays started through all cases. Setting a short record succeeds and only the run
  // refuses it, and stop and close must still work after the refusals.
  ASSERT_EQ(open(image_bytes(passthrough_image(nets_, false), path_)), 0);
  start();
  // 960 + 4096 = 5056 bytes are really allocated, more than any record below declares, so a
  // refusal comes from what the record says and not from the memory behind it.
  SimBuffer in("in", (kW + 64) * kH * 3 / 2 + 4096);
  memset(in.bytes(), 128, in.size);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VENDOR_AI_BUF rec = input_record(in, c.stride, c.size);
    ASSERT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_IN(0), &rec), 0);
    testing::internal::CaptureStderr();
    const HD_RESULT r = vendor_ai_net_proc(0);
    // Ends the capture before the branch, because gtest allows only one stderr capture at a time
    // and the next case starts its own.
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.runs) {
      EXPECT_EQ(r, 0) << err;
      continue;
    }
    EXPECT_EQ(r, HD_ERR_NG);
    const std::string says = "accel_sim: vendor_ai_net_proc: proc_id 0: the input's rows of " +
                             std::to_string(c.stride) + " bytes need " + std::to_string(uint64_t{c.stride} * kH * 3 / 2) +
                             " bytes, the record holds " + std::to_string(c.size);
    EXPECT_NE(err.find(says), std::string::npos) << err;
  }
  stop_and_close();
}

// The record and its sections, by byte offset in the image the writer lays
// out: header, one layer, record, model.
constexpr uint32_t kRecordAt = sizeof(accel_sim_model_header) + sizeof(accel_sim_layer);
// The messages expected below fix the numbers: the header ends at 32, the record lies at 96 and
// takes 64 bytes, so the model starts at 160. A change to any of these structs changes those
// messages too.
constexpr uint32_t kModelAt = kRecordAt + sizeof(accel_sim_cpu_net);

// `change` gets a private copy of the image and of its record. Edits to the header or the length
// go into the bytes, edits to the record into the struct, which the test writes back afterwards.
// `says` is a part of the message expected.
struct BadRecord {
  const char *name;
  std::function<void(std::vector<unsigned char> &, accel_sim_cpu_net &)> change;
  const char *says;
};

uint32_t image_size(const std::vector<unsigned char> &b) { return uint32_t(b.size()); }

// Each entry breaks one rule and, as far as it can, keeps the others, so that the message names
// the rule meant. The offset 0xFFFFFFF0 is there because adding a model's size to it in 32 bits
// would wrap round to a small number and seem to fit.
const BadRecord kBadRecords[] = {
    {"record past the end",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &) {
       // Leaves 16 bytes for a record of 64, so it starts inside the image and ends beyond it.
       const uint32_t at = image_size(b) - 16;
       memcpy(b.data() + offsetof(accel_sim_model_header, cpu_net_offset), &at, 4);
     },
     "the CPU network record (at "},
    {"record inside the layer records",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &) {
       const uint32_t at = sizeof(accel_sim_model_header);
       memcpy(b.data() + offsetof(accel_sim_model_header, cpu_net_offset), &at, 4);
     },
     "the CPU network record (at 32) lies outside the"},
    {"model a byte past the end",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &r) { r.model_size = image_size(b) - r.model_offset + 1; },
     "the CPU network's model ("},
    {"model offset past the end",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &r) { r.model_offset = image_size(b) + 100; },
     "lies outside the"},
    {"model past 4 GiB", [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.model_offset = 0xFFFFFFF0u; },
     "lies outside the"},
    {"model inside the layer records",
     [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.model_offset = sizeof(accel_sim_model_header); },
     "the CPU network's model ("},
    {"model overlapping the record",
     [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.model_offset = kModelAt - 8; },
     "overlaps the CPU network's record (64 bytes at 96)"},
    {"zero-length model", [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.model_size = 0; },
     "the CPU network's model is empty"},
    {"weights beside an ONNX model",
     [](std::vector<unsigned char> &, accel_sim_cpu_net &r) {
       r.weights_offset = kModelAt;
       r.weights_size = 4;
     },
     "an ONNX network has no weights section, this one has 4 bytes"},
    {"Darknet without weights",
     [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.format = ACCEL_SIM_NET_DARKNET; },
     "the CPU network's Darknet weights are empty"},
    {"Darknet weights overlapping the model",
     [](std::vector<unsigned char> &, accel_sim_cpu_net &r) {
       // Takes the last four bytes of the model as weights: they lie inside the image and are not
       // empty, so only the overlap is left to object to.
       r.format = ACCEL_SIM_NET_DARKNET;
       r.weights_offset = r.model_offset + r.model_size - 4;
       r.weights_size = 4;
     },
     "the CPU network's weights (4 bytes at "},
    {"names past the end",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &r) {
       // Four bytes starting two before the end, so the section begins inside the image and runs
       // two bytes past it.
       r.names_offset = image_size(b) - 2;
       r.names_size = 4;
     },
     "the CPU network's output names (4 bytes at "},
    {"names overlapping the model",
     [](std::vector<unsigned char> &, accel_sim_cpu_net &r) {
       r.names_offset = r.model_offset;
       r.names_size = 4;
     },
     "overlaps the CPU network's model"},
    {"names not ending in a NUL",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &r) {
       // The image grows first, which puts the names behind the model where they overlap nothing;
       // the size is read after the insertion, so the offset points at the 'o'.
       b.insert(b.end(), {'o', 'u', 't'});
       r.names_offset = image_size(b) - 3;
       r.names_size = 3;
     },
     "the CPU network's output names do not end in a NUL"},
    {"an empty name",
     [](std::vector<unsigned char> &b, accel_sim_cpu_net &r) {
       // The first NUL ends the name "out" and the second ends a name of no characters, which is
       // why the message counts it as name 2.
       b.insert(b.end(), {'o', 'u', 't', 0, 0});
       r.names_offset = image_size(b) - 5;
       r.names_size = 5;
     },
     "the CPU network's output name 2 is empty"},
    {"bad magic", [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.magic ^= 1; },
     "the CPU network record has a bad magic"},
    {"unknown layout", [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.layout = 2; },
     "unknown channel order or layout"},
    {"scale not finite", [](std::vector<unsigned char> &, accel_sim_cpu_net &r) { r.scale = NAN; },
     "a scale or mean that is not finite"},
};

// Writes one good image, then damages a fresh copy of it for each table entry. Opening has to fail
// with a single line of explanation and leave nothing allocated, and the undamaged image must then
// open in the same slot.
TEST_F(CpuNetSim, MalformedNetworkRecordsAreRefusedAtOpenAndTheSlotTakesTheNext) {
  const std::vector<unsigned char> good = image_bytes(passthrough_image(nets_, false), path_);
  accel_sim_cpu_net record;
  // Copied rather than cast, since a byte offset in a vector promises no alignment for the struct.
  memcpy(&record, good.data() + kRecordAt, sizeof record);
  ASSERT_EQ(record.model_offset, kModelAt) << "the writer's layout this table assumes";
  for (const BadRecord &c : kBadRecords) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bad = good;
    accel_sim_cpu_net r = record;
    c.change(bad, r);
    // Goes in after the change, because a change may have grown the vector and moved its bytes.
    memcpy(bad.data() + kRecordAt, &r, sizeof r);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(bad), HD_ERR_PARAM);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("accel_sim: vendor_ai_net_open: proc_id 0: the model image is not valid: "), std::string::npos)
        << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    // open has already freed its own copy of the image, so a block still counted here would be one
    // the library kept. The counters are added up, as a sum of 0 shows that each of them is 0.
    accel_sim_stats s{};
    accel_sim_get_stats(&s);
    EXPECT_EQ(s.live_blocks + s.live_allocs + s.open_slots, 0u) << "a refused image leaves nothing behind";
    ASSERT_EQ(open(good), 0) << "the slot takes the next image";
    EXPECT_EQ(vendor_ai_net_close(0), 0);
  }
}

}  // namespace
