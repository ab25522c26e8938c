// Reading network descriptors and their YOLO blocks into the network table.
#include <ctype.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace {

// The network id that most tests here load. It needs a model path, and the fixed table gives one
// to ids 2, 3, 7 and 21 only.
constexpr uint32_t kNet = 2;

// Every `from` in text written as `to`. Built by appending: GCC 12 warns
// falsely (-Wrestrict) at -O3 on std::string::replace here.
std::string replace_all(const std::string &text, const std::string &from, const char *to) {
  // Each pass copies the text between two matches, then to, and moves done past the match, so
  // inserted text is not searched again. With from = "ab" and to = "@", "xabyab" becomes "x@y@".
  // from must not be empty, since done advances by its length.
  std::string out;
  size_t done = 0;
  for (size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size()) {
    out.append(text, done, at - done);
    out += to;
  }
  out.append(text, done);
  return out;
}

// Writes every printed address ("0x" and hex digits) as "@P".
std::string mask_addresses(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "0x") == 0) {
      size_t j = i + 2;
      while (j < text.size() && isxdigit(static_cast<unsigned char>(text[j]))) ++j;
      // At least one hex digit has to follow: "at 0x1f." becomes "at @P.", while a bare "0x" is
      // copied as it stands.
      if (j > i + 2) {
        out += "@P";
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Writes a default model for kNet before each test and leaves the descriptor to the test, so the
// descriptor is what varies between them.
class Descriptor : public test::NetworkLayerTest<> {
 protected:
  void SetUp() override {
    NetworkLayerTest::SetUp();
    root_.write_model(kNet, test::SimModel{});
  }

  // Loads kNet and returns its messages at or above min_level, with the
  // descriptor path written "@" and printed addresses "@P".
  std::vector<std::string> load(int *result, unsigned min_level = 2) {
    test::StdoutCapture out;
    *result = network_load(kNet);
    std::vector<std::string> messages = test::zva_messages_at(out.text(), min_level);
    // The path goes first: masking addresses before it could change a path that contains "0x", and
    // the search would then miss it.
    for (std::string &m : messages) m = mask_addresses(replace_all(m, root_.desc_path(kNet), "@"));
    return messages;
  }

  test::DebugLogOn log_{1};
  test::ModelRoot root_;
};

using Pairs = std::vector<std::pair<int, int>>;

// Expected field values as the table holds them after narrowing, with pairs as (label, id) in file
// order.
struct Stored {
  int width, height, version, quant, type, framework;
  Pairs pairs;
};
// A refused descriptor is wiped to zero, framework included; an accepted one that names no
// framework gets 1 there instead.
const Stored kCleared = {0, 0, 0, 0, 0, 0, {}};

struct DescCase {
  const char *name;
  std::string json;
  std::vector<std::string> messages;  // warnings and errors, in order
  Stored stored;
};

const std::string kFailed = "load desc for network 2 failed.";
const std::string kSpecFailed = "load platform specific desc failed.";

// Width and height are required: if one is missing or unreadable, the descriptor is dropped.
// Version and quant only draw a warning and read as 0, an unknown type reads as 0 and an unknown
// framework as 1. A number may be an integer or a string of digits with an optional sign; "64x",
// "" and 640.0 do not count.
std::vector<DescCase> desc_cases() {
  using test::desc_json;
  // Pairs are formed by position: label 0 with id 0, label 2 with id 1, label 5 with id 9.
  const std::string labels3 = "\"class_labels\": [0, 2, 5], \"class_ids\": [0, 1, 9]";
  // Values are cut to the width of their field: 70000 - 65536 = 4464 for the width, 300 - 256 = 44
  // for the version, and version -1 reads as 255. 4294967936 is 2^32 + 640 and is refused instead
  // of becoming 640. The class map takes 1 to 13 pairs with ids 0 to 12; a wrong count or id fails
  // the whole descriptor, while a missing or non-array list just leaves the map out. An element
  // that is not an integer repeats the one before it, so [3, "x"] gives 3 and 3.
  return {
      {"Complete", desc_json(640, 384, "SSD", labels3), {}, {640, 384, 2, 1, 1, 1, {{0, 0}, {2, 1}, {5, 9}}}},
      {"OnlySizes", R"({"input_width": 320, "input_height": 240})",
       {"No version in desc @.", "No quant in desc @."}, {320, 240, 0, 1, 0, 1, {}}},
      {"DigitStrings", R"({"input_width": "640", "input_height": "+384", "version": "-1", "quant": "007"})", {},
       {640, 384, 255, 7, 0, 1, {}}},
      {"OutOfRangeKeepsLowBits", R"({"input_width": 70000, "input_height": 65920, "version": 300, "quant": 257})", {},
       {4464, 384, 44, 1, 0, 1, {}}},
      {"WidthMissing", R"({"input_height": 384})", {"No input width in desc @.", kFailed}, kCleared},
      {"WidthAFloat", R"({"input_width": 640.0, "input_height": 384})", {"No input width in desc @.", kFailed}, kCleared},
      {"WidthNotDigits", R"({"input_width": "64x", "input_height": 384})", {"No input width in desc @.", kFailed},
       kCleared},
      {"WidthBeyond32Bits", R"({"input_width": 4294967936, "input_height": 384})",
       {"No input width in desc @.", kFailed}, kCleared},
      {"HeightMissing", R"({"input_width": 640})", {"No input height in desc @.", kFailed}, kCleared},
      {"HeightEmptyString", R"({"input_width": 640, "input_height": ""})", {"No input height in desc @.", kFailed},
       kCleared},
      {"VersionAString", R"({"input_width": 8, "input_height": 8, "version": "two", "quant": 3})",
       {"No version in desc @."}, {8, 8, 0, 3, 0, 1, {}}},
      {"TypeByPrefix", desc_json(8, 8, "YOLOV6lite", test::yolo_member("yolov6", 1, 2)), {}, {8, 8, 2, 1, 5, 1, {}}},
      {"TypeLowerCase", desc_json(8, 8, "ssd"), {}, {8, 8, 2, 1, 0, 1, {}}},
      {"TypeNotAString", desc_json(8, 8, "", "\"type\": 4"), {}, {8, 8, 2, 1, 0, 1, {}}},
      {"DarknetIsNotYolov2", desc_json(8, 8, "DARKNET_YOLOV2"), {}, {8, 8, 2, 1, 8, 1, {}}},
      {"FrameworkTensorflow", R"({"input_width": 8, "input_height": 8, "version": 1, "quant": 1,
         "framework": "TENSORFLOW2"})", {}, {8, 8, 1, 1, 0, 2, {}}},
      {"FrameworkOther", R"({"input_width": 8, "input_height": 8, "version": 1, "quant": 1, "framework": "ONNX"})", {},
       {8, 8, 1, 1, 0, 1, {}}},
      {"ThirteenPairs", desc_json(8, 8, "", "\"class_labels\": [0,1,2,3,4,5,6,7,8,9,10,11,12], "
                                           "\"class_ids\": [12,11,10,9,8,7,6,5,4,3,2,1,0]"),
       {}, {8, 8, 2, 1, 0, 1, {{0, 12}, {1, 11}, {2, 10}, {3, 9}, {4, 8}, {5, 7}, {6, 6}, {7, 5}, {8, 4}, {9, 3},
                               {10, 2}, {11, 1}, {12, 0}}}},
      {"FourteenLabels", desc_json(8, 8, "", "\"class_labels\": [0,1,2,3,4,5,6,7,8,9,10,11,12,13], "
                                            "\"class_ids\": [0,1,2,3,4,5,6,7,8,9,10,11,12,0]"),
       {"Label and id num not match in desc @P.", kFailed}, kCleared},
      {"LengthsDiffer", desc_json(8, 8, "", "\"class_labels\": [0, 1, 2], \"class_ids\": [0, 1]"),
       {"Label and id num not match in desc @P.", kFailed}, kCleared},
      {"EmptyMap", desc_json(8, 8, "", "\"class_labels\": [], \"class_ids\": []"),
       {"Label and id num not match in desc @P.", kFailed}, kCleared},
      {"ClassId13", desc_json(8, 8, "", "\"class_labels\": [0, 1], \"class_ids\": [0, 13]"),
       {"Invalid id 13 in desc class_ids.", kFailed}, kCleared},
      {"ClassIdNegative", desc_json(8, 8, "", "\"class_labels\": [0], \"class_ids\": [-1]"),
       {"Invalid id -1 in desc class_ids.", kFailed}, kCleared},
      {"ClassIdAsDigits", desc_json(8, 8, "", "\"class_labels\": [\"7\"], \"class_ids\": [\"12\"]"), {},
       {8, 8, 2, 1, 0, 1, {{7, 12}}}},
      {"LabelLowByte", desc_json(8, 8, "", "\"class_labels\": [300], \"class_ids\": [3]"), {},
       {8, 8, 2, 1, 0, 1, {{44, 3}}}},
      {"NonIntegerKeepsPrevious", desc_json(8, 8, "", "\"class_labels\": [3, \"x\"], \"class_ids\": [1, null]"), {},
       {8, 8, 2, 1, 0, 1, {{3, 1}, {3, 1}}}},
      {"IdsMissing", desc_json(8, 8, "", "\"class_labels\": [1]"), {}, {8, 8, 2, 1, 0, 1, {}}},
      {"LabelsNotArray", desc_json(8, 8, "", "\"class_labels\": {\"a\": 1}, \"class_ids\": [1]"), {},
       {8, 8, 2, 1, 0, 1, {}}},
      {"NotJson", "{\"input_width\": 8,", {"Load desc json from file @ failed.", kFailed}, kCleared},
      {"NotAnObject", "[1, 2, 3]", {"No input width in desc @.", kFailed}, kCleared},
  };
}

void PrintTo(const DescCase &c, std::ostream *os) { *os << c.name; }

// Adds the parameter to the plain fixture, so that the TEST_F tests below can go on using
// Descriptor without one.
class DescriptorTable : public Descriptor, public testing::WithParamInterface<DescCase> {};

TEST_P(DescriptorTable, StoresValuesAndReports) {
  const DescCase &c = GetParam();
  root_.write_desc(kNet, c.json);
  int result = -1;
  EXPECT_EQ(load(&result), c.messages);
  EXPECT_EQ(result, 0) << "the model goes onto the accelerator whatever the descriptor said";
  const net_desc *d = network_desc_entry(kNet);
  EXPECT_EQ(d->input_width, c.stored.width);
  EXPECT_EQ(d->input_height, c.stored.height);
  EXPECT_EQ(d->version, c.stored.version);
  EXPECT_EQ(d->quant, c.stored.quant);
  EXPECT_EQ(d->type, c.stored.type);
  EXPECT_EQ(d->framework, c.stored.framework);
  Pairs pairs;
  // cls_map is a flat array of cls_num pairs: the label at 2 * i, the class id at 2 * i + 1.
  for (uint32_t i = 0; i < d->cls_num; ++i) pairs.emplace_back(d->cls_map[2 * i], d->cls_map[2 * i + 1]);
  EXPECT_EQ(pairs, c.stored.pairs);
  // No pairs means no map: the pointer must be null, not an empty block.
  EXPECT_EQ(d->cls_map == nullptr, c.stored.pairs.empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, DescriptorTable, testing::ValuesIn(desc_cases()),
                         [](const testing::TestParamInfo<DescCase> &info) { return std::string(info.param.name); });

// Level 1 shows how defaults are announced. The type name is matched with case, so "yolov5" is
// unknown and stored as 0.
TEST_F(Descriptor, InformationMessagesOfDefaults) {
  root_.write_desc(kNet, R"({"input_width": 8, "input_height": 8, "version": 1, "quant": 1, "type": "yolov5"})");
  int result = -1;
  const auto info = load(&result, 1);
  const std::vector<std::string> expected = {"start load desc of network 2",
                                             "Unknown network type yolov5.",
                                             "No framework in desc @.",
                                             "No class label-id map in desc @P.",
                                             "Desc @ load success.",
                                             "Width: 8.",
                                             "Height: 8.",
                                             "version 1.",
                                             "quant 1.",
                                             "Type: 0.",
                                             "Framework: 1.",
                                             "Cls_num: 0."};
  // Only the leading messages are compared, because loading the model may add its own after them;
  // the size check keeps the range within info.
  ASSERT_GE(info.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + expected.size()), expected);
}

TEST_F(Descriptor, PairsAreReportedInOrder) {
  root_.write_desc(kNet, test::desc_json(8, 8, "SSD", "\"class_labels\": [4, 1], \"class_ids\": [2, 0]"));
  int result = -1;
  const auto info = load(&result, 1);
  const auto at = std::find(info.begin(), info.end(), "Cls_num: 2.");
  ASSERT_NE(at, info.end());
  // Three entries from at onwards are needed before at[1] and at[2] may be read.
  ASSERT_GE(info.end() - at, 3);
  EXPECT_EQ(at[1], "(4, 2)");
  EXPECT_EQ(at[2], "(1, 0)");
}

// The model still loads, which is why network_get_desc returns an entry here, with its width at
// zero.
TEST_F(Descriptor, MissingFileFailsTheDescriptorOnly) {
  int result = -1;
  EXPECT_EQ(load(&result), (std::vector<std::string>{"Load desc json from file @ failed.", kFailed}));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(network_get_desc(kNet)->input_width, 0);
}

// The order matters: load, delete the file, load again, unload, load. With the file gone, the
// later successes must come from the descriptor already in the table.
TEST_F(Descriptor, IsReadOnceAndKeptAcrossUnload) {
  root_.write_desc(kNet, test::desc_json(640, 384, "SSD"));
  int result = -1;
  load(&result);
  ASSERT_EQ(result, 0);
  std::remove(root_.desc_path(kNet).c_str());

  auto info = load(&result, 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(info, (std::vector<std::string>{"Network 2 desc already loaded.", "network 2 is already loaded."}));

  ASSERT_EQ(network_unload(kNet), 0);
  // After the unload the model is loaded anew and may print more, so just the first message is
  // compared.
  info = load(&result, 1);
  EXPECT_EQ(result, 0);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0], "Network 2 desc already loaded.");
  EXPECT_EQ(network_get_desc(kNet)->input_width, 640);
}

// A descriptor of width 0 counts as not held and is read again by the next
// load, but not while its network is loaded: the network's buffers were made
// for the type it had then, whatever the file says now.
TEST_F(Descriptor, IsNotReadAgainWhileItsNetworkIsLoaded) {
  root_.write_desc(kNet, test::desc_json(0, 8, "SSD"));
  int result = -1;
  load(&result);
  ASSERT_EQ(result, 0);
  // A changed type makes a second read visible: it would turn SSD into YOLOV5 and set spec_desc.
  root_.write_desc(kNet, test::desc_json(0, 8, "YOLOV5", test::yolo_member("yolov5", 1, 2)));
  auto info = load(&result, 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(info, (std::vector<std::string>{"Network 2 desc already loaded.", "network 2 is already loaded."}));
  ASSERT_EQ(network_get_desc(kNet)->type, NET_TYPE_SSD);
  EXPECT_EQ(network_get_desc(kNet)->spec_desc, nullptr);

  zva_buffer in{};
  in.size = 64;
  ASSERT_EQ(zva_alloc_buffer(&in), 0);  // accelerator memory: given to the network as it is
  float floats[64] = {};
  zva_buffer out{floats, 0, 0, sizeof floats, 0};
  EXPECT_EQ(network_forward(kNet, &in, &out), 0);
  zva_free_buffer(&in);

  // Unloaded, the network takes the file as it is now.
  ASSERT_EQ(network_unload(kNet), 0);
  // The entry of width 0 no longer counts as held, so this load reads the new file.
  load(&result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(network_get_desc(kNet)->type, NET_TYPE_YOLOV5);
  // A YOLOv5 network gets its float buffers at load time, so their presence shows that the load
  // used the new type.
  EXPECT_NE(hw_network_entry(kNet)->conf_loc_layer_float, nullptr);
}

// Id 0 has no path in the fixed table, so both the descriptor and the model fail; it is the
// model's failure that makes the result -1.
TEST_F(Descriptor, IdWithoutModelFileFailsInTheAcceleratorLayer) {
  test::StdoutCapture out;
  EXPECT_EQ(network_load(0), -1);
  EXPECT_EQ(test::zva_messages_at(out.text(), 2),
            (std::vector<std::string>{"Get network 0 path failed.", "load desc for network 0 failed.",
                                      "load model failed.\n"}));
}

// 34 is the first id past the valid range. The capture spans both calls, so their messages form
// one list in call order.
TEST_F(Descriptor, IdAbove33IsRefused) {
  test::StdoutCapture out;
  EXPECT_EQ(network_load(34), -1);
  EXPECT_EQ(network_get_desc(34), nullptr);
  EXPECT_EQ(test::zva_messages_at(out.text(), 2),
            (std::vector<std::string>{"Invalid args.", "load desc for network 34 failed.", "invalid network id.",
                                      "Invalid args."}));
}

TEST_F(Descriptor, DescOfANetworkNotLoadedIsNull) {
  test::StdoutCapture out;
  EXPECT_EQ(network_get_desc(3), nullptr);
  EXPECT_EQ(test::zva_messages_at(out.text(), 2), std::vector<std::string>{"Network 3 not load."});
}

TEST(ModelPaths, FixedTableOfIds) {
  ASSERT_EQ(network_set_model_root(""), 0);
  const std::vector<std::pair<uint32_t, std::string>> table = {{2, "/config/obj_detection.bin"},
                                                               {3, "/config/vehicle_detection.bin"},
                                                               {7, "/etc/plugins/obj_detection.bin"},
                                                               {21, "/etc/plugins/pcls.bin"}};
  // Runs past 33, the highest valid id, so that refused ids are covered along with the gaps in the
  // table.
  for (uint32_t id = 0; id < 40; ++id) {
    std::string want;
    for (const auto &[tid, path] : table) want = tid == id ? path : want;
    const char *path = hw_network_model_path(id);
    // A null path is turned into an empty string first, since std::string cannot be built from
    // null.
    EXPECT_EQ(path != nullptr ? std::string(path) : "", want) << id;
  }
}

}  // namespace
