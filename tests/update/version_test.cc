/*
 * Checks version parsing and the newer-than comparison against tables of inputs, with failures
 * matched by their exact message text. Each loop walks its table and splits on the row's error
 * text: a row with a message must fail with it, and a row without one must yield the listed
 * values. The two tests share no state.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace quillory {
namespace {

TEST(ParseVersion, AcceptsAndRejects) {
  const struct {
    const char* Input;
    int64_t Major, Minor, Patch;
    // Empty means the row must parse; otherwise the three numbers are not compared.
    const char* Error;
  } kCases[] = {
      {"v1.2.3-rc1+meta", 1, 2, 3, ""},
      {"1.2.3", 1, 2, 3, ""},
      {"1.2.3+build.7", 1, 2, 3, ""},
      {"1.2.3-", 1, 2, 3, ""},
      {"1.2.3-rc.1+x.y", 1, 2, 3, ""},
      {"01.002.03", 1, 2, 3, ""},
      {"v0.0.0", 0, 0, 0, ""},
      {"9223372036854775807.0.9223372036854775807", INT64_MAX, 0, INT64_MAX, ""},
      {"dev", 0, 0, 0, "formato de versión inválido: dev"},
      {"1.2", 0, 0, 0, "formato de versión inválido: 1.2"},
      {"v1.2-beta", 0, 0, 0, "formato de versión inválido: 1.2"},
      {"1.2+3.4", 0, 0, 0, "formato de versión inválido: 1.2"},
      {"", 0, 0, 0, "formato de versión inválido: "},
      {"v", 0, 0, 0, "formato de versión inválido: "},
      {"-1.2.3", 0, 0, 0, "formato de versión inválido: "},
      {"+1.2.3", 0, 0, 0, "formato de versión inválido: "},
      {"1.2.3.4", 0, 0, 0, "strconv.ParseInt: parsing \"3.4\": invalid syntax"},
      {"V1.2.3", 0, 0, 0, "strconv.ParseInt: parsing \"V1\": invalid syntax"},
      {"vv1.2.3", 0, 0, 0, "strconv.ParseInt: parsing \"v1\": invalid syntax"},
      {"1..3", 0, 0, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 1.2.3", 0, 0, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1.2.3 ", 0, 0, 0, "strconv.ParseInt: parsing \"3 \": invalid syntax"},
      {"1.2.", 0, 0, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"a.b.c", 0, 0, 0, "strconv.ParseInt: parsing \"a\": invalid syntax"},
      {"1.x.99999999999999999999", 0, 0, 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"1.2.99999999999999999999", 0, 0, 0, "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"9223372036854775808.0.0", 0, 0, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"18446744073709551616.0.0", 0, 0, 0, "strconv.ParseInt: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("input \"") + c.Input + "\"");
    Result<ReleaseVersion> v = parseVersion(c.Input);
    if (*c.Error != '\0') {
      // A failed ASSERT leaves the whole test, so error() is not read from a success and later
      // rows do not run.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.Error);
      continue;
    }
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->Major, c.Major);
    EXPECT_EQ(v->Minor, c.Minor);
    EXPECT_EQ(v->Patch, c.Patch);
  }
}

// With both sides malformed, as in "1.2" against "dev", the error names the latest version.
// Suffixes carry no weight: "1.2.3" is not newer than "1.2.3-rc1".
TEST(VersionNewer, ComparesNumbersAndReportsTheLatestFirst) {
  const struct {
    const char* Latest;
    const char* Current;
    bool Newer;
    const char* Error;
  } kCases[] = {
      {"v1.4.1", "1.4.0", true, ""},
      {"v1.4.0", "1.4.0", false, ""},
      {"v1.3.9", "1.4.0", false, ""},
      {"1.10.0", "1.9.9", true, ""},
      {"2.0.0", "10.0.0", false, ""},
      {"10.0.0", "9.99.99", true, ""},
      {"1.2.10", "1.2.9", true, ""},
      {"v1.2.3", "1.2.3", false, ""},
      {"v1.2.3-rc1", "1.2.3", false, ""},
      {"1.2.3", "1.2.3-rc1", false, ""},
      {"1.2.4-rc1", "1.2.3", true, ""},
      {"v1.5.0", "dev", false, "formato de versión inválido: dev"},
      {"1.2", "dev", false, "formato de versión inválido: 1.2"},
      {"", "1.0.0", false, "formato de versión inválido: "},
      {"1.0.0", "x.0.0", false, "strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Latest) + " against " + c.Current);
    Result<bool> newer = versionNewer(c.Latest, c.Current);
    if (*c.Error != '\0') {
      ASSERT_FALSE(newer);
      EXPECT_EQ(newer.error().text(), c.Error);
      continue;
    }
    ASSERT_TRUE(newer) << newer.error().text();
    // The dereference matters: newer itself tells only whether the comparison succeeded, so it is
    // true even for equal versions.
    EXPECT_EQ(*newer, c.Newer);
  }
}

}  // namespace
}  // namespace quillory
