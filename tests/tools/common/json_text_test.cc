// The tools' JSON lines: strings escaped, numbers short, nothing a JSON
// reader refuses.
#include <math.h>

#include <string>

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace {

TEST(JsonText, EscapesWhatAStringLiteralCannotHold) {
  EXPECT_EQ(tools::json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(tools::json_string(std::string("tab\there\nnul") + '\0'), "\"tab\\u0009here\\u000anul\\u0000\"");
  EXPECT_EQ(tools::json_string("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"") << "UTF-8 passes as it is";
}

TEST(JsonText, WritesNumbersWithoutTrailingZerosAndNullForNonNumbers) {
  // Rounding comes first, then trailing zeros go: 168.72104 at 4 decimals is 168.7210, written
  // 168.721. -0.00001 rounds to a negative zero, which must lose its sign as well.
  struct Case {
    double value;
    int decimals;
    const char *text;
  } cases[] = {{0.6, 4, "0.6"},   {1.0, 4, "1"},        {168.72104, 4, "168.721"}, {-0.00001, 4, "0"},
               {-2.5, 1, "-2.5"}, {12345, 0, "12345"}, {NAN, 4, "null"},         {INFINITY, 2, "null"}};
  for (const Case &c : cases) {
    EXPECT_EQ(tools::JsonLine().field("v", c.value, c.decimals).text(), std::string("{\"v\":") + c.text + "}\n")
        << c.value;
  }
}

TEST(JsonText, KeepsTheOrderOfFieldsAndNestsObjects) {
  const std::string line = tools::JsonLine()
                               .field("file", "a.png")
                               .field("face", 2)
                               .field("size", std::vector<double>{112, 96}, 0)
                               .field("scores", tools::JsonLine().field("pose", 68L).field("size", 20L))
                               .text();
  // text() ends a line with a newline, but the nested object must appear without one, or the
  // record would span two lines.
  EXPECT_EQ(line, "{\"file\":\"a.png\",\"face\":2,\"size\":[112,96],\"scores\":{\"pose\":68,\"size\":20}}\n");
  EXPECT_EQ(tools::JsonLine().field("empty", std::vector<double>{}, 2).text(), "{\"empty\":[]}\n");
}

}  // namespace
