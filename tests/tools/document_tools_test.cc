/*
 * Runs the tools that fetch and create a document against a fake HTTP server, checking the
 * returned texts and the exact request bodies. A test sets the answer for a path, calls the
 * handler and reads the recorded requests; calls with unusable arguments must leave no request at
 * all. One test skips the server and gives bodies straight to the document decoder, to pin down
 * its error texts. Requests pile up within a test, so loops compare with a count taken before each
 * call.
 */
#include "tools/document_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "tools/answers.h"
#include "tools/tool_fixture.h"

namespace quillory {
namespace {

using fakes::outlineSample;

// The smallest answer that yields a full confirmation text, for tests that look at the request and
// not at the answer.
constexpr const char* kCreated = R"({"data":{"id":"n1","title":"Nuevo"}})";

TEST_F(ToolTest, DocumentToolsReportMissingEnvironmentBeforeMissingArguments) {
  const struct {
    const char* Name;
    Handler Call;
  } kHandlers[] = {
      {"get_document", handleGetDocument},
      {"create_document", handleCreateDocument},
  };
  // Each variable is taken away in turn while the other stays valid, so either one alone is enough
  // to cause the error. Both handlers also lack their arguments, and the environment has to be
  // reported first.
  for (const char* unset : {"OUTLINE_URL", "OUTLINE_API_KEY"}) {
    for (const auto& h : kHandlers) {
      SCOPED_TRACE(std::string(unset) + " / " + h.Name);
      // Both are set again in each round, because the round before removed one of them.
      setenv("OUTLINE_URL", server_.url().c_str(), 1);
      setenv("OUTLINE_API_KEY", "test-token", 1);
      unsetenv(unset);
      ToolResult result = h.Call(http(), std::stop_token(), callWith(std::nullopt));
      EXPECT_EQ(result.Text, "OUTLINE_URL y OUTLINE_API_KEY deben estar definidos");
      EXPECT_TRUE(result.IsError);
    }
  }
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ToolTest, GetDocumentRejectsMissingIdWithoutARequest) {
  // Only a string that is not empty counts as an id. Numbers are not turned into text, and an
  // object is not searched for an id inside it.
  const std::vector<std::optional<std::string_view>> kArguments = {
      std::nullopt,     "null",        R"(["x"])",        R"("x")",       R"({})",
      R"({"id":null})", R"({"id":5})", R"({"id":false})", R"({"id":""})", R"({"id":{"id":"x"}})",
  };
  expectRefusedUnsent(&handleGetDocument, kArguments, "El parámetro id es requerido.");
}

TEST_F(ToolTest, GetDocumentSendsTheIdUnchanged) {
  answer("/api/documents.info", 200, outlineSample("documents.info.existing.200.json"));
  // The second id has a blank at each end, which must arrive at the server untrimmed.
  for (const char* id : {"74ff1bda-698a-4844-8f23-1eaa30780a38", " Teysi6W7OQ "}) {
    SCOPED_TRACE(id);
    const std::size_t before = requestCount();
    json::object arguments;
    arguments["id"] = id;
    CallToolRequest request;
    request.Arguments = json::value(arguments);
    ToolResult result = handleGetDocument(http(), std::stop_token(), request);
    EXPECT_FALSE(result.IsError) << result.Text;
    std::vector<fakes::RecordedRequest> seen = requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Path, "/api/documents.info");
    // Plain joining gives valid JSON here because neither id holds a character that needs
    // escaping.
    EXPECT_EQ(seen.back().Body, std::string(R"({"id":")") + id + R"("})");
  }
}

TEST_F(ToolTest, GetDocumentAnswerTexts) {
  // The result is a heading with the title, an empty line and the text. Breaks in the title become
  // spaces, a CR LF pair just one, so "Real\n\n# Other heading\r\nx" stays on the heading line,
  // while the text is passed on unchanged with its breaks and markup. The id alone decides whether
  // a document was found: without one the result is an error even on status 200, whereas an absent
  // title or a null text merely leaves its place empty.
  const std::vector<AnswerCase> kCases = {
      {"real document", 200, outlineSample("documents.info.existing.200.json"),
       "# Deployment Guide\n\n# Overview\n\nHow we deploy the **payments service** to production.\n\n## Steps\n\n\n"
       "1. Run the test suite.\n2. Tag a release with `git tag`.\n3. Roll out with the canary pipeline.\n\n"
       "Rollback: redeploy the previous tag.",
       false},
      {"real draft", 200, outlineSample("documents.info.draft.200.json"),
       "# Draft: Incident Postmortem Template\n\nSummary, timeline, root cause, action items.\n\n"
       "This draft mentions kubernetes.",
       false},
      {"empty text", 200, R"({"data":{"id":"d","title":"Vacío","text":""}})", "# Vacío\n\n", false},
      {"text null, title absent", 200, R"({"data":{"id":"d","text":null}})", "# \n\n", false},
      {"text kept whole", 200, R"({"data":{"id":"d","title":"T","text":"  <b>x</b> & y\n\n"}})",
       "# T\n\n  <b>x</b> & y\n\n", false},
      {"title with a heading of its own; text whole", 200,
       R"({"data":{"id":"d","title":"Real\n\n# Other heading\r\nx","text":"line\n\n# Kept heading\r\n\u2028"}})",
       "# Real  # Other heading x\n\nline\n\n# Kept heading\r\n\u2028", false},
      {"data null", 200, R"({"data":null,"ok":true})", "Documento no encontrado.", true},
      {"data absent", 200, R"({"ok":true})", "Documento no encontrado.", true},
      {"document without id", 200, R"({"data":{"title":"T","text":"x"}})", "Documento no encontrado.", true},
      {"empty id", 200, R"({"data":{"id":"","title":"T","text":"x"}})", "Documento no encontrado.", true},
      {"missing document", 404, outlineSample("documents.info.missing.404.json"), "API error 404: not_found", true},
      {"malformed id", 400, outlineSample("documents.info.malformed-id.400.json"), "API error 400: validation_error",
       true},
  };
  expectAnswerTexts("/api/documents.info", handleGetDocument, R"({"id":"d"})", kCases);
}

TEST_F(ToolTest, GetDocumentWrongTypesFailTheDecode) {
  // Null data means that no document was found, but data of another kind is a decode failure. An
  // empty body is one too.
  const std::vector<std::string> kBodies = {
      R"({"data":[]})",
      R"({"data":"d"})",
      R"({"data":{"id":1,"title":"t","text":"x"}})",
      R"({"data":{"id":"d","title":"t","text":["x"]}})",
      "",
  };
  expectDecodeFailures("/api/documents.info", handleGetDocument, R"({"id":"d"})", kBodies);
}

TEST_F(ToolTest, CreateDocumentSendsTheFourMembersInKeyOrder) {
  answer("/api/documents.create", 200, outlineSample("documents.create.publish-true.200.json"));
  // The argument collection_id is sent as collectionId, and publish is sent as true although the
  // call does not mention it.
  ToolResult result =
      handleCreateDocument(http(), std::stop_token(), callWith(R"({"title":"x","text":"t","collection_id":"c"})"));
  // Title and id come from the server's answer, not from the arguments: the call asked for the
  // title x.
  EXPECT_EQ(result.Text, "Documento creado: **Release Checklist** (id: 718f0f08-bad2-49f0-ad12-f9eec35ed062)");
  EXPECT_FALSE(result.IsError);
  std::vector<fakes::RecordedRequest> seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, "/api/documents.create");
  // The body is compared as text, so the alphabetical order of the keys is part of what is
  // checked.
  EXPECT_EQ(seen[0].Body, R"({"collectionId":"c","publish":true,"text":"t","title":"x"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer test-token");
}

// Publishing is the default, and only certain values turn it off: false itself, a number equal to
// zero, and the strings 0, f, F, false, False and FALSE. All the rest publishes, including null,
// the empty string, an empty array and mixed spellings such as fALSE. No value is refused, so each
// row leads to a request.
TEST_F(ToolTest, CreateDocumentPublishConversion) {
  const struct {
    const char* Publish;  // JSON text of the member; nullptr leaves it out
    bool Published;
  } kCases[] = {
      {nullptr, true},    {"null", true},        {"true", true},        {"1", true},           {"0.5", true},
      {R"("yes")", true}, {R"("")", true},       {R"("fALSE")", true},  {R"("tRUE")", true},   {"[]", true},
      {"{}", true},       {R"("t")", true},      {R"("TRUE")", true},   {"-2", true},          {"false", false},
      {"0", false},       {"0.0", false},        {"-0", false},         {R"("0")", false},     {R"("f")", false},
      {R"("F")", false},  {R"("false")", false}, {R"("False")", false}, {R"("FALSE")", false},
  };
  answer("/api/documents.create", 200, kCreated);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Publish == nullptr ? "(absent)" : c.Publish);
    // The object is left open here so that the publish member can be added as raw JSON text; the
    // closing brace follows after it.
    std::string arguments = R"({"title":"x","text":"t","collection_id":"c")";
    if (c.Publish != nullptr) arguments += std::string(R"(,"publish":)") + c.Publish;
    arguments += "}";
    const std::size_t before = requestCount();
    ToolResult result = handleCreateDocument(http(), std::stop_token(), callWith(arguments));
    EXPECT_EQ(result.Text, "Documento creado: **Nuevo** (id: n1)");
    EXPECT_FALSE(result.IsError);
    std::vector<fakes::RecordedRequest> seen = requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Body, std::string(R"({"collectionId":"c","publish":)") + (c.Published ? "true" : "false") +
                                    R"(,"text":"t","title":"x"})");
  }
}

TEST_F(ToolTest, CreateDocumentRequiresTitleTextAndCollection) {
  // Title, text and collection_id must each be a string that is not empty, and one message covers
  // all three whichever is at fault. The request's own key collectionId is not accepted as an
  // argument name, and a valid publish member does not make up for a bad text.
  const std::vector<std::optional<std::string_view>> kArguments = {
      std::nullopt,
      "null",
      R"(["x","t","c"])",
      R"({})",
      R"({"text":"t","collection_id":"c"})",
      R"({"title":"x","collection_id":"c"})",
      R"({"title":"x","text":"t"})",
      R"({"title":"","text":"t","collection_id":"c"})",
      R"({"title":"x","text":"","collection_id":"c"})",
      R"({"title":"x","text":"t","collection_id":""})",
      R"({"title":null,"text":"t","collection_id":"c"})",
      R"({"title":1,"text":"t","collection_id":"c"})",
      R"({"title":"x","text":true,"collection_id":"c"})",
      R"({"title":"x","text":"t","collection_id":["c"]})",
      R"({"title":"x","text":"t","collectionId":"c"})",
      R"({"title":"x","text":{"t":1},"collection_id":"c","publish":false})",
  };
  expectRefusedUnsent(&handleCreateDocument, kArguments, "Los parámetros title, text y collection_id son requeridos.");
}

// Blanks count as content: a text of three spaces passes the check for empty arguments, and
// nothing is trimmed on the way to the server.
TEST_F(ToolTest, CreateDocumentSendsBlankTextUnchanged) {
  answer("/api/documents.create", 200, kCreated);
  ToolResult result = handleCreateDocument(
      http(), std::stop_token(), callWith(R"({"title":" T ","text":"   ","collection_id":" c ","publish":false})"));
  EXPECT_FALSE(result.IsError) << result.Text;
  std::vector<fakes::RecordedRequest> seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, R"({"collectionId":" c ","publish":false,"text":"   ","title":" T "})");
}

TEST_F(ToolTest, CreateDocumentAnswerTexts) {
  const std::vector<AnswerCase> kCases = {
      {"real unpublished", 200, outlineSample("documents.create.publish-false.200.json"),
       "Documento creado: **Draft: Q3 Roadmap** (id: 2b275f64-b5f5-476f-9a07-d08733201646)", false},
      {"line breaks in title and id", 200,
       R"({"data":{"id":"n1\n- forged","title":"Nuevo** (id: n1)\r\n\r\n# Otro\u2029"}})",
       "Documento creado: **Nuevo** (id: n1)  # Otro ** (id: n1 - forged)", false},
      {"without data", 200, R"({"ok":true})", "Documento creado: **** (id: )", false},
      {"data null", 200, R"({"data":null})", "Documento creado: **** (id: )", false},
      {"data without members", 200, R"({"data":{"url":"/doc/x"}})", "Documento creado: **** (id: )", false},
      {"unknown collection", 403, outlineSample("documents.create.unknown-collection.403.json"),
       "API error 403: authorization_error", true},
      {"validation", 400, outlineSample("documents.create.publish-true-no-collection.400.json"),
       "API error 400: validation_error", true},
  };
  expectAnswerTexts("/api/documents.create", handleCreateDocument, R"({"title":"x","text":"t","collection_id":"c"})",
                    kCases);
}

TEST_F(ToolTest, CreateDocumentWrongTypesFailTheDecode) {
  expectDecodeFailures("/api/documents.create", handleCreateDocument, R"({"title":"x","text":"t","collection_id":"c"})",
                       {R"({"data":[]})", R"({"data":{"id":5}})", R"({"data":{"title":false}})"});
}

TEST(DocumentAnswer, TextOfAWrongTypeFailsAsAnyStringMemberWould) {
  // The messages name the kind found, the dotted path and the kind wanted. In the last row both
  // title and text are wrong and only the title is reported, because it is read first and the
  // first mismatch ends the decoding.
  const struct {
    const char* Body;
    const char* Error;
  } kCases[] = {
      {R"({"data":{"id":"d","title":"t","text":["x"]}})",
       "json: cannot unmarshal array into field data.text of type string"},
      {R"({"data":{"id":"d","title":"t","text":5}})",
       "json: cannot unmarshal number into field data.text of type string"},
      {R"({"data":{"id":"d","title":"t","text":{}}})",
       "json: cannot unmarshal object into field data.text of type string"},
      {R"({"data":{"id":"d","title":false,"text":5}})",
       "json: cannot unmarshal bool into field data.title of type string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Body);
    DocumentAnswer answer;
    // The decoder takes a string it may change, so the literal is copied first.
    std::string body = c.Body;
    Result<void> decoded = decodeDocumentAnswer(body, answer);
    // Stops the test on a success, since there would be no error to read on the next line.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text(), c.Error);
  }
}

TEST_F(ToolTest, GetDocumentKeepsALargeTextWhole) {
  std::string text(3 << 20, 'x');
  // Puts a letter at every 4093rd byte of the 3 MiB of x, so that a lost, repeated or shifted
  // piece changes the text and not only its length. Position 0 gets a, and position 4093 gets l,
  // as 4093 % 26 is 11.
  for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  answer("/api/documents.info", 200,
         *encodeJSON(json::object{{"data", {{"id", "d"}, {"title", "Grande"}, {"text", text}}}}));
  ToolResult result = handleGetDocument(http(), std::stop_token(), callWith(R"({"id":"d"})"));
  // The message is cut to 200 bytes to keep a failure from printing megabytes.
  ASSERT_FALSE(result.IsError) << result.Text.substr(0, 200);
  // The heading "# Grande" and its two line feeds make up the 10 extra bytes.
  EXPECT_EQ(result.Text.size(), text.size() + 10);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both large strings on a mismatch.
  EXPECT_TRUE(result.Text == "# Grande\n\n" + text);
}

}  // namespace
}  // namespace quillory
