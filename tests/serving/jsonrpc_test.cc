#include "serving/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory {
namespace {

TEST(PrintID, WritesEveryKindAsItsKeyText) {
  const struct {
    const char* ID;
    const char* Printed;
  } kCases[] = {
      {R"("abc")", "abc"},
      {"7", "7"},
      {"7.0", "7"},
      {"-0.0001", "-0.0001"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"0.000015", "1.5e-05"},
      {"1e400", "+Inf"},
      {"-1e400", "-Inf"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"([1,"a",[2,null]])", "[1 a [2 <nil>]]"},
      {"{}", "map[]"},
      {R"({"b":2,"a":{"d":[1],"c":true}})", "map[a:map[c:true d:[1]] b:2]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(printID(json::parse(c.ID)), c.Printed);
  }
}

TEST(PrintID, PrintsIdsNestedToTheReadersDepthLimit) {
  const std::string arrays = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  std::string objects;
  std::string objectsPrinted;
  for (std::size_t i = 0; i < kMaxJSONDepth; ++i) {
    objects += R"({"a":)";
    objectsPrinted += "map[a:";
  }
  objects += "1" + std::string(kMaxJSONDepth, '}');
  objectsPrinted += "1" + std::string(kMaxJSONDepth, ']');
  Result<json::value> deepArrays = parseJSON(arrays);
  Result<json::value> deepObjects = parseJSON(objects);
  ASSERT_TRUE(deepArrays && deepObjects);
  EXPECT_EQ(printID(*deepArrays), arrays);
  EXPECT_EQ(printID(*deepObjects), objectsPrinted);
}

}  // namespace
}  // namespace quillory
