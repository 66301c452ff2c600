/*
 * Turns a typed size into a byte count, or into a message saying why it is refused. The parser
 * consumes a view of the text from the front: sign, whole digits, fraction, and what is left must
 * be a unit from the table. The arithmetic is in integers throughout, so no precision is lost
 * before the final rounding.
 */
#include "util/byte_size.h"

#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace byte_size {

namespace {

struct Unit {
  std::string_view lowered;
  std::int64_t factor;
};

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t KB = 1000;
constexpr std::array<Unit, 14> UNITS = {{
    {"", 1},
    {"b", 1},
    {"k", KIB},
    {"kib", KIB},
    {"kb", KB},
    {"m", KIB* KIB},
    {"mib", KIB* KIB},
    {"mb", KB* KB},
    {"g", KIB* KIB* KIB},
    {"gib", KIB* KIB* KIB},
    {"gb", KB* KB* KB},
    {"t", KIB* KIB* KIB* KIB},
    {"tib", KIB* KIB* KIB* KIB},
    {"tb", KB* KB* KB* KB},
}};

// More fraction digits than this say nothing about a byte count of any unit
// here, and keep the arithmetic below within 128 bits.
constexpr std::size_t MAX_FRACTION_DIGITS = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves s past its leading digits and returns them, possibly none.
std::string_view take_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

std::optional<std::int64_t> unit_factor(std::string_view unit) {
  for (const Unit& u : UNITS)
    if (text::lowers_to(unit, u.lowered)) return u.factor;
  return std::nullopt;
}

Parsed refused(std::string error) { return Parsed{std::nullopt, std::move(error)}; }

}  // namespace

Parsed parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  const bool negative = !rest.empty() && rest.front() == '-';
  if (negative) rest.remove_prefix(1);
  const std::string_view whole = take_digits(rest);
  std::string_view fraction;
  bool has_point = false;
  if (!rest.empty() && rest.front() == '.') {
    has_point = true;
    rest.remove_prefix(1);
    fraction = take_digits(rest);
  }
  // All the remaining text has to be the unit, so trailing characters make the lookup fail.
  const std::optional<std::int64_t> factor = unit_factor(rest);
  const std::string not_a_size = fmt::format(
      "'{}' is not a size: a number of bytes, or with K, M, G (powers of 1024) or KB, MB, GB (powers of 1000)", text);
  // ".5K" passes, "5.K" does not. Checked before the sign, so "-x" is reported as no size rather
  // than as negative.
  if ((whole.empty() && fraction.empty()) || (has_point && fraction.empty()) || !factor) return refused(not_a_size);
  if (negative) return refused(fmt::format("{} is negative: a size is 0 or more", text));
  if (fraction.size() > MAX_FRACTION_DIGITS) return refused(not_a_size);

  __extension__ typedef unsigned __int128 Wide;
  constexpr Wide LIMIT = std::numeric_limits<std::int64_t>::max();
  Wide total = 0;
  for (char c : whole) {
    total = total * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so a long run of digits cannot overflow Wide, nor can the
    // multiplication by the factor below.
    if (total > LIMIT) return refused(fmt::format("{} is out of range", text));
  }
  total *= static_cast<Wide>(*factor);
  Wide numerator = 0;
  Wide denominator = 1;
  for (char c : fraction) {
    numerator = numerator * 10 + static_cast<unsigned>(c - '0');
    denominator *= 10;
  }
  numerator *= static_cast<Wide>(*factor);
  // Without a larger unit, "1.0" passes and "1.5" is refused.
  if (*factor == 1 && numerator % denominator != 0)
    return refused(fmt::format("{} is not a whole number of bytes", text));
  // Rounds up: for "0.1K" the numerator is 1024 and the denominator 10, and (1024 + 9) / 10 gives
  // 103.
  total += (numerator + denominator - 1) / denominator;
  if (total > LIMIT) return refused(fmt::format("{} is out of range", text));
  return Parsed{static_cast<std::int64_t>(total), {}};
}

}  // namespace byte_size
