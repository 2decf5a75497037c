// The reader against Boost.JSON's own parser: for every input both accept or
// both refuse, and what they accept is the same value in every detail, with
// doubles correctly rounded (see json_reference.h).
#include "base/json_reader.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reference.h"

namespace quillory {
namespace {

// The value the pull reader hands out, built as a tree (a repeated key keeps
// its first place and its last value, as in parseJSON); below depth 64 only
// skipped, which sets deep.
bool pullValue(PullReader& in, json::value& out, bool& deep, int depth = 0) {
  // The root is depth 0, so of 65 nested arrays the innermost, at depth 64, is skipped. skip()
  // must still find faults down there, because the caller compares acceptance and error text even
  // when deep is set.
  if (depth >= 64) {
    deep = true;
    return in.skip();
  }
  PullReader::Kind kind;
  // peek leaves the value unread, so each case below reads it with its own call; a container's
  // brackets are taken by beginArray or beginObject and by the loop after it.
  if (!in.peek(kind)) return false;
  switch (kind) {
    case PullReader::Kind::Null:
      out = nullptr;
      return in.null();
    case PullReader::Kind::Bool: {
      // Read through the general next() where the neighbouring cases use typed calls, so that both
      // ways of reading a scalar are compared.
      PullReader::Value v;
      if (!in.next(v)) return false;
      out = v.Flag;
      return true;
    }
    case PullReader::Kind::Number: {
      JSONNumber n;
      if (!in.number(n)) return false;
      // The type assigned picks the kind of the tree's number. Going through a single type would
      // lose the difference between 9223372036854775807 (int64) and 9223372036854775808 (uint64).
      if (n.Type == JSONNumber::Int64) out = n.Int;
      if (n.Type == JSONNumber::UInt64) out = n.Unsigned;
      if (n.Type == JSONNumber::Double) out = n.Real;
      return true;
    }
    case PullReader::Kind::String: {
      std::string_view text;
      if (!in.string(text)) return false;
      // json::string copies the bytes, so the tree does not depend on the reader or its text.
      out = json::string(text);
      return true;
    }
    case PullReader::Kind::Array: {
      json::array array;
      if (!in.beginArray()) return false;
      // nextElement answers false at the closing bracket and on a fault alike; failed() after the
      // loop tells the two apart.
      while (in.nextElement()) {
        json::value element;
        if (!pullValue(in, element, deep, depth + 1)) return false;
        array.push_back(std::move(element));
      }
      out = std::move(array);
      return !in.failed();
    }
    case PullReader::Kind::Object: {
      json::object object;
      if (!in.beginObject()) return false;
      std::string_view key;
      while (in.nextMember(key)) {
        json::value member;
        if (!pullValue(in, member, deep, depth + 1)) return false;
        // The key is used only after its value was read, so its view has to outlast those reads.
        // operator[] finds an existing key and replaces the value in its place:
        // {"a":1,"b":2,"a":3} becomes a=3, b=2.
        object[key] = std::move(member);
      }
      out = std::move(object);
      return !in.failed();
    }
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return false;
}

// Holds one input against three comparisons: the pull reader with parseJSON, then parseJSON with
// the reference on the whole text, then again on the first value alone. The expected outcome comes
// from the other parser, so callers pass valid and malformed text alike. A failed ASSERT leaves
// only this function; the caller's loop goes on to its next input.
void expectSameAsReference(const std::string& input) {
  // Cut to 120 bytes because some callers pass a document of a megabyte; the size tells long
  // inputs apart.
  SCOPED_TRACE(testing::Message() << "input (" << input.size() << " bytes): " << input.substr(0, 120));
  {
    // The pull reader accepts and refuses as parseJSON does, with its
    // messages, and hands out the same values.
    Result<json::value> tree = parseJSON(input);
    // A copy, since a reader given a mutable span may decode inside it, and input is parsed again
    // below. It is declared before the reader, which it must outlive.
    std::string text = input;
    PullReader pull{std::span<char>(text)};
    json::value pulled;
    bool deep = false;
    // finish() is asked only once a value was read, and it judges what follows: in "1 2" the value
    // 1 reads well and the rest must be refused here.
    const bool read = pullValue(pull, pulled, deep) && pull.finish();
    ASSERT_EQ(read, static_cast<bool>(tree)) << "pull; " << (read ? "" : pull.error().text());
    // A tree with skipped parts holds null in their place, so it is not compared; for such input
    // only the acceptance checked above counts.
    if (read && !deep) {
      EXPECT_EQ(jsonDifference(pulled, *tree), "") << "pull";
    } else if (!read) {
      EXPECT_EQ(pull.error().text(), tree.error().text()) << "pull";
    }
  }
  {
    Result<json::value> mine = parseJSON(input);
    std::optional<json::value> reference = referenceParse(input, ReferenceMode::Whole);
    ASSERT_EQ(static_cast<bool>(mine), reference.has_value()) << (mine ? "" : mine.error().text());
    // Past the ASSERT both sides agree, so a reference value means that mine has one too and may
    // be dereferenced.
    if (reference) {
      EXPECT_EQ(jsonDifference(*mine, *reference), "");
    }
  }
  {
    // With trailing text ignored, "[1][2]" reads as [1], though the block above expects it to be
    // refused.
    Result<json::value> mine = parseJSON(input, TrailingText::Ignored);
    std::optional<json::value> reference = referenceParse(input, ReferenceMode::FirstValue);
    ASSERT_EQ(static_cast<bool>(mine), reference.has_value()) << "first value; " << (mine ? "" : mine.error().text());
    if (reference) {
      EXPECT_EQ(jsonDifference(*mine, *reference), "") << "first value";
    }
  }
}

// A number alone, inside containers, and with enough bytes after it that
// Boost.JSON takes its quick path for numbers (which gathers the digits
// otherwise than its byte-by-byte path).
std::vector<std::string> numberContexts(const std::string& n) {
  // The number is ended in turn by the end of the text, a bracket, spaces, a comma and a stray
  // letter, as a reader may stop differently at each.
  std::vector<std::string> contexts = {n,
                                       "[" + n + "]",
                                       "[" + n + std::string(40, ' ') + "]",
                                       "{\"k\":" + n + ",\"padding\":\"" + std::string(40, 'x') + "\"}",
                                       n + std::string(40, ' '),
                                       n + "x",
                                       "[" + n + ",1]"};
  // Exactly one byte short of that quick path, and exactly enough for it.
  const std::size_t unsignedLength = n.size() - (n[0] == '-' ? 1 : 0);
  // The padding counts the bytes after a minus sign. "-1.5e3" has 5 of them, so 27 and 28 spaces
  // bring it to exactly 32 and 33.
  for (std::size_t bytes : {32, 33}) {
    // A number already that long gets no padding; without this test the unsigned subtraction would
    // wrap round to a huge count.
    if (unsignedLength < bytes) contexts.push_back(n + std::string(bytes - unsignedLength, ' '));
  }
  return contexts;
}

// The table mixes valid and malformed numbers and states no results, since the reference supplies
// them; a new entry needs only its text. Many come in pairs around a limit, such as
// 18446744073709551615, the largest uint64, and 18446744073709551616, which no longer fits.
TEST(ReadJSON, NumbersMatchTheReferenceAtEveryBoundary) {
  // clang-format off
  const char* kNumbers[] = {
      "0", "-0", "1", "-1", "7", "42", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "18446744073709551619",
      "184467440737095516150", "-92233720368547758080", "99999999999999999999", "1234567890123456", "12345678901234567",
      "-1234567890123456", "-12345678901234567", "1000000000000000000000000", "0.0", "-0.0", "1.5", "-1.5e3", "1e400",
      "-1e400", "1e-400", "4.9e-324", "5e-324", "2e-324", "2.2250738585072014e-308", "2.2250738585072011e-308",
      "1.7976931348623157e308", "1.7976931348623159e308", "12.3456789012345678", "0.99999999999999999",
      "0.12345678901234567890123", "9007199254740993", "9007199254740993.0", "9007199254740992.5", "1e22", "1e23",
      "8.98846567431158e307", "123456789012345678901234567890e-10", "1234567890123456.7890123", "1E+2", "1e-2", "0e5",
      "0E-5", "0.5e-5", "-0e0", "1e2147483647", "1e2147483648", "1e-2147483648", "1e-2147483649", "0.1e2147483647",
      "1e99999999999999999999", "-1e-99999999999", "1e00000000000000000000000002",
      "10e2147483647", "100000000000000000000e2147483627", "1e-306", "1e-310", "123e-320", "0.1", "0.2", "0.3",
      "3.141592653589793238462643383279", "1.0000000000000002", "100000000000000000000000.5", "1.5e+0300", "1e0000000000001",
      "-", "01", "-01", "00", "1.", "-1.", ".5", "+1", "1e", "1e+", "1e-", "1E+-1", "-a", "1.e5", "--1", "0x10", "Infinity",
      "NaN", "-Infinity", "1.5.5", "1e5e5", "2.", "9223372036854775807.5", "1.23456789012345678e-5",
      "9223372036854775806", "-9223372036854775807", "18446744073709551614", "-18446744073709551615",
      "-18446744073709551616", "12345678901234567890123456789012345678901234567890", "-1e-400", "0.00001e400",
      "-0.00001e400", "1000000000000000000000e-330", "0.000000000000000000001e-310", "1.5e", "1.5e+", "-0.", "00.5",
      "100000000000000000000000000000000000000000e290", "0.0000000000000000000000000000000000000000e999999999999999",
  };
  // clang-format on
  for (const char* n : kNumbers) {
    for (const std::string& input : numberContexts(n)) expectSameAsReference(input);
  }
}

// Checks parseJSON against literals instead of the reference, so these expectations do not depend
// on how Boost.JSON rounds.
TEST(ReadJSON, DoublesAreTheNearestToTheirTextAndIntegersKeepTheirKind) {
  // The first four are read a bit off by Boost.JSON 1.81, the second only
  // when 33 bytes or more follow it; the literals are rounded by the compiler.
  const struct {
    const char* Text;
    json::kind Kind;
    // Compared only where Kind is double_. In the integer rows a double cannot hold each value
    // exactly (18446744073709551615.0 is 2^64), which is why exact integers are checked after the
    // loop.
    double Value;
  } kCases[] = {
      {"123456789012345678901", json::kind::double_, 123456789012345678901.0},
      {"49720.8432530163936", json::kind::double_, 49720.8432530163936},
      {"2.2250738585072011e-308", json::kind::double_, 2.2250738585072011e-308},
      {"9007199254740993.5", json::kind::double_, 9007199254740993.5},
      {"1.2345678901234567e-300", json::kind::double_, 1.2345678901234567e-300},
      {"-49720.8432530163936", json::kind::double_, -49720.8432530163936},
      {"0.1", json::kind::double_, 0.1},
      {"1e23", json::kind::double_, 1e23},
      {"5e-324", json::kind::double_, 5e-324},
      {"1e400", json::kind::double_, __builtin_inf()},
      {"-1e400", json::kind::double_, -__builtin_inf()},
      {"1e-400", json::kind::double_, 0.0},
      // Exponents past 32 bits: Boost.JSON 1.81 refuses them, 1.83 reads
      // them; they are valid JSON, so they saturate.
      {"1e2147483648", json::kind::double_, __builtin_inf()},
      {"-1e2147483648", json::kind::double_, -__builtin_inf()},
      {"1e-2147483648", json::kind::double_, 0.0},
      {"1e-2147483649", json::kind::double_, 0.0},
      {"1e99999999999999999999", json::kind::double_, __builtin_inf()},
      {"0.5e-99999999999999999999", json::kind::double_, 0.0},
      {"0e99999999999", json::kind::double_, 0.0},
      {"18446744073709551616", json::kind::double_, 18446744073709551616.0},
      {"-9223372036854775809", json::kind::double_, -9223372036854775809.0},
      {"18446744073709551615", json::kind::uint64, 18446744073709551615.0},
      {"9223372036854775807", json::kind::int64, 9223372036854775807.0},
      {"-9223372036854775808", json::kind::int64, -9223372036854775808.0},
      {"7", json::kind::int64, 7},
  };
  for (const auto& c : kCases) {
    // Alone, the number ends with the text; the other two forms put at least 40 bytes behind it,
    // past the 33 named above.
    for (const std::string& input : {std::string(c.Text), std::string(c.Text) + std::string(40, ' '),
                                     "[" + std::string(c.Text) + ",\"" + std::string(40, 'x') + "\"]"}) {
      SCOPED_TRACE(input);
      Result<json::value> read = parseJSON(input);
      ASSERT_TRUE(read) << read.error().text();
      // Refers into read, which lives until the end of this pass.
      const json::value& number = read->is_array() ? read->get_array()[0] : *read;
      EXPECT_EQ(number.kind(), c.Kind);
      if (c.Kind == json::kind::double_) {
        const double got = number.get_double();
        // Compares the bits: == would take -0.0 for 0.0, and a tolerant comparison would let a
        // result one step off the nearest double pass. hexfloat prints the values without
        // rounding.
        EXPECT_EQ(std::memcmp(&got, &c.Value, sizeof got), 0) << std::hexfloat << got << " vs " << c.Value;
      }
    }
  }
  // Integers are read exactly, not through a double.
  Result<json::value> big = parseJSON("[18446744073709551615,-9223372036854775807,9007199254740993]");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get_array()[0].get_uint64(), 18446744073709551615ULL);
  EXPECT_EQ(big->get_array()[1].get_int64(), -9223372036854775807LL);
  // This is 2^53 + 1, which no double holds; read through a double it would come back as
  // 9007199254740992.
  EXPECT_EQ(big->get_array()[2].get_int64(), 9007199254740993LL);
}

TEST(ReadJSON, RandomNumbersMatchTheReference) {
  // The seed is fixed and the numbers are drawn with %, not with a library distribution, so a
  // failure repeats with the same inputs on each run.
  std::mt19937_64 random(20261220);
  const auto digits = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + random() % 10));
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string n;
    if (random() % 3 == 0) n += "-";
    std::string whole = digits(1 + static_cast<int>(random() % 24));
    // JSON allows no leading zero before further digits, so "07" gets a first digit from 1 to 9
    // while a lone "0" stays. With this, the numbers generated here are valid JSON.
    if (whole.size() > 1 && whole[0] == '0') whole[0] = '1' + static_cast<char>(random() % 9);
    n += whole;
    // append, not "x" + std::string: g++ 12 at -O3 reports a false -Wrestrict there.
    if (random() % 2 == 0) n.append(".").append(digits(1 + static_cast<int>(random() % 24)));
    if (random() % 2 == 0) {
      n += (random() % 2 == 0) ? "e" : "E";
      // Half of the exponents carry no sign, which JSON reads as positive.
      if (random() % 2 == 0) n += (random() % 2 == 0) ? "-" : "+";
      // Exponents from 0 to 339 reach past both ends of a double, near 1.8e308 and 4.9e-324, so
      // overflow to infinity and underflow to zero occur beside ordinary values.
      n += std::to_string(random() % 340);
    }
    for (const std::string& input : numberContexts(n)) expectSameAsReference(input);
  }
}

// Raw literals hand the reader backslash escapes as written, while the ordinary literals hold the
// bytes themselves, such as a bare tab or broken UTF-8. Some entries are whole objects, so that
// keys go through the same decoding.
TEST(ReadJSON, StringsMatchTheReference) {
  // clang-format off
  const std::string kStrings[] = {
      R"("")", R"("abc")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001f\u0041\u00e9\u20AC\uFFFF")", R"("\uD83D\uDE00")",
      R"("\ud800")", R"("\ud800x")", R"("\ud800\u0041")", R"("\udc00")", R"("\ud800\ud800\udc00")", R"("\udbff\udfff")",
      R"("\ud800\")", R"("\ud800\u")", R"("\ud800\udc0")", R"("\u12")", R"("\u12G4")", R"("\x41")", R"("\U0041")",
      R"("\)", R"("abc)", R"("abc\)", R"("\u)", "\"tab\there\"", "\"nl\nhere\"", "\"\x7f\"", "\"\x1f\"",
      "\"\xff\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\"", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\xe2\x80\xa8\"",
      "\"cut \xe2\x82\"", "{\"k\xff\":\"v\"}", "{\"a\\nb\":1}", "{\"\":\"\"}", "{\"\\u00e9\":\"\\u00e9\"}",
  };
  // clang-format on
  for (const std::string& s : kStrings) {
    expectSameAsReference(s);
    // For an unterminated entry such as "abc without its closing quote, the bracket becomes part
    // of the string, and the fault has to be found at the end of the text.
    expectSameAsReference("[" + s + "]");
    expectSameAsReference("[" + s + std::string(50, ' ') + "]");
  }
  // Every special byte at every place around the 16- and 32-byte blocks the
  // reader scans at once.
  const std::string kSpecials[] = {"\\n", "\\\"", "\\u00e9", "\"", "\x01", "\\", "\xc3\xa9", "\\ud83d\\ude00"};
  for (const std::string& special : kSpecials) {
    // With the opening quote before it, the special starts at offsets 1 to 71 of the text, so it
    // falls before, across and after the block edges at 16, 32, 48 and 64. At least ten plain
    // bytes always follow it.
    for (std::size_t at = 0; at <= 70; ++at) {
      std::string body(80, 'a');
      body.insert(at, special);
      expectSameAsReference("\"" + body + "\"");
      // The same body serves as key and as value. Some specials make the text malformed: a bare
      // quote ends the string early, and a lone backslash forms the invalid escape \a.
      expectSameAsReference("{\"" + body + "\":\"" + body + "\"}");
    }
  }
  // Again after escapes enough that the decoded bytes lag more than a block
  // behind the escaped ones.
  std::string lag;
  // Each round is 8 bytes of text that decode to 3, so eight rounds turn 64 bytes into 24: a lag
  // of 40, more than the 32-byte block.
  for (int i = 0; i < 8; ++i) lag += "\\u00e9\\n";
  for (const std::string& special : kSpecials) {
    for (std::size_t at = 0; at <= 70; ++at) {
      std::string body(80, 'a');
      body.insert(at, special);
      expectSameAsReference("\"" + lag + body + "\"");
      // The middle string has the body without the lag, but is read after a string that shrank;
      // the last one has both in a single string.
      expectSameAsReference("[\"" + lag + "\",\"" + body + "\",\"" + lag + body + "\"]");
    }
  }
}

// The strings of a flat array or object (keys and values in order) as views,
// read with next, nextMember and nextElement.
std::vector<std::string_view> pullStrings(PullReader& in) {
  // Returns an empty list on a fault or a value that is not a string, which no expected list here
  // equals. The views may point into the reader or its text, so the caller must keep both alive
  // while using them.
  std::vector<std::string_view> seen;
  PullReader::Value v;
  if (!in.next(v)) return {};
  const bool object = v.Type == PullReader::Kind::Object;
  std::string_view key;
  while (object ? in.nextMember(key) : in.nextElement()) {
    // The key is stored before its value is read and is looked at only after the whole text, so it
    // must survive the later reads.
    if (object) seen.push_back(key);
    if (!in.next(v) || v.Type != PullReader::Kind::String) return {};
    seen.push_back(v.Text);
  }
  // The loop also stops on a fault, so the strings count only once finish() accepts the text.
  if (!in.finish()) return {};
  return seen;
}

// Reads each text twice, from a shared view and from a mutable span, and compares the strings only
// when reading is over, so that a later string which overwrote an earlier one would show. In the
// last case 17 line-feed escapes take 34 bytes but decode to 17, so the long plain run belongs 17
// places earlier in the decoded string than in the text.
TEST(PullReader, StringsStayAsReadAndASharedTextIsNeverWritten) {
  const std::string kLong(100, 'x');
  const struct {
    const char* Name;
    std::string Text;
    std::vector<std::string> Strings;
  } kCases[] = {
      {"no escape", R"(["a","bc",""])", {"a", "bc", ""}},
      {"escape first", R"(["a\nb","c","d\"e"])", {"a\nb", "c", "d\"e"}},
      {"escape later", R"(["plain","x\ty","\u00e9",""])", {"plain", "x\ty", "\xc3\xa9", ""}},
      {"escaped key", R"({"k\n":"v","w":"\\"})", {"k\n", "v", "w", "\\"}},
      {"long after escapes",
       "[\"\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n" + kLong + "\\/\",\"" + kLong + "\\t\"]",
       {std::string(17, '\n') + kLong + "/", kLong + "\t"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string text = c.Text;
    PullReader shared{std::string_view(text)};
    const std::vector<std::string_view> read = pullStrings(shared);
    EXPECT_EQ(std::vector<std::string>(read.begin(), read.end()), c.Strings) << "shared";
    // c.Text is a separate copy, so a write into the shared text would show as a difference.
    EXPECT_EQ(text, c.Text) << "shared";
    // The span reader gets its own copy, whose bytes are not compared afterwards because it may
    // decode in place.
    std::string own = c.Text;
    PullReader inPlace{std::span<char>(own)};
    const std::vector<std::string_view> readInPlace = pullStrings(inPlace);
    EXPECT_EQ(std::vector<std::string>(readInPlace.begin(), readInPlace.end()), c.Strings) << "in place";
  }
}

// Inputs with a zero byte are built with an explicit length, as a plain literal would end at that
// byte. The last entries put escapes before or inside trailing text, which must not disturb the
// first value when the rest is ignored.
TEST(ReadJSON, StructureWhiteSpaceAndTrailingTextMatchTheReference) {
  // clang-format off
  const std::string kInputs[] = {
      "{}", "[]", "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":1,\"b\":2,\"a\":3,\"b\":4,\"c\":5}",
      "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\":}", "{1:2}", "[1 2]", "[,1]", "{,}", "[1,,2]", "{\"a\" 1}",
      " \t\r\n[ 1 , 2 ]\n", "\f1", "\v1", "\xEF\xBB\xBF{}", "/*c*/1", "1//c", "", "   ", "\n", "{} x", "1 2", "[1]]",
      "[1]x", "truex", "true", "false", "null", "tru", "fals", "nul", "nulll", "true false", "True", "NULL",
      "[true,false,null]", "{\"a\":[{\"b\":{}}],\"c\":[[],[[]]]}", "[", "{", "[1", "{\"a\"", "{\"a\":", "{\"a\":1",
      "]", "}", ":", ",", "\"", "[\"a\",\"b\"", "{\"a\":1}{\"b\":2}", "[1][2]", "123abc", "-x", "[-]",
      std::string("\0", 1), std::string("1\0", 2), std::string("[1,\0]", 5), "[\"a\\n\"] \"\\x", "\"\\t\" \"",
      "{\"a\":\"\\n\"}{\"b\\t\":\"",
  };
  // clang-format on
  for (const std::string& input : kInputs) expectSameAsReference(input);
}

TEST(ReadJSON, NestingAtTheLimitAndBeyondMatchesTheReference) {
  // One level below the limit, at it, one above it and far beyond it, so that a limit off by one
  // shows. Where the nesting passes 64 levels the pull reader's tree is not compared, but its
  // acceptance and messages are.
  for (std::size_t depth : {kMaxJSONDepth - 1, kMaxJSONDepth, kMaxJSONDepth + 1, 3 * kMaxJSONDepth}) {
    SCOPED_TRACE(depth);
    expectSameAsReference(std::string(depth, '[') + std::string(depth, ']'));
    // Never closed, so the text is faulty at any depth; past the limit there are two faults, and
    // the pull reader must report the same one as parseJSON.
    expectSameAsReference(std::string(depth, '['));
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    // The innermost object needs a value to be well formed.
    objects += "1";
    objects.append(depth, '}');
    expectSameAsReference(objects);
    std::string mixed;
    for (std::size_t i = 0; i < depth; ++i) mixed += i % 2 == 0 ? "[" : "{\"k\":";
    // Closes in reverse order, even levels being arrays: depth 3 gives [{"k":[]}]. Testing i
    // before the decrement lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = depth; i-- > 0;) mixed += i % 2 == 0 ? "]" : "}";
    expectSameAsReference(mixed);
  }
}

TEST(ReadJSON, OutlineSamplesMatchTheReference) {
  DIR* dir = opendir(QUILLORY_SAMPLES_DIR);
  ASSERT_NE(dir, nullptr);
  int samples = 0;
  while (dirent* entry = readdir(dir)) {
    // Leaves out hidden files and the directory's own "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string(QUILLORY_SAMPLES_DIR) + "/" + entry->d_name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // readdir gives no fixed order, so the file's name is what identifies a failing sample.
    SCOPED_TRACE(entry->d_name);
    expectSameAsReference(bytes.str());
    ++samples;
  }
  closedir(dir);
  // Without this, an empty or wrong directory would pass with nothing compared.
  EXPECT_GT(samples, 20);
}

// A document text like the ones relayed: Markdown lines with accents, quotes,
// markup characters and a line feed every few dozen bytes.
std::string documentText(std::size_t size) {
  const std::string kLines[] = {
      "# Título de la sección ñandú\n",
      "Texto con \"comillas\" y <etiquetas> & más… €\n",
      "- elemento de lista con `código` y \\barras\\ \t tabulado\n",
      "| tabla | con | celdas |\n",
      "Párrafo largo que habla de cigüeñas, pingüinos y órganos del año pasado.\n",
  };
  std::string text;
  // Adds whole lines until size is reached, so the text may run over by part of a line but never
  // ends inside a multibyte character.
  for (std::size_t i = 0; text.size() < size; ++i) text += kLines[i % std::size(kLines)];
  return text;
}

TEST(ReadJSON, LargeEscapedDocumentMatchesTheReference) {
  json::object data;
  data["id"] = "x";
  data["title"] = "T";
  data["text"] = documentText(1 << 20);
  json::object answer;
  answer["data"] = std::move(data);
  // Boost's own serializer writes the escapes, so the input does not depend on encodeJSON.
  expectSameAsReference(json::serialize(answer));
}

TEST(EncodeJSON, ReadsBackToTheSameValue) {
  json::object content;
  content["type"] = "text";
  // The tail adds bytes an encoder may treat specially: control characters, DEL, the line
  // separators U+2028 and U+2029, markup characters, quote and backslash.
  content["text"] = documentText(200000) + "\x01\x7f\xe2\x80\xa8\xe2\x80\xa9<>&\"\\\b\f\r";
  json::object reply;
  reply["content"] = json::array{content, 1, -2, 1.5, true, nullptr, json::object{{"z", 1}, {"a", 2}}};
  Result<std::string> encoded = encodeJSON(reply);
  ASSERT_TRUE(encoded);
  Result<json::value> back = parseJSON(*encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(jsonDifference(*back, reply), "");
}

TEST(EncodeJSON, WritesTheSameBytesAsTheByteByByteRules) {
  // Random mixes of plain ASCII, escapes, markup, valid and broken UTF-8 at
  // every length and offset around the sixteen-byte blocks.
  // clang-format off
  const std::string kPieces[] = {"a", "b c", "\"", "\\", "\n", "\x01", "\x7f", "<", ">", "&", "\xc3\xa9", "\xc3",
                                 "\xa9", "\xc0\x80", "\xc2\x80", "\xdf\xbf", "\xe2\x82\xac", "\xe2\x80\xa8",
                                 "\xe2\x80\xa9", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80",
                                 "\xe0\xa0\x80", "\xe0\x9f\xbf", "\xed\x9f\xbf", "\xef\xbf\xbf", "\xe2\x80\xa7",
                                 "\xe2\x80\xaa", "\xe2\x81\xa8", "\xe3\x81", "\xe6\x97\xa5\xe6\x9c\xac",
                                 "\xff", "0123456789abcdef"};
  // clang-format on
  std::mt19937 random(7);
  // Neighbouring pieces join into new sequences: "\xc3" followed by "\xa9" makes a valid
  // character, while "\xc3" followed by "a" is broken. The fixed seed makes each run draw the same
  // texts.
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 40);
    for (int k = 0; k < pieces; ++k) text += kPieces[random() % std::size(kPieces)];
    // The text already in out must stay in front, which shows that the function appends and does
    // not replace.
    std::string out = "prefix";
    appendJSONString(out, text);
    // Stops at the first mismatch, as one bad rule could fail thousands of rounds; PrintToString
    // makes unprintable bytes readable.
    ASSERT_EQ(out, "prefix" + referenceJSONString(text)) << testing::PrintToString(text);
  }
  // Ends on a lead byte with nothing after it, so a missing continuation byte is met at the very
  // end of a long text.
  const std::string large = documentText(300000) + "\xc3";
  std::string out;
  appendJSONString(out, large);
  EXPECT_EQ(out, referenceJSONString(large));
}

}  // namespace
}  // namespace quillory
