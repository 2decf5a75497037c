/*
 * Runs verifyMinisign over key and signature files stored with the tests, and over signatures made
 * on the spot with freshly generated keys. Small text helpers take a .minisig apart by lines and
 * put it back together, so a case can damage one line and leave the others valid. Accepted input
 * is tried with both signature algorithms and with both kinds of line ending. Refused input is
 * compared by its full error text, which shows that the intended check stopped it and not an
 * earlier one.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "update/test_signing.h"

namespace quillory {
namespace {

using testing::SignatureAlgorithm;
using testing::TestKey;

// A file that cannot be opened marks the test failed but does not stop it: the caller goes on with
// an empty string. Binary mode keeps the bytes as stored, since a signature covers exactly those.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUILLORY_SOURCE_DIR) + "/tests/data/minisign/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects bare newlines: "a\nb\n" becomes "a\r\nb\r\n", while text that already has CRLF would get
// a second carriage return.
std::string toCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Replaces the line at index (0-based) of a four-line .minisig.
std::string withLine(const std::string& minisig, std::size_t index, const std::string& line) {
  // getline drops the newline and the loop puts one back, so the result ends in a newline even if
  // the input did not. An index past the last line replaces nothing.
  std::istringstream in(minisig);
  std::string out, current;
  for (std::size_t i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

// Gives the line without its newline, or an empty string when the text has too few lines. Index 1
// is the base64 line both in a public key file and in a .minisig.
std::string lineOf(const std::string& text, std::size_t index) {
  std::istringstream in(text);
  std::string current;
  for (std::size_t i = 0; std::getline(in, current); ++i) {
    if (i == index) return current;
  }
  return "";
}

TEST(VerifyMinisign, AcceptsSignaturesMadeByMinisign) {
  const std::string content = fixture("asset.bin");
  const std::string key = fixture("minisign.pub");
  for (const char* signature : {"asset.bin.minisig", "asset.bin.legacy.minisig"}) {
    SCOPED_TRACE(signature);
    const std::string minisig = fixture(signature);
    Result<std::string> fromFile = verifyMinisign(key, minisig, content);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(fromFile) << fromFile.error().text();
    Result<std::string> fromLine = verifyMinisign(lineOf(key, 1), minisig, content);
    EXPECT_TRUE(fromLine) << fromLine.error().text();
    Result<std::string> crlf = verifyMinisign(toCRLF(key), toCRLF(minisig), content);
    EXPECT_TRUE(crlf) << crlf.error().text();

    // One byte beyond what was signed must be enough for a refusal.
    Result<std::string> tampered = verifyMinisign(key, minisig, content + "x");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().text(), "la firma no corresponde al archivo descargado");

    // The first id in the text is the one the signature carries, the second that of the key given
    // for the check.
    Result<std::string> other = verifyMinisign(fixture("other.pub"), minisig, content);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(),
              "la firma fue hecha con otra clave (id F97793889822844B, se esperaba C150F31059DCE982)");
  }
}

TEST(VerifyMinisign, AcceptsBothAlgorithmsFromLibsodiumKeys) {
  const TestKey key = TestKey::generate();
  // The literal is split after \x7f because a hex escape takes in as many hex digits as follow,
  // and the E of ELF is one.
  const std::string content =
      "\x7f"
      "ELF binary bytes\n\0\1\2";
  for (SignatureAlgorithm algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
    SCOPED_TRACE(algorithm == SignatureAlgorithm::Prehashed ? "ED" : "Ed");
    const std::string minisig = testing::signMinisign(key, content, algorithm);
    EXPECT_TRUE(verifyMinisign(key.publicKeyLine(), minisig, content));
    EXPECT_TRUE(verifyMinisign(key.publicKeyFile(), minisig, content));
    EXPECT_TRUE(verifyMinisign(key.publicKeyLine() + "\r\n", toCRLF(minisig), content));
    // Without the final newline, as some uploaders store it.
    EXPECT_TRUE(verifyMinisign(key.publicKeyLine(), minisig.substr(0, minisig.size() - 1), content));
    // Empty content is a valid message: it can be signed and verified like any other.
    EXPECT_TRUE(verifyMinisign(key.publicKeyLine(), testing::signMinisign(key, "", algorithm), ""));
    // What comes back is the trusted comment, without a line ending of either kind.
    for (const std::string& signature : {minisig, toCRLF(minisig)}) {
      Result<std::string> comment = verifyMinisign(key.publicKeyLine(), signature, content);
      ASSERT_TRUE(comment) << comment.error().text();
      EXPECT_EQ(*comment, testing::kDefaultTrustedComment);
    }
  }
}

TEST(VerifyMinisign, RejectsEachFaultWithItsOwnText) {
  const TestKey key = TestKey::generate();
  const TestKey other = TestKey::generate();
  const std::string content = "release bytes";
  const std::string good = testing::signMinisign(key, content, SignatureAlgorithm::Prehashed);
  const std::string legacy = testing::signMinisign(key, content, SignatureAlgorithm::Legacy);
  const std::string line = key.publicKeyLine();

  // The signature line with its two algorithm bytes replaced.
  auto withAlgorithm = [&](const std::string& minisig, const char* algorithm) {
    // Only the first two decoded bytes change, so the line keeps its 74 bytes and gets past the
    // length check to the algorithm check or the signature itself.
    std::string decoded = testing::unbase64(lineOf(minisig, 1));
    decoded.replace(0, 2, algorithm);
    return withLine(minisig, 1, testing::base64(decoded));
  };

  // Inputs are built to pass the checks before the one they aim at. "XX" and 40 more bytes make
  // the 42 of a key, so only the algorithm is wrong, while "Ed1234567" has 9 bytes and fails on
  // length. The "truncated" case searches from position 20 to skip the "trusted comment:" inside
  // "untrusted comment:", which starts at 2, and so cuts before the third line.
  const struct {
    const char* Name;
    std::string Key;
    std::string Signature;
    std::string Content;
    std::string Error;
  } kCases[] = {
      {"empty key", "", good, content, "clave pública de release no configurada"},
      {"blank key", " \n", good, content, "clave pública de release no configurada"},
      {"key not base64", "RWQ*notbase64*", good, content, "clave pública inválida: no es base64 válido"},
      {"key too short", testing::base64("Ed1234567"), good, content,
       "clave pública inválida: tiene 9 bytes, se esperaban 42"},
      {"key of another algorithm", testing::base64("XX" + std::string(40, 'k')), good, content,
       "clave pública inválida: algoritmo no soportado"},
      {"key with extra lines", line + "\n" + line + "\n", good, content,
       "clave pública inválida: se esperaba una sola línea en base64"},
      {"signature by another key", line, testing::signMinisign(other, content, SignatureAlgorithm::Prehashed), content,
       "la firma fue hecha con otra clave (id " + other.idText() + ", se esperaba " + key.idText() + ")"},
      {"tampered content", line, good, "release bytez", "la firma no corresponde al archivo descargado"},
      {"legacy tampered content", line, legacy, "release bytez", "la firma no corresponde al archivo descargado"},
      {"prehashed marked legacy", line, withAlgorithm(good, "Ed"), content,
       "la firma no corresponde al archivo descargado"},
      {"tampered trusted comment", line, withLine(good, 2, "trusted comment: timestamp:1700000000\tfile:other"),
       content, "comentario de confianza no verificado"},
      {"global signature of another file", line,
       withLine(good, 3, lineOf(testing::signMinisign(key, "other", SignatureAlgorithm::Prehashed), 3)), content,
       "comentario de confianza no verificado"},
      {"signature not base64", line, withLine(good, 1, "RUQ!!!!"), content,
       "firma inválida: la línea de firma no es base64 válido"},
      {"signature of wrong length", line, withLine(good, 1, testing::base64("ED12345678")), content,
       "firma inválida: la línea de firma tiene 10 bytes, se esperaban 74"},
      {"unknown algorithm", line, withAlgorithm(good, "EX"), content, "firma inválida: algoritmo no soportado"},
      {"global signature not base64", line, withLine(good, 3, "%%%"), content,
       "firma inválida: la firma global no es base64 válido"},
      {"global signature of wrong length", line, withLine(good, 3, testing::base64("short")), content,
       "firma inválida: la firma global tiene 5 bytes, se esperaban 64"},
      {"no untrusted comment", line, withLine(good, 0, "comment: x"), content,
       "firma inválida: falta la línea \"untrusted comment:\""},
      {"no trusted comment", line, withLine(good, 2, "comment: x"), content,
       "firma inválida: falta la línea \"trusted comment:\""},
      {"truncated", line, good.substr(0, good.find("trusted comment:", 20)), content,
       "firma inválida: se esperaban cuatro líneas"},
      {"empty signature", line, "", content, "firma inválida: se esperaban cuatro líneas"},
      {"a 404 page", line, "<html>\n<body>Not Found</body>\n</html>\n\n", content,
       "firma inválida: se esperaban cuatro líneas"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    Result<std::string> r = verifyMinisign(c.Key, c.Signature, c.Content);
    // An accepted case ends the whole test here, as there is no error text to compare; the trace
    // names the case.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.Error);
  }
}

}  // namespace
}  // namespace quillory
