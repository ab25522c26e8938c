// The YOLO blocks of network descriptors.
#include <json-c/json.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/network/net_fixture.h"
#include "zva/zva.h"

namespace {

// Feeds JSON blocks to hw_network_init_spec_desc and checks either the values stored behind
// net_desc's spec_desc or the exact errors and a null block. Each row of spec_cases() gives a
// network type, the JSON members, the expected errors and a check, and the parameterized SpecDesc
// test runs one row at a time. YOLOv3 rows with a fault inside the block are made by editing one
// piece of a valid block. The lifecycle tests cover a repeated init, releases with nothing to
// release, null arguments and the logged values.
struct Parsed {
  explicit Parsed(const std::string &text) : obj(json_tokener_parse(text.c_str())) {}
  // Also right after a failed parse: json_tokener_parse then gives null, which json_object_put
  // accepts.
  ~Parsed() { json_object_put(obj); }
  json_object *obj;
};

struct SpecCase {
  const char *name;
  int type;
  std::string members;                // inside the top-level object
  // An empty list means the block must be accepted; the test derives the expected result, 0 or -1,
  // from it.
  std::vector<std::string> messages;  // errors, in order
  // Runs for refused blocks too, before the block is released, so it has to suit the outcome the
  // row expects.
  std::function<void(const net_desc &)> check;
};

// The 18 biases form 9 anchor pairs, so mask values 0 to 8 are valid and 9 is the first one
// refused. Rows edit this text by exact match, spaces included, so a change of layout here must be
// carried into their patterns.
const char *kV3Rest =
    R"("outlayer_path_list": [5, 6, 7], "biases": [10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319, 1, 2, 3, 4, 5, 6],
       "mask": [6, 7, 8, 3, 4, 5, 0, 1, 2], "anchors_scale": [32, 16, 8])";

// The comma is added only when head has members, since an empty head would otherwise leave a
// leading comma and invalid JSON.
std::string v3(const std::string &head, const std::string &rest = kV3Rest) {
  return "\"yolov3\": {" + head + (head.empty() ? "" : ", ") + rest + "}";
}
const std::string kV3Head =
    R"("class_num": 80, "mask_group_num": 3, "bottom_num": 3, "nms_threshold": 0.45, "confindence_threshold": 0.5)";

// The members as one JSON object. By reference: GCC 12 warns falsely
// (-Wrestrict) at -O3 on "{" put in front of a temporary string.
std::string object_of(const std::string &members) { return "{" + members + "}"; }

// Changes the first match only. Without a match the text comes back unchanged, so a row with a
// stale pattern tests the valid block and fails on its expected error or value.
std::string replace(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// spec_desc carries no type of its own: this cast fits types 4 and 5 after a successful init, the
// next one type 3.
const YOLO_DESC &yolo(const net_desc &d) { return *static_cast<YOLO_DESC_PARAM *>(d.spec_desc)->desc; }
const YOLOV3_DESC &yolov3(const net_desc &d) { return *static_cast<YOLOV3_DESC_PARAM *>(d.spec_desc)->desc; }

// The type decides which member is read, whatever else the object holds: 3 wants "yolov3", 4
// "yolov5" and 5 "yolov6", while type 1 reads none and succeeds without a block.
std::vector<SpecCase> spec_cases() {
  using test::yolo_member;
  const auto no_block = [](const net_desc &d) { EXPECT_EQ(d.spec_desc, nullptr); };
  const std::string v3_full = v3(kV3Head);
  // Several rows mark the two sides of a limit and belong together. An nms_threshold of integer 0
  // is reported as missing, but 0.0 is accepted; class_num 65535 passes and 65536 does not;
  // bottom_num may be 0 but not 4.
  return {
      {"Yolov5", 4, yolo_member("yolov5", 3, 80, "0.45", "0.25"), {},
       [](const net_desc &d) {
         EXPECT_EQ(yolo(d).bottom_num, 3);
         EXPECT_EQ(yolo(d).class_num, 80);
         EXPECT_FLOAT_EQ(yolo(d).nms_threshold, 0.45f);
         EXPECT_FLOAT_EQ(yolo(d).confindence_threshold, 0.25f);
         // yolo_member is given no output path ids, so the list is expected to stay zero.
         const uint32_t *list = static_cast<YOLO_DESC_PARAM *>(d.spec_desc)->outlayer_path_list;
         EXPECT_EQ(list[0] + list[1] + list[2], 0u);
       }},
      {"Yolov6FloatsAsStringsAndExponents", 5, yolo_member("yolov6", 2, 1, "\"0.5\"", "2.5e-1"), {},
       [](const net_desc &d) {
         EXPECT_FLOAT_EQ(yolo(d).nms_threshold, 0.5f);
         EXPECT_FLOAT_EQ(yolo(d).confindence_threshold, 0.25f);
       }},
      {"Yolov5NamedYolov6", 4, yolo_member("yolov6", 3, 80), {"No yolo specific info in network desc."}, no_block},
      {"Yolov5BottomNumMissing", 4, R"("yolov5": {"class_num": 1, "nms_threshold": 0.4, "confindence_threshold": 0.4})",
       {"No bottom_num."}, no_block},
      {"Yolov5ClassNumAFloat", 4, R"("yolov5": {"bottom_num": 1, "class_num": 1.0, "nms_threshold": 0.4,
         "confindence_threshold": 0.4})", {"No class_num."}, no_block},
      {"Yolov5NmsIntegerZero", 4, yolo_member("yolov5", 3, 80, "0"), {"No nms_threshold."}, no_block},
      {"Yolov5NmsFloatZero", 4, yolo_member("yolov5", 3, 80, "0.0"), {},
       [](const net_desc &d) { EXPECT_EQ(yolo(d).nms_threshold, 0.0f); }},
      {"Yolov5ConfidenceText", 4, yolo_member("yolov5", 3, 80, "0.4", "\"high\""), {"No confindence_threshold."},
       no_block},
      {"Yolov5FourLayers", 4, yolo_member("yolov5", 4, 80), {"yolo bottom_num 4 out of range (0 to 3)."}, no_block},
      {"Yolov5NegativeClasses", 4, yolo_member("yolov5", 3, -2), {"yolo class_num -2 out of range."}, no_block},
      // class_num + 5 and + 4 must stay inside int32 wherever the decoders use them.
      {"Yolov5MostClasses", 4, yolo_member("yolov5", 3, 65535), {},
       [](const net_desc &d) { EXPECT_EQ(yolo(d).class_num, 65535); }},
      {"Yolov6ClassesPastTheBound", 5, yolo_member("yolov6", 3, 65536), {"yolo class_num 65536 out of range."},
       no_block},
      {"Yolov5HugeClasses", 4, yolo_member("yolov5", 3, 2147483647), {"yolo class_num 2147483647 out of range."},
       no_block},
      {"Yolov5NoLayers", 4, yolo_member("yolov5", 0, 80), {}, [](const net_desc &d) { EXPECT_EQ(yolo(d).bottom_num, 0); }},
      {"Yolov3", 3, v3_full, {},
       [](const net_desc &d) {
         const YOLOV3_DESC &v = yolov3(d);
         EXPECT_EQ(v.class_num, 80);
         EXPECT_EQ(v.bottom_num, 3);
         EXPECT_EQ(v.mask_group_num, 3);
         // The JSON has no anchor_num, and its absence is no error: the field stays 0.
         EXPECT_EQ(v.anchor_num, 0);
         EXPECT_FLOAT_EQ(v.nms_threshold, 0.45f);
         EXPECT_FLOAT_EQ(v.confindence_threshold, 0.5f);
         EXPECT_EQ(std::vector<int32_t>(v.biases, v.biases + 18),
                   (std::vector<int32_t>{10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319, 1, 2, 3, 4, 5, 6}));
         EXPECT_EQ(std::vector<int32_t>(v.mask, v.mask + 9), (std::vector<int32_t>{6, 7, 8, 3, 4, 5, 0, 1, 2}));
         EXPECT_EQ(std::vector<int32_t>(v.anchors_scale, v.anchors_scale + 3), (std::vector<int32_t>{32, 16, 8}));
         const uint32_t *list = static_cast<YOLOV3_DESC_PARAM *>(d.spec_desc)->outlayer_path_list;
         EXPECT_EQ(std::vector<uint32_t>(list, list + 3), (std::vector<uint32_t>{5, 6, 7}));
       }},
      {"Yolov3Missing", 3, yolo_member("yolov5", 3, 80), {"No yolov3 specific info in network desc."}, no_block},
      {"Yolov3NmsIntegerZero", 3, v3(replace(kV3Head, "0.45", "0")), {"No nms_thresh."}, no_block},
      {"Yolov3MaskGroupMissing", 3, v3(replace(kV3Head, "\"mask_group_num\": 3, ", "")), {"No mask_group_num."},
       no_block},
      {"Yolov3MaskOfEight", 3, v3(kV3Head, replace(kV3Rest, "[6, 7, 8, 3,", "[7, 8, 3,")),
       {"mask length not equal: 9.", "load mask failed."}, no_block},
      {"Yolov3BiasesMissing", 3, v3(kV3Head, replace(kV3Rest, "\"biases\"", "\"biasez\"")),
       {"No biases.", "load biases failed."}, no_block},
      {"Yolov3PathsNotArray", 3, v3(kV3Head, replace(kV3Rest, "[5, 6, 7]", "5")),
       {"object outlayer_path_list not array.", "load outlayer_path_list failed."}, no_block},
      {"Yolov3ScalesOfFour", 3, v3(kV3Head, replace(kV3Rest, "[32, 16, 8]", "[32, 16, 8, 4]")),
       {"anchors_scale length not equal: 3.", "load anchors_scale failed."}, no_block},
      {"Yolov3BiasOfLettersIsZero", 3, v3(kV3Head, replace(kV3Rest, "[10, 14,", "[\"ten\", 14,")), {},
       [](const net_desc &d) {
         // Text in an integer array reads as 0 without an error and leaves its neighbours alone,
         // unlike a threshold of letters, which is refused.
         EXPECT_EQ(yolov3(d).biases[0], 0);
         EXPECT_EQ(yolov3(d).biases[1], 14);
       }},
      {"Yolov3FourLayers", 3, v3(replace(kV3Head, "\"bottom_num\": 3", "\"bottom_num\": 4")),
       {"yolov3 bottom_num 4 out of range (0 to 3)."}, no_block},
      {"Yolov3NegativeClasses", 3, v3(replace(kV3Head, "\"class_num\": 80", "\"class_num\": -1")),
       {"yolov3 class_num -1 out of range."}, no_block},
      {"Yolov3MostClasses", 3, v3(replace(kV3Head, "\"class_num\": 80", "\"class_num\": 65535")), {},
       [](const net_desc &d) { EXPECT_EQ(yolov3(d).class_num, 65535); }},
      {"Yolov3HugeClasses", 3, v3(replace(kV3Head, "\"class_num\": 80", "\"class_num\": 2147483647")),
       {"yolov3 class_num 2147483647 out of range."}, no_block},
      {"Yolov3TwoMaskGroups", 3, v3(replace(kV3Head, "\"mask_group_num\": 3", "\"mask_group_num\": 2")),
       {"yolov3 mask_group_num 2 not supported (only 3)."}, no_block},
      {"Yolov3MaskPastBiases", 3, v3(kV3Head, replace(kV3Rest, "0, 1, 2]", "0, 1, 9]")),
       {"yolov3 mask 9 indexes past the 9 anchors of biases."}, no_block},
      {"SsdHasNoBlock", 1, yolo_member("yolov5", 3, 80), {}, no_block},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SpecCase; failures then show the row's name.
void PrintTo(const SpecCase &c, std::ostream *os) { *os << c.name; }

class SpecDesc : public testing::TestWithParam<SpecCase> {
 protected:
  test::DebugLogOn log_{1};
};

TEST_P(SpecDesc, ReadsTheBlockOrRefusesIt) {
  const SpecCase &c = GetParam();
  Parsed json(object_of(c.members));
  // Stops at a typing mistake in the row's own JSON, which would otherwise look like a refusal by
  // the library.
  ASSERT_NE(json.obj, nullptr);
  // Zeroed so that it starts without a block, because init refuses a descriptor that already has
  // one.
  net_desc d{};
  d.type = c.type;
  test::StdoutCapture out;
  const int result = hw_network_init_spec_desc(json.obj, &d);
  // The level filter keeps the errors and drops the report of values read, which an accepted block
  // also logs.
  EXPECT_EQ(test::zva_messages_at(out.text(), 2), c.messages);
  EXPECT_EQ(result, c.messages.empty() ? 0 : -1);
  c.check(d);
  // Releasing without a block logs a message of its own, so refused rows skip it; the null check
  // after it covers both outcomes.
  if (d.spec_desc != nullptr) hw_network_deinit_spec_desc(&d);
  EXPECT_EQ(d.spec_desc, nullptr);
}

// The row name becomes the end of the test name, as in
// Blocks/SpecDesc.ReadsTheBlockOrRefusesIt/Yolov5, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Blocks, SpecDesc, testing::ValuesIn(spec_cases()),
                         [](const testing::TestParamInfo<SpecCase> &info) { return std::string(info.param.name); });

TEST(SpecDescLifecycle, SecondInitAndReleaseWithoutBlock) {
  test::DebugLogOn log(1);
  Parsed json(object_of(test::yolo_member("yolov5", 1, 1)));
  net_desc d{};
  d.type = NET_TYPE_YOLOV5;
  ASSERT_EQ(hw_network_init_spec_desc(json.obj, &d), 0);
  {
    test::StdoutCapture out;
    // The refused second init must leave the first block in place: the release after this scope
    // still finds it, and only the one after that reports nothing to release.
    EXPECT_EQ(hw_network_init_spec_desc(json.obj, &d), -1);
    EXPECT_EQ(test::zva_messages(out.text()), std::vector<std::string>{"platform specific info is already loaded."});
  }
  hw_network_deinit_spec_desc(&d);
  test::StdoutCapture out;
  hw_network_deinit_spec_desc(&d);
  EXPECT_EQ(hw_network_init_spec_desc(nullptr, &d), -1);
  hw_network_deinit_spec_desc(nullptr);
  // One capture holds three calls in order: the release without a block, the init with null JSON
  // and the release of a null descriptor. The line breaks are part of the last two messages.
  EXPECT_EQ(test::zva_messages(out.text()),
            (std::vector<std::string>{"No platform specific info.", "Invalid args\n", "Invalid args\n"}));
}

TEST(SpecDescLifecycle, ReportsTheValuesRead) {
  test::DebugLogOn log(1);
  // 0.5 and 0.25 are exact in binary, so their six printed decimals involve no rounding.
  Parsed json(object_of(test::yolo_member("yolov6", 2, 7, "0.5", "0.25")));
  net_desc d{};
  d.type = NET_TYPE_YOLOV6;
  test::StdoutCapture out;
  ASSERT_EQ(hw_network_init_spec_desc(json.obj, &d), 0);
  EXPECT_EQ(test::zva_messages(out.text()),
            (std::vector<std::string>{"yolo bottom_num: 2.", "yolo class_num: 7.", "yolo nms_threshold: 0.500000.",
                                      "yolo confindence_threshold: 0.250000."}));
  hw_network_deinit_spec_desc(&d);
}

}  // namespace
