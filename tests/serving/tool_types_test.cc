/*
 * Checks how a tool definition is written as JSON and how handlers read single arguments from a
 * call. The argument tests build a request from JSON text and pass it to stringArgument or
 * booleanArgument, which give a plain value for every input here, whatever its type.
 */
#include "serving/tool_types.h"

#include <gtest/gtest.h>

namespace quillory {
namespace {

// A JSON null leaves Arguments unset, the same state a call without arguments has.
CallToolRequest withArguments(const char* arguments) {
  CallToolRequest request;
  json::value v = json::parse(arguments);
  if (!v.is_null()) request.Arguments = v;
  return request;
}

// Properties come out sorted by name, but required keeps declaration order: title stays ahead of
// collection_id there. The optional publish is left out of required, and a parameter without a
// Kind is a string.
TEST(ToolDefinition, SchemaSortsPropertiesAndKeepsRequiredInDeclarationOrder) {
  ToolDefinition tool{.Name = "t",
                      .Description = "d",
                      .Parameters = {{.Name = "title", .Required = true, .Description = "T"},
                                     {.Name = "publish", .Kind = ParameterKind::Boolean, .Description = "P"},
                                     {.Name = "collection_id", .Required = true, .Description = "C"}}};
  EXPECT_EQ(*encodeJSON(tool.toJSON()),
            R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
            R"("description":"d","inputSchema":{"properties":{"collection_id":{"description":"C","type":"string"},)"
            R"("publish":{"description":"P","type":"boolean"},"title":{"description":"T","type":"string"}},)"
            R"("required":["title","collection_id"],"type":"object"},"name":"t"})");
  // Without parameters, both containers are still written, empty.
  EXPECT_EQ(*encodeJSON(ToolDefinition{.Name = "empty"}.inputSchema()),
            R"({"properties":{},"required":[],"type":"object"})");
}

// Absent, mistyped and empty values all give "", so a handler cannot tell them apart. Blanks are
// kept untrimmed.
TEST(StringArgument, OnlyJSONStringsCount) {
  const struct {
    const char* Arguments;
    const char* Value;
  } kCases[] = {
      {R"({"query":"pagos"})", "pagos"}, {R"({"query":"  "})", "  "}, {R"({"query":""})", ""},
      {R"({"query":5})", ""},            {R"({"query":true})", ""},   {R"({"query":null})", ""},
      {R"({"query":{}})", ""},           {R"({})", ""},               {R"(["query"])", ""},
      {R"("query")", ""},                {R"(null)", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Arguments);
    EXPECT_EQ(stringArgument(withArguments(c.Arguments), "query"), c.Value);
  }
}

// Numbers are false only at zero, so 0.5 is true and -0.0 false. Strings match a fixed set of
// spellings: "FALSE" counts, "fALSE" does not and takes the fallback.
TEST(BooleanArgument, ConvertsLikeTheCatalogueSays) {
  const struct {
    const char* Arguments;
    bool Value;
  } kCases[] = {
      {R"({})", true},           {R"({"p":null})", true},    {R"({"p":true})", true},   {R"({"p":false})", false},
      {R"({"p":1})", true},      {R"({"p":0.5})", true},     {R"({"p":0})", false},     {R"({"p":-0.0})", false},
      {R"({"p":"yes"})", true},  {R"({"p":""})", true},      {R"({"p":"0"})", false},   {R"({"p":"f"})", false},
      {R"({"p":"F"})", false},   {R"({"p":"false"})", false}, {R"({"p":"False"})", false}, {R"({"p":"FALSE"})", false},
      {R"({"p":"fALSE"})", true}, {R"({"p":[]})", true},     {R"({"p":{}})", true},     {R"([false])", true},
      {R"({"p":"t"})", true},    {R"({"p":"TRUE"})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Arguments);
    EXPECT_EQ(booleanArgument(withArguments(c.Arguments), "p", true), c.Value);
  }
  // With a fallback of false, a recognised "T" differs from an unrecognised "yes"; the table's
  // fallback of true would hide that.
  EXPECT_TRUE(booleanArgument(withArguments(R"({"p":"T"})"), "p", false));
  EXPECT_FALSE(booleanArgument(withArguments(R"({"p":"yes"})"), "p", false));
}

}  // namespace
}  // namespace quillory
