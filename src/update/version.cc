/*
 * Decides whether one version text outranks another by cutting each into three integers and
 * comparing them in order. The first failing piece ends the work, and its error passes up
 * unchanged through both parsing levels.
 */
#include "update/version.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <tuple>

namespace quillory {

namespace {

// Reads one decimal piece: ASCII digits only, leading zeros allowed, at most
// the largest signed 64-bit value. The texts keep the shape of Go's strconv
// errors, which is what users of release tooling recognise.
Result<int64_t> parseDecimal(std::string_view piece) {
  const std::string prefix = "strconv.ParseInt: parsing \"" + std::string(piece) + "\": ";
  // An empty piece needs its own test, since the search finds no bad character in it. Barring
  // non-digits also keeps out "-1", which from_chars would accept, and "3x", which it would read
  // as 3.
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) {
    return Error(prefix + "invalid syntax");
  }
  int64_t value = 0;
  if (std::from_chars(piece.data(), piece.data() + piece.size(), value).ec != std::errc()) {
    return Error(prefix + "value out of range");
  }
  return value;
}

}  // namespace

Result<ReleaseVersion> parseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  const std::string_view core = text.substr(0, text.find_first_of("-+"));

  const std::size_t firstDot = core.find('.');
  const std::size_t secondDot = firstDot == std::string_view::npos ? firstDot : core.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return Error("formato de versión inválido: " + std::string(core));
  const std::string_view pieces[3] = {core.substr(0, firstDot), core.substr(firstDot + 1, secondDot - firstDot - 1),
                                      core.substr(secondDot + 1)};

  int64_t numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> number = parseDecimal(pieces[i]);
    if (!number) return number.error();
    numbers[i] = *number;
  }
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

Result<bool> versionNewer(std::string_view latest, std::string_view current) {
  Result<ReleaseVersion> l = parseVersion(latest);
  if (!l) return l.error();
  Result<ReleaseVersion> c = parseVersion(current);
  if (!c) return c.error();
  // Tuples compare numerically from the left, so 1.10.0 beats 1.9.9. Equal numbers give false, and
  // as suffixes are already dropped, 1.4.2 is not newer than 1.4.2-rc1.
  return std::tie(l->Major, l->Minor, l->Patch) > std::tie(c->Major, c->Minor, c->Patch);
}

}  // namespace quillory
