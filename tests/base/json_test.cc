/*
 * Checks JSON encoding, number formatting, parsing and record decoding against exact expected text
 * or plain success and failure. The decoder tests run one set of bodies through a text reader and
 * a tree reader, using field tables built from the same template, so a rule that held for only one
 * reader would show up as a differing row. The last test compares the piecewise string encoder
 * with the one that writes a whole string, so it relies on the latter for its expected text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json_decode.h"

namespace quillory {
namespace {

TEST(EncodeJSON, EscapesMarkupLineSeparatorsAndControls) {
  const struct {
    const char* Input;
    const char* Encoded;
  } kCases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"quote\" back\\ nl\n cr\r tab\t", R"("quote\" back\\ nl\n cr\r tab\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"título ñ €", "\"título ñ €\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Input);
    Result<std::string> out = encodeJSON(json::value(c.Input));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.Encoded);
  }
}

TEST(EncodeJSON, KeepsMemberOrderAndIsCompact) {
  // The keys are inserted out of alphabetical order, so an encoder that sorted them would fail.
  json::object o;
  o["z"] = 1;
  o["a"] = json::array{true, nullptr, "x"};
  o["m"] = json::object{};
  Result<std::string> out = encodeJSON(o);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"z":1,"a":[true,null,"x"],"m":{}})");
}

TEST(EncodeJSON, RefusesNonFiniteNumbers) {
  // The product overflows a double to infinity, which JSON has no way to write.
  Result<std::string> out = encodeJSON(json::value(1e308 * 10));
  ASSERT_FALSE(out);
}

// The rows pin both switches to exponent form: 1e20 is written out in full but 1e21 is not, and
// 0.000001 stays plain while 1e-7 does not. 9007199254740993 has no double of its own, so the
// literal is already ...992 before the call.
TEST(FormatJSONNumber, ShortestFormThatReadsBack) {
  const struct {
    double Input;
    const char* Text;
  } kCases[] = {
      {7.0, "7"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {0.1, "0.1"},
      {0, "0"},
      {1.2345e+100, "1.2345e+100"},
      // Plain decimals hold the same fewest digits, with zeros up to the point.
      {123456789012345678901.0, "123456789012345680000"},
      {-123456789012345678901.0, "-123456789012345680000"},
      {9223372036854775808.0, "9223372036854776000"},
      {1.5e20, "150000000000000000000"},
      {123456.75, "123456.75"},
      {-0.0, "-0"},
      {0.00012, "0.00012"},
      {0.0000012345678901234567, "0.0000012345678901234567"},
      {49720.8432530163936, "49720.84325301639"},
      {999999999999999900000.0, "999999999999999900000"},
      // What JSON cannot hold, as ids read from 1e400 and the like show.
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(formatJSONNumber(c.Input), c.Text);
  }
}

TEST(ParseJSON, AcceptsDeepNestingUpToTheLimitOnly) {
  std::string ok(kMaxJSONDepth, '[');
  ok.append(kMaxJSONDepth, ']');
  EXPECT_TRUE(parseJSON(ok));
  // The brackets balance, so nothing but the nesting can make this text fail.
  std::string deep(100000, '[');
  deep.append(100000, ']');
  EXPECT_FALSE(parseJSON(deep));
}

TEST(ParseJSON, RejectsTrailingDataButFirstValueIgnoresIt) {
  EXPECT_FALSE(parseJSON("{} x"));
  EXPECT_TRUE(parseJSON(" {\"a\":1}\r\n"));
  Result<json::value> first = parseJSON("{\"tag_name\":\"v1\"} trailing garbage", TrailingText::Ignored);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("tag_name").as_string(), "v1");
  // Ignoring trailing text still requires a value to be there.
  EXPECT_FALSE(parseJSON("", TrailingText::Ignored));
  // A number has no closing character, so only the end of the text completes it.
  EXPECT_TRUE(parseJSON("123", TrailingText::Ignored));
}

// A record of every kind the decoder reads, in tables for a text and a tree.
struct Part {
  std::string Name;
};
struct Whole {
  std::string Name;
  bool Flag = false;
  Part One;
  std::vector<Part> Parts;
};
// Parameterized on the reader so that both decoders share one set of rules. kPart has to be
// declared before kWhole, which takes it as a template argument.
template <class In>
struct WholeFields {
  static constexpr decoding::Field<In, Part> kPart[] = {{"name", decoding::member<&Part::Name>}};
  static constexpr decoding::Field<In, Whole> kWhole[] = {
      {"name", decoding::member<&Whole::Name>},
      {"flag", decoding::member<&Whole::Flag>},
      {"one", decoding::object<&Whole::One, kPart>},
      {"parts", decoding::array<&Whole::Parts, kPart>},
      {"meta", decoding::anObject},
  };
};

// Flattens the outcome to one string to compare. After an error only the message counts, whatever
// was already stored in the record. An empty name still leaves its bar: parts "a", null and {} end
// the line as "|a||".
std::string shown(const Result<void>& r, const Whole& w) {
  if (!r) return r.error().text();
  std::string out = w.Name + (w.Flag ? "|true|" : "|false|") + w.One.Name;
  for (const Part& p : w.Parts) out += "|" + p.Name;
  return out;
}

// Keys without a table entry are skipped, and null leaves a field at its default. Error paths join
// field names with dots and give no array index: a bad name in the second part is reported as
// parts.name. At the root the tree reader names the value "params", while the text reader says
// "record".
TEST(DecodeRecord, TextAndTreeReadByTheSameRules) {
  const struct {
    const char* Body;
    const char* Params;  // as decodeText, then decodeTree reads it, named "params"
    const char* Answer;
  } kCases[] = {
      {R"({"name":"n","flag":true,"one":{"name":"o","x":1},"parts":[{"name":"a"},null,{}],"meta":{},"u":[{}]})",
       "n|true|o|a||", "n|true|o|a||"},
      {R"({"name":null,"flag":null,"one":null,"parts":null,"meta":null})", "|false|", "|false|"},
      {"null", "|false|", "|false|"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field params.flag of type bool",
       "json: cannot unmarshal string into field flag of type bool"},
      {R"({"parts":[{"name":"a"},{"name":5}]})",
       "json: cannot unmarshal number into field params.parts.name of type string",
       "json: cannot unmarshal number into field parts.name of type string"},
      {R"({"parts":[7]})", "json: cannot unmarshal number into field params.parts of type object",
       "json: cannot unmarshal number into field parts of type object"},
      {R"({"meta":[],"name":5})", "json: cannot unmarshal number into field params.name of type string",
       "json: cannot unmarshal number into field name of type string"},
      {R"({"meta":"m"})", "json: cannot unmarshal string into field params.meta of type object",
       "json: cannot unmarshal string into field meta of type object"},
      {R"({"one":{"name":[]}})", "json: cannot unmarshal array into field params.one.name of type string",
       "json: cannot unmarshal array into field one.name of type string"},
      {"[]", "json: cannot unmarshal array into field params of type object",
       "json: cannot unmarshal array into record of type object"},
      {R"({"name":"x","extra":{"deep":[1]},"count":3})", "x|false|", "x|false|"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Body);
    std::string text = c.Body;
    Whole fromText;
    // The record is passed by reference and read only inside shown, after decoding has finished,
    // so the order in which the arguments are evaluated does not matter.
    EXPECT_EQ(shown(decodeText(text, fromText, WholeFields<PullReader>::kWhole), fromText), c.Answer);
    // A fresh record, so that values from the text pass cannot hide a field the tree pass missed.
    Whole fromTree;
    EXPECT_EQ(shown(decodeTree(json::parse(c.Body), "params", fromTree, WholeFields<TreeReader>::kWhole), fromTree),
              c.Params);
  }
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

TEST(AppendJSONStringPart, PiecesOfAnyLengthMakeTheWholeEscapedText) {
  // Every kind of byte the encoder treats apart, at every offset of a block.
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    text += "plain text <&> \"q\" \\ \n\t\x01 t\xC3\xADtulo \xE2\x82\xAC \xE2\x80\xA8 \xF0\x9F\x98\x80 \xff \xE2\x82 ";
    // The padding grows from 0 to 16 bytes and starts over, which shifts the special bytes against
    // any fixed block size. The text comes to about 236,000 bytes, so even a limit of 100000 is
    // smaller than the whole.
    text.append(static_cast<std::size_t>(i % 17), 'x');
  }
  std::string whole;
  appendJSONString(whole, text);
  // The pieces carry no surrounding quotes, so the pair around the whole string is cut off.
  const std::string expected = whole.substr(1, whole.size() - 2);
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{1000}, std::size_t{16384},
                            std::size_t{100000}, text.size()}) {
    SCOPED_TRACE(limit);
    std::string pieces;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t next = appendJSONStringPart(pieces, text, at, limit);
      // Every call has to consume something; without this stop, a call that returned the same
      // offset would loop forever.
      ASSERT_GT(next, at);
      at = next;
    }
    EXPECT_EQ(at, text.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
    EXPECT_TRUE(pieces == expected);
  }
}

}  // namespace
}  // namespace quillory
