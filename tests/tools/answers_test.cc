// The decoders of Outline's answers against the plain reading of a parsed
// tree (answers_reference.h): for every body the same success, the same
// record and the same error text.
#include "tools/answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "tools/answers_reference.h"

namespace quillory {
namespace {

// Runs one body through the four decoders, whatever answer it was written for. A list of
// collections given to the document decoder is a useful case as well: it has to fail with the
// reference's words.
void expectAllAsReference(const std::string& body) {
  // Bodies can run to megabytes, so the trace shows the first 160 bytes at most. A shorter or
  // empty body is shown whole.
  SCOPED_TRACE(body.substr(0, 160));
  // The decoder's signature fixes T, and T picks the matching reference overload, so a new decoder
  // needs an overload of decode and of shown before it can be added here.
  EXPECT_EQ(reference::difference(body, &decodeCollectionsAnswer), "") << "collections";
  EXPECT_EQ(reference::difference(body, &decodeSearchAnswer), "") << "search";
  EXPECT_EQ(reference::difference(body, &decodeDocumentAnswer), "") << "document";
  EXPECT_EQ(reference::difference(body, &decodeCreateAnswer), "") << "create";
}

TEST(Answers, DecodeAsTheFieldByFieldReadingOfATree) {
  // The table holds inputs without expected results, since the reference supplies them. One body
  // tests different things in different decoders: {"data":[{"id":"a"},{"id":5},{"id":true}]} gives
  // the two list decoders a mismatch in the second element, while the other two meet an array
  // where they read an object.
  const std::vector<std::string> kBodies = {
      // Shapes of the record itself.
      "null",
      "{}",
      "[]",
      "5",
      R"("x")",
      "true",
      R"({"data":null})",
      R"({"data":[]})",
      R"({"data":{}})",
      R"({"data":"x"})",
      R"({"data":5})",
      R"({"data":true})",
      R"({"data":[null,null]})",
      R"({"data":[5]})",
      R"({"data":[[]]})",
      R"({"data":["x",{"id":"a"}]})",
      // Fields: present, null, of a wrong type, unknown, nested.
      R"({"data":[{"id":"a","name":"N","description":"D","extra":{"x":[1,{"y":null}]}}]})",
      R"({"data":[{"id":null,"name":null}]})",
      R"({"data":[{"name":7}]})",
      R"({"data":[{"id":[],"name":{}}]})",
      R"({"data":[{"id":"a"},{"id":5},{"id":true}]})",
      R"({"data":{"id":"d","title":"T","text":"body"}})",
      R"({"data":{"id":"d","title":false,"text":5}})",
      R"({"data":{"text":5,"title":false}})",
      R"({"data":{"text":"t","id":5}})",
      R"({"data":{"id":"d","text":null}})",
      R"({"data":[{"id":"h","ranking":0.25,"context":"c","document":{"id":"d","title":"T","url":"/u"}}]})",
      R"({"data":[{"ranking":"x"}]})",
      R"({"data":[{"ranking":18446744073709551615}]})",
      R"({"data":[{"ranking":-3,"document":null}]})",
      R"({"data":[{"document":"x"}]})",
      R"({"data":[{"document":{"url":5},"context":7}]})",
      R"({"data":[{"document":{"url":5},"id":7}]})",
      R"({"data":[{"document":{"title":[]}}],"data2":5})",
      // The order that decides between mismatches is the record's, not the answer's.
      R"({"data":[{"description":5,"name":6,"id":7}]})",
      R"({"data":[{"description":5,"name":"n"}]})",
      R"({"data":{"title":1,"id":2}})",
      R"({"data":[{"id":"a"},{"name":1},{"id":2}]})",
      // Repeated members count as their last value.
      R"({"data":[{"id":"a"}],"data":[{"id":"b"},{"id":"c"}]})",
      R"({"data":[{"id":"a"}],"data":null})",
      R"({"data":5,"data":[]})",
      R"({"data":[],"data":5})",
      R"({"data":{"id":"a","id":"b"}})",
      R"({"data":{"id":5,"id":"b"}})",
      R"({"data":{"id":"b","id":5}})",
      R"({"data":{"id":"b","id":null}})",
      R"({"data":{"text":"one","text":"two","title":"t"}})",
      R"({"data":{"text":"one","text":null}})",
      R"({"data":{"id":"x"},"data":{"title":"y"}})",
      R"({"data":[{"document":{"id":"a"},"document":{"url":"u"}}]})",
      // Pagination, read leniently.
      R"({"data":[],"pagination":{"limit":25,"offset":0,"nextPath":"/api/collections.list?limit=25&offset=25"}})",
      R"({"pagination":{"limit":"25","nextPath":5}})",
      R"({"pagination":{"limit":2.0,"nextPath":null}})",
      R"({"pagination":{"limit":-1}})",
      R"({"pagination":{"limit":9223372036854775808}})",
      R"({"pagination":5})",
      R"({"pagination":null,"data":null})",
      R"({"pagination":[{"limit":3}]})",
      R"({"pagination":{"limit":3},"pagination":{"nextPath":"/n"}})",
      R"({"pagination":{"limit":3,"limit":null}})",
      // Escapes, in keys and values, unescaped in place.
      R"({"d\u0061ta":{"\u0069d":"\u00e9\n\"\\\/\b\f\r\t","title":"\ud83d\ude00 x","text":"a\u0000b"}})",
      R"({"data":[{"name":"\u2028\u2029","description":"tab\tend\\"}]})",
      R"({"data":{"id":"d","title":"t","text":"\\\\\\\"\"\\"}})",
      // Half a surrogate pair reads as U+FFFD.
      R"({"data":{"id":"\udc00","title":"\ud800x","text":"\ud83d\u0041\ud83d\ud83d\ude00"}})",
      // Invalid UTF-8 is taken as it is.
      "{\"data\":{\"id\":\"\xff\xfe\",\"title\":\"\xc3\",\"text\":\"\xed\xa0\x80\"}}",
      // Malformed bodies: the reader's fault comes before any mismatch.
      "",
      " ",
      "not json",
      "{",
      R"({"data":)",
      R"({"data":[1,]})",
      R"({"data":{"id":5})",
      R"({"data":{"id":5}}x)",
      R"({"data":{"id":5}} {})",
      R"({"data":{"id":"a\x"}})",
      R"({"data":{"id":"a\u12"}})",
      "{\"data\":{\"id\":\"a\nb\"}}",
      R"({"data":[{"name":7},01]})",
      R"({"data":-})",
      R"({"data":1e})",
      R"({"data":[tru]})",
      R"({"data":nul})",
      R"({"a":1 "b":2})",
      R"({"a" 1})",
      R"({1:2})",
      R"({"data":{"id":5},})",
      R"({"data":"unterminated)",
      R"({"data":"bad\q and unterminated)",
      // Numbers of every kind in ignored members.
      R"({"n":[0,-0,1.5e300,1e400,-1e-400,123456789012345678901234567890,0.1]})",
  };
  for (const std::string& body : kBodies) expectAllAsReference(body);
}

// Recorded answers bring the members that the records leave out, in the amounts and nesting of
// real bodies. The 404 body is included because a decoder sees the text alone, not the status.
TEST(Answers, OutlineSamplesDecodeAsTheReference) {
  for (const char* name :
       {"collections.list.200.json", "collections.list.limit2.200.json", "collections.list.limit2-offset2.200.json",
        "documents.search.match.200.json", "documents.search.no-match.200.json", "documents.info.existing.200.json",
        "documents.info.draft.200.json", "documents.create.publish-true.200.json", "documents.info.missing.404.json"}) {
    SCOPED_TRACE(name);
    expectAllAsReference(fakes::outlineSample(name));
  }
}

TEST(Answers, NestingPastTheLimitFailsAsTheReaderDoes) {
  // The enclosing object counts as a level too, so 9999 brackets nest 10000 deep and 10000
  // brackets nest 10001 deep. The neighbouring values catch a limit that is off by one on either
  // side.
  for (std::size_t depth : {9998u, 9999u, 10000u, 10001u, 100000u}) {
    SCOPED_TRACE(depth);
    // Nested once under a member that the decoders read and once under one they skip, because
    // skipping a value must apply the same depth limit as reading it.
    expectAllAsReference(R"({"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    expectAllAsReference(R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  }
}

TEST(Answers, ALargeEscapedTextDecodesWhole) {
  std::string text;
  // Grows until the text reaches 2 MiB (2 << 20 = 2097152 bytes). The quotes, backslash, tab and
  // line feed in each line have to be escaped in the body, and the running number makes a lost or
  // repeated stretch show up.
  for (int i = 0; text.size() < (2u << 20); ++i) text += "línea " + std::to_string(i) + " \"con\" \\ y\t\n";
  json::object document{{"id", "d"}, {"title", "T"}, {"text", text}};
  std::string body = *encodeJSON(json::object{{"data", document}});
  expectAllAsReference(body);
  DocumentAnswer answer;
  // Comes after the comparison with the reference because this call gets body itself, not a copy,
  // and may change it. The check below has no meaning if the decode failed, hence the ASSERT.
  ASSERT_TRUE(decodeDocumentAnswer(body, answer));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of over two megabytes.
  EXPECT_TRUE(answer.Data.Text == text);
}

}  // namespace
}  // namespace quillory
