// The libjson accessors over json-c.
#include "libjson.h"

#include <json-c/json.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Parses in the constructor and frees the root when the scope ends, so members looked up through
// obj must not be used after the Doc is gone. Malformed text leaves obj null, which the table loop
// asserts against before using it.
struct Doc {
  explicit Doc(const char *text) : obj(json_tokener_parse(text)) {}
  ~Doc() { jso_free_obj(obj); }
  json_object *obj;
};

struct IntCase {
  const char *json;
  bool ok;
  int value;
};

TEST(Libjson, IntegersAndDigitStrings) {
  // The pairs around 2147483647 pin the int range: that value is accepted, while one more is
  // refused both as a number and as a digit string. The lowest value is spelled -2147483647 - 1
  // because 2147483648 does not fit in an int literal.
  const IntCase cases[] = {
      {"5", true, 5},          {"-7", true, -7},         {"\"640\"", true, 640},     {"\"+12\"", true, 12},
      {"\"-0\"", true, 0},     {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0}, {"\"2147483648\"", false, 0}, {"\"12a\"", false, 0}, {"\"\"", false, 0},
      {"\"+\"", false, 0},     {"\" 5\"", false, 0},     {"1.0", false, 0},          {"true", false, 0},
      {"null", false, 0},      {"[1]", false, 0},        {"18446744073709551615", false, 0},
  };
  for (const IntCase &c : cases) {
    Doc doc((std::string("{\"k\": ") + c.json + "}").c_str());
    ASSERT_NE(doc.obj, nullptr) << c.json;
    // 99 is no expected result, so the check below also proves that a refused value leaves the
    // output untouched.
    int v = 99;
    EXPECT_EQ(jso_obj_get_int(doc.obj, "k", &v) == 0, c.ok) << c.json;
    EXPECT_EQ(v, c.ok ? c.value : 99) << c.json;
    // v is not reset here, so this compares only the status of the two ways to the same member.
    EXPECT_EQ(jso_get_int(jso_obj_get(doc.obj, "k"), &v) == 0, c.ok) << c.json;
  }
  Doc doc("{\"k\": 1}");
  int v = 0;
  EXPECT_NE(jso_obj_get_int(doc.obj, "missing", &v), 0);
  EXPECT_NE(jso_obj_get_int(nullptr, "k", &v), 0);
  EXPECT_NE(jso_obj_get_int(doc.obj, nullptr, &v), 0);
}

TEST(Libjson, FloatsNeedAFractionOrAString) {
  const struct {
    const char *json;
    bool ok;
    double value;
  } cases[] = {{"0.5", true, 0.5},   {"0.0", true, 0.0},       {"2.5e-1", true, 0.25}, {"\"0.45\"", true, 0.45},
               {"\"1e3\"", true, 1e3}, {"0", false, 0},        {"\"nan\"", false, 0},  {"\"inf\"", false, 0},
               {"\"0.5x\"", false, 0}, {"\"\"", false, 0},     {"null", false, 0}};
  // A plain 0 is refused while 0.0 passes, so it is the written form that decides, not the numeric
  // value.
  for (const auto &c : cases) {
    Doc doc((std::string("{\"k\": ") + c.json + "}").c_str());
    double v = -1;
    EXPECT_EQ(jso_obj_get_double(doc.obj, "k", &v) == 0, c.ok) << c.json;
    EXPECT_EQ(v, c.ok ? c.value : -1) << c.json;
  }
}

TEST(Libjson, StringsArraysAndMembers) {
  Doc doc(R"({"s": "YOLOV5", "n": 3, "a": [4, "x", 6], "o": {"i": 1}})");
  EXPECT_STREQ(jso_obj_get_string_origin(doc.obj, "s"), "YOLOV5");
  // The number is not turned into text: a member that isn't a string gives null, just like a
  // missing one.
  EXPECT_EQ(jso_obj_get_string_origin(doc.obj, "n"), nullptr);
  EXPECT_EQ(jso_obj_get_string_origin(doc.obj, "none"), nullptr);
  json_object *a = jso_obj_get(doc.obj, "a");
  EXPECT_TRUE(jso_is_array(a));
  EXPECT_FALSE(jso_is_array(jso_obj_get(doc.obj, "o")));
  EXPECT_FALSE(jso_is_array(nullptr));
  EXPECT_EQ(jso_array_length(a), 3);
  EXPECT_EQ(jso_array_length(jso_obj_get(doc.obj, "o")), 0);
  int v = 0;
  EXPECT_EQ(jso_get_int(jso_array_get_idx(a, 2), &v), 0);
  EXPECT_EQ(v, 6);
  // Element 1 is the string "x": it exists, but it isn't a digit string.
  EXPECT_NE(jso_get_int(jso_array_get_idx(a, 1), &v), 0);
  EXPECT_EQ(jso_array_get_idx(a, 3), nullptr);
  EXPECT_EQ(jso_array_get_idx(a, -1), nullptr);
  EXPECT_EQ(jso_obj_get(a, "s"), nullptr) << "an array has no members";
}

TEST(Libjson, FileThatCannotBeReadGivesNoValue) {
  EXPECT_EQ(json_object_from_file("/nonexistent/dir/file.dsc"), nullptr);
  jso_free_obj(nullptr);
}

}  // namespace
